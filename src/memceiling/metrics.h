#pragma once
// The memory ceiling's metrics: the cap it holds the process to and
// whether it throttles.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::memceiling {

class Service;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the service alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> ceiling);

}  // namespace fp::memceiling
