#include "storagewatch/trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/timefmt.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/health.h"
#include "storage/storage.h"
#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/tempdir.h"

namespace fp::storagewatch {
namespace {

using namespace std::chrono_literals;

using fp::testing::CancelOnExit;
using fp::testing::Eventually;

class RecordingTrimmer final : public Trimmer {
 public:
  explicit RecordingTrimmer(bool fail = false) : fail_(fail) {}
  Result<int64_t> TrimOlderThan(const Context&, Duration age) override {
    std::lock_guard lk(mu_);
    ages_.push_back(age);
    if (fail_) return Fail("trim: database is locked");
    return int64_t{3};
  }
  std::vector<Duration> Ages() const {
    std::lock_guard lk(mu_);
    return ages_;
  }

 private:
  bool fail_;
  mutable std::mutex mu_;
  std::vector<Duration> ages_;
};

// The agent's cadences against the real tables: every hour the health
// samples older than 24 h go, every 24 h the audit entries older than 30
// days; nothing else is touched.
TEST(TrimScheduler, TrimsTheRealTablesOnTheirCadences) {
  fp::testing::TempDir dir;
  auto s = storage::OpenWith(Context::Background(), dir.file("state.db"), {});
  ASSERT_TRUE(s) << s.error().Text();
  auto& db = (*s)->DB();
  auto clock = std::make_shared<ManualClock>();
  const SysTime t0 = clock->Now();
  const Context bg = Context::Background();
  auto at = [&](Duration ago) { return FormatDBTime(t0 - ago); };
  for (auto [ago, target] : std::vector<std::pair<Duration, std::string>>{
           {25h, "old"}, {22h, "young-1"}, {2h, "young-2"}}) {
    ASSERT_TRUE(db.Exec(bg, "INSERT INTO health_samples(sampled_at, target, success) VALUES (?, ?, 1)",
                        {at(ago), target}));
  }
  for (auto [ago, kind] : std::vector<std::pair<Duration, std::string>>{
           {24h * 31, "old.entry"}, {24h * 28, "young.entry"}, {1h, "fresh.entry"}}) {
    ASSERT_TRUE(db.Exec(bg, "INSERT INTO audit_log(occurred_at, kind) VALUES (?, ?)", {at(ago), kind}));
  }
  auto texts = [&](const char* sql) {
    std::vector<std::string> out;
    EXPECT_TRUE(db.Query(bg, sql, {}, [&](const storage::Row& r) {
      out.push_back(r.Text(0));
      return Ok();
    }));
    return out;
  };
  using V = std::vector<std::string>;

  TrimOptions o;
  o.Health = TrimmerOf(repositories::HealthRepo(db, clock));
  o.HealthRetain = 24h;
  o.HealthEvery = 1h;
  o.Audit = TrimmerOf(repositories::AuditRepo(db, clock));
  o.AuditRetain = 24h * 30;
  o.AuditEvery = 24h;
  o.Clock = clock;
  TrimScheduler sched(o);
  auto [ctx, cancel] = bg.WithCancel();
  std::jthread t([&, ctx = ctx] { (void)sched.Run(ctx); });
  CancelOnExit guard{cancel};
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Nothing at start.
  EXPECT_EQ(texts("SELECT target FROM health_samples ORDER BY id").size(), 3u);
  EXPECT_EQ(texts("SELECT kind FROM audit_log ORDER BY id").size(), 3u);

  clock->Advance(1h);
  ASSERT_TRUE(Eventually([&] { return texts("SELECT target FROM health_samples ORDER BY id").size() == 2; }));
  EXPECT_EQ(texts("SELECT target FROM health_samples ORDER BY id"), (V{"young-1", "young-2"}));
  EXPECT_EQ(texts("SELECT kind FROM audit_log ORDER BY id").size(), 3u);

  // One trim at 23 h (cutoff 1 h before the start) empties the health
  // samples; the audit log is still untouched until the 24 h tick.
  // The loop has trimmed; wait until it has also set its next time and
  // sleeps again, or the jump would land before its next time moved.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(22h);
  ASSERT_TRUE(Eventually([&] { return texts("SELECT target FROM health_samples").empty(); }));
  EXPECT_EQ(texts("SELECT kind FROM audit_log ORDER BY id").size(), 3u);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1h);
  ASSERT_TRUE(Eventually([&] { return texts("SELECT kind FROM audit_log ORDER BY id").size() == 2; }));
  EXPECT_EQ(texts("SELECT kind FROM audit_log ORDER BY id"), (V{"young.entry", "fresh.entry"}));
  cancel();
}

TEST(TrimScheduler, CadencesRetentionsAndIgnoredFailures) {
  auto clock = std::make_shared<ManualClock>();
  auto health = std::make_shared<RecordingTrimmer>(/*fail=*/true);
  auto audit = std::make_shared<RecordingTrimmer>();
  TrimOptions o;
  o.Health = health;
  o.HealthRetain = 24h;
  o.HealthEvery = 1h;
  o.Audit = audit;
  o.AuditRetain = 24h * 30;
  o.AuditEvery = 24h;
  o.Clock = clock;
  auto sched = NewTrimScheduler(o);
  auto [ctx, cancel] = Context::Background().WithCancel();
  Status result;
  std::jthread t([&, ctx = ctx] { result = sched->Run(ctx); });
  CancelOnExit guard{cancel};
  for (int h = 1; h <= 23; ++h) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(1h);
    ASSERT_TRUE(Eventually([&] { return health->Ages().size() == static_cast<std::size_t>(h); })) << h;
  }
  // A run shorter than a day never trims the audit log.
  EXPECT_TRUE(audit->Ages().empty());
  clock->Advance(1h);
  ASSERT_TRUE(Eventually([&] { return audit->Ages().size() == 1; }));
  EXPECT_EQ(audit->Ages()[0], Duration(24h * 30));
  EXPECT_EQ(health->Ages().back(), Duration(24h));
  // Ticks missed while far behind are skipped, not run in a burst.
  ASSERT_TRUE(Eventually([&] { return health->Ages().size() == 24; }));
  clock->Advance(5h + 30min);
  ASSERT_TRUE(Eventually([&] { return health->Ages().size() == 25; }));
  cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  EXPECT_EQ(health->Ages().size(), 25u);
}

// The wall clock stepped back by an hour (or forward) between two runs:
// the next trim still comes one period after the last, not an hour late or
// at once.
TEST(TrimScheduler, WallClockStepsKeepTheCadence) {
  for (Duration step : {Duration(-1h), Duration(1h)}) {
    SCOPED_TRACE(step.count());
    auto clock = std::make_shared<ManualClock>();
    auto health = std::make_shared<RecordingTrimmer>();
    TrimOptions o;
    o.Health = health;
    o.HealthRetain = 24h;
    o.HealthEvery = 10min;
    o.Clock = clock;
    auto sched = NewTrimScheduler(o);
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread t([&, ctx = ctx] { (void)sched->Run(ctx); });
    CancelOnExit guard{cancel};
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(10min);
    ASSERT_TRUE(Eventually([&] { return health->Ages().size() == 1 && clock->Sleepers() == 1; }));
    clock->StepWall(step);
    clock->Advance(9min);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(health->Ages().size(), 1u);
    for (std::size_t n = 2; n <= 4; ++n) {
      clock->Advance(n == 2 ? 1min : 10min);
      ASSERT_TRUE(Eventually([&] { return health->Ages().size() == n && clock->Sleepers() == 1; })) << n;
    }
    cancel();
  }
}

TEST(TrimScheduler, WithoutTrimmersWaitsForTheEnd) {
  TrimScheduler sched(TrimOptions{});
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto st = sched.Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
}

}  // namespace
}  // namespace fp::storagewatch
