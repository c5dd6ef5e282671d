/*
 * Turns a face crop into a unit-length vector: the crop is sampled into a fixed-size RGB tensor,
 * run through the session and the named output normalised. Inputs that cannot be used give an
 * empty optional, while a failed run or an absent output gives an error.
 */
#include "inference/face_embed.h"

#include <cmath>

#include <fmt/format.h>

#include "core/strings.h"

namespace fp::inference {

InputTensor PreprocessFaceEmbedding(const RawFrame& crop) {
  constexpr int N = kFaceEmbeddingSide;
  constexpr std::size_t plane = static_cast<std::size_t>(N) * N;
  InputTensor t{{1, 3, N, N}, std::vector<float>(3 * plane, 0.0f)};
  if (crop.Empty()) return t;
  for (int y = 0; y < N; ++y) {
    // Integer division rounds down, and y is at most N - 1, so the source row stays below Height.
    // The same holds for columns.
    const int sy = crop.Height * y / N;
    for (int x = 0; x < N; ++x) {
      const int sx = crop.Width * x / N;
      const std::uint8_t* p = crop.BGR.data() + (static_cast<std::size_t>(sy) * crop.Width + sx) * 3;
      const std::size_t i = static_cast<std::size_t>(y) * N + x;
      // Pixels are stored B, G, R, so 2 - c puts R in plane 0. Byte 0 becomes -1 and 255 becomes
      // 1.
      for (int c = 0; c < 3; ++c) t.Data[c * plane + i] = (p[2 - c] / 255.0f - 0.5f) * 2.0f;
    }
  }
  return t;
}

void L2Normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double n = std::sqrt(sum);
  // Dividing by a zero norm would fill the vector with NaN.
  if (n == 0) return;
  for (float& x : v) x = static_cast<float>(x / n);
}

Result<std::optional<std::vector<float>>> RunFaceEmbedding(TensorRunner* session,
                                                           const RawFrame& crop,
                                                           const DetectorEntry& entry) {
  if (session == nullptr || crop.Empty()) return std::optional<std::vector<float>>{};
  // The sampling trusts Width and Height, so a buffer shorter than they claim would be read past
  // its end.
  if (crop.BGR.size() < 3 * static_cast<std::size_t>(crop.Width) * crop.Height) {
    return std::optional<std::vector<float>>{};
  }
  const std::string inName = entry.InputName.empty() ? "input" : entry.InputName;
  const std::string outName = entry.OutputName.empty() ? "output" : entry.OutputName;
  auto outs = RunOne(*session, inName, PreprocessFaceEmbedding(crop));
  if (!outs) return FailWrap("face embedding run", outs.error());
  auto it = outs->find(outName);
  if (it == outs->end()) {
    return Fail(fmt::format("face embedding: output {} missing", Quote(outName)));
  }
  std::vector<float> v = std::move(it->second);
  L2Normalize(v);
  return std::optional<std::vector<float>>(std::move(v));
}

}  // namespace fp::inference
