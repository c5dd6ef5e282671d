/*
 * Runs the health sample, speed test and audit repositories against the fixture's database,
 * checking both what the methods return and what the rows hold. Raw SQL does what the tests need
 * beyond the repositories: it adds or back-dates rows so that a trim has something to remove, and
 * installs a trigger that makes one insert fail. Within a test the steps build on earlier rows, so
 * the expected counts depend on the order of the statements.
 */
#include "storage/repositories/health.h"

#include "core/timefmt.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/test_util.h"

namespace fp::repositories {
namespace {

using namespace std::chrono_literals;
using HealthAudit = StoreTest;

TEST_F(HealthAudit, HealthRatioTrimAndNullRTT) {
  HealthRepo repo = NewHealth(db());
  // With no samples the ratio is a plain 0, not an error.
  EXPECT_EQ(*repo.OnlineRatio24h(ctx()), 0.0);
  for (bool ok : {true, true, true, false}) ASSERT_TRUE(repo.Insert(ctx(), {"1.1.1.1", ok, ok ? 12 : 0}));
  // The failed sample passes an RTT of 0 and is the one row stored with NULL; the three successes
  // keep their 12.
  EXPECT_EQ(Int("SELECT count(*) FROM health_samples WHERE rtt_ms IS NULL"), 1);
  // A failed sample of 25 hours ago counts for neither the ratio nor stays
  // after a trim of 24 hours.
  ASSERT_TRUE(db().Exec(ctx(), "INSERT INTO health_samples (sampled_at, target, success) VALUES (?, 'x', 0)",
                        {FormatSQLiteTime(std::chrono::system_clock::now() - 25h)}));
  // Three successes out of four recent samples give 0.75; counting the old failure as well would
  // give 3/5 = 0.6.
  EXPECT_DOUBLE_EQ(*repo.OnlineRatio24h(ctx()), 0.75);
  EXPECT_EQ(*repo.Count(ctx()), 5);
  EXPECT_EQ(*repo.TrimOlderThan(ctx(), 24h), 1);
  EXPECT_EQ(*repo.Count(ctx()), 4);
}

TEST_F(HealthAudit, SpeedtestInsertDefaultsAndList) {
  // The extra half second shows that fractions survive: the stored text ends in 05.5 and the time
  // read back equals the clock's.
  auto clock = std::make_shared<ManualClock>(SysTime{} + std::chrono::seconds(1740830405) + 500ms);
  SpeedtestRepo repo(db(), clock);
  SpeedtestRow r1;
  r1.DownloadMbps = 10.5;
  auto id1 = repo.Insert(ctx(), r1);
  ASSERT_TRUE(id1);
  SpeedtestRow r2;
  r2.At = clock->Now() + 1s;
  r2.Trigger = "manual";
  r2.ServerName = "srv";
  r2.Err = "timeout";
  auto id2 = repo.Insert(ctx(), r2);
  ASSERT_TRUE(id2);
  EXPECT_GT(*id2, *id1);
  EXPECT_EQ(Text("SELECT trigger FROM speedtest_results WHERE id = ?", {*id1}), "schedule");
  EXPECT_EQ(Text("SELECT at FROM speedtest_results WHERE id = ?", {*id1}), "2025-03-01 12:00:05.5 +0000 UTC");
  EXPECT_EQ(Text("SELECT server_name FROM speedtest_results WHERE id = ?", {*id1}), "<null>");
  // A limit of 0 still returns both rows, newest first, so r2 with its time one second later
  // leads.
  auto list = repo.List(ctx(), 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, *id2);
  EXPECT_EQ((*list)[0].Err, "timeout");
  EXPECT_EQ((*list)[1].At, clock->Now());
  EXPECT_EQ((*list)[1].DownloadMbps, 10.5);
  EXPECT_EQ((*list)[1].ServerName, "");
  EXPECT_EQ(repo.List(ctx(), 1)->size(), 1u);
}

TEST_F(HealthAudit, AuditInsertBatchTrimRecent) {
  AuditRepo repo = NewAudit(db());
  ASSERT_TRUE(repo.Insert(ctx(), "db.pragmas_applied", ""));
  EXPECT_EQ(Text("SELECT payload_json FROM audit_log"), "{}");
  ASSERT_TRUE(repo.InsertBatch(ctx(), {{0, {}, "a.one", R"({"n":1})"}, {0, {}, "a.two", R"({"n":2})"}}));
  auto direct = repo.Direct();
  direct("a.three", R"({"n":3})");
  auto recent = repo.Recent(ctx(), 10);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 4u);
  EXPECT_EQ((*recent)[0].Kind, "a.three");
  EXPECT_EQ((*recent)[3].Kind, "db.pragmas_applied");
  EXPECT_NE((*recent)[0].OccurredAt, SysTime{});

  // A batch with one failing row leaves nothing of the batch.
  ASSERT_TRUE(db().Exec(ctx(), "CREATE TRIGGER no_bad BEFORE INSERT ON audit_log WHEN NEW.kind = 'bad' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The good row comes first, so the count staying at 4 shows that it was undone together with the
  // failing one.
  auto st = repo.InsertBatch(ctx(), {{0, {}, "ok.one", "{}"}, {0, {}, "bad", "{}"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "audit insert tx: refused");
  EXPECT_EQ(Int("SELECT count(*) FROM audit_log"), 4);

  ASSERT_TRUE(db().Exec(ctx(), "UPDATE audit_log SET occurred_at = ? WHERE kind = 'a.one'",
                        {FormatSQLiteTime(std::chrono::system_clock::now() - 31 * 24h)}));
  EXPECT_EQ(*repo.TrimOlderThan(ctx(), 30 * 24h), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM audit_log"), 3);
}

}  // namespace
}  // namespace fp::repositories
