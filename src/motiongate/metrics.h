#pragma once
// The motion gate's metrics, each registered by the part that counts it:
// the gate itself, its event budget and its stationary tracker (the last
// two only run when switched on).
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::motiongate {

class Gate;
class Budget;
class Tracker;

// What each part registers, in registration order.
std::vector<telemetry::MetricSpec> GateMetrics();
std::vector<telemetry::MetricSpec> BudgetMetrics();
std::vector<telemetry::MetricSpec> TrackerMetrics();

// Each registers its part's list; the registry keeps the part alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Gate> gate);
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Budget> budget);
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Tracker> tracker);

}  // namespace fp::motiongate
