#pragma once
// Connectivity's metrics: its state and the last ping's round trip.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::connectivity {

class Service;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the service alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> conn);

}  // namespace fp::connectivity
