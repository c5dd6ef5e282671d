#pragma once
// The disk watch's metrics: the data directory's file system, measured
// afresh for every sample, and the degraded flag.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::storagewatch {

class Service;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the service alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<Service> disk);

}  // namespace fp::storagewatch
