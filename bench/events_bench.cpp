// Full cycle of the event queue for 10,000 events: each worker inserts an
// event, claims the next due one and marks it sent; once with one worker
// and once with 4 workers at the same time (the queue stays short, as in
// steady operation). The same
// statements also run on the raw SQLite C API in the same run, for the
// ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "core/timefmt.h"
#include "storage/repositories/events.h"
#include "storage/storage.h"

namespace {

// The total over all workers, not a count per worker: with 4 workers each takes 2,500. The final
// checks and the rates rest on the same number.
constexpr int kEvents = 10000;
const std::string kPayload =
    R"({"plate":"ABC1D23","confidence":0.93,"bbox":[120,80,260,140],"camera":"gate-north","crops":["plate","vehicle"]})";
// Picked by i % 4. With one worker the kinds rotate; with 4 the stride keeps i % 4 equal to w, so
// worker 0 inserts only plates and worker 3 only faces.
const char* const kKinds[] = {"plate", "vehicle", "person", "face"};

// The attempts column is a literal 0, so parameter 9 is created_at and parameter 10 is dedup_key.
constexpr const char* kInsert =
    "INSERT INTO events (id, device_id, captured_at, kind, payload_json, blob_dir, blob_bytes, status, "
    "attempts, created_at, dedup_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)";
// Choosing and marking the row is one statement, so two connections can't claim the same event. A
// NULL next_retry_at counts as due; "face" falls to the ELSE rank 1, and the oldest captured_at
// wins within a rank.
constexpr const char* kClaim =
    "UPDATE events SET status = 'in_flight', last_attempt_at = ? "
    "WHERE id = (SELECT id FROM events WHERE status = 'pending' "
    "AND (next_retry_at IS NULL OR next_retry_at <= ?) "
    "ORDER BY CASE kind WHEN 'plate' THEN 4 WHEN 'vehicle' THEN 3 WHEN 'person' THEN 2 ELSE 1 END DESC, "
    "captured_at ASC LIMIT 1) "
    "RETURNING id, device_id, captured_at, kind, payload_json, COALESCE(blob_dir, ''), attempts";
constexpr const char* kSent = "UPDATE events SET status = 'sent', sent_at = ?, last_error = NULL WHERE id = ?";

std::string Dir() {
  auto d = std::filesystem::temp_directory_path() / ("fp-bench-" + fp::NewID().substr(0, 12));
  std::filesystem::create_directories(d);
  return d.string();
}

// The caller owns the returned store; a failed open ends the whole run.
std::unique_ptr<fp::storage::Storage> Open(const std::string& path) {
  auto log = std::make_shared<fp::storage::SlowQueryLog>(50, std::chrono::milliseconds(100));
  auto s = fp::storage::OpenWith(fp::Context::Background(), path, {log});
  if (!s) std::abort();
  return std::move(*s);
}

// ---------------------------------------------------------------- ours

double Ours(const std::string& path, int workers) {
  auto store = Open(path);
  fp::repositories::EventsRepo repo(store->DB());
  auto ctx = fp::Context::Background();
  std::atomic<int> sent{0};
  auto t0 = std::chrono::steady_clock::now();
  {
    // The jthreads join when this vector leaves its scope, so every worker has finished before
    // sent is checked and the clock is read.
    std::vector<std::jthread> ts;
    for (int w = 0; w < workers; ++w) {
      // w is captured by value because the loop goes on changing it; the captured references stay
      // valid until the join.
      ts.emplace_back([&, w] {
        for (int i = w; i < kEvents; i += workers) {
          fp::domain::Event e;
          e.ID = fp::NewID();
          e.DeviceID = "cam-1";
          e.CapturedAt = std::chrono::system_clock::now();
          e.Kind = kKinds[i % 4];
          e.PayloadJSON = kPayload;
          e.BlobDir = "ab/cd/" + e.ID;
          e.BlobBytes = 48213;
          e.Status = "pending";
          if (!repo.Insert(ctx, e)) std::abort();
          // The claimed event may be another worker's. Each worker inserts before it claims, so at
          // least one pending row is there for it and an empty result is a failure.
          auto c = repo.ClaimNext(ctx);
          if (!c || !*c) std::abort();
          if (!repo.MarkSent(ctx, (*c)->ID)) std::abort();
          ++sent;
        }
      });
    }
  }
  if (sent != kEvents) std::abort();
  // Read before Close, so closing the store is not timed.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)store->Close();
  return secs;
}

// ---------------------------------------------------------------- raw

sqlite3* RawConn(const std::string& path) {
  // Opened without a mutex: each connection must stay with the one thread that made it.
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // A negative cache_size is in KiB, here 32,000; mmap_size is 256 MiB.
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                        "PRAGMA busy_timeout=5000", "PRAGMA cache_size=-32000", "PRAGMA temp_store=MEMORY",
                        "PRAGMA mmap_size=268435456"})
    sqlite3_exec(db, p, nullptr, nullptr, nullptr);
  return db;
}

// SQLITE_TRANSIENT makes SQLite copy the text. Callers pass temporaries that are gone before the
// statement is stepped. Parameter numbers start at 1.
void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

double Raw(const std::string& path, int workers) {
  // Leaves a database file with its tables behind; RawConn opens without the create flag and needs
  // it to exist.
  Open(path)->Close();  // schema
  std::atomic<int> sent{0};
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    for (int w = 0; w < workers; ++w) {
      ts.emplace_back([&, w] {
        sqlite3* c = RawConn(path);
        sqlite3_stmt* ins = nullptr;
        sqlite3_stmt* claim = nullptr;
        sqlite3_stmt* mark = nullptr;
        // Prepared once per connection and reused for each event this worker handles.
        sqlite3_prepare_v3(c, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
        sqlite3_prepare_v3(c, kClaim, -1, SQLITE_PREPARE_PERSISTENT, &claim, nullptr);
        sqlite3_prepare_v3(c, kSent, -1, SQLITE_PREPARE_PERSISTENT, &mark, nullptr);
        for (int i = w; i < kEvents; i += workers) {
          std::string id = fp::NewID();
          BindText(ins, 1, id);
          BindText(ins, 2, "cam-1");
          BindText(ins, 3, fp::FormatDBTime(std::chrono::system_clock::now()));
          BindText(ins, 4, kKinds[i % 4]);
          BindText(ins, 5, kPayload);
          BindText(ins, 6, "ab/cd/" + id);
          sqlite3_bind_int64(ins, 7, 48213);
          BindText(ins, 8, "pending");
          BindText(ins, 9, fp::FormatSQLiteTime(std::chrono::system_clock::now()));
          sqlite3_bind_null(ins, 10);
          if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
          // A stepped statement must be reset before the next turn can bind new values to it.
          sqlite3_reset(ins);

          auto now = std::chrono::system_clock::now();
          BindText(claim, 1, fp::FormatSQLiteTime(now));
          BindText(claim, 2, fp::FormatDBTime(now));
          if (sqlite3_step(claim) != SQLITE_ROW) std::abort();
          // Copied at once, since the column pointer is valid only until the next step or reset.
          std::string got(reinterpret_cast<const char*>(sqlite3_column_text(claim, 0)));
          std::string payload(reinterpret_cast<const char*>(sqlite3_column_text(claim, 4)));
          // Stepping past the row lets the UPDATE finish and commit before the event is marked
          // sent.
          while (sqlite3_step(claim) == SQLITE_ROW) {
          }
          sqlite3_reset(claim);

          BindText(mark, 1, fp::FormatSQLiteTime(std::chrono::system_clock::now()));
          BindText(mark, 2, got);
          if (sqlite3_step(mark) != SQLITE_DONE) std::abort();
          sqlite3_reset(mark);
          ++sent;
        }
        sqlite3_finalize(ins);
        sqlite3_finalize(claim);
        sqlite3_finalize(mark);
        sqlite3_close_v2(c);
      });
    }
  }
  if (sent != kEvents) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_EventCycle10k(benchmark::State& state) {
  const int claimers = static_cast<int>(state.range(0));
  double t_ours = 0, t_raw = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string dir = Dir();
    t_ours += Ours(dir + "/ours-" + std::to_string(round) + ".db", claimers);
    t_raw += Raw(dir + "/raw-" + std::to_string(round) + ".db", claimers);
    std::filesystem::remove_all(dir);
    ++round;
  }
  // Events over all rounds, to match the summed times: 3 rounds make 30,000.
  const double n = static_cast<double>(state.iterations()) * kEvents;
  state.counters["ours_events_per_s"] = n / t_ours;
  state.counters["raw_events_per_s"] = n / t_raw;
  // Our rate over the raw rate, in which n cancels out: 2.0 s for ours against 1.5 s raw gives 75
  // %.
  state.counters["ratio_pct"] = 100.0 * t_raw / t_ours;
  std::printf("insert+claim+sent of %d events, %d worker(s): ours %.0f events/s, raw C API %.0f events/s, "
              "ratio %.1f %%\n",
              kEvents, claimers, n / t_ours, n / t_raw, 100.0 * t_raw / t_ours);
}
BENCHMARK(BM_EventCycle10k)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
