#pragma once
// The speed test's metrics: the latest measurement (0 before the first
// one).
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::speedtest {

class Service;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the service alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> st);

}  // namespace fp::speedtest
