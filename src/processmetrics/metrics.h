#pragma once
// The process metrics sampler's metrics: the process's and the host's
// memory, CPU and network, as of the last tick.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::processmetrics {

class Sampler;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the sampler alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Sampler> sampler);

}  // namespace fp::processmetrics
