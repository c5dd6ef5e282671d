// Telemetry registry: pushes from many sampler threads while the streamer
// drains, allocations per push once a series' ring exists, and memory per
// series.
#include <benchmark/benchmark.h>
// The counting operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "telemetry/registry.h"

namespace {

// Allocations made by the calling thread.
thread_local uint64_t t_allocs = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using fp::telemetry::MakeLabels;
using fp::telemetry::RingSet;
using fp::telemetry::Sample;

// One ring set shared by the benchmark threads, drained by a streamer-like
// thread for as long as the benchmark runs.
struct Shared {
  RingSet rings{1000};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> drained{0};
  std::thread drainer;
};
Shared* g_shared = nullptr;

void StartDrainer(const benchmark::State&) {
  g_shared = new Shared();
  g_shared->drainer = std::thread([] {
    while (!g_shared->stop.load(std::memory_order_relaxed)) {
      g_shared->drained += g_shared->rings.DrainAll(1000).size();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

void StopDrainer(const benchmark::State&) {
  g_shared->stop = true;
  g_shared->drainer.join();
  delete g_shared;
  g_shared = nullptr;
}

void BM_RingSetPush(benchmark::State& state) {
  // A name within the string's inline buffer and shared labels: copying the
  // sample allocates nothing, so the count below is the push's own.
  Sample s;
  s.Metric = "agent.cpu";
  s.Labels = MakeLabels({{"device_id", "cam-" + std::to_string(state.thread_index())}});
  s.Val.Gauge = 1.5;
  g_shared->rings.Push(s);  // the series' ring exists from here on
  uint64_t before = t_allocs;
  for (auto _ : state) g_shared->rings.Push(s);
  uint64_t allocs = t_allocs - before;
  state.counters["allocs_per_push"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
// Setup and teardown run once per run, around all threads.
BENCHMARK(BM_RingSetPush)->Threads(1)->Threads(8)->UseRealTime()->Setup(StartDrainer)->Teardown(StopDrainer);

void BM_MemoryPerSeries(benchmark::State& state) {
  const int series = 1000;
  for (auto _ : state) {
    auto before = mallinfo2().uordblks;
    auto rings = std::make_unique<RingSet>(1000);
    for (int i = 0; i < series; ++i) {
      Sample s;
      s.Metric = "agent.streamcapture.subscriber_drops_total";
      s.Labels = MakeLabels({{"device_id", "cam-" + std::to_string(i)}, {"stream", "main"}, {"task", "plate"}});
      s.Val.Counter = i;
      rings->Push(std::move(s));
    }
    auto after = mallinfo2().uordblks;
    state.counters["bytes_per_series"] = static_cast<double>(after - before) / series;
    state.counters["sample_slot_bytes"] = static_cast<double>(sizeof(Sample));
  }
}
BENCHMARK(BM_MemoryPerSeries)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
