#pragma once
// The self-monitor's metrics: the process's share of the host's CPU and
// memory, and whether either is high.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::selfmonitor {

class Watcher;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the watcher alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Watcher> watcher);

}  // namespace fp::selfmonitor
