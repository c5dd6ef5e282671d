/*
 * Checks that each part of the motion gate registers the metrics it lists, and that the budget and
 * tracker readings follow the live objects. The second test reads zeros, drives both objects, then
 * takes a new reading and compares it with them.
 */
#include "motiongate/metrics.h"

#include <gtest/gtest.h>

#include "motiongate/budget.h"
#include "motiongate/gate.h"
#include "motiongate/tracker.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"

namespace fp::motiongate {
namespace {

using namespace std::chrono_literals;

// Each part registers exactly the rows it lists.
TEST(MotionGateMetrics, EachPartRegistersWhatItLists) {
  // One registry per part, so a row registered by the wrong part would show up as a mismatch.
  telemetry::Registry gate_reg, budget_reg, tracker_reg;
  RegisterMetrics(gate_reg, std::shared_ptr<const Gate>(NewGate(Opts{})));
  RegisterMetrics(budget_reg, std::shared_ptr<const Budget>(NewBudget(5, nullptr)));
  RegisterMetrics(tracker_reg, std::shared_ptr<const Tracker>(NewTrackerWithKnobs({}, nullptr)));
  testing::ExpectRegistersWhatItLists(gate_reg, GateMetrics());
  testing::ExpectRegistersWhatItLists(budget_reg, BudgetMetrics());
  testing::ExpectRegistersWhatItLists(tracker_reg, TrackerMetrics());
}

// The budget's drops and the tracker's regions as counted.
TEST(MotionGateMetrics, BudgetAndTrackerFigures) {
  auto budget = NewBudget(1, nullptr);
  auto tracker = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  telemetry::Registry reg;
  RegisterMetrics(reg, std::shared_ptr<const Budget>(budget));
  RegisterMetrics(reg, std::shared_ptr<const Tracker>(tracker));
  EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.motiongate.budget_dropped_total"), 0);
  EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.motiongate.stationary_tracked"), 0);
  // Both requests carry the same instant, so no time passes between them.
  SysTime t0{};
  (void)budget->Allow(t0 + 1s, 1);
  // How many of the five are granted is left open; the check below ties the drops to that number
  // and expects the first request to have dropped none.
  int granted = budget->Allow(t0 + 1s, 5);
  tracker->Observe(Detection{"cam-1", Rect{0.1f, 0.1f, 0.1f, 0.1f}, t0});
  // Taken after the calls above, so it must show the changed figures.
  testing::MetricReadings now(reg);
  EXPECT_EQ(now.Counter("agent.motiongate.budget_dropped_total"), static_cast<int64_t>(budget->Dropped()));
  EXPECT_EQ(static_cast<double>(budget->Dropped()), 5.0 - granted);
  EXPECT_EQ(now.Gauge("agent.motiongate.stationary_tracked"), 1);
}

}  // namespace
}  // namespace fp::motiongate
