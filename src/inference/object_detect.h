#pragma once
// Image and box helpers shared by every detector, and the single-stage
// detector pass (letterbox, run, decode, suppress, un-letterbox).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/error.h"
#include "inference/detection.h"
#include "inference/manifest.h"
#include "inference/parent.h"
#include "inference/tensor.h"
#include "streamcapture/frame.h"

namespace fp::inference {

// One detector output. BBox is in fractions of the picture, origin top left.
struct Detection {
  Rect BBox;
  float Score = 0;
  int Class = 0;
  // Five x,y points (faces only; zero otherwise).
  std::array<float, 10> Landmarks{};
};

// A read-only BGR picture with an explicit row stride: a frame, a view on a
// frame, or a packed crop.
struct Image {
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;  // bytes reachable from Data
  int Width = 0;
  int Height = 0;
  int Stride = 0;  // 0 reads as 3 * Width

  int RowStride() const { return Stride > 0 ? Stride : 3 * Width; }
  // True when the picture has a size and pixels.
  bool Valid() const;
  static Image Of(const streamcapture::Frame* f);
  static Image Of(const RawFrame& r);
};

// The manifest fields the detectors read.
struct DetectorEntry {
  std::string Name;
  std::string Path;
  std::string Version;
  int ImgSz = kDefaultImgSz;  // positive
  std::string InputName;     // empty: the detector's default
  std::string OutputName;    // empty: the detector's default
  std::vector<std::string> ClassNames;
  std::map<std::string, std::vector<int>> KindClassMap;
  std::map<std::string, std::string> Outputs;  // logical name -> tensor name
  std::string CharsetFile;
};

// The fields the detectors read of the manifest's entry for model name.
DetectorEntry EntryOf(const std::string& name, const ManifestModel& m);

inline constexpr float kNmsIoU = 0.45f;

// Bilinear resampling of a BGR source with row stride into a packed
// destination of dstW * dstH * 3 bytes.
void ResampleBilinear(const std::uint8_t* src, int srcW, int srcH, int srcStride,
                      std::uint8_t* dst, int dstW, int dstH);

// A fresh packed copy of the box r (fractions) of the picture; empty when
// the picture is invalid or the box covers no pixel.
RawFrame CropBGR(const Image& img, const Rect& r);
// The picture packed row by row (the snapshot of an event).
RawFrame PackBGR(const Image& img);

// Letterboxes the picture into dst (3 * S * S floats, planes R, G, B, grey
// 0.5 padding, values / 255).
void PreprocessYOLO(const Image& img, int S, float* dst);

// Maps boxes in fractions of the letterboxed square back to fractions of a
// W x H frame, clipping to it and dropping boxes left without area.
std::vector<Detection> UnletterboxRects(std::vector<Detection> dets, int S, int W, int H);

// Greedy per-class suppression, highest score first.
std::vector<Detection> NMS(std::vector<Detection> dets, float iouThreshold);

// Decodes the detector output as the model lays it out, channel by channel
// ([nc + 4][A]: the cx, cy, w and h planes, then one score plane per class),
// into boxes in input pixels.
std::vector<Detection> DecodeYOLOv8(const float* rows, int anchors, int nc, float threshold);

// One detector pass over a whole picture; boxes in fractions of it.
Result<std::vector<Detection>> RunYOLO(TensorRunner* session, const Image& img,
                                       float threshold, const DetectorEntry& entry);

// Detector passes over the inflated motion regions, mapped back to the
// picture. A failing region pass is audited as "inference.region_fallback"
// and the whole picture is analysed instead.
Result<std::vector<Detection>> DetectCocoInRegions(TensorRunner* session, const Image& img,
                                                   const std::vector<Rect>& regions,
                                                   float threshold, const DetectorEntry& entry,
                                                   const AuditFunc& audit);

// The smallest candidate containing the child's centre (edges included);
// the first on equal area; -1 when none does.
int FindParentIndex(const std::vector<Rect>& candidates, const Rect& child);

Rect MakeRect(double x, double y, double w, double h);

// Maps a box found in a crop of region R back to the picture.
Rect MapFromRegion(const Rect& box, const Rect& region);

}  // namespace fp::inference
