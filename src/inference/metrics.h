#pragma once
// The inference service's metrics: latency per model queue, the detection
// cache, the quarantine and the CPU pinning of its workers.
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::inference {

class Service;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// Registers Metrics(), read from svc, which must outlive the registry. The
// model queues and the pinning are read once, as the service has them when
// called.
void RegisterMetrics(telemetry::Registry& reg, const Service& svc);

}  // namespace fp::inference
