/*
 * Both functions read the one table, so the listed metrics and the registered ones stay in step.
 * The row's callback reads the detector's atomic count each time it is called.
 */
#include "timeskew/metrics.h"

#include "telemetry/metric_table.h"
#include "timeskew/detector.h"

namespace fp::timeskew {

namespace skewmetrics {

const telemetry::MetricRow<const Detector> kRows[] = {
    {{"agent.runtime.clock_jumps_total", 60},
     [](const Detector& d, const Context&) { return telemetry::OneCounter(d.JumpsTotal()); }},
};

}  // namespace skewmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(skewmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Detector> detector) {
  telemetry::RegisterRows(reg, skewmetrics::kRows, std::move(detector));
}

}  // namespace fp::timeskew
