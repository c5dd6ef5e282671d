/*
 * Turns the sampler's top origins into gauges, one per origin; the listed specs and the
 * registration both read the same table, so they cannot differ.
 */
#include "taskleak/metrics.h"

#include "taskleak/taskleak.h"
#include "telemetry/metric_table.h"

namespace fp::taskleak {

namespace leakmetrics {

// Sampler is not const here, since TopOrigins may replace its cached capture.
const telemetry::MetricRow<Sampler> kRows[] = {
    {{"agent.runtime.tasks_by_origin", 300, true},
     [](Sampler& s, const Context&) {
       std::vector<telemetry::Sample> out;
       for (const auto& l : s.TopOrigins()) {
         out.push_back(telemetry::GaugeSample(static_cast<double>(l.Count), {{"origin", l.Origin}}));
       }
       return out;
     }},
};

}  // namespace leakmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(leakmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<Sampler> sampler) {
  telemetry::RegisterRows(reg, leakmetrics::kRows, std::move(sampler));
}

}  // namespace fp::taskleak
