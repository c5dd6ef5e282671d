#pragma once
// The integrity checker's metric: the last check's status as its number.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::integrity {

class Checker;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the checker alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Checker> checker);

}  // namespace fp::integrity
