// Frame-rate paths of auto-tuning: the knob read of every job and gated
// frame, and the statistics push of every detection.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "inference/tuning/provider.h"
#include "inference/tuning/stats.h"

namespace {

using namespace fp;
using namespace fp::tuning;

// Measures a cached provider's lookup and a collector's push, each with one thread and with four.
// MemStore replaces the database: List yields 64 rows, cam-0 to cam-63, and Get fails for every
// device.
class MemStore final : public Store {
public:
  Result<StoredTuning> Get(const Context &, std::string_view) const override {
    return Fail("none");
  }
  Result<std::vector<StoredTuning>> List(const Context &) const override {
    std::vector<StoredTuning> rows;
    for (int i = 0; i < 64; ++i)
      rows.push_back({"cam-" + std::to_string(i), false, 0.3, 0.5, 0.5, 0.3,
                      1500, 2000, {}, "", "", ""});
    return rows;
  }
};

void BM_ProviderFor(benchmark::State &state) {
  MemStore store;
  // Each benchmark thread builds its own store and provider, so the lookups of four threads do not
  // contend for one provider.
  auto p = NewCachedProvider(Context::Background(), store);
  const std::string id = "cam-17";
  for (auto _ : state)
    benchmark::DoNotOptimize((*p)->For(id));
}
BENCHMARK(BM_ProviderFor)->Threads(1)->Threads(4);

void BM_CollectorPush(benchmark::State &state) {
  // Static, so that all threads push into one collector and the four-thread run includes their
  // contention.
  static StatsCollector c(kStatsSampleLimit);
  Sample s;
  s.At = SysTime{} + std::chrono::seconds(1);
  s.Score = 0.5f;
  for (auto _ : state)
    c.Push("cam-1", "coco", s);
}
BENCHMARK(BM_CollectorPush)->Threads(1)->Threads(4);

} // namespace

BENCHMARK_MAIN();
