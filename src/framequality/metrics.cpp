/*
 * Measures one packed BGR picture for brightness, sharpness and a fingerprint that shows repeats.
 * ComputeMetrics runs the three measuring functions over the same span and holds the first two
 * results against the caller's thresholds. Each function resolves the stride and checks the span
 * itself before it reads a pixel, so each also works when called alone. Nothing is kept between
 * calls, so comparing one hash with the last is up to the caller.
 */
#include "framequality/metrics.h"

#include <openssl/evp.h>

#include <cstddef>

namespace fp::framequality {

namespace {

// The pixel span covers every row of the picture at the given stride.
bool covers(std::span<const std::uint8_t> px, int width, int height, int stride) {
  if (width <= 0 || height <= 0 || px.empty() || stride < 3 * width) return false;
  // The last row needs no padding: 4 x 2 pixels at stride 16 need 16 + 12 = 28 bytes, not 32.
  const std::size_t need = static_cast<std::size_t>(stride) * (height - 1) + static_cast<std::size_t>(width) * 3;
  return px.size() >= need;
}

int strideOf(int width, int stride) { return stride > 0 ? stride : 3 * width; }

// The weights add up to 1000, so white gives 255000 / 1000 = 255 and the result always fits a
// byte. The division rounds down.
inline unsigned luma(const std::uint8_t* p) { return (299u * p[2] + 587u * p[1] + 114u * p[0]) / 1000u; }

}  // namespace

double MeanLuma(std::span<const std::uint8_t> px, int width, int height, int stride) {
  stride = strideOf(width, stride);
  if (!covers(px, width, height, stride)) return 0;
  std::uint64_t sum = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = px.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) sum += luma(row + 3 * x);
  }
  return static_cast<double>(sum) / (static_cast<double>(width) * height);
}

double VarianceOfLaplacian(std::span<const std::uint8_t> px, int width, int height, int stride) {
  stride = strideOf(width, stride);
  // Only pixels with all four neighbours are measured. A side of 2 or less has none, and n below
  // could be zero.
  if (width <= 2 || height <= 2 || !covers(px, width, height, stride)) return 0;
  auto g = [&](int x, int y) -> std::int64_t { return px[static_cast<std::size_t>(y) * stride + 3 * x + 1]; };
  std::int64_t sum = 0;
  std::int64_t sumSq = 0;
  for (int y = 1; y <= height - 2; ++y) {
    for (int x = 1; x <= width - 2; ++x) {
      // A flat area gives 0; a pixel 10 above its four equal neighbours gives -40.
      const std::int64_t l = g(x - 1, y) + g(x + 1, y) + g(x, y - 1) + g(x, y + 1) - 4 * g(x, y);
      sum += l;
      sumSq += l * l;
    }
  }
  const double n = static_cast<double>(width - 2) * (height - 2);
  const double mean = static_cast<double>(sum) / n;
  return static_cast<double>(sumSq) / n - mean * mean;
}

Hash FrozenHash(std::span<const std::uint8_t> px, int width, int height, int stride) {
  Hash out{};
  stride = strideOf(width, stride);
  if (!covers(px, width, height, stride)) return out;
  std::uint8_t thumb[32 * 32];
  for (int cy = 0; cy < 32; ++cy) {
    // Cell bounds come from 64-bit products and meet without gaps: at height 100 the rows split
    // 0-3, 3-6, 6-9 and so on up to 96-100. Under 32 rows some cells are empty, and those get 0
    // below.
    const int y0 = static_cast<int>(static_cast<std::int64_t>(height) * cy / 32);
    int y1 = static_cast<int>(static_cast<std::int64_t>(height) * (cy + 1) / 32);
    if (y1 > height) y1 = height;
    for (int cx = 0; cx < 32; ++cx) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(width) * cx / 32);
      int x1 = static_cast<int>(static_cast<std::int64_t>(width) * (cx + 1) / 32);
      if (x1 > width) x1 = width;
      std::uint64_t sum = 0, n = 0;
      for (int y = y0; y < y1; ++y) {
        const std::uint8_t* row = px.data() + static_cast<std::size_t>(y) * stride;
        for (int x = x0; x < x1; ++x) {
          sum += luma(row + 3 * x);
          ++n;
        }
      }
      thumb[cy * 32 + cx] = n == 0 ? 0 : static_cast<std::uint8_t>(sum / n);
    }
  }
  unsigned int len = 0;
  EVP_Digest(thumb, sizeof thumb, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

MetricResult ComputeMetrics(std::span<const std::uint8_t> px, int width, int height, int stride,
                            const Thresholds& t) {
  MetricResult r;
  if (width == 0 || height == 0 || px.empty()) return r;
  r.MeanLuma = MeanLuma(px, width, height, stride);
  r.LapVariance = VarianceOfLaplacian(px, width, height, stride);
  r.Hash = FrozenHash(px, width, height, stride);
  // The comparisons are strict, so a value equal to its threshold raises no flag.
  r.Dark = r.MeanLuma < t.DarkMaxLuma;
  r.Blown = r.MeanLuma > t.BlownMinLuma;
  r.Blurry = r.LapVariance < t.BlurryMaxLapVar;
  r.HashAvailable = true;
  return r;
}

}  // namespace fp::framequality
