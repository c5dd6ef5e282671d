#pragma once
// The clock-jump detector's metric: the wall-clock jumps it has seen.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::timeskew {

class Detector;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> Metrics();

// The registry keeps the detector alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Detector> detector);

}  // namespace fp::timeskew
