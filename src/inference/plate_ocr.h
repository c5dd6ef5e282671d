#pragma once
// Reading the text on a small plate picture: a text detector gives a
// per-pixel probability map, connected regions are cut out and straightened,
// and a recogniser's per-column class scores are decoded with greedy CTC.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "inference/object_detect.h"
#include "inference/tensor.h"

namespace fp::inference {

// Entry 0 is the CTC blank (empty); entry i >= 1 the i-th non-empty line of
// the charset file.
using CharacterList = std::vector<std::string>;

struct OCRPipelineOpts {
  TensorRunner* Det = nullptr;
  TensorRunner* Rec = nullptr;
  DetectorEntry DetModel;
  DetectorEntry RecModel;
  std::shared_ptr<const CharacterList> Charset;
  int DetMaxSide = 960;
  float DetThresh = 0.3f;
  int DetMinArea = 16;
  int RecMaxW = 320;
  float MinPerCharConf = 0.35f;
  bool DisableContrastEnhance = false;
  double ContrastPercentileLow = 2;
  double ContrastPercentileHigh = 98;
  bool DisableTinyPlateUpscale = false;
};

// Pixels of the picture the pipeline worked on (after any upscale).
struct OCRTextBox {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool operator==(const OCRTextBox&) const = default;
};

struct OCRResult {
  std::string Text;
  float Confidence = 0;
  OCRTextBox Box;
};

inline constexpr int kOcrTinyPlateWidthThresh = 100;
inline constexpr int kOcrTinyPlateHeightThresh = 36;
inline constexpr int kOcrDetStride = 32;
inline constexpr int kOcrRecHeight = 48;

// Reads the character list: the blank followed by the file's non-empty lines.
Result<CharacterList> LoadCharset(const std::string& path);

// The readings of a packed BGR picture, highest confidence first.
Result<std::vector<OCRResult>> OcrPipeline(const std::uint8_t* bgr, std::size_t size, int width,
                                           int height, const OCRPipelineOpts& opts);

// --- steps, exposed for tests ---

struct CtcReading {
  std::string Text;
  float Confidence = 0;
};
// Greedy CTC over T rows of C values against the charset (entries past its
// end read as empty).
CtcReading CtcGreedyDecode(const float* rows, int T, int C, const CharacterList& charset,
                           float minPerCharConf);

// Per-channel percentile stretch of a W x H picture (stride 0: 3 * W);
// the result is packed.
std::vector<std::uint8_t> EnhanceContrast(const std::uint8_t* src, int w, int h, int stride,
                                          double lowPct, double highPct);

// Rotation by angle (radians) about the centre into a grey-filled canvas
// that holds the whole picture; empty when the picture is short or the
// canvas has no side.
RawFrame RotateBGRBilinear(const std::uint8_t* src, std::size_t size, int w, int h, double angle);

// Detector input: the picture scaled (never enlarged) to sides that are
// multiples of 32, planes R, G, B normalised by the ImageNet statistics.
struct OCRDetInput {
  InputTensor T;
  int DstW = 0;
  int DstH = 0;
};
OCRDetInput PreprocessOCRDet(const std::uint8_t* bgr, int w, int h, int maxSide);

struct TextComponent {
  int X = 0, Y = 0, W = 0, H = 0;  // bounding box in map pixels
  double Angle = 0;                // radians, 0 to pi
};
// Connected 4-neighbour regions of map values >= thresh whose bounding box
// area is at least minArea, in scan order.
std::vector<TextComponent> PostprocessOCRDet(const float* map, int w, int h, float thresh,
                                             int minArea);

// The text detector marks a shrunk core of each line of text (its training
// labels are the lines shrunk by this ratio's inverse); the line itself is
// the core grown on every side by area * ratio / perimeter. Without it the
// crop cuts the tops and bottoms off the characters.
inline constexpr double kOcrUnclipRatio = 1.5;
// A text box grown back to the whole line, cut to the map's edges.
TextComponent UnclipTextBox(const TextComponent& b, int mapW, int mapH);

// Principal-axis angle of a pixel set from its moments.
double ComponentAngleRad(double n, double sx, double sy, double sxx, double syy, double sxy);

// Recogniser input [1, 3, 48, recMaxW]: the crop scaled to height 48 at the
// left, zero elsewhere, values (byte / 255 - 0.5) * 2.
InputTensor PreprocessOCRRec(const RawFrame& crop, int recMaxW);

}  // namespace fp::inference
