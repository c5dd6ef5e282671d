/*
 * Exercises the bus against a real SQLite file, so that batching, rollback and the per-row
 * fallback are checked by what ends up in the table. Tests publish entries, then let either a
 * writer loop on its own thread or a direct flush move them into the store. The store counts rows,
 * row calls and batch sizes under one mutex and signals a condition variable, which lets tests
 * wait for stored rows instead of sleeping. The last test reads the drop count through the metrics
 * registry.
 */
#include "auditbus/bus.h"
#include "auditbus/metrics.h"
#include "telemetry/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "testing/metric_readings.h"
#include "testing/tempdir.h"

using namespace std::chrono_literals;

namespace fp::auditbus {
namespace {

// A real SQLite file with the audit table. A CHECK constraint makes any row
// of kind "bad" fail, so one entry can spoil a whole batch.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path;
    }
    Exec(
        "CREATE TABLE audit_log(id INTEGER PRIMARY KEY, kind TEXT NOT NULL CHECK (kind <> 'bad'), "
        "payload TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
  }
  ~SqliteStore() override { sqlite3_close(db_); }

  Status Insert(const Context&, std::string_view kind, std::string_view payload) override {
    std::lock_guard lk(mu_);
    // Counted before the insert is tried, so refused rows count too: five calls can leave four
    // rows.
    ++row_calls_;
    auto st = InsertLocked(kind, payload);
    if (st) Stored(1);
    return st;
  }

  Status InsertBatch(const Context&, std::span<const Entry> entries) override {
    std::lock_guard lk(mu_);
    // Recorded before the transaction starts, so the list shows attempted batches, including those
    // rolled back.
    batch_sizes_.push_back(entries.size());
    if (entries.empty()) return Ok();
    if (!Exec("BEGIN IMMEDIATE")) return Fail("auditbus batch begin: " + std::string(sqlite3_errmsg(db_)));
    for (const auto& e : entries) {
      if (auto st = InsertLocked(e.Kind, e.Payload); !st) {
        // Undoes the rows already inserted from this batch. Without it the bus's per-row fallback
        // would store them a second time. The error text was copied when the insert failed, so the
        // rollback cannot overwrite it.
        Exec("ROLLBACK");
        return FailWrap("auditbus batch insert", st.error());
      }
    }
    if (!Exec("COMMIT")) {
      Exec("ROLLBACK");
      return Fail("auditbus batch commit: " + std::string(sqlite3_errmsg(db_)));
    }
    // Comes after the commit, so a waiting test is woken only for rows that are really in the
    // table.
    Stored(entries.size());
    return Ok();
  }

  // Waits until at least n rows were stored. The bound only catches a hang:
  // on a loaded machine with a busy disk a commit can take seconds.
  bool WaitStored(std::size_t n, std::chrono::milliseconds timeout = 120s) {
    // The wait releases the mutex, which the inserts need in order to make progress. The count is
    // checked first, so rows stored before the call are enough to return at once.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return stored_ >= n; });
  }

  std::vector<std::pair<std::string, std::string>> Rows() {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT kind, payload FROM audit_log ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::size_t> BatchSizes() {
    std::lock_guard lk(mu_);
    return batch_sizes_;
  }
  int RowCalls() {
    std::lock_guard lk(mu_);
    return row_calls_;
  }

 private:
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The caller holds mu_ and decides on the transaction: a lone insert commits by itself, while
  // inside a batch the row stays pending until the commit.
  Status InsertLocked(std::string_view kind, std::string_view payload) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO audit_log(kind, payload) VALUES(?, ?)", -1, &st, nullptr) != SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_));
    }
    // A string_view need not end in a zero byte, so the length is passed explicitly;
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(st, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
    return Ok();
  }
  // The caller holds mu_, which guards the count that waiting tests check.
  void Stored(std::size_t n) {
    stored_ += n;
    cv_.notify_all();
  }

  sqlite3* db_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t stored_ = 0;
  int row_calls_ = 0;
  std::vector<std::size_t> batch_sizes_;
};

// Members are destroyed in reverse order, so the directory object outlives the store that has a
// file open in it. Tests declare the fixture before the bus for the same reason.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<SqliteStore> store = std::make_shared<SqliteStore>(dir.file("state.db"));
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  logging::Logger logger{logging::Level::Debug, logging::Format::JSON, logs};

  // With the default interval of one hour no tick falls within a test, so only a full batch, a
  // stop or a flush causes a write. Queue capacity and batch size keep their defaults of 1000 and
  // 50.
  std::shared_ptr<Bus> NewBus(Duration flush = 1h) {
    return std::make_shared<Bus>(Options{.Writer = store, .FlushInterval = flush, .Logger = logger});
  }
};

// Runs the writer loop on its own thread until Stop.
struct Writer {
  explicit Writer(Bus& bus) {
    auto r = Context::Background().WithCancel();
    ctx = r.ctx;
    cancel = r.cancel;
    // The thread uses this object and the bus by reference, so the bus must be declared before the
    // Writer and outlive it.
    th = std::jthread([&bus, this] { result = bus.Run(ctx); });
  }
  // A test that ends early (a failed assertion) still stops the loop, which
  // runs until its context ends: the thread's own stop request does not
  // reach it.
  ~Writer() {
    if (th.joinable()) (void)Stop();
  }
  // Call at most once, since joining a finished jthread again throws; the destructor checks
  // joinable() for that reason. The join also makes it safe to read the result the thread wrote.
  Status Stop() {
    cancel();
    th.join();
    return result;
  }
  Context ctx = Context::Background();
  CancelFunc cancel;
  Status result;
  std::jthread th;
};

TEST(AuditBus, OverflowWhileWriterStalledDropsOnlyTheExtraEntry) {
  Fixture f;
  auto bus = f.NewBus();
  auto audit = Bus::PublishFn(bus);
  // No writer runs yet, so nothing leaves the queue: entries 0 to 999 fill it and number 1000 is
  // refused.
  for (int i = 0; i < 1001; ++i) audit("test.entry", "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(bus->Published(), 1000u);
  EXPECT_EQ(bus->Dropped(), 1u);

  Writer w(*bus);
  ASSERT_TRUE(f.store->WaitStored(1000));
  auto st = w.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));

  auto rows = f.store->Rows();
  ASSERT_EQ(rows.size(), 1000u);
  // The stored numbers run from 0 to 999 in order, which shows that a full queue refuses the
  // newcomer and does not evict the oldest entry.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(rows[i].first, "test.entry");
    EXPECT_EQ(nlohmann::json::parse(rows[i].second)["n"], i);
  }
  // Twenty full batches, each in one transaction.
  EXPECT_EQ(f.store->BatchSizes(), std::vector<std::size_t>(20, 50));
  EXPECT_EQ(f.store->RowCalls(), 0);
}

TEST(AuditBus, FullBatchesWriteAtOnceAndTheRestOnShutdown) {
  Fixture f;
  auto bus = f.NewBus(1h);  // no tick during the test
  for (int i = 0; i < 120; ++i) bus->Publish("test.entry", "{}");
  Writer w(*bus);
  // 120 entries make two full batches and 20 left over. Waiting for 100 rows means both batches
  // are committed before their sizes are read.
  ASSERT_TRUE(f.store->WaitStored(100));
  EXPECT_EQ(f.store->BatchSizes(), (std::vector<std::size_t>{50, 50}));
  // The last 20 wait for a tick that never comes; cancelling stores them.
  auto st = w.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  // Whether the loop had already taken some of the last 20 or they were still queued, the shutdown
  // drain tops up the same batch, so they arrive as one write.
  EXPECT_EQ(f.store->BatchSizes(), (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(f.store->Rows().size(), 120u);
}

TEST(AuditBus, SingleEntryIsStoredAtTheNextTick) {
  Fixture f;
  auto bus = f.NewBus(20ms);
  Writer w(*bus);
  bus->Publish("circuit.opened", "");
  ASSERT_TRUE(f.store->WaitStored(1));
  // Ticks that find an empty batch write nothing, so exactly one batch is recorded however many
  // ticks pass.
  EXPECT_EQ(f.store->BatchSizes(), std::vector<std::size_t>{1});
  (void)w.Stop();
  auto rows = f.store->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "circuit.opened");
  EXPECT_EQ(rows[0].second, "{}");  // empty payloads become an empty object
}

TEST(AuditBus, FailedBatchFallsBackRowByRow) {
  Fixture f;
  auto bus = f.NewBus();
  const std::vector<std::string> kinds = {"a.one", "a.two", "bad", "a.four", "a.five"};
  for (const auto& k : kinds) bus->Publish(k, "{\"k\":" + JsonQuote(k) + "}");
  // Five entries fit in one batch. The third breaks the constraint, the first two are rolled back,
  // and then all five are tried singly, leaving four rows in their original order.
  bus->Flush();

  auto rows = f.store->Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "a.one");
  EXPECT_EQ(rows[1].first, "a.two");
  EXPECT_EQ(rows[2].first, "a.four");
  EXPECT_EQ(rows[3].first, "a.five");
  EXPECT_EQ(f.store->RowCalls(), 5);

  ASSERT_EQ(f.logs->Count("audit batch insert failed; falling back to per-row"), 1);
  ASSERT_EQ(f.logs->Count("\"msg\":\"audit insert failed\""), 1);
  for (const auto& line : f.logs->Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["msg"] == "audit batch insert failed; falling back to per-row") {
      EXPECT_EQ(j["level"], "WARN");
      EXPECT_EQ(j["batch_size"], 5);
      EXPECT_NE(j["error"].get<std::string>().find("auditbus batch insert: "), std::string::npos);
    } else if (j["msg"] == "audit insert failed") {
      EXPECT_EQ(j["level"], "WARN");
      EXPECT_EQ(j["kind"], "bad");
      EXPECT_FALSE(j["error"].get<std::string>().empty());
    }
  }
}

TEST(AuditBus, WriterWithoutBatchFaceInsertsEachEntry) {
  // Only the single-row face: the bus never tries a batch.
  struct RowOnly final : AuditWriter {
    explicit RowOnly(std::shared_ptr<SqliteStore> s) : store(std::move(s)) {}
    Status Insert(const Context& ctx, std::string_view kind, std::string_view payload) override {
      return store->Insert(ctx, kind, payload);
    }
    std::shared_ptr<SqliteStore> store;
  };
  Fixture f;
  // The bus looks for the batch face with a dynamic_cast on the writer it is given. RowOnly lacks
  // that face, although the store behind it has it.
  Bus bus(Options{.Writer = std::make_shared<RowOnly>(f.store), .Logger = f.logger});
  for (int i = 0; i < 3; ++i) bus.Publish("x.y", "{}");
  bus.Flush();
  EXPECT_EQ(f.store->Rows().size(), 3u);
  EXPECT_TRUE(f.store->BatchSizes().empty());
  EXPECT_EQ(f.logs->Count("falling back"), 0);
}

TEST(AuditBus, FlushStoresQueuedEntriesWithoutTheWriterTask) {
  // A start-up that fails after the bus exists writes what is queued
  // before the database closes.
  Fixture f;
  auto bus = f.NewBus();
  for (int i = 0; i < 75; ++i) bus->Publish("runtime.crash_recovered", "{}");
  bus->Flush();
  EXPECT_EQ(f.store->Rows().size(), 75u);
  // The first drain takes 50 entries and the second 25; a third finds the queue empty and ends the
  // loop.
  EXPECT_EQ(f.store->BatchSizes(), (std::vector<std::size_t>{50, 25}));
  EXPECT_EQ(bus->Queued(), 0u);
}

TEST(AuditBus, ConcurrentPublishersLoseNothingWithinCapacity) {
  Fixture f;
  auto bus = f.NewBus(5ms);
  Writer w(*bus);
  {
    // The block's end joins the publishers, so the drop count is read only after all 800 calls
    // have returned.
    std::vector<std::jthread> pubs;
    for (int t = 0; t < 4; ++t) {
      pubs.emplace_back([&bus, t] {
        for (int i = 0; i < 200; ++i) bus->Publish("p." + std::to_string(t), "{}");
      });
    }
  }
  // The queue holds 1,000, so nothing published here can be dropped.
  EXPECT_EQ(bus->Dropped(), 0u);
  ASSERT_TRUE(f.store->WaitStored(800));
  (void)w.Stop();
  EXPECT_EQ(f.store->Rows().size(), 800u);
}

TEST(AuditBus, AbsentBusAndAbsentWriterDoNothing) {
  auto audit = Bus::PublishFn(nullptr);
  audit("x.y", "{}");  // must not crash
  // Options without a writer are accepted. The flush still empties the queue, and WriteBatch
  // clears each batch without storing it.
  Bus bus(Options{});
  bus.Publish("x.y", "{}");
  bus.Flush();  // no writer: the entries are discarded
  EXPECT_EQ(bus.Queued(), 0u);
  auto direct = DirectFn(nullptr);
  direct("x.y", "{}");
}

TEST(AuditBus, DirectFnInsertsAtOnceAndIgnoresErrors) {
  Fixture f;
  auto direct = DirectFn(f.store);
  direct("db.pragmas_applied", "{\"journal_mode\":\"wal\"}");
  direct("bad", "{}");  // fails in the store; the caller sees nothing
  direct("inference.disabled_by_env", "");
  // No wait is needed, because each insert has finished when the call returns. Three calls leave
  // two rows, and the empty payload is stored as an empty object.
  EXPECT_EQ(f.store->Rows(), (std::vector<std::pair<std::string, std::string>>{
                                 {"db.pragmas_applied", R"({"journal_mode":"wal"})"},
                                 {"inference.disabled_by_env", "{}"}}));
}

// The bus's row counts the entries a full queue dropped.
TEST(AuditBusMetrics, CountsTheDropped) {
  // Nothing drains this bus, so of the five entries published below two fill the queue and three
  // are dropped.
  auto bus = std::make_shared<Bus>(Options{.MaxBuffer = 2});
  telemetry::Registry reg;
  RegisterMetrics(reg, bus);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.audit.dropped_total"), 0);
  for (int i = 0; i < 5; ++i) bus->Publish("test.entry", "{}");
  EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.audit.dropped_total"), 3);
}

}  // namespace
}  // namespace fp::auditbus
