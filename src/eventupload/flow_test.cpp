/*
 * Checks the token bucket, the bandwidth adapter and the concurrency limiter, mostly on a manual
 * clock, so that tokens and audit intervals depend on explicit advances and not on real time.
 * Taker runs blocking acquires on a second thread; tests wait until it is asleep before they read
 * its count, then advance the clock to release it. SteppingClock serves the limiter instead,
 * making time pass with each reading so that a free slot still appears to have been waited for.
 */
#include "eventupload/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/audit_recorder.h"
#include "testing/cameras.h"

namespace fp::eventupload {
namespace {

using namespace std::chrono_literals;

const SysTime kFlowT0 = SysTime{} + std::chrono::seconds(1740830405);

using fp::testing::Eventually;

// Takes tokens on a thread until n are taken; the count so far is readable.
// Its own context is cancelled on every way out of the test, before the
// thread is joined.
struct Taker {
  Context::WithCancelResult run = Context::Background().WithCancel();
  std::atomic<int> taken{0};
  std::jthread t;
  // Members are destroyed in reverse order, so this one goes before t. Declared ahead of t, it
  // would cancel only after the join, which could hang on a sleeping Acquire.
  testing::CancelOnExit stop{run.cancel};
  // The thread keeps references to the bucket and to this object, so the bucket must be declared
  // before the taker in a test.
  Taker(Bucket& b, int n) {
    t = std::jthread([&b, ctx = run.ctx, n, this] {
      for (int i = 0; i < n; ++i) {
        if (!b.Acquire(ctx)) return;
        taken.fetch_add(1);
      }
    });
  }
};

TEST(Bucket, PinnedRateTwoWithCapacityFourStartsFourThenOneEveryHalfSecond) {
  auto clock = std::make_shared<ManualClock>(kFlowT0);
  Bucket b(2, 4, clock);
  Taker taker(b, 6);
  // Once the taker sleeps, the four initial tokens are spent and the count has settled.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(taker.taken.load(), 4);
  // 0.499 s at 2 per second earns 0.998 of a token.
  clock->Advance(499ms);
  // Still short of a whole token: the taker sleeps again.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(taker.taken.load(), 4);
  clock->Advance(1ms);
  // The taker wakes on its own thread, so the count may lag behind the clock.
  EXPECT_TRUE(Eventually([&] { return taker.taken.load() == 5; }));
  // There is no need to wait for the sleeper here: if the clock moves first, the next refill sees
  // the half second and finds a whole token.
  clock->Advance(500ms);
  taker.t.join();
  EXPECT_EQ(taker.taken.load(), 6);
}

TEST(Bucket, RateZeroNeverWaitsAndSetRateKeepsEarnedTokensOnly) {
  auto clock = std::make_shared<ManualClock>(kFlowT0);
  Bucket open(0, 0, clock);
  // A zero rate returns before any token is counted, so a capacity of 0 does not block.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(open.Acquire(Context::Background()));

  // An empty bucket given a rate is not topped up: the first token takes 1/rate.
  open.SetRate(4, 8);
  EXPECT_DOUBLE_EQ(open.Rate(), 4);
  EXPECT_DOUBLE_EQ(open.Capacity(), 8);
  Taker taker(open, 1);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(taker.taken.load(), 0);
  clock->Advance(250ms);
  taker.t.join();
  EXPECT_EQ(taker.taken.load(), 1);
  // A capacity of 0 leaves the capacity as it was.
  open.SetRate(0, 0);
  EXPECT_DOUBLE_EQ(open.Capacity(), 8);
}

TEST(Bucket, CancelledWaitReturnsTheContextError) {
  auto clock = std::make_shared<ManualClock>(kFlowT0);
  Bucket b(1, 1, clock);
  // Takes the only token. Acquire looks at the context only when it has to sleep, so with a token
  // left the cancelled call below would succeed.
  ASSERT_TRUE(b.Acquire(Context::Background()));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto st = b.Acquire(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
}

// Burst stays absent, so the capacity follows at twice the rate, and the minimum of 1 event per
// second applies to any positive budget.
BandwidthAdapterOptions AdapterOver(std::shared_ptr<Bucket> b, std::function<double()> mbps,
                                    std::shared_ptr<ManualClock> clock, AuditFunc audit = {}) {
  BandwidthAdapterOptions o;
  o.BudgetMbps = std::move(mbps);
  o.Bucket = std::move(b);
  o.MinRate = 1;
  o.Audit = std::move(audit);
  o.Clock = std::move(clock);
  return o;
}

TEST(BandwidthAdapter, AverageSizeNeedsFiveAndKeepsTheLatestWindow) {
  auto clock = std::make_shared<ManualClock>(kFlowT0);
  BandwidthAdapter a(AdapterOver(NewBucket(0, 0, clock), [] { return 1.0; }, clock));
  for (int i = 0; i < 4; ++i) a.Observe(1000);
  EXPECT_EQ(a.AvgEventBytes(), 204800);
  // Were these two counted, there would be six sizes and the default would no longer apply.
  a.Observe(0);  // ignored
  a.Observe(-5);
  EXPECT_EQ(a.AvgEventBytes(), 204800);
  BandwidthAdapter b(AdapterOver(NewBucket(0, 0, clock), [] { return 1.0; }, clock));
  for (int v : {1000, 2000, 3000, 4000, 5001}) b.Observe(v);
  // 15001 / 5 is 3000.2, and integer division drops the fraction.
  EXPECT_EQ(b.AvgEventBytes(), 3000);
  BandwidthAdapter ring(AdapterOver(NewBucket(0, 0, clock), [] { return 1.0; }, clock));
  // The window is 100, so these wrap and stop at slot 50; the next 100 then overwrite every slot.
  for (int i = 0; i < 150; ++i) ring.Observe(10);
  for (int i = 0; i < 100; ++i) ring.Observe(500);
  EXPECT_EQ(ring.AvgEventBytes(), 500);
}

TEST(BandwidthAdapter, TickSetsTheRateFromTheBudgetAndAuditsAtMostOncePerMinute) {
  auto clock = std::make_shared<ManualClock>(kFlowT0);
  auto bucket = NewBucket(0, 0, clock);
  double budget = 0.001;
  testing::AuditRecorder audits;
  // The budget is captured by reference, so later assignments reach the next Tick.
  BandwidthAdapter a(AdapterOver(bucket, [&] { return budget; }, clock, audits.Func()));
  a.Tick();
  // 125 bytes/s over 204800-byte events is 0.00061 eps: raised to the minimum.
  EXPECT_DOUBLE_EQ(a.ResolvedEPS(), 1);
  EXPECT_DOUBLE_EQ(bucket->Rate(), 1);
  EXPECT_DOUBLE_EQ(bucket->Capacity(), 2);
  ASSERT_EQ(audits.Entries().size(), 1u);
  EXPECT_EQ(audits.Entries()[0].Kind, "eventupload.bandwidth_adapted");
  // The budget of 0.001 shows as 0.00 with two decimals, and 204800 / 1024 is 200.
  EXPECT_EQ(audits.Entries()[0].Payload, R"({"budget_mbps":0.00,"avg_event_kb":200.00,"resolved_eps":1.000})");

  budget = 5;
  // Five sizes are just enough to replace the default: 625000 / 102400 is 6.1035 per second, and
  // the burst is twice that.
  for (int i = 0; i < 5; ++i) a.Observe(102400);
  clock->Advance(30s);
  a.Tick();
  EXPECT_NEAR(a.ResolvedEPS(), 6.1035, 1e-3);
  EXPECT_NEAR(bucket->Capacity(), 12.207, 1e-3);
  EXPECT_EQ(audits.Entries().size(), 1u);  // 30 s after the last audit
  clock->Advance(30s);
  a.Tick();
  EXPECT_EQ(audits.Entries().size(), 2u);  // 60 s: audited, changed or not

  // A budget of 0 lifts the limit and keeps the capacity.
  budget = 0;
  // The burst works out as 0 as well, which SetRate ignores.
  a.Tick();
  EXPECT_DOUBLE_EQ(bucket->Rate(), 0);
  EXPECT_NEAR(bucket->Capacity(), 12.207, 1e-3);
}

TEST(Limiter, OneSlotByDefaultAndReleaseWithoutSlotDoesNothing) {
  LimiterOptions o;
  Limiter l(o);
  EXPECT_EQ(l.Cap(), 1);
  l.Release();
  EXPECT_EQ(l.InFlight(), 0);
  ASSERT_TRUE(l.Acquire(Context::Background()));
  EXPECT_EQ(l.InFlight(), 1);
  // The only slot is held, so this acquire can end only by its deadline.
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  auto st = l.Acquire(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
  l.Release();
  // The surplus release must not take the count to -1.
  l.Release();
  EXPECT_EQ(l.InFlight(), 0);
  EXPECT_LT(l.WaitP99Ms(), 1000);  // the one recorded wait found a free slot
}

// Every reading is 1.5 s after the previous one, so each acquire waits 1.5 s.
class SteppingClock final : public Clock {
 public:
  SysTime Now() const override {
    std::lock_guard lk(mu_);
    SysTime t = now_;
    now_ += 1500ms;
    return t;
  }
  SteadyTime Steady() const override {
    std::lock_guard lk(mu_);
    SteadyTime t = mono_;
    mono_ += 1500ms;
    return t;
  }
  bool SleepUntil(const Context&, SysTime) const override { return true; }
  bool SleepUntilSteady(const Context&, SteadyTime) const override { return true; }

 private:
  mutable std::mutex mu_;
  mutable SysTime now_ = kFlowT0;
  // Starts away from zero because the limiter reads a zero time as no audit sent yet.
  mutable SteadyTime mono_ = SteadyTime{} + std::chrono::hours(1);
};

TEST(Limiter, LongWaitsAuditSaturationOncePerCooldownAndFeedThePercentile) {
  testing::AuditRecorder audits;
  LimiterOptions o;
  o.Max = 4;
  o.Audit = audits.Func();
  o.Now = std::make_shared<SteppingClock>();
  Limiter l(o);
  // Each acquire reads the clock three times: start, end and cooldown check. The checks fall at 3,
  // 7.5 and 12 s after the first reading, so the last two are within the 60 s cooldown.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(l.Acquire(Context::Background()));
    l.Release();
  }
  ASSERT_EQ(audits.Entries().size(), 1u);
  EXPECT_EQ(audits.Entries()[0].Kind, "eventupload.concurrency_saturated");
  EXPECT_EQ(audits.Entries()[0].Payload, R"({"wait_ms":1500,"cap":4,"in_flight":1})");
  EXPECT_DOUBLE_EQ(l.WaitP99Ms(), 1500);
}

}  // namespace
}  // namespace fp::eventupload
