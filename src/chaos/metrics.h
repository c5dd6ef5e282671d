#pragma once
// The chaos harness's metric: faults injected, per scenario.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::chaos {

class Injector;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the injector alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Injector> injector);

}  // namespace fp::chaos
