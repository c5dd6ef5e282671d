// Claim rate of the event queue under a backlog: 1,000, 10,000 and 100,000
// pending events of mixed kinds, each iteration one ClaimNext followed by
// returning the row to the queue (so the backlog stays the same size). The
// "no_claim_index" rows run the same claim with the kind-priority index
// dropped, the plan the queue had before it, for the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/strings.h"
#include "core/timefmt.h"
#include "storage/repositories/events.h"
#include "storage/storage.h"

namespace {

const char* const kKinds[] = {"plate", "vehicle", "person", "face"};

struct Backlog {
  std::string dir;
  std::unique_ptr<fp::storage::Storage> store;
  ~Backlog() {
    if (store) store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Backlog> Fill(int n, bool with_index) {
  auto b = std::make_unique<Backlog>();
  b->dir = (std::filesystem::temp_directory_path() / ("fp-claim-bench-" + fp::NewID().substr(0, 12))).string();
  std::filesystem::create_directories(b->dir);
  auto s = fp::storage::OpenWith(fp::Context::Background(), b->dir + "/state.db", {});
  if (!s) std::abort();
  b->store = std::move(*s);
  auto ctx = fp::Context::Background();
  auto tx = b->store->DB().Begin(ctx);
  if (!tx) std::abort();
  const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24);
  for (int i = 0; i < n; ++i) {
    auto r = tx->Exec(ctx,
                      "INSERT INTO events (id, device_id, captured_at, kind, payload_json, blob_dir, blob_bytes, "
                      "status, attempts, created_at) VALUES (?, 'cam-1', ?, ?, '{}', NULL, 1000, 'pending', 0, ?)",
                      {fp::NewID(), fp::FormatDBTime(t0 + std::chrono::milliseconds(i)), kKinds[i % 4],
                       fp::FormatSQLiteTime(t0)});
    if (!r) std::abort();
  }
  if (!tx->Commit()) std::abort();
  if (!with_index && !b->store->DB().Exec(ctx, "DROP INDEX idx_events_claim")) std::abort();
  return b;
}

void BM_Claim(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto b = Fill(n, state.range(1) != 0);
  fp::repositories::EventsRepo repo(b->store->DB());
  auto ctx = fp::Context::Background();
  for (auto _ : state) {
    auto c = repo.ClaimNext(ctx);
    if (!c || !*c) std::abort();
    if (!b->store->DB().Exec(ctx, "UPDATE events SET status = 'pending' WHERE id = ?", {(*c)->ID})) std::abort();
  }
  state.counters["claims_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Claim)
    ->ArgNames({"pending", "claim_index"})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

BENCHMARK_MAIN();
