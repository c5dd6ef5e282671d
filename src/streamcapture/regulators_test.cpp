/*
 * Checks how the throttle and the gate react to CPU load, without real load and, in the scripted
 * cases, without real waiting. A rig couples one regulator to a manual clock, a shared CPU figure
 * and an audit recorder; a test stores a figure, moves the clock and ticks, then compares state,
 * output, transition count and audit entries. The first tick falls at 5 s, so a 30 s dwell that
 * begins there ends at 35 s. The Run tests let the regulator's own loop tick on a background
 * thread, and the last test reads both regulators through the metrics registry.
 */
#include "streamcapture/regulators.h"
#include "streamcapture/metrics.h"
#include "telemetry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"
#include "testing/metric_readings.h"

namespace fp::streamcapture {
namespace {

using namespace std::chrono_literals;

using Entry = fp::testing::Recorded;

// A regulator driven by hand: the test sets the CPU figure, advances the
// manual clock and ticks.
template <typename R>
struct RegulatorRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Held by shared pointer because the regulator's CPU function keeps its own copy, and atomic
  // because Run reads it from another thread while the test owns it.
  std::shared_ptr<std::atomic<double>> cpu = std::make_shared<std::atomic<double>>(0);
  fp::testing::AuditRecorder audit;
  std::shared_ptr<R> reg;

  // Takes the factory as a function pointer, so NewThrottle and NewGate both fit and their
  // defaults are what the tests start from.
  explicit RegulatorRig(std::shared_ptr<R> (*make)(CPUFunc, AuditFunc)) {
    reg = make([c = cpu] { return c->load(); }, audit.Func());
    // Must happen before the first tick: the dwells are measured on this clock, and only Hold
    // moves it.
    reg->Clock = clock;
  }
  // Ticks every 5 s for d at the given CPU figure.
  void Hold(double pct, std::chrono::seconds d) {
    // The clock moves before each tick, so nothing is sampled at time zero. Hold(90, 40s) ticks
    // eight times: hot at 5 s, throttled at 35 s, and one more tick at 40 s that changes nothing.
    // A duration that is no multiple of 5 s is rounded up to the next tick.
    cpu->store(pct);
    for (auto t = 0s; t < d; t += 5s) {
      clock->Advance(5s);
      reg->Tick();
    }
  }
  void TickAt(double pct) { Hold(pct, 5s); }
};

using ThrottleRig = RegulatorRig<Throttle>;
using GateRig = RegulatorRig<Gate>;

// The full text is compared, so key order and number format count: the CPU figure and multiplier
// carry two decimals, the watermark and the dwell none.
const Entry kThrottled{"streamcapture.fps_throttled",
                       R"({"cpu_pct":90.00,"multiplier":0.50,"high_watermark":80,"dwell_seconds":30})"};

// The throttle's hysteresis, script by script: each step holds a CPU figure
// for a while (a tick every 5 s) and then checks where the throttle stands.
TEST(ThrottleTest, HysteresisScripts) {
  struct Step {
    double pct;
    std::chrono::seconds hold;
    const char* state;
    double multiplier;
    // Total since the rig was built, not per step: normal to hot to throttled makes 2, and a full
    // recovery through cooling adds 2 more.
    int64_t transitions;
  };
  struct Script {
    const char* name;
    std::vector<Step> steps;
    std::vector<Entry> audit;
  };
  // Written on the step from cooling to normal, with the sample of that tick. Falling back from
  // cooling to throttled writes nothing, so the cooling script expects this entry once, after a
  // single throttled one, despite its 6 transitions.
  const Entry recovered{"streamcapture.fps_recovered", R"({"cpu_pct":55.00,"multiplier":1})"};
  const Script scripts[] = {
      // Entered hot at 5 s: still hot through 30 s, throttled at 35 s.
      {"sustained load throttles after the dwell",
       {{90, 5s, "hot", 1.0, 1}, {90, 25s, "hot", 1.0, 1}, {90, 5s, "throttled", 0.5, 2}, {90, 60s, "throttled", 0.5, 2}},
       {kThrottled}},
      {"watermarks are strict",
       {{80, 120s, "normal", 1.0, 0}, {90, 40s, "throttled", 0.5, 2}, {60, 120s, "throttled", 0.5, 2}},
       {kThrottled}},
      // Cooling keeps the throttled rate; a sample back at the low
      // watermark throttles again, a whole dwell below it recovers.
      {"cooling falls back and recovers after the dwell",
       {{90, 40s, "throttled", 0.5, 2},
        {55, 5s, "cooling", 0.5, 3},
        {65, 5s, "throttled", 0.5, 4},
        {55, 30s, "cooling", 0.5, 5},
        {55, 5s, "normal", 1.0, 6}},
       {kThrottled, recovered}},
      {"short spike returns to normal silently", {{90, 25s, "hot", 1.0, 1}, {70, 5s, "normal", 1.0, 2}}, {}},
  };
  for (const auto& sc : scripts) {
    SCOPED_TRACE(sc.name);
    // A fresh rig for each script, since state, transition count and audit entries would otherwise
    // carry over.
    ThrottleRig r(NewThrottle);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& st = sc.steps[i];
      r.Hold(st.pct, st.hold);
      EXPECT_EQ(r.reg->State(), st.state);
      EXPECT_EQ(r.reg->Multiplier(), st.multiplier);
      EXPECT_EQ(r.reg->Transitions(), st.transitions);
    }
    EXPECT_EQ(r.audit.Entries(), sc.audit);
  }
}

TEST(ThrottleTest, ThrottledMultiplierIsLimited) {
  struct Case {
    double set;
    double want;
    std::string text;
  };
  // Values above zero are limited to 0.1 through 1, so 0.05 becomes 0.1 and 2 becomes 1. Zero and
  // negative values mean "not set" and give the default 0.5 instead of the lower limit.
  for (const Case& c : {Case{0.05, 0.1, "0.10"}, Case{2, 1, "1.00"}, Case{0, 0.5, "0.50"}, Case{-1, 0.5, "0.50"},
                        Case{0.25, 0.25, "0.25"}}) {
    SCOPED_TRACE(c.set);
    ThrottleRig r(NewThrottle);
    r.reg->ThrottledMultiplier = c.set;
    r.Hold(90, 40s);
    EXPECT_EQ(r.reg->Multiplier(), c.want);
    auto e = r.audit.Entries();
    ASSERT_EQ(e.size(), 1u);
    // The trailing comma pins the end of the number, so a longer fraction such as 0.100 would not
    // pass for 0.10.
    EXPECT_NE(e[0].Payload.find("\"multiplier\":" + c.text + ","), std::string::npos) << e[0].Payload;
  }
}

TEST(ThrottleTest, ZeroFieldsTakeTheirDefaults) {
  ThrottleRig r(NewThrottle);
  // Zero and negative settings both count as unset. After the ticks the defaults can be read back
  // from the fields themselves, so they are stored and not merely used in the comparison.
  r.reg->HighWatermark = 0;
  r.reg->LowWatermark = -5;
  r.reg->HotDwell = 0s;
  r.reg->CoolDwell = -1s;
  // 81 is just above the default mark of 80, so reaching "throttled" shows the default at work as
  // well as stored.
  r.Hold(81, 40s);
  EXPECT_EQ(r.reg->State(), "throttled");
  EXPECT_EQ(r.reg->HighWatermark, 80);
  EXPECT_EQ(r.reg->LowWatermark, 60);
  EXPECT_EQ(r.reg->HotDwell, 30s);
  EXPECT_EQ(r.reg->CoolDwell, 30s);
}

TEST(ThrottleTest, OutOfRangeSamplesAreClamped) {
  ThrottleRig r(NewThrottle);
  r.Hold(140, 40s);
  ASSERT_EQ(r.audit.Entries().size(), 1u);
  EXPECT_EQ(r.audit.Entries()[0].Payload,
            R"({"cpu_pct":100.00,"multiplier":0.50,"high_watermark":80,"dwell_seconds":30})");
  // Continues from the throttled state: the first tick starts cooling, and the one 30 s later
  // returns to normal. The recovery entry reports the clamped 0.00, not -3.
  r.Hold(-3, 40s);
  ASSERT_EQ(r.audit.Entries().size(), 2u);
  EXPECT_EQ(r.audit.Entries()[1].Payload, R"({"cpu_pct":0.00,"multiplier":1})");

  // The limits 0 and 100 themselves and a value between them must pass unchanged.
  for (auto [in, want] : std::vector<std::pair<double, double>>{{-3, 0}, {140, 100}, {42.5, 42.5}, {0, 0}, {100, 100}})
    EXPECT_EQ(ClampPct(in), want) << in;
}

TEST(ThrottleTest, DisabledThrottleNeverMoves) {
  ThrottleRig r(NewThrottle);
  r.reg->Enabled = false;
  r.Hold(100, 120s);
  EXPECT_EQ(r.reg->Multiplier(), 1.0);
  EXPECT_EQ(r.reg->State(), "normal");
  EXPECT_EQ(r.reg->Transitions(), 0);
  EXPECT_TRUE(r.audit.Entries().empty());
}

TEST(ThrottleTest, DisablingAThrottledThrottleReportsOne) {
  ThrottleRig r(NewThrottle);
  r.Hold(90, 40s);
  ASSERT_EQ(r.reg->Multiplier(), 0.5);
  r.reg->Enabled = false;
  // Multiplier looks at Enabled on each call, so the full rate is back without another tick. The
  // state is untouched because no tick has run since.
  EXPECT_EQ(r.reg->Multiplier(), 1.0);
  EXPECT_EQ(r.reg->State(), "throttled");
}

TEST(ThrottleTest, AbsentRegulatorsAnswerNeutrally) {
  EXPECT_EQ(MultiplierOf(nullptr), 1.0);
  EXPECT_EQ(StateOf(nullptr), "disabled");
  EXPECT_EQ(TransitionsOf(nullptr), 0);
  EXPECT_FALSE(ShouldRefuse(nullptr));
  // A throttle that exists but has no CPU function answers "normal"; "disabled" is the answer for
  // a null pointer alone.
  auto t = NewThrottle(nullptr, nullptr);
  t->Tick();  // no CPU function: nothing happens
  EXPECT_EQ(StateOf(t.get()), "normal");
  EXPECT_EQ(MultiplierOf(t.get()), 1.0);
}

TEST(ThrottleTest, NewThrottleHasTheDefaults) {
  auto t = NewThrottle([] { return 0.0; }, nullptr);
  EXPECT_TRUE(t->Enabled);
  EXPECT_EQ(t->HighWatermark, 80);
  EXPECT_EQ(t->LowWatermark, 60);
  EXPECT_EQ(t->HotDwell, 30s);
  EXPECT_EQ(t->CoolDwell, 30s);
  EXPECT_EQ(t->ThrottledMultiplier, 0.5);
  EXPECT_EQ(t->SampleInterval, 5s);
  EXPECT_EQ(t->Multiplier(), 1.0);
  auto g = NewGate([] { return 0.0; }, nullptr);
  EXPECT_TRUE(g->Enabled);
  EXPECT_EQ(g->HighPct, 85);
  EXPECT_EQ(g->LowPct, 70);
  EXPECT_EQ(g->Dwell, 30s);
  EXPECT_EQ(g->SampleInterval, 5s);
  EXPECT_FALSE(g->ShouldRefuse());
}

TEST(GateTest, RefusesUnderLoadAndKeepsRefusingWhileCooling) {
  GateRig r(NewGate);
  r.Hold(90, 30s);
  EXPECT_FALSE(r.reg->ShouldRefuse());  // hot since 5 s; 30 s dwell not over
  r.TickAt(90);
  EXPECT_TRUE(r.reg->ShouldRefuse());
  r.TickAt(60);  // cooling
  EXPECT_TRUE(r.reg->ShouldRefuse());
  // 75 lies between the marks, below 85 but above 70. While cooling, the low mark decides, so this
  // sample goes straight back to refusing without a new hot dwell.
  r.TickAt(75);  // refusing again, no entry
  EXPECT_TRUE(r.reg->ShouldRefuse());
  // Starts a new cooling period from zero; the earlier one does not count. After 25 s more it is
  // still 5 s short, and the next tick completes the dwell.
  r.TickAt(69.5);
  r.Hold(69.5, 25s);
  EXPECT_TRUE(r.reg->ShouldRefuse());
  r.TickAt(69.5);
  EXPECT_FALSE(r.reg->ShouldRefuse());
  EXPECT_EQ(r.audit.Entries(),
            (std::vector<Entry>{
                {"streamcapture.camera_capacity_reached", R"({"cpu_pct":90.00,"high_pct":85,"dwell_seconds":30})"},
                {"streamcapture.camera_capacity_recovered", R"({"cpu_pct":69.50})"}}));
  // Hot, refusing, cooling, refusing, cooling, normal: six moves, of which two are audited.
  EXPECT_EQ(r.reg->Transitions(), 6);
}

TEST(GateTest, SettingsFromStartUpAreHonoured) {
  GateRig r(NewGate);
  r.reg->HighPct = 50;
  r.reg->LowPct = 40;
  r.reg->Dwell = 10s;
  r.Hold(50, 60s);  // strictly above only
  EXPECT_FALSE(r.reg->ShouldRefuse());
  // Hot at the first tick, refusing at the third: exactly the 10 s dwell set above.
  r.Hold(51, 15s);
  EXPECT_TRUE(r.reg->ShouldRefuse());
  EXPECT_EQ(r.audit.Entries(),
            (std::vector<Entry>{
                {"streamcapture.camera_capacity_reached", R"({"cpu_pct":51.00,"high_pct":50,"dwell_seconds":10})"}}));
  r.reg->Enabled = false;
  EXPECT_FALSE(r.reg->ShouldRefuse());
}

TEST(GateTest, DisabledGateNeverRefuses) {
  GateRig r(NewGate);
  r.reg->Enabled = false;
  r.Hold(100, 120s);
  EXPECT_FALSE(r.reg->ShouldRefuse());
  EXPECT_EQ(r.reg->Transitions(), 0);
  EXPECT_TRUE(r.audit.Entries().empty());
}

TEST(RegulatorRunTest, TicksOnTheSampleIntervalUntilCancelled) {
  ThrottleRig r(NewThrottle);
  // Stored before the loop starts, so that a tick at the start would show up as a transition to
  // hot.
  r.cpu->store(90);
  fp::testing::BackgroundRun run([&](const Context& ctx) { return r.reg->Run(ctx); });

  // Waits until the loop sleeps on the manual clock; advancing earlier could move the time before
  // the loop has set its wake-up.
  ASSERT_TRUE(r.clock->WaitForSleepers(1));
  EXPECT_EQ(r.reg->Transitions(), 0);  // no tick at the start
  r.clock->Advance(5s);
  ASSERT_TRUE(fp::testing::Eventually([&] { return r.reg->State() == "hot"; }));
  ASSERT_TRUE(r.clock->WaitForSleepers(1));
  r.clock->Advance(30s);  // missed ticks are skipped, the next one sees 30 s in hot
  ASSERT_TRUE(fp::testing::Eventually([&] { return r.reg->State() == "throttled"; }));
  Status result = run.Stop();
  EXPECT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  EXPECT_EQ(r.audit.Entries().size(), 1u);
}

TEST(RegulatorRunTest, DisabledOrCPULessRegulatorsOnlyWait) {
  GateRig r(NewGate);
  r.reg->Enabled = false;
  // Keeps the clock it was built with, so the sleeper count checked below concerns the gate alone.
  auto noCPU = NewThrottle(nullptr, nullptr);
  fp::testing::BackgroundRun gate([&](const Context& ctx) { return r.reg->Run(ctx); });
  fp::testing::BackgroundRun throttle([&](const Context& ctx) { return noCPU->Run(ctx); });
  Status gateResult = gate.Stop(), throttleResult = throttle.Stop();
  EXPECT_EQ(r.clock->Sleepers(), 0);
  ASSERT_FALSE(gateResult);
  ASSERT_FALSE(throttleResult);
  EXPECT_TRUE(Is(gateResult.error(), ErrCanceled()));
  EXPECT_TRUE(Is(throttleResult.error(), ErrCanceled()));
}

// The regulators' rows follow them: the gate's refusal and the throttle's
// multiplier, before and after a hot spell.
TEST(RegulatorMetrics, ReadTheRegulators) {
  GateRig gate(NewGate);
  ThrottleRig throttle(NewThrottle);
  telemetry::Registry reg;
  RegisterMetrics(reg, std::shared_ptr<const Gate>(gate.reg));
  RegisterMetrics(reg, std::shared_ptr<const Throttle>(throttle.reg));
  // Joins both lists, because the one registry holds the rows of both regulators and is compared
  // with the whole.
  auto listed = GateMetrics();
  for (const auto& spec : ThrottleMetrics()) listed.push_back(spec);
  testing::ExpectRegistersWhatItLists(reg, listed);
  {
    testing::MetricReadings now(reg);
    EXPECT_EQ(now.Gauge("agent.cameras.capacity_limited"), 0);
    EXPECT_EQ(now.Gauge("agent.streamcapture.fps_multiplier"), 1);
  }
  // 40 s takes each regulator past its 30 s dwell, as both turn hot at 5 s.
  gate.Hold(90, 40s);
  throttle.Hold(90, 40s);
  ASSERT_TRUE(gate.reg->ShouldRefuse());
  testing::MetricReadings hot(reg);
  EXPECT_EQ(hot.Gauge("agent.cameras.capacity_limited"), 1);
  EXPECT_EQ(hot.Gauge("agent.streamcapture.fps_multiplier"), 0.5);
}

}  // namespace
}  // namespace fp::streamcapture
