#pragma once
// The audit bus's metric: entries it dropped because its queue was full.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::auditbus {

class Bus;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the bus alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Bus> bus);

}  // namespace fp::auditbus
