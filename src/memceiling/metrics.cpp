/*
 * One table of gauge rows feeds both the metric listing and the registration, so a row added here
 * appears in both.
 */
#include "memceiling/metrics.h"

#include "memceiling/service.h"
#include "telemetry/metric_table.h"

namespace fp::memceiling {

namespace ceilingmetrics {

using telemetry::OneGauge;

// The readers only load the cap and the flag; they take no sample, so the throttle gauge shows the
// verdict of the latest Sample.
const telemetry::MetricRow<const Service> kRows[] = {
    {{"agent.runtime.memory_ceiling_bytes", 3600},
     [](const Service& s, const Context&) { return OneGauge(static_cast<double>(s.CapBytes())); }},
    {{"agent.runtime.memory_throttled", 10},
     [](const Service& s, const Context&) { return OneGauge(s.ShouldThrottle() ? 1.0 : 0.0); }},
};

}  // namespace ceilingmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(ceilingmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> ceiling) {
  telemetry::RegisterRows(reg, ceilingmetrics::kRows, std::move(ceiling));
}

}  // namespace fp::memceiling
