/*
 * Exposes the injection counts as a metric: one table of rows supplies both the specs that Metrics
 * lists and the readings that RegisterMetrics registers, so the two stay in step.
 */
#include "chaos/metrics.h"

#include "chaos/chaos.h"
#include "telemetry/metric_table.h"

namespace fp::chaos {

namespace chaosmetrics {

const telemetry::MetricRow<const Injector> kRows[] = {
    {{"agent.chaos.injections_total", 30, true},
     [](const Injector& inj, const Context&) {
       std::vector<telemetry::Sample> out;
       // Snapshot leaves out zero counts, so a scenario's sample appears with its first injection.
       for (const auto& [scenario, n] : inj.Snapshot()) {
         out.push_back(telemetry::CounterSample(n, {{"scenario", scenario}}));
       }
       return out;
     }},
};

}  // namespace chaosmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(chaosmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Injector> injector) {
  telemetry::RegisterRows(reg, chaosmetrics::kRows, std::move(injector));
}

}  // namespace fp::chaos
