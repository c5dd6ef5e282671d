// Per-frame costs of the motion side of the frame chain: the detector on a
// full-HD frame (worked on at 320 pixels wide), the gate around it, and the
// quality metrics of one sampled frame; and how many frames of a still
// scene the gate lets through to a model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include <memory>

#include "framequality/metrics.h"
#include "motiongate/detector.h"
#include "motiongate/gate.h"
#include "streamcapture/frame.h"

namespace {

using fp::streamcapture::Frame;
using fp::streamcapture::FramePool;
using fp::streamcapture::FrameRef;

void Paint(Frame* f, int step) {
  const int stride = f->RowStride();
  for (int y = 0; y < f->Height; ++y) std::memset(f->BGR.data() + static_cast<std::size_t>(y) * stride, 90, 3 * f->Width);
  const int x0 = (step * 37) % (f->Width - 200);
  for (int y = 400; y < 600; ++y) std::memset(f->BGR.data() + static_cast<std::size_t>(y) * stride + 3 * x0, 230, 600);
}

void BM_DetectFullHD(benchmark::State& st) {
  FramePool pool;
  auto d = fp::motiongate::NewDetectorFull({0.05, 25, 0.0015, 2}, nullptr, nullptr);
  FrameRef f = pool.Get(1920, 1080);
  int i = 0;
  for (auto _ : st) {
    Paint(f.Get(), i++);
    auto r = d->Detect("cam", "main", f.Get());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DetectFullHD);

class Discard final : public fp::inference::RegionSink {
 public:
  void OnFrame(std::string_view, std::string_view, FrameRef) override {}
  void OnFrameRegions(std::string_view, std::string_view, FrameRef, std::vector<fp::domain::Rect>) override {}
};

// The gate as the agent runs it on "vehicle" frames, its output discarded.
fp::motiongate::Opts VehicleGate() {
  fp::motiongate::Opts o;
  o.Detector = fp::motiongate::NewDetectorFull({0.05, 25, 0.0015, 2}, nullptr, nullptr);
  o.Planner = fp::motiongate::NewPlanner(4, 0.3f);
  o.Downstream = std::make_shared<Discard>();
  o.GatedTask = "vehicle";
  o.Budget = fp::motiongate::NewBudget(20, nullptr);
  return o;
}

void BM_GateFullHD(benchmark::State& st) {
  FramePool pool;
  fp::motiongate::Opts o = VehicleGate();
  // A bright block moving every frame: beside the still scene below, the
  // share of frames a moving scene sends on.
  uint64_t gated = 0, passed = 0;
  o.OnGatedFrame = [&](std::string_view, bool skipped) {
    ++gated;
    if (!skipped) ++passed;
  };
  auto g = fp::motiongate::NewGate(o);
  int i = 0;
  for (auto _ : st) {
    FrameRef f = pool.Get(1920, 1080);
    Paint(f.Get(), i++);
    g->OnFrame("cam", "vehicle", std::move(f));
  }
  st.counters["reach_model_pct"] = gated > 0 ? 100.0 * static_cast<double>(passed) / static_cast<double>(gated) : 0;
}
BENCHMARK(BM_GateFullHD);

// A still scene with the motion gate on: a textured road picture that never
// changes but for the sensor noise of a real camera (a few grey levels a
// pixel). Counts the "vehicle" frames the gate lets through to the model.
void BM_GateStillSceneReachesModel(benchmark::State& st) {
  constexpr int kW = 1280, kH = 720;
  FramePool pool;
  std::vector<std::uint8_t> scene(static_cast<std::size_t>(kW) * kH * 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = scene.data() + (static_cast<std::size_t>(y) * kW + x) * 3;
      const int lane = (x / 160 + y / 90) % 2 == 0 ? 20 : 0;
      p[0] = static_cast<std::uint8_t>(60 + y / 8 + lane);
      p[1] = static_cast<std::uint8_t>(70 + y / 8 + lane);
      p[2] = static_cast<std::uint8_t>(75 + y / 9 + lane);
    }
  }
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-3, 3);
  std::vector<int> jitter(4096);
  for (auto& j : jitter) j = noise(rng);

  uint64_t gated = 0, passed = 0;
  fp::motiongate::Opts o = VehicleGate();
  o.OnGatedFrame = [&](std::string_view, bool skipped) {
    ++gated;
    if (!skipped) ++passed;
  };
  auto g = fp::motiongate::NewGate(o);
  std::size_t k = 0;
  for (auto _ : st) {
    auto f = pool.Get(kW, kH);
    for (std::size_t i = 0; i < scene.size(); ++i, ++k) {
      f->BGR[i] = static_cast<std::uint8_t>(std::clamp(scene[i] + jitter[k % jitter.size()], 0, 255));
    }
    ++k;  // a different noise pattern every frame
    g->OnFrame("cam", "vehicle", std::move(f));
  }
  st.counters["frames"] = static_cast<double>(gated);
  st.counters["reach_model_pct"] = gated > 0 ? 100.0 * static_cast<double>(passed) / static_cast<double>(gated) : 0;
}
BENCHMARK(BM_GateStillSceneReachesModel)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_QualityMetricsFullHD(benchmark::State& st) {
  std::vector<std::uint8_t> px(1920 * 1080 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : st) {
    auto m = fp::framequality::ComputeMetrics(px, 1920, 1080, 0, {15, 245, 80});
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_QualityMetricsFullHD);

}  // namespace

BENCHMARK_MAIN();
