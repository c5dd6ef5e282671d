/*
 * Runs a face detector and turns its raw grids into face boxes with five landmark points each.
 * RunSCRFDSession fills the square input and returns the tensors, DecodeSCRFD looks them up by
 * logical name and yields faces in fractions of that square, and UnletterboxFaces maps them back
 * to the real frame. All three steps must use the same side S, or boxes and points shift.
 */
#include "inference/face_detect.h"

#include <algorithm>

#include <fmt/format.h>

namespace fp::inference {

int SCRFDSide(const DetectorEntry& entry) { return entry.ImgSz; }

Result<TensorMap> RunSCRFDSession(TensorRunner* session, const Image& img,
                                  const DetectorEntry& entry) {
  if (!img.Valid()) return Fail("inference: invalid frame");
  if (session == nullptr) return Fail(fmt::format("inference: nil session for {}", entry.Path));
  const int S = SCRFDSide(entry);
  const std::string inName = entry.InputName.empty() ? "input.1" : entry.InputName;
  InputTensor in{{1, 3, S, S}, std::vector<float>(3 * static_cast<std::size_t>(S) * S)};
  PreprocessYOLO(img, S, in.Data.data());
  auto outs = RunOne(*session, inName, std::move(in));
  if (!outs) return FailWrap("scrfd session run", outs.error());
  // Without a name map the session's own names pass through, and DecodeSCRFD finds only those that
  // already match its logical names.
  if (entry.Outputs.empty()) return std::move(*outs);
  TensorMap logical;
  for (const auto& [name, tensor] : entry.Outputs) {
    auto it = outs->find(tensor);
    // An output the session didn't return is left out without an error; the decoder then skips
    // that stride, or just its landmarks.
    if (it != outs->end()) logical[name] = it->second;
  }
  return logical;
}

std::vector<Detection> DecodeSCRFD(const TensorMap& outputs, int S, float threshold) {
  std::vector<Detection> faces;
  if (S <= 0) return faces;
  for (int s : kScrfdStrides) {
    const int g = S / s;
    const std::size_t cells = static_cast<std::size_t>(g) * g;
    auto score = outputs.find(fmt::format("score_{}", s));
    auto bbox = outputs.find(fmt::format("bbox_{}", s));
    if (score == outputs.end() || bbox == outputs.end()) continue;
    // Two anchors per cell need 2 scores and 8 box values. With S 640 and stride 8 that is 80 x 80
    // = 6400 cells, so 12800 scores and 51200 box values; a shorter tensor would be read past its
    // end.
    if (score->second.size() < 2 * cells || bbox->second.size() < 8 * cells) continue;
    auto kpsIt = outputs.find(fmt::format("kps_{}", s));
    const std::vector<float>* kps =
        kpsIt != outputs.end() && kpsIt->second.size() >= 20 * cells ? &kpsIt->second : nullptr;
    for (int y = 0; y < g; ++y) {
      for (int x = 0; x < g; ++x) {
        for (int a = 0; a < kScrfdNumAnchors; ++a) {
          // Row by row, with a cell's anchors side by side: x 3, y 2, anchor 1 on an 80-wide grid
          // gives (2 * 80 + 3) * 2 + 1 = 327.
          const std::size_t i = (static_cast<std::size_t>(y) * g + x) * kScrfdNumAnchors + a;
          const float sc = score->second[i];
          if (sc < threshold) continue;
          const double cx = s * x + s / 2, cy = s * y + s / 2;
          const float* d = bbox->second.data() + 4 * i;
          // The four values are distances from the cell centre to the sides, in strides. At stride
          // 8 the centre of cell (3, 2) is (28, 20), so distances 1, 1, 2, 2 give a box from (20,
          // 12) to (44, 36).
          const double x1 = cx - d[0] * s, y1 = cy - d[1] * s;
          const double x2 = cx + d[2] * s, y2 = cy + d[3] * s;
          Detection f;
          f.BBox = MakeRect(x1 / S, y1 / S, (x2 - x1) / S, (y2 - y1) / S);
          f.Score = std::min(sc, 1.0f);
          f.Class = 0;
          if (kps != nullptr) {
            const float* k = kps->data() + 10 * i;
            for (int p = 0; p < 5; ++p) {
              f.Landmarks[2 * p] = static_cast<float>((k[2 * p] * s + cx) / S);
              f.Landmarks[2 * p + 1] = static_cast<float>((k[2 * p + 1] * s + cy) / S);
            }
          }
          faces.push_back(f);
        }
      }
    }
  }
  // Suppression runs once over all strides, so a face found on two grids can be merged too.
  return NMS(std::move(faces), kNmsIoU);
}

std::vector<Detection> UnletterboxFaces(std::vector<Detection> faces, int S, int W, int H) {
  if (W > 0 && H > 0) {
    const double s = S;
    const double r = std::min(s / H, s / W);
    const double scaleX = s / (W * r), scaleY = s / (H * r);
    // For a 1920 x 1080 frame in a 640 square, r is 1/3 and the picture fills 640 x 360. That
    // gives padY 0.21875 and scaleY 1.778, so a point at y 0.3 maps to about 0.144.
    const double padX = 0.5 * (s - W * r) / s, padY = 0.5 * (s - H * r) / s;
    for (auto& f : faces) {
      const bool none = std::all_of(f.Landmarks.begin(), f.Landmarks.end(),
                                    [](float v) { return v == 0; });
      // All zeros mean no landmarks; mapped like points they would turn into y -0.389 in the
      // example above and look real.
      if (none) continue;
      for (int p = 0; p < 5; ++p) {
        f.Landmarks[2 * p] = static_cast<float>((f.Landmarks[2 * p] - padX) * scaleX);
        f.Landmarks[2 * p + 1] = static_cast<float>((f.Landmarks[2 * p + 1] - padY) * scaleY);
      }
    }
  }
  return UnletterboxRects(std::move(faces), S, W, H);
}

}  // namespace fp::inference
