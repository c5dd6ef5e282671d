#include "motiongate/metrics.h"

#include <gtest/gtest.h>

#include <set>

#include "motiongate/budget.h"
#include "motiongate/gate.h"
#include "motiongate/tracker.h"
#include "telemetry/registry.h"

namespace fp::motiongate {
namespace {

using namespace std::chrono_literals;

std::set<std::string> ListedNames(std::span<const telemetry::MetricSpec> specs) {
  std::set<std::string> out;
  for (const auto& s : specs) out.emplace(s.Name);
  return out;
}

std::set<std::string> RegisteredNames(const telemetry::Registry& reg) {
  auto n = reg.Names();
  return {n.begin(), n.end()};
}

// Each part registers exactly the rows it lists.
TEST(MotionGateMetrics, EachPartRegistersWhatItLists) {
  telemetry::Registry gate_reg, budget_reg, tracker_reg;
  RegisterMetrics(gate_reg, std::shared_ptr<const Gate>(NewGate(Opts{})));
  RegisterMetrics(budget_reg, std::shared_ptr<const Budget>(NewBudget(5, nullptr)));
  RegisterMetrics(tracker_reg, std::shared_ptr<const Tracker>(NewTrackerWithKnobs({}, nullptr)));
  EXPECT_EQ(RegisteredNames(gate_reg), ListedNames(kGateMetrics));
  EXPECT_EQ(RegisteredNames(budget_reg), ListedNames(kBudgetMetrics));
  EXPECT_EQ(RegisteredNames(tracker_reg), ListedNames(kTrackerMetrics));
}

double MetricValue(const telemetry::Registry& reg, std::string_view name) {
  for (const auto& m : reg.Snapshot(Context::Background())) {
    if (m.Name == name) return m.Gauge ? *m.Gauge : static_cast<double>(*m.Counter);
  }
  ADD_FAILURE() << "no " << name;
  return -1;
}

// The budget's drops and the tracker's regions as counted.
TEST(MotionGateMetrics, BudgetAndTrackerFigures) {
  auto budget = NewBudget(1, nullptr);
  auto tracker = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  telemetry::Registry reg;
  RegisterMetrics(reg, std::shared_ptr<const Budget>(budget));
  RegisterMetrics(reg, std::shared_ptr<const Tracker>(tracker));
  EXPECT_EQ(MetricValue(reg, kBudgetDroppedMetric.Name), 0);
  EXPECT_EQ(MetricValue(reg, kStationaryTrackedMetric.Name), 0);
  SysTime t0{};
  (void)budget->Allow(t0 + 1s, 1);
  int granted = budget->Allow(t0 + 1s, 5);
  tracker->Observe(Detection{"cam-1", Rect{0.1f, 0.1f, 0.1f, 0.1f}, t0});
  EXPECT_EQ(MetricValue(reg, kBudgetDroppedMetric.Name), static_cast<double>(budget->Dropped()));
  EXPECT_EQ(static_cast<double>(budget->Dropped()), 5.0 - granted);
  EXPECT_EQ(MetricValue(reg, kStationaryTrackedMetric.Name), 1);
}

}  // namespace
}  // namespace fp::motiongate
