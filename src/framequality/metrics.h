#pragma once
// Image-quality figures of one picture: packed 8-bit BGR pixels whose row r
// starts at byte r * stride (stride 0 means 3 * width).
#include <array>
#include <cstdint>
#include <span>

namespace fp::framequality {

struct Thresholds {
  double DarkMaxLuma = 0;      // darker than this on average: dark
  double BlownMinLuma = 0;     // brighter than this on average: blown out
  double BlurryMaxLapVar = 0;  // Laplacian variance below this: blurry
};

using Hash = std::array<std::uint8_t, 32>;

struct MetricResult {
  double MeanLuma = 0;
  double LapVariance = 0;
  framequality::Hash Hash{};
  bool Dark = false;
  bool Blown = false;
  bool Blurry = false;
  bool Frozen = false;
  bool HashAvailable = false;
};

// Average of (299 R + 587 G + 114 B) / 1000 over all pixels.
double MeanLuma(std::span<const std::uint8_t> px, int width, int height, int stride);
// Population variance of the 4-neighbour Laplacian of the green channel.
double VarianceOfLaplacian(std::span<const std::uint8_t> px, int width, int height, int stride);
// SHA-256 of a 32 x 32 luma thumbnail; all zero for an empty picture.
Hash FrozenHash(std::span<const std::uint8_t> px, int width, int height, int stride);
MetricResult ComputeMetrics(std::span<const std::uint8_t> px, int width, int height, int stride,
                            const Thresholds& t);

}  // namespace fp::framequality
