// Per-frame costs of the motion side of the frame chain: the detector on a
// full-HD frame (worked on at 320 pixels wide), the gate around it, and the
// quality metrics of one sampled frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "framequality/metrics.h"
#include "motiongate/detector.h"
#include "motiongate/gate.h"
#include "streamcapture/frame.h"

namespace {

using fp::streamcapture::Frame;
using fp::streamcapture::FramePool;
using fp::streamcapture::FrameRef;

// Paints a flat grey BGR picture with one bright 200x200 block whose place depends on step, so
// successive steps give the detector movement. The frame must be wider than 200 pixels and at
// least 600 rows high, or the modulus and the row writes break.
void Paint(Frame* f, int step) {
  const int stride = f->RowStride();
  for (int y = 0; y < f->Height; ++y) std::memset(f->BGR.data() + static_cast<std::size_t>(y) * stride, 90, 3 * f->Width);
  // The modulus keeps the whole block inside the row: at width 1920, step 46 gives x0 = 1702 and
  // step 47 wraps from 1739 to 19.
  const int x0 = (step * 37) % (f->Width - 200);
  for (int y = 400; y < 600; ++y) std::memset(f->BGR.data() + static_cast<std::size_t>(y) * stride + 3 * x0, 230, 600);
}

void BM_DetectFullHD(benchmark::State& st) {
  FramePool pool;
  auto d = fp::motiongate::NewDetectorFull({0.05, 25, 0.0015, 2}, nullptr, nullptr);
  FrameRef f = pool.Get(1920, 1080);
  int i = 0;
  for (auto _ : st) {
    // Painting runs inside the timed loop, so its cost is part of the figure.
    Paint(f.Get(), i++);
    auto r = d->Detect("cam", "main", f.Get());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DetectFullHD);

class Discard final : public fp::motiongate::RegionSink {
 public:
  void OnFrame(std::string_view, std::string_view, FrameRef) override {}
  void OnFrameRegions(std::string_view, std::string_view, FrameRef, std::vector<fp::motiongate::Rect>) override {}
};

void BM_GateFullHD(benchmark::State& st) {
  FramePool pool;
  fp::motiongate::Opts o;
  o.Detector = fp::motiongate::NewDetectorFull({0.05, 25, 0.0015, 2}, nullptr, nullptr);
  o.Planner = fp::motiongate::NewPlanner(4, 0.3f);
  o.Downstream = std::make_shared<Discard>();
  o.GatedTask = "vehicle";
  o.Budget = fp::motiongate::NewBudget(20, nullptr);
  auto g = fp::motiongate::NewGate(o);
  int i = 0;
  for (auto _ : st) {
    // The gate takes the reference by move, so each pass needs its own; the pool call and the
    // painting are timed too.
    FrameRef f = pool.Get(1920, 1080);
    Paint(f.Get(), i++);
    g->OnFrame("cam", "vehicle", std::move(f));
  }
}
BENCHMARK(BM_GateFullHD);

void BM_QualityMetricsFullHD(benchmark::State& st) {
  std::vector<std::uint8_t> px(1920 * 1080 * 3);
  // Filled once, outside the timing; 31 is odd, so the bytes run through all 256 values before
  // repeating.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : st) {
    auto m = fp::framequality::ComputeMetrics(px, 1920, 1080, 0, {15, 245, 80});
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_QualityMetricsFullHD);

}  // namespace

BENCHMARK_MAIN();
