// Camera-statistics rows into a real state.db: through the batch writer
// (transactions of up to 100 rows) against one insert statement per row,
// in the same run. Rows per second is the figure to compare.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/strings.h"
#include "core/timefmt.h"
#include "storage/batchwriter/batchwriter.h"
#include "storage/repositories/camera_stats.h"
#include "storage/storage.h"

namespace {

constexpr int kRowsPerIteration = 1000;

struct Store {
  std::filesystem::path dir;
  std::unique_ptr<fp::storage::Storage> s;
  Store() {
    dir = std::filesystem::temp_directory_path() / ("fp-bench-" + fp::NewID().substr(0, 12));
    std::filesystem::create_directories(dir);
    auto opened = fp::storage::OpenWith(fp::Context::Background(), (dir / "state.db").string(), {});
    if (!opened) std::abort();
    s = std::move(*opened);
  }
  ~Store() {
    s.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

fp::repositories::CameraStatsRow Row(int i) {
  fp::repositories::CameraStatsRow r;
  r.DeviceID = "cam-" + std::to_string(i % 8);
  r.Detector = "coco";
  r.ObservedAt = fp::FromUnixSeconds(1740830405 + i);
  r.SampleCount = 120;
  r.ScoreP10 = 0.31;
  r.ScoreP50 = 0.62;
  r.ScoreP95 = 0.94;
  r.FPSObserved = 4.8;
  return r;
}

void BM_BatchWriter(benchmark::State& state) {
  Store st;
  auto repo = fp::repositories::NewCameraStats(st.s->DB());
  fp::batchwriter::Options<fp::repositories::CameraStatsRow> o;
  o.Name = "camera_stats";
  o.DB = st.s->DB();
  o.Insert = [repo](fp::storage::Tx& tx, const fp::repositories::CameraStatsRow& r) { return repo.InsertTx(tx, r); };
  auto w = fp::batchwriter::New(std::move(o));
  std::stop_source stop;
  std::thread loop([&, ctx = fp::Context::FromStopToken(stop.get_token())] { (void)w->Run(ctx); });

  uint64_t target = 0;
  int i = 0;
  for (auto _ : state) {
    for (int n = 0; n < kRowsPerIteration; ++n, ++i) {
      // A benchmark producer waits for room instead of losing rows.
      while (!w->Submit(Row(i))) std::this_thread::yield();
    }
    target += kRowsPerIteration;
    // Full batches go at once; the last partial one waits for the 200 ms tick,
    // so measure the full batches only.
    while (w->Written() + 100 < target) std::this_thread::yield();
  }
  stop.request_stop();
  loop.join();
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(target), benchmark::Counter::kIsRate);
  state.counters["commits"] = static_cast<double>(w->Commits());
}
BENCHMARK(BM_BatchWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleRowInserts(benchmark::State& state) {
  Store st;
  auto repo = fp::repositories::NewCameraStats(st.s->DB());
  auto ctx = fp::Context::Background();
  int i = 0;
  for (auto _ : state) {
    for (int n = 0; n < kRowsPerIteration; ++n, ++i) {
      if (!repo.Insert(ctx, Row(i))) std::abort();
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleRowInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a producer pays per row: one non-blocking offer while the writer
// runs; the producer outpaces the writer, so most offers are refusals.
void BM_Submit(benchmark::State& state) {
  Store st;
  auto repo = fp::repositories::NewCameraStats(st.s->DB());
  fp::batchwriter::Options<fp::repositories::CameraStatsRow> o;
  o.DB = st.s->DB();
  o.Insert = [repo](fp::storage::Tx& tx, const fp::repositories::CameraStatsRow& r) { return repo.InsertTx(tx, r); };
  auto w = fp::batchwriter::New(std::move(o));
  std::stop_source stop;
  std::thread loop([&, ctx = fp::Context::FromStopToken(stop.get_token())] { (void)w->Run(ctx); });
  const auto row = Row(1);
  for (auto _ : state) benchmark::DoNotOptimize(w->Submit(row));
  stop.request_stop();
  loop.join();
  state.counters["dropped"] = static_cast<double>(w->Dropped());
}
BENCHMARK(BM_Submit);

}  // namespace

BENCHMARK_MAIN();
