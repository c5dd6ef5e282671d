#pragma once
// The thread sampler's metric: the process's threads by origin, the largest origins only.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::taskleak {

class Sampler;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the sampler alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<Sampler> sampler);

}  // namespace fp::taskleak
