// Per-job costs of the detectors' own work around the model: letterboxing a
// full-HD frame, decoding a detector output of 8,400 anchors, suppressing
// overlapping boxes, and the OCR steps on a plate-sized picture.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "inference/object_detect.h"
#include "inference/plate_ocr.h"

namespace {

using namespace fp::inference;

void BM_PreprocessYOLOFullHD(benchmark::State& st) {
  RawFrame f{1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 3, 90)};
  std::vector<float> t(3 * 640 * 640);
  for (auto _ : st) {
    PreprocessYOLO(Image::Of(f), 640, t.data());
    benchmark::DoNotOptimize(t.data());
  }
}
BENCHMARK(BM_PreprocessYOLOFullHD)->Unit(benchmark::kMillisecond);

void BM_DecodeAndSuppress(benchmark::State& st) {
  const int A = 8400, nc = 80;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> pos(0, 640), size(10, 120), score(0, 0.2f);
  // Channel by channel, as the model writes it.
  std::vector<float> out(static_cast<std::size_t>(A) * (nc + 4));
  auto at = [&](int ch, int a) -> float& { return out[static_cast<std::size_t>(ch) * A + a]; };
  for (int a = 0; a < A; ++a) {
    at(0, a) = pos(rng);
    at(1, a) = pos(rng);
    at(2, a) = size(rng);
    at(3, a) = size(rng);
    for (int c = 0; c < nc; ++c) at(4 + c, a) = score(rng);
    if (a % 40 == 0) at(4 + a % nc, a) = 0.9f;  // about 200 candidates
  }
  for (auto _ : st) {
    auto d = NMS(DecodeYOLOv8(out.data(), A, nc, 0.25f), 0.45f);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeAndSuppress)->Unit(benchmark::kMicrosecond);

void BM_OCRPreprocessPlate(benchmark::State& st) {
  std::vector<std::uint8_t> px(180 * 60 * 3, 120);
  for (auto _ : st) {
    auto c = EnhanceContrast(px.data(), 180, 60, 0, 2, 98);
    auto in = PreprocessOCRDet(c.data(), 180, 60, 960);
    benchmark::DoNotOptimize(in.T.Data.data());
  }
}
BENCHMARK(BM_OCRPreprocessPlate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
