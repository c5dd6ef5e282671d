/*
 * Drives a Watcher by hand with a manual clock, so sustain times pass without real waiting.
 * Fixture builds the watcher and collects its audit entries; Feed advances the clock and then
 * observes, which makes the spacing between observations exact. The tests cover both directions of
 * the state change, hosts of unknown size, the start of a high period, concurrent snapshots and
 * the exported gauges.
 */
#include "selfmonitor/watcher.h"
#include "selfmonitor/metrics.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace fp::selfmonitor {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kGiB = 1ull << 30;

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> audits;
  // The audit hook writes into this fixture, so the fixture must outlive the watcher; the tests
  // declare it first for that reason.
  std::unique_ptr<Watcher> Make(Duration sustain = 30s) {
    return New(Config{.CPUThresholdPct = 85, .RSSThresholdPct = 70, .Sustain = sustain, .Now = clock},
               Hooks{.Audit = [this](std::string_view k, std::string_view p) {
                 // Kind and payload are joined by one space, so a single string comparison checks
                 // both.
                 audits.push_back(std::string(k) + " " + std::string(p));
               }});
  }
  // Observations every 2 s, CPU given in percent of one core on 8 CPUs.
  void Feed(Watcher& w, int count, double cpu_one_core, int64_t rss_mb = 100) {
    // The clock moves before each observation: n calls span (n - 1) * 2 s from the first to the
    // last, or n * 2 s after an Observe made directly before.
    for (int i = 0; i < count; ++i) {
      clock->Advance(2s);
      w.Observe(rss_mb, 8, 16 * kGiB, cpu_one_core);
    }
  }
};

TEST(Watcher, StartsWithThresholdsAndNothingHigh) {
  Fixture f;
  auto w = f.Make();
  State s = w->Snapshot();
  EXPECT_EQ(s.CPUThreshold, 85);
  EXPECT_EQ(s.RSSThreshold, 70);
  EXPECT_FALSE(s.AnyHigh);
  EXPECT_EQ(s.Since, SysTime{});
}

TEST(Watcher, CPUTurnsHighAfterTheSustainTime) {
  Fixture f;
  auto w = f.Make();
  w->Observe(100, 8, 16 * kGiB, 720);  // 90 % of the host
  SysTime first = f.clock->Now();
  EXPECT_DOUBLE_EQ(w->Snapshot().CPUHostPct, 90);
  f.Feed(*w, 14, 720);  // 28 s after the first
  EXPECT_FALSE(w->Snapshot().CPUHigh);
  f.Feed(*w, 1, 720);  // 30 s
  State s = w->Snapshot();
  EXPECT_TRUE(s.CPUHigh);
  EXPECT_TRUE(s.AnyHigh);
  EXPECT_EQ(s.Since, first + 30s);
  ASSERT_EQ(f.audits.size(), 1u);
  EXPECT_EQ(f.audits[0], "agent.self_cpu_high {\"host_pct\":90.0,\"threshold\":85.0,\"rss_mb\":100}");
  // Forty more seconds above the line add no audit entry, as only a change of state is reported.
  f.Feed(*w, 20, 720);
  EXPECT_EQ(f.audits.size(), 1u);
}

TEST(Watcher, OneLowObservationResetsTheRun) {
  Fixture f;
  auto w = f.Make();
  f.Feed(*w, 10, 720);
  f.Feed(*w, 1, 600);  // 75 %
  // The low observation cleared the start of the run, so the 20 observations above the line before
  // and after it do not add up.
  f.Feed(*w, 15, 720);  // 28 s of the new run
  EXPECT_FALSE(w->Snapshot().CPUHigh);
  f.Feed(*w, 1, 720);
  EXPECT_TRUE(w->Snapshot().CPUHigh);
}

TEST(Watcher, RecoveryNeedsNinetyPercentOfTheThreshold) {
  Fixture f;
  auto w = f.Make();
  // Sixteen observations span 30 s, just enough to turn high.
  f.Feed(*w, 16, 720);
  ASSERT_TRUE(w->Snapshot().CPUHigh);
  f.Feed(*w, 30, 640);  // 80 %: above 76.5 %
  EXPECT_TRUE(w->Snapshot().CPUHigh);
  f.Feed(*w, 15, 560);  // 70 % for 28 s
  EXPECT_TRUE(w->Snapshot().CPUHigh);
  f.Feed(*w, 1, 560);
  State s = w->Snapshot();
  EXPECT_FALSE(s.CPUHigh);
  EXPECT_FALSE(s.AnyHigh);
  EXPECT_EQ(s.Since, SysTime{});
  ASSERT_EQ(f.audits.size(), 2u);
  EXPECT_EQ(f.audits[1], "agent.self_cpu_recovered {\"host_pct\":70.0,\"threshold\":85.0,\"rss_mb\":100}");
}

TEST(Watcher, ZeroHostMemoryOrCPUCountNeverTurnsHigh) {
  Fixture f;
  auto w = f.Make(0s);
  // With no sustain time one observation above the line would do, so only the zero shares keep
  // this one normal.
  w->Observe(1 << 20, 0, 0, 10000);
  State s = w->Snapshot();
  EXPECT_EQ(s.RSSHostPct, 0);
  EXPECT_EQ(s.CPUHostPct, 0);
  EXPECT_FALSE(s.AnyHigh);
  EXPECT_TRUE(f.audits.empty());
}

TEST(Watcher, SinceKeepsTheFirstHighPeriodWhileEitherIsHigh) {
  Fixture f;
  auto w = f.Make(0s);
  // 12 GiB of 16: 75 % memory; CPU 90 %.
  w->Observe(12 * 1024, 8, 16 * kGiB, 100);
  SysTime mem_start = f.clock->Now();
  EXPECT_TRUE(w->Snapshot().MemHigh);
  // CPU joins while memory is already high, which must not move Since.
  f.Feed(*w, 1, 720, 12 * 1024);
  EXPECT_TRUE(w->Snapshot().CPUHigh);
  // 100 % of one core is 12.5 % of 8, far below the recovery line of 76.5 %.
  f.Feed(*w, 1, 100, 12 * 1024);  // CPU recovers at once with sustain 0
  State s = w->Snapshot();
  EXPECT_FALSE(s.CPUHigh);
  EXPECT_TRUE(s.AnyHigh);
  EXPECT_EQ(s.Since, mem_start);
  EXPECT_EQ(f.audits,
            (std::vector<std::string>{"agent.self_mem_high {\"host_pct\":75.0,\"threshold\":70.0,\"rss_mb\":12288}",
                                      "agent.self_cpu_high {\"host_pct\":90.0,\"threshold\":85.0,\"rss_mb\":12288}",
                                      "agent.self_cpu_recovered {\"host_pct\":12.5,\"threshold\":85.0,\"rss_mb\":12288}"}));
}

TEST(Watcher, SnapshotWhileObserving) {
  Fixture f;
  auto w = New(Config{.CPUThresholdPct = 85, .RSSThresholdPct = 70, .Sustain = 0s, .Now = f.clock}, Hooks{});
  std::jthread observer([&] {
    // Even rounds give 100 % CPU and about 122 % memory, odd ones 12.5 % and under 1 %. Without a
    // sustain time both flags flip at each observation after the first, so a half-updated copy
    // would show as a mismatch.
    for (int i = 0; i < 2000; ++i) w->Observe(i % 2 ? 100 : 20000, 8, 16 * kGiB, i % 2 ? 100 : 800);
  });
  for (int i = 0; i < 2000; ++i) {
    State s = w->Snapshot();
    EXPECT_EQ(s.AnyHigh, s.CPUHigh || s.MemHigh);
  }
}

// The watcher's rows: its share of the host's CPU and memory, and whether
// either is high, before and after a sustained spell at 90 % of the host.
TEST(WatcherMetrics, ReadTheWatcher) {
  Fixture f;
  std::shared_ptr<Watcher> w = f.Make();
  telemetry::Registry reg;
  RegisterMetrics(reg, w);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  {
    testing::MetricReadings now(reg);
    EXPECT_EQ(now.Gauge("agent.process.cpu_host_pct"), 0);
    EXPECT_EQ(now.Gauge("agent.process.rss_host_pct"), 0);
    EXPECT_EQ(now.Gauge("agent.process.self_resource_high"), 0);
  }
  // 1638 of 16384 MiB is 9.998 %, hence the lower bound of 9.9 below.
  w->Observe(1638, 8, 16 * kGiB, 720);
  f.Feed(*w, 15, 720, 1638);
  testing::MetricReadings high(reg);
  EXPECT_DOUBLE_EQ(high.Gauge("agent.process.cpu_host_pct"), 90);
  EXPECT_DOUBLE_EQ(high.Gauge("agent.process.rss_host_pct"), w->Snapshot().RSSHostPct);
  EXPECT_GT(high.Gauge("agent.process.rss_host_pct"), 9.9);
  EXPECT_EQ(high.Gauge("agent.process.self_resource_high"), 1);
}

}  // namespace
}  // namespace fp::selfmonitor
