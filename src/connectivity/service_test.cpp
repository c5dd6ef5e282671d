/*
 * Tests the connectivity service in layers: state changes through ApplySample alone, the median by
 * itself, a whole Tick with canned answers, Run on a hand-moved clock, and last the metrics read
 * from the service. The pinger is a stub or absent, so no network is needed. Tick joins its pings
 * before it returns, so the single-tick tests can check results directly, while the Run test must
 * wait for its background thread.
 */
#include "connectivity/service.h"
#include "connectivity/metrics.h"
#include "telemetry/registry.h"

#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/metric_readings.h"

namespace fp::connectivity {
namespace {

using namespace std::chrono_literals;

// Answers per target from a table; counts its calls.
class TablePinger final : public Pinger {
 public:
  // Filled before the first ping and only read afterwards, so the ping threads of a tick can share
  // it without a lock; calls is atomic because they all raise it.
  std::map<std::string, PingResult> answers;
  std::atomic<int> calls{0};
  PingResult Ping(const Context&, const std::string& target) override {
    ++calls;
    auto it = answers.find(target);
    return it == answers.end() ? PingResult{} : it->second;
  }
};

TEST(Connectivity, StateNeedsThreeContrarySamplesAfterTheFirst) {
  struct Case {
    const char* name;
    std::vector<bool> samples;
    std::vector<bool> published;
    domain::ConnectivityState final_state;
  };
  // In the restart case the first true publishes online, two false samples bring the streak to 2,
  // the next true sets it back to 0, and only the last of three more false samples publishes
  // offline.
  const Case cases[] = {
      {"first decides online", {true}, {true}, domain::StateOnline},
      {"first decides offline", {false}, {false}, domain::StateOffline},
      {"agreeing sample restarts the count",
       {true, false, false, true, false, false, false},
       {true, false},
       domain::StateOffline},
      {"two contrary samples change nothing", {true, false, false}, {true}, domain::StateOnline},
      {"back online after three", {false, true, true, true}, {false, true}, domain::StateOnline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = events::NewConnectivityChangedBus();
    // Subscribed before the first sample, since that one already publishes.
    auto sub = bus->Subscribe();
    Service s(Options{.Targets = {"a", "b"}, .Bus = bus});
    std::vector<bool> got;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      s.ApplySample(c.samples[i]);
      while (auto ev = sub.TryReceive()) got.push_back(ev->Online);
      // In the "restart" case the flip to offline comes only at the last sample.
      if (std::string(c.name) == "agreeing sample restarts the count" && i + 1 < c.samples.size()) {
        EXPECT_EQ(got.size(), 1u) << i;
      }
    }
    EXPECT_EQ(got, c.published);
    EXPECT_EQ(s.State(), c.final_state);
    EXPECT_EQ(s.IsOnline(), c.final_state == domain::StateOnline);
  }
}

TEST(Connectivity, UnknownIsNotOnline) {
  Service s(Options{.Targets = {"a"}});
  EXPECT_EQ(s.State(), domain::StateUnknown);
  EXPECT_FALSE(s.IsOnline());
}

TEST(Connectivity, MedianOfAnsweredTargets) {
  struct Case {
    const char* name;
    std::vector<int64_t> in;
    int64_t want;
  };
  // For two values the sorted list is 10, 30 and index 2 / 2 = 1 picks 30.
  const Case cases[] = {{"two", {30, 10}, 30}, {"three", {5, 100, 7}, 7}, {"none", {}, 0}, {"one", {4}, 4}};
  // Copied by value, because MedianInt64 sorts its argument in place and cases is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MedianInt64(c.in), c.want);
  }
}

TEST(Connectivity, TickPingsEveryTargetAndAppliesTheQuorum) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::map<std::string, PingResult> answers;
    int quorum;
    bool online;
    int64_t rtt;
  };
  // The quorum column is the value in force: Options leaves it at 2, and a single target lowers it
  // to 1. One answer of two is offline yet still gives a round trip of 12, because the median
  // takes whatever answers came.
  const std::vector<Case> cases = {
      {"one target is enough alone", {"a"}, {{"a", {true, 12ms}}}, 1, true, 12},
      {"one of two is not", {"a", "b"}, {{"a", {true, 12ms}}}, 2, false, 12},
      {"two of four", {"a", "b", "c", "d"}, {{"a", {true, 30ms}}, {"c", {true, 10ms}}}, 2, true, 30},
      {"none", {"a", "b"}, {}, 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pinger = std::make_shared<TablePinger>();
    pinger->answers = c.answers;
    std::mutex mu;
    std::map<std::string, std::pair<bool, int64_t>> sunk;
    Service s(Options{.Pinger = pinger,
                      .Targets = c.targets,
                      .SampleSink = [&](const std::string& t, bool ok, int64_t ms) {
                        // The sink runs on several ping threads at once; when Tick returns they
                        // have been joined, so sunk is read below without the lock.
                        std::lock_guard lk(mu);
                        sunk[t] = {ok, ms};
                      }});
    EXPECT_EQ(s.Quorum(), c.quorum);
    s.Tick(Context::Background());
    EXPECT_EQ(s.IsOnline(), c.online);
    EXPECT_EQ(s.LastPingRTTMs(), c.rtt);
    EXPECT_EQ(sunk.size(), c.targets.size());
    for (const auto& t : c.targets) {
      auto it = c.answers.find(t);
      bool ok = it != c.answers.end();
      EXPECT_EQ(sunk[t].first, ok) << t;
      EXPECT_EQ(sunk[t].second, ok ? std::chrono::duration_cast<std::chrono::milliseconds>(it->second.RTT).count() : 0);
    }
  }
}

TEST(Connectivity, RunSamplesAtOnceThenEveryPeriodAndStopsOnCancel) {
  auto clock = std::make_shared<ManualClock>();
  auto pinger = std::make_shared<TablePinger>();
  pinger->answers = {{"a", {true, 1ms}}};
  Service s(Options{.Pinger = pinger, .Targets = {"a"}, .SampleEvery = 10s, .Clock = clock});
  auto [ctx, cancel] = Context::Background().WithCancel();
  testing::CancelOnExit guard{cancel};
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(Is(s.Run(ctx).error(), ErrCanceled())); });
  // A sleeper on the clock means that Run has finished its first tick and is waiting in the
  // ticker. Without this wait the count below could be read too early, or the clock moved before
  // the ticker has set its deadline.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(pinger->calls.load(), 1);
  EXPECT_TRUE(s.IsOnline());
  clock->Advance(10s);
  ASSERT_TRUE(fp::testing::Eventually([&] { return pinger->calls.load() == 2; }));
  cancel();
  run.join();
}

// The state as the metric numbers it (online 1, offline 0, unknown 2) and
// the median round trip of the last sample's answers.
TEST(ConnectivityMetrics, StateNumbersAndRoundTrip) {
  struct Case {
    const char* name;
    std::vector<bool> samples;
    double want;
  } cases[] = {{"before the first sample", {}, 2}, {"online", {true}, 1}, {"offline", {false}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = New({});
    for (bool s : c.samples) svc->ApplySample(s);
    telemetry::Registry reg;
    RegisterMetrics(reg, svc);
    testing::ExpectRegistersWhatItLists(reg, Metrics());
    testing::MetricReadings now(reg);
    EXPECT_EQ(now.Gauge("agent.connectivity.state"), c.want);
    EXPECT_EQ(now.Gauge("agent.network.ping_latency_ms"), 0);
  }
  auto pinger = std::make_shared<TablePinger>();
  pinger->answers = {{"a", {true, 10ms}}, {"b", {true, 14ms}}, {"c", {true, 12ms}}};
  auto svc = New({.Pinger = pinger, .Targets = {"a", "b", "c"}});
  telemetry::Registry reg;
  // Registered before the tick, so the gauges must show the service's present values and not those
  // at registration. The sorted times are 10, 12, 14, hence 12.
  RegisterMetrics(reg, svc);
  svc->Tick(Context::Background());
  testing::MetricReadings now(reg);
  EXPECT_EQ(now.Gauge("agent.connectivity.state"), 1);
  EXPECT_EQ(now.Gauge("agent.network.ping_latency_ms"), 12);
}

}  // namespace
}  // namespace fp::connectivity
