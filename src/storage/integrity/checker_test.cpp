/*
 * Runs the checker against real database files in a temporary directory and pins down the status,
 * audit entries and log lines each result leaves. Three tests call Tick directly, so each check
 * finishes before the next assertion. Two start Run on a second thread with a manual clock and
 * wait until it sleeps before reading what it did. The remaining test gives EncodeFailurePayload
 * fixed texts and parses the JSON it returns.
 */
#include "storage/integrity/checker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "storage/storage.h"
#include "testing/audit_recorder.h"
#include "testing/damaged_store.h"
#include "testing/tempdir.h"

namespace fp::integrity {
namespace {

using fp::testing::AuditRecorder;
using fp::testing::CancelOnExit;
using fp::testing::Recorded;

// A failed open is recorded without stopping the test and gives null, so callers assert on the
// result before using it.
std::unique_ptr<storage::Storage> Open(const std::string& path) {
  auto s = storage::OpenWith(Context::Background(), path, {});
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Debug is the level so that the success lines are captured as well as the failures.
logging::Logger CaptureLogger(std::shared_ptr<logging::CaptureWriter> w) {
  return logging::Logger(logging::Level::Debug, logging::Format::JSON, std::move(w)).Component("db-integrity");
}

// Interval, MaxErrors, MaxPayloadBytes and Clock keep their defaults: 24 hours, 10 texts, 2048
// bytes and the system clock. Tests that drive time replace Clock afterwards.
Options Opts(storage::DB db, AuditFunc audit, std::optional<logging::Logger> log = std::nullopt) {
  Options o;
  o.DB = std::move(db);
  o.Audit = std::move(audit);
  o.Logger = std::move(log);
  return o;
}

TEST(Checker, HealthyDatabaseIsOKWithoutAudit) {
  fp::testing::TempDir dir;
  auto store = Open(dir.file("state.db"));
  ASSERT_TRUE(store);
  AuditRecorder rec;
  Checker c(Opts(store->DB(), rec.Func()));
  EXPECT_EQ(c.Status(), Status::StatusUnknown);
  c.Tick(Context::Background());
  EXPECT_EQ(c.Status(), Status::StatusOK);
  // A pass that follows unknown or OK is not audited, so two healthy checks leave the recorder
  // empty.
  c.Tick(Context::Background());
  EXPECT_EQ(c.Status(), Status::StatusOK);
  EXPECT_TRUE(rec.Entries().empty());
}

// A filled store and a copy of it with garbage over a few of its pages.
TEST(Checker, DamagedCopyFailsAndAudits) {
  fp::testing::TempDir dir;
  const std::string good = dir.file("state.db");
  ASSERT_TRUE(fp::testing::FillStore(good));
  const std::string bad = dir.file("damaged.db");
  std::filesystem::copy_file(good, bad);
  ASSERT_TRUE(fp::testing::DamageStore(bad));

  auto healthy = Open(good);
  ASSERT_TRUE(healthy);
  AuditRecorder good_rec;
  Checker good_checker(Opts(healthy->DB(), good_rec.Func()));
  good_checker.Tick(Context::Background());
  EXPECT_EQ(good_checker.Status(), Status::StatusOK);

  // This is a bare handle, not Open, because OpenWith also runs the migrations and would work on
  // the damaged pages before the check sees them.
  auto damaged = storage::DB::Open("file:" + bad, {});
  ASSERT_TRUE(damaged);
  auto w = std::make_shared<logging::CaptureWriter>();
  AuditRecorder rec;
  Checker c(Opts(*damaged, rec.Func(), CaptureLogger(w)));
  c.Tick(Context::Background());
  EXPECT_EQ(c.Status(), Status::StatusFailed);
  auto entries = rec.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "db.integrity_check_failed");
  auto j = nlohmann::json::parse(entries[0].Payload);
  ASSERT_TRUE(j["errors"].is_array());
  EXPECT_GE(j["errors"].size(), 1u);
  // The upper bound is the default MaxErrors, however many problems SQLite reports.
  EXPECT_LE(j["errors"].size(), 10u);
  EXPECT_NE(j["errors"][0].get<std::string>(), "ok");
  // A second failing check is audited again.
  c.Tick(Context::Background());
  // Failures are audited each time, not only when the status changes, so two failing checks give
  // two entries.
  EXPECT_EQ(rec.Entries().size(), 2u);
  (void)damaged->Close();
}

TEST(Checker, QueryFailureIsReportedAndRecoveryAudited) {
  fp::testing::TempDir dir;
  auto store = Open(dir.file("state.db"));
  ASSERT_TRUE(store);
  auto w = std::make_shared<logging::CaptureWriter>();
  AuditRecorder rec;
  Checker c(Opts(store->DB(), rec.Func(), CaptureLogger(w)));
  // A cancelled context makes the statement fail before any row.
  auto [cctx, cancel] = Context::Background().WithCancel();
  // Cancelling before Tick makes the failure certain without needing a damaged file.
  cancel();
  c.Tick(cctx);
  EXPECT_EQ(c.Status(), Status::StatusFailed);
  EXPECT_EQ(w->Count("integrity_check query failed"), 1);
  c.Tick(Context::Background());
  EXPECT_EQ(c.Status(), Status::StatusOK);
  // This second pass adds no entry: only the change from failed to OK is audited, so three checks
  // leave two entries.
  c.Tick(Context::Background());
  auto e = rec.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Kind, "db.integrity_check_failed");
  auto j = nlohmann::json::parse(e[0].Payload);
  // The read error itself becomes the only text, and it is short enough to need no truncation
  // marker.
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_FALSE(j.contains("truncated"));
  EXPECT_EQ(e[1].Kind, "db.integrity_check_passed");
  EXPECT_EQ(e[1].Payload, "{}");
}

TEST(EncodeFailurePayload, LimitsAndTruncation) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("row " + std::to_string(i));
  // Twelve texts meet the limit of 10, so row 0 to row 9 stay. Dropping by count alone does not
  // set truncated; only the byte limit does.
  auto j = nlohmann::json::parse(EncodeFailurePayload(twelve));
  ASSERT_EQ(j["errors"].size(), 10u);
  EXPECT_EQ(j["errors"][9], "row 9");
  EXPECT_FALSE(j.contains("truncated"));

  // Ten texts of 300 bytes exceed 2048. Six whole texts with quotes, commas, wrapper and marker
  // take 1847 bytes, while seven would take 2150.
  std::vector<std::string> big(10, std::string(300, 'e'));
  std::string enc = EncodeFailurePayload(big);
  EXPECT_LE(enc.size(), 2048u);
  j = nlohmann::json::parse(enc);
  EXPECT_LT(j["errors"].size(), 10u);
  EXPECT_EQ(j["truncated"], true);
  // The marker is 18 bytes long, so this position means that it closes the object.
  EXPECT_EQ(enc.rfind(",\"truncated\":true}"), enc.size() - 18);

  // A single oversized text is cut instead of dropped, so a failure still carries some detail. It
  // keeps 2048 - 64 = 1984 bytes, which leaves room for the JSON around it.
  enc = EncodeFailurePayload({std::string(5000, 'z')});
  j = nlohmann::json::parse(enc);
  EXPECT_EQ(j["errors"][0].get<std::string>().size(), 1984u);
  EXPECT_EQ(j["truncated"], true);

  // No texts still give a valid object with an empty array.
  EXPECT_EQ(EncodeFailurePayload({}), "{\"errors\":[]}");
  EXPECT_EQ(EncodeFailurePayload({"a\"b"}), "{\"errors\":[\"a\\\"b\"]}");
}

// Unlike Tick, the quick check audits a pass even when no failure came before it, so both cases
// expect exactly one entry.
TEST(Checker, QuickCheckAtStartLogsAndAuditsEitherResult) {
  struct Case {
    const char* name;
    bool damaged;
    Status status;
    const char* kind;
    const char* log;
  };
  const Case cases[] = {
      {"healthy store", false, Status::StatusOK, "db.quick_check_passed", "quick_check passed"},
      {"damaged store", true, Status::StatusFailed, "db.quick_check_failed", "quick_check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::testing::TempDir dir;
    const std::string path = dir.file("state.db");
    ASSERT_TRUE(fp::testing::FillStore(path));
    if (c.damaged) {
      ASSERT_TRUE(fp::testing::DamageStore(path));
    }
    auto db = storage::DB::Open("file:" + path, {});
    ASSERT_TRUE(db);
    auto w = std::make_shared<logging::CaptureWriter>();
    AuditRecorder rec;
    auto clock = std::make_shared<ManualClock>();
    auto o = Opts(*db, rec.Func(), CaptureLogger(w));
    o.Clock = clock;
    o.QuickCheckAtStart = true;
    Checker checker(o);
    auto [ctx, cancel] = Context::Background().WithCancel();
    CancelOnExit guard{cancel};
    std::jthread t([&, ctx = ctx] { (void)checker.Run(ctx); });
    // The quick check ran before the task waits for its first interval.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(checker.Status(), c.status);
    ASSERT_EQ(rec.Kinds(), std::vector<std::string>{c.kind});
    if (c.damaged) {
      auto j = nlohmann::json::parse(rec.Entries()[0].Payload);
      ASSERT_TRUE(j["errors"].is_array());
      EXPECT_GE(j["errors"].size(), 1u);
    }
    EXPECT_TRUE(w->WaitFor(c.log)) << w->Text();
    // Run loops until its context is cancelled, so the join has to come after this, and the
    // database is closed only once the thread has ended.
    cancel();
    t.join();
    (void)db->Close();
  }
}

TEST(Checker, RunNeedsHandleAndChecksOnlyAfterOneInterval) {
  // The constructor does not check its options, so the missing handle shows up only when Run
  // refuses to start.
  Checker none(Options{});
  auto st = none.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "integrity: nil DB");

  fp::testing::TempDir dir;
  auto store = Open(dir.file("state.db"));
  ASSERT_TRUE(store);
  auto clock = std::make_shared<ManualClock>();
  auto o = Opts(store->DB(), nullptr);
  o.Clock = clock;
  Checker c(o);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread t([&, ctx = ctx] { (void)c.Run(ctx); });
  // Declared after the thread, so it is destroyed first: if an assertion returns early, the
  // context is cancelled before the thread's destructor joins.
  CancelOnExit guard{cancel};
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(c.Status(), Status::StatusUnknown);
  // 23 hours is one short of the default interval. The sleeper still waiting and the unknown
  // status show that no check ran early; the next hour completes the 24.
  clock->Advance(std::chrono::hours(23));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(c.Status(), Status::StatusUnknown);
  clock->Advance(std::chrono::hours(1));
  // Wait (bounded) for the check that the tick started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.Status() == Status::StatusUnknown && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(c.Status(), Status::StatusOK);
  cancel();
}

}  // namespace
}  // namespace fp::integrity
