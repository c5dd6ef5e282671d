/*
 * Runs the detector on its own thread against a fake clock, so that minutes of ticks pass without
 * real waiting. A test shifts the wall clock with Step, then calls NextCheck, which releases one
 * tick and blocks until the detector sleeps again, so that the outcome of that check can be read.
 * Harness starts the thread and joins it. The last test reads the same count through the metrics
 * registry.
 */
#include "timeskew/detector.h"
#include "timeskew/metrics.h"
#include "telemetry/metric_table.h"
#include "testing/metric_readings.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fp::timeskew {
namespace {

using namespace std::chrono_literals;

// Monotonic time and the waits run on a manual clock; the wall clock is the
// same plus an offset the test steps.
class FakeClock final : public fp::Clock {
 public:
  SysTime Now() const override {
    std::lock_guard lk(mu_);
    return mono_.Now() + offset_;
  }
  SteadyTime Steady() const override { return mono_.Steady(); }
  bool SleepUntilSteady(const Context& ctx, SteadyTime t) const override {
    {
      std::lock_guard lk(mu_);
      // Counted before the wait begins, so the count alone does not prove that the detector is
      // asleep; WaitAsleep also asks the manual clock.
      ++sleeps_;
    }
    cv_.notify_all();
    return mono_.SleepUntilSteady(ctx, t);
  }
  bool SleepUntil(const Context& ctx, SysTime t) const override { return mono_.SleepUntil(ctx, t); }
  void Step(Duration d) {
    std::lock_guard lk(mu_);
    offset_ += std::chrono::duration_cast<SysTime::duration>(d);
  }
  // Advances one tick and waits until the detector has checked and sleeps
  // again.
  void NextCheck(Duration tick = 60s) {
    // Waiting for the current count first makes sure time advances only once the detector is
    // sleeping; otherwise its next deadline could be computed from the later time and the tick
    // would not wake it.
    int before = Sleeps();
    WaitAsleep(before);
    mono_.Advance(tick);
    WaitAsleep(before + 1);
  }
  void WaitAsleep(int sleeps) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return sleeps_ >= sleeps; }));
    lk.unlock();
    ASSERT_TRUE(mono_.WaitForSleepers(1));
  }
  int Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int sleeps_ = 0;
  ManualClock mono_;
  SysTime::duration offset_{};
};

struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  std::mutex mu;
  std::vector<std::string> audits;
  Detector det;
  Context::WithCancelResult ctx = Context::Background().WithCancel();
  std::jthread runner;
  Status result;

  Harness() {
    det.Clock = clock;
    det.Logger = logging::Logger(logging::Level::Info, logging::Format::JSON, logs).Component("timeskew");
    det.Audit = [this](std::string_view k, std::string_view p) {
      std::lock_guard lk(mu);
      audits.push_back(std::string(k) + " " + std::string(p));
    };
    runner = std::jthread([this] { result = det.Run(ctx.ctx); });
    // The first sleep comes after Run has read its baseline, so a Step made by a test is not
    // absorbed into it.
    clock->WaitAsleep(1);
  }
  // Joining before the members are destroyed matters because result is declared after runner and
  // would otherwise be gone while the thread could still write it.
  ~Harness() { Stop(); }
  void Stop() {
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }
  std::vector<std::string> Audits() {
    std::lock_guard lk(mu);
    return audits;
  }
};

TEST(Detector, SteadyClockReportsNothing) {
  Harness h;
  for (int i = 0; i < 20; ++i) h.clock->NextCheck();
  EXPECT_EQ(h.det.JumpsTotal(), 0);
  EXPECT_TRUE(h.Audits().empty());
  EXPECT_EQ(h.logs->Count("wall clock jumped"), 0);
  h.Stop();
  EXPECT_TRUE(Is(h.result.error(), ErrCanceled()));
}

TEST(Detector, BackwardStepIsReportedOnceAndMovesTheBaseline) {
  Harness h;
  h.clock->NextCheck();
  h.clock->Step(-90s);
  h.clock->NextCheck();
  EXPECT_EQ(h.det.JumpsTotal(), 1);
  EXPECT_EQ(h.Audits(), std::vector<std::string>{"runtime.clock_jumped {\"delta_seconds\":90,\"direction\":\"backward\"}"});
  ASSERT_EQ(h.logs->Count("\"msg\":\"wall clock jumped relative to monotonic\""), 1);
  std::string line = h.logs->Lines().back();
  EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"component\":\"timeskew\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"direction\":\"backward\""), std::string::npos) << line;
  // The baseline moved with the report, so this check sees a drift of zero.
  h.clock->NextCheck();
  EXPECT_EQ(h.det.JumpsTotal(), 1);
}

TEST(Detector, SlowDriftAddsUpToTheThreshold) {
  Harness h;
  std::vector<int> jumps_at;
  for (int check = 1; check <= 10; ++check) {
    h.clock->Step(1s);
    int64_t before = h.det.JumpsTotal();
    h.clock->NextCheck();
    if (h.det.JumpsTotal() > before) jumps_at.push_back(check);
  }
  // Drift grows through 1, 2, 3 and 4 s unreported; at check 5 it equals the 5 s threshold, is
  // reported and starts again from zero, hence 10.
  EXPECT_EQ(jumps_at, (std::vector<int>{5, 10}));
  EXPECT_EQ(h.Audits().front(), "runtime.clock_jumped {\"delta_seconds\":5,\"direction\":\"forward\"}");
}

TEST(Detector, StepBelowTheThresholdIsNeverReported) {
  Harness h;
  // The offset stays constant, so each check measures 4.9 s against the unchanged baseline and
  // nothing accumulates.
  h.clock->Step(4900ms);
  for (int i = 0; i < 10; ++i) h.clock->NextCheck();
  EXPECT_EQ(h.det.JumpsTotal(), 0);
}

TEST(Detector, DeltaSecondsTruncatesTowardZero) {
  Harness h;
  // 7.9 s is cut to 7; rounding would give 8.
  h.clock->Step(-7900ms);
  h.clock->NextCheck();
  EXPECT_EQ(h.Audits(), std::vector<std::string>{"runtime.clock_jumped {\"delta_seconds\":7,\"direction\":\"backward\"}"});
}

// The detector's row counts the jumps it has seen.
TEST(DetectorMetrics, CountsTheJumps) {
  Harness h;
  telemetry::Registry reg;
  // h is declared before reg, so the detector outlives the registry.
  RegisterMetrics(reg, telemetry::Unowned(h.det));
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  h.clock->NextCheck();
  EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.runtime.clock_jumps_total"), 0);
  h.clock->Step(-90s);
  h.clock->NextCheck();
  EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.runtime.clock_jumps_total"), 1);
}

}  // namespace
}  // namespace fp::timeskew
