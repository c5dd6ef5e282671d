#pragma once
// The checkpoint coordinator's metric: the write-ahead log's size, read
// from the file for every sample.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::walcheckpoint {

class Coordinator;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the coordinator alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<Coordinator> wal);

}  // namespace fp::walcheckpoint
