/*
 * Drives the batch writer over a real table and checks what it stores, counts, logs and audits.
 * Tests run the loop in two ways: on a background thread, where a manual clock decides when a
 * partial batch is flushed, or on the test thread with an already cancelled context, where the
 * shutdown drain does all the writing. Clock-driven tests wait for the ticker to sleep, and where
 * a partial batch matters also for the queue to empty, before advancing time; a tick that found no
 * rows would be used up and leave them waiting for the next one.
 */
#include "storage/batchwriter/batchwriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/repositories/test_util.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"

namespace fp::batchwriter {
namespace {

using namespace std::chrono_literals;
using fp::testing::Eventually;

struct Row {
  int64_t ID = 0;
  std::string V;
};

// Records every audit entry.
// A real state.db with one extra table of test rows; a CHECK constraint
// makes any row whose text is "bad" fail, so one row can spoil a batch.
class BatchWriterTest : public repositories::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the table would be created on a broken fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db().Exec(Context::Background(),
                          "CREATE TABLE bw_rows (id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v <> 'bad'))"));
  }

  // Sizes and interval stay at zero, so a writer built from this has the defaults the tests count
  // on: 1,024 queued rows, 100 per transaction and a 200 ms flush.
  Options<Row> Opts(std::string name = "test_rows") {
    Options<Row> o;
    o.Name = std::move(name);
    o.DB = db();
    // The two inserts run the same statement but label their errors differently, "bw_rows insert
    // tx" here and "bw_rows insert" in the fallback, which lets a test tell which path failed. The
    // background context keeps a cancelled run from failing the statement.
    o.Insert = [](storage::Tx& tx, const Row& r) {
      return storage::ExecAs(tx, Context::Background(), "bw_rows insert tx", kInsertRow, {r.ID, r.V});
    };
    storage::DB handle = db();
    o.Fallback = [handle](const Context& ctx, const Row& r) mutable {
      return storage::ExecAs(handle, ctx, "bw_rows insert", kInsertRow, {r.ID, r.V});
    };
    o.Audit = audit_.Func();
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, logs_);
    // Time moves only when a test advances this clock, so no tick can flush a partial batch
    // unexpectedly.
    o.Clock = clock_;
    return o;
  }

  int64_t Count() { return Int("SELECT count(*) FROM bw_rows"); }

  // Runs the loop with an ended context: everything queued is written
  // before it returns.
  Status Drain(BatchWriter<Row>& w) {
    // Run checks the context before it takes any row, so with a cancelled one it leaves the main
    // loop at once and every row goes through the drain. The result is then the context's error,
    // which is why callers expect a false status even when all rows were stored.
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    return w.Run(ctx);
  }

  // The id is the primary key, so collecting into a set cannot hide a row stored twice.
  std::set<int64_t> Ids() {
    std::set<int64_t> ids;
    auto st = db().Query(Context::Background(), "SELECT id FROM bw_rows", {}, [&](const storage::Row& r) {
      ids.insert(r.Int(0));
      return Ok();
    });
    EXPECT_TRUE(st);
    return ids;
  }

  // Runs the writer loop on its own thread until Stop.
  struct Running : fp::testing::BackgroundRun {
    // The lambda owns a share of the writer, so the writer stays alive as long as the thread's
    // function does.
    explicit Running(std::shared_ptr<BatchWriter<Row>> w)
        : BackgroundRun([w = std::move(w)](const Context& ctx) { return w->Run(ctx); }) {}
  };

  static constexpr const char* kInsertRow = "INSERT INTO bw_rows (id, v) VALUES (?, ?)";
  fp::testing::AuditRecorder audit_;
  std::shared_ptr<logging::CaptureWriter> logs_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(BatchWriterTest, ZeroOptionsTakeTheDefaults) {
  BatchWriter<Row> w(Options<Row>{});
  EXPECT_EQ(w.Name(), "unnamed");
  EXPECT_EQ(w.BufferSize(), 1024u);
  EXPECT_EQ(w.BatchSize(), 100u);
  EXPECT_EQ(w.FlushInterval(), 200ms);

  // Negative values take the same route as zero, because the constructor accepts only values above
  // zero.
  Options<Row> neg;
  neg.BufferSize = -1;
  neg.BatchSize = -5;
  neg.FlushInterval = -1s;
  BatchWriter<Row> n(std::move(neg));
  EXPECT_EQ(n.BufferSize(), 1024u);
  EXPECT_EQ(n.BatchSize(), 100u);
  EXPECT_EQ(n.FlushInterval(), 200ms);
}

TEST_F(BatchWriterTest, FullBatchesAtOnceAndTheRestAtTheNextTick) {
  auto w = New(Opts());
  // All rows are queued before the loop starts, so the split is fixed: 250 rows make two full
  // batches of 100 and a remainder of 50.
  for (int i = 1; i <= 250; ++i) ASSERT_TRUE(w->Submit({i, "v"}));
  Running run(w);
  ASSERT_TRUE(Eventually([&] { return w->Commits() == 2; }, 5s));
  EXPECT_EQ(w->Written(), 200u);
  EXPECT_EQ(Count(), 200);
  // The remaining 50 wait for the tick: the clock has not moved.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(w->Commits(), 2u);
  clock_->Advance(200ms);
  ASSERT_TRUE(Eventually([&] { return w->Commits() == 3; }, 5s));
  EXPECT_EQ(w->Written(), 250u);
  EXPECT_EQ(Count(), 250);
  EXPECT_EQ(w->Queued(), 250u);
  // No entries means that nothing was dropped and no transaction had to fall back.
  EXPECT_TRUE(audit_.Entries().empty());
  auto st = run.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
}

TEST_F(BatchWriterTest, ASingleRowIsWrittenAtTheFirstTick) {
  auto w = New(Opts());
  Running run(w);
  // The ticker must already be waiting before the clock moves, so that 199 ms and then 1 ms add up
  // to exactly one interval.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  ASSERT_TRUE(w->Submit({7, "one"}));
  ASSERT_TRUE(Eventually([&] { return w->Pending() == 0; }, 5s));  // taken into the batch
  // One millisecond short of the interval: the row sits in the loop's batch, out of the queue but
  // not yet written.
  clock_->Advance(199ms);
  EXPECT_EQ(w->Written(), 0u);
  clock_->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return w->Written() == 1; }, 5s));
  EXPECT_EQ(Count(), 1);
}

TEST_F(BatchWriterTest, FullQueueDropsAndAuditsWithTheAcceptedCount) {
  auto w = New(Opts("camera_stats"));
  // The writer is not running: the queue fills up.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(w->Submit({i, "v"}));
  // The queue holds 1,024 rows, its default bound, so both offers are refused. A refusal does not
  // raise the accepted count, and both payloads therefore report 1,024.
  EXPECT_FALSE(w->Submit({5000, "v"}));
  EXPECT_FALSE(w->Submit({5001, "v"}));
  EXPECT_EQ(w->Queued(), 1024u);
  EXPECT_EQ(w->Dropped(), 2u);
  auto dropped = audit_.Payloads("batchwriter.dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], R"({"writer":"camera_stats","queued":1024})");
  EXPECT_EQ(nlohmann::json::parse(dropped[1])["queued"], 1024);
}

TEST_F(BatchWriterTest, FailingRowSendsTheBatchToTheRowByRowFallback) {
  auto w = New(Opts());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(w->Submit({i, i == 3 ? "bad" : "ok"}));
  Running run(w);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  ASSERT_TRUE(Eventually([&] { return w->Pending() == 0; }, 5s));
  clock_->Advance(200ms);
  // The fallback counts each row as it goes, so only the sum of written and lost rows shows that
  // all five were handled.
  ASSERT_TRUE(Eventually([&] { return w->Written() + w->Lost() == 5; }, 5s));
  EXPECT_EQ(w->Written(), 4u);
  EXPECT_EQ(w->Lost(), 1u);
  // Rows stored by the fallback raise the written count but not the commit count, which covers
  // batch transactions only.
  EXPECT_EQ(w->Commits(), 0u);
  // Rows 1 and 2 went into the transaction before row 3 failed. The rollback removed them;
  // otherwise their retry would have hit the primary key.
  EXPECT_EQ(Ids(), (std::set<int64_t>{1, 2, 4, 5}));

  auto fb = audit_.Payloads("batchwriter.fallback");
  ASSERT_EQ(fb.size(), 1u);
  auto j = nlohmann::json::parse(fb[0]);
  EXPECT_EQ(j["writer"], "test_rows");
  EXPECT_EQ(j["batch_size"], 5);
  EXPECT_NE(j["reason"].get<std::string>().find("CHECK constraint failed"), std::string::npos) << fb[0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(j["reason"].get<std::string>().rfind("bw_rows insert tx: ", 0), 0u) << fb[0];

  ASSERT_EQ(logs_->Count("batchwriter transaction failed; falling back to per-row"), 1);
  ASSERT_EQ(logs_->Count("batchwriter fallback insert failed"), 1);
  // One failed batch with one bad row gives two records, a warning for the transaction and one for
  // the row, told apart by message and by error prefix.
  for (const auto& line : logs_->Lines()) {
    auto rec = nlohmann::json::parse(line);
    EXPECT_EQ(rec["level"], "WARN");
    EXPECT_EQ(rec["writer"], "test_rows");
    EXPECT_NE(rec["error"].get<std::string>().find("CHECK constraint failed"), std::string::npos);
    if (rec["msg"] == "batchwriter transaction failed; falling back to per-row") {
      EXPECT_EQ(rec["batch_size"], 5);
      EXPECT_EQ(rec["error"].get<std::string>().rfind("bw_rows insert tx: ", 0), 0u);
    } else {
      EXPECT_EQ(rec["error"].get<std::string>().rfind("bw_rows insert: ", 0), 0u);
    }
  }
}

TEST_F(BatchWriterTest, WithoutAFallbackAFailedBatchIsLost) {
  auto o = Opts();
  o.Fallback = nullptr;
  auto w = New(std::move(o));
  // Rows 1 to 3 are valid but share the transaction with row 4, so the rollback takes them too and
  // all four count as lost. The fallback audit is still sent, since it comes before the check for
  // a missing fallback.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(w->Submit({i, i == 4 ? "bad" : "ok"}));
  ASSERT_FALSE(Drain(*w));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(w->Lost(), 4u);
  EXPECT_EQ(audit_.Payloads("batchwriter.fallback").size(), 1u);
}

TEST_F(BatchWriterTest, FallbackPayloadEscapesEveryControlByte) {
  // The expected text is the reason as a quoted JSON string. One input is written in pieces
  // because a C++ hex escape swallows every hex digit after it, and the letters b and c are such
  // digits.
  struct Case {
    std::string in, want;
  };
  // Control bytes are escaped rather than left out, so the reason reads
  // back as the error text it was.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
      {"a\x01" "b\x1f" "c", R"("a\u0001b\u001fc")"},
      {"tab\there\rback\\slash", R"("tab\there\rback\\slash")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\x7f", R"("\u007f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FallbackPayload("entities", c.in, 3), R"({"writer":"entities","reason":)" + c.want + R"(,"batch_size":3})");
  }
  EXPECT_EQ(DroppedPayload("entities", 7), R"({"writer":"entities","queued":7})");
}

TEST_F(BatchWriterTest, FallbackAuditCarriesTheEscapedError) {
  auto o = Opts();
  // Fails without touching the table, with quotes, a newline and a control byte in the error; the
  // fallback is left working, so the row is still stored.
  o.Insert = [](storage::Tx&, const Row&) -> Status { return Fail("row \"7\"\nfailed\x01 here"); };
  auto w = New(std::move(o));
  ASSERT_TRUE(w->Submit({7, "ok"}));
  ASSERT_FALSE(Drain(*w));
  auto fb = audit_.Payloads("batchwriter.fallback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0], R"({"writer":"test_rows","reason":"row \"7\"\nfailed\u0001 here","batch_size":1})");
  EXPECT_EQ(nlohmann::json::parse(fb[0])["reason"], "row \"7\"\nfailed\x01 here");
  EXPECT_EQ(Ids(), std::set<int64_t>{7});  // the fallback stored it
}

TEST_F(BatchWriterTest, CancelWritesEveryQueuedRowBeforeReturning) {
  auto w = New(Opts());
  // The drain writes three batches of 100, then finds the queue empty. Its closing flush gets an
  // empty batch and returns early, so there are three commits and not four.
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(w->Submit({i, "v"}));
  auto st = Drain(*w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_EQ(Count(), 300);
  EXPECT_EQ(w->Commits(), 3u);
  // Rows offered while no loop runs wait for the next run (a restart).
  ASSERT_TRUE(w->Submit({301, "v"}));
  EXPECT_EQ(Count(), 300);
  ASSERT_FALSE(Drain(*w));
  EXPECT_EQ(Count(), 301);
}

TEST_F(BatchWriterTest, BatchFailingBecauseShutdownCancelledItKeepsItsRows) {
  // The inserter honours the task's context, which shutdown ends in the
  // middle of the flush: the transaction fails, and the row-by-row retry
  // must not fail for the same reason.
  std::stop_source stop;
  const Context task = Context::FromStopToken(stop.get_token());
  auto o = Opts();
  o.Insert = [&](storage::Tx& tx, const Row& r) -> Status {
    // The first row ends the context Run was given, so the insert below fails while the flush is
    // under way. Flush then sees the ended context and retries the rows with a background one.
    stop.request_stop();
    return storage::ExecAs(tx, task, "bw_rows insert tx", kInsertRow, {r.ID, r.V});
  };
  auto w = New(std::move(o));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(w->Submit({i, "v"}));
  Status result;
  std::thread th([&] { result = w->Run(task); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  ASSERT_TRUE(Eventually([&] { return w->Pending() == 0; }, 5s));
  clock_->Advance(200ms);
  // No separate stop is needed, as the inserter has ended the context. The join also makes it
  // valid to read the result the thread wrote.
  th.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(Ids(), (std::set<int64_t>{1, 2, 3}));
  EXPECT_EQ(w->Lost(), 0u);
  EXPECT_EQ(audit_.Payloads("batchwriter.fallback").size(), 1u);
}

TEST_F(BatchWriterTest, NilDatabaseFailsTheFlush) {
  auto o = Opts();
  // An invalid handle is caught before any transaction begins. The fallback is cleared because it
  // holds its own working handle and would store the row.
  o.DB = storage::DB();
  o.Fallback = nullptr;
  auto w = New(std::move(o));
  ASSERT_TRUE(w->Submit({1, "v"}));
  ASSERT_FALSE(Drain(*w));
  auto fb = audit_.Payloads("batchwriter.fallback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(fb[0])["reason"], "batchwriter: nil db");
}

// Many producers hammer a writer whose first transaction is held back, so
// the queue fills and drops while rows keep arriving. Every accepted row is
// stored exactly once; every refused row is counted and audited.
TEST_F(BatchWriterTest, ManyProducersAgainstAFullQueue) {
  std::mutex gate_mu;
  std::condition_variable_any gate_cv;
  bool open = false;
  std::atomic<bool> held{false};
  auto o = Opts();
  // Copied before the member is replaced, so the gated inserter can pass rows on to the original
  // one.
  auto inner = o.Insert;
  o.Insert = [&, inner](storage::Tx& tx, const Row& r) -> Status {
    // Set before blocking, this tells the test that the batch has left the queue and its
    // transaction has begun.
    held = true;
    {
      std::unique_lock lk(gate_mu);
      gate_cv.wait(lk, [&] { return open; });
    }
    return inner(tx, r);
  };
  auto w = New(std::move(o));
  Running run(w);
  // One full batch first: the writer takes it and stalls in its transaction.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(w->Submit({-i, "v"}));
  ASSERT_TRUE(Eventually([&] { return held.load(); }, 5s));

  constexpr int kProducers = 8;
  constexpr int kPerProducer = 600;
  std::atomic<int> accepted{0};
  // Each producer touches only its own set, so the sets need no lock.
  std::vector<std::set<int64_t>> mine(kProducers);
  {
    // The threads join when this vector goes out of scope, so the counts below are final.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Gives each producer its own range: producer 0 uses 1 to 600 and producer 7 uses 4,201
          // to 4,800. The first batch has negative ids, so no key can collide.
          int64_t id = static_cast<int64_t>(p) * kPerProducer + i + 1;
          if (w->Submit({id, "v"})) {
            accepted.fetch_add(1);
            mine[p].insert(id);
          }
        }
      });
    }
  }
  constexpr uint64_t kTotal = kProducers * kPerProducer;
  EXPECT_EQ(w->Queued(), 100u + static_cast<uint64_t>(accepted.load()));
  // Of 4,800 offers 1,024 fit in the queue, which leaves 3,776 refused.
  EXPECT_EQ(accepted.load() + w->Dropped(), kTotal);
  // The writer holds 100 rows in the stalled transaction and the queue
  // holds 1,024; every other row was refused.
  EXPECT_EQ(accepted.load(), 1024);
  EXPECT_EQ(w->Pending(), 1024u);
  EXPECT_EQ(audit_.Payloads("batchwriter.dropped").size(), w->Dropped());
  {
    std::lock_guard lk(gate_mu);
    // Changed under the lock so the waiting inserter cannot miss it. The gate stays open, so later
    // rows pass straight through.
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_FALSE(run.Stop());
  std::set<int64_t> want;
  for (int i = 1; i <= 100; ++i) want.insert(-i);
  for (const auto& s : mine) want.insert(s.begin(), s.end());
  EXPECT_EQ(Ids(), want);
  // Both counts are 1,124: the 100 held rows and the 1,024 queued ones.
  EXPECT_EQ(w->Written(), w->Queued());
  EXPECT_EQ(w->Lost(), 0u);
}

}  // namespace
}  // namespace fp::batchwriter
