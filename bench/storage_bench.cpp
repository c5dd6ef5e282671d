// Batched insert of 10,000 event rows in one transaction: through the
// store's pool (timing layer on, statement cache, bound arguments) against
// the same SQL on the raw SQLite C API, in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/strings.h"
#include "storage/storage.h"

namespace {

// Each iteration runs Ours and then Raw, one transaction of kRows inserts each, on two database
// files that the store itself has opened first. Both functions time themselves from opening the
// transaction to committing it and advance their own sequence counter, so ids stay unique as the
// tables grow. The summed times give the rates and their ratio.
constexpr int kRows = 10000;
constexpr const char* kInsert =
    "INSERT INTO events (id, device_id, captured_at, kind, payload_json, blob_dir, blob_bytes, status, attempts, "
    "created_at, dedup_key) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', 0, CURRENT_TIMESTAMP, ?)";
const std::string kPayload =
    R"({"plate":"ABC1D23","confidence":0.93,"bbox":[120,80,260,140],"camera":"gate-north","crops":["plate","vehicle"]})";

std::string Dir() {
  auto d = std::filesystem::temp_directory_path() / ("fp-bench-" + fp::NewID().substr(0, 12));
  std::filesystem::create_directories(d);
  return d.string();
}

// Pads n with zeros to 26 digits, so ids of one prefix have equal length and sort in insertion
// order: Id("o", 42) is "o", 24 zeros and "42", 27 characters. The buffer has room for a prefix of
// up to 13.
std::string Id(const char* prefix, int64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%026lld", prefix, static_cast<long long>(n));
  return buf;
}

double Ours(fp::storage::DB& db, int64_t& seq) {
  auto ctx = fp::Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  auto tx = db.Begin(ctx);
  if (!tx) std::abort();
  for (int i = 0; i < kRows; ++i, ++seq) {
    std::string id = Id("o", seq);
    auto r = tx->Exec(ctx, kInsert,
                      {id, "cam-1", "2025-03-01 12:00:05.25 +0000 UTC", "plate", kPayload, "ab/cd/x", 48213,
                       "ABC1D23"});
    if (!r) std::abort();
  }
  if (!tx->Commit()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Raw(sqlite3* db, int64_t& seq) {
  auto t0 = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  // Prepared once per call, inside the timed span; the flag tells SQLite that the statement will
  // be reused many times.
  sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  for (int i = 0; i < kRows; ++i, ++seq) {
    std::string id = Id("r", seq);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so id must stay alive and
    // unchanged until the step below is done.
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "cam-1", 5, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, "2025-03-01 12:00:05.25 +0000 UTC", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, "plate", 5, SQLITE_STATIC);
    sqlite3_bind_text(s, 5, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 6, "ab/cd/x", 7, SQLITE_STATIC);
    sqlite3_bind_int64(s, 7, 48213);
    sqlite3_bind_text(s, 8, "ABC1D23", 7, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    // A stepped statement must be reset before it can be bound again. Reset keeps the old
    // bindings, so the next round has to rebind parameter 1, whose id is gone by then.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BatchedInsert10k(benchmark::State& state) {
  const std::string dir = Dir();
  auto log = std::make_shared<fp::storage::SlowQueryLog>(50, std::chrono::milliseconds(100));
  auto ours = fp::storage::OpenWith(fp::Context::Background(), dir + "/ours.db", {log});
  auto raw_schema = fp::storage::OpenWith(fp::Context::Background(), dir + "/raw.db", {});
  if (!ours || !raw_schema) {
    state.SkipWithError("open failed");
    return;
  }
  (void)(*raw_schema)->Close();
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already exist, which the open and close through the
  // store ensure. NOMUTEX fits because a single thread uses this handle.
  sqlite3_open_v2((dir + "/raw.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Apart from the WAL mode, which the file remembers, these settings belong to the connection and
  // must be made on this handle. A negative cache_size counts KiB.
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                        "PRAGMA busy_timeout=5000", "PRAGMA cache_size=-32000", "PRAGMA temp_store=MEMORY",
                        "PRAGMA mmap_size=268435456"})
    sqlite3_exec(raw, p, nullptr, nullptr, nullptr);

  // Declared outside the loop so that the second iteration starts at id 10,000 instead of
  // repeating ids.
  int64_t seq_ours = 0, seq_raw = 0;
  double t_ours = 0, t_raw = 0;
  for (auto _ : state) {
    t_ours += Ours((*ours)->DB(), seq_ours);
    t_raw += Raw(raw, seq_raw);
  }
  const double n = static_cast<double>(state.iterations()) * kRows;
  state.counters["ours_rows_per_s"] = n / t_ours;
  state.counters["raw_rows_per_s"] = n / t_raw;
  // The row counts cancel out, leaving the inverse ratio of times: 0.05 s raw against 0.10 s ours
  // gives 50 %.
  state.counters["ratio_pct"] = 100.0 * t_raw / t_ours;
  std::printf("batched insert of %d rows: ours %.0f rows/s, raw C API %.0f rows/s, ratio %.1f %%\n", kRows,
              n / t_ours, n / t_raw, 100.0 * t_raw / t_ours);
  sqlite3_close_v2(raw);
  (void)(*ours)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BatchedInsert10k)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
