#pragma once
// Face detector pass and decoding: a letterboxed square in, per-stride
// score, box and key-point grids out.
#include <vector>

#include "core/error.h"
#include "inference/object_detect.h"
#include "inference/tensor.h"

namespace fp::inference {

inline constexpr int kScrfdStrides[3] = {8, 16, 32};
inline constexpr int kScrfdNumAnchors = 2;
inline constexpr const char* kFaceDetectorModel = "scrfd-10g-bnkps";

// Runs the face detector on the letterboxed picture; the outputs come back
// under their logical names ("score_8", "bbox_16", "kps_32", ...) when the
// entry maps them, else under the session's own names.
Result<TensorMap> RunSCRFDSession(TensorRunner* session, const Image& img,
                                  const DetectorEntry& entry);

// Faces in fractions of the letterboxed square of side S, suppressed.
std::vector<Detection> DecodeSCRFD(const TensorMap& outputs, int S, float threshold);

// Un-letterboxes faces to fractions of a W x H frame: boxes as
// UnletterboxRects, landmark points by the same transform without clipping
// (all-zero landmarks stay zero).
std::vector<Detection> UnletterboxFaces(std::vector<Detection> faces, int S, int W, int H);

// The input side of the face detector (the manifest's imgsz).
int SCRFDSide(const DetectorEntry& entry);

}  // namespace fp::inference
