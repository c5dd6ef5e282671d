/*
 * Ties each gauge name to a Sampler getter in one table. Metrics() lists that table and
 * RegisterMetrics() registers it, so the two cannot drift apart. The getters return figures from
 * the samples Tick() stored, so reading a gauge does not touch /proc.
 */
#include "processmetrics/metrics.h"

#include "processmetrics/sampler.h"
#include "telemetry/metric_table.h"

namespace fp::processmetrics {

namespace samplermetrics {

using telemetry::OneGauge;

// Whole-number getters go through this cast; the percentages and rates are doubles already.
double D(int64_t v) { return static_cast<double>(v); }

// The lambdas capture nothing and get the sampler as an argument, so the table holds no pointer to
// one.
const telemetry::MetricRow<const Sampler> kRows[] = {
    {{"agent.process.rss_mb", 2}, [](const Sampler& p, const Context&) { return OneGauge(D(p.ProcessRSSMB())); }},
    {{"agent.process.cpu_pct", 2}, [](const Sampler& p, const Context&) { return OneGauge(p.ProcessCPUPercent()); }},
    {{"agent.process.heap_mb", 5}, [](const Sampler& p, const Context&) { return OneGauge(D(p.ProcessHeapMB())); }},
    {{"agent.system.ram_used_mb", 5},
     [](const Sampler& p, const Context&) { return OneGauge(D(p.SystemRAMUsedMB())); }},
    {{"agent.system.ram_total_mb", 60},
     [](const Sampler& p, const Context&) { return OneGauge(D(p.SystemRAMTotalMB())); }},
    {{"agent.system.cpu_pct", 5}, [](const Sampler& p, const Context&) { return OneGauge(p.SystemCPUPercent()); }},
    {{"agent.system.net_bytes_per_sec", 5},
     [](const Sampler& p, const Context&) { return OneGauge(p.SystemNetBytesPerSec()); }},
    {{"agent.process.net_bytes_per_sec", 5},
     [](const Sampler& p, const Context&) { return OneGauge(p.ProcessNetBytesPerSec()); }},
};

}  // namespace samplermetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(samplermetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Sampler> sampler) {
  telemetry::RegisterRows(reg, samplermetrics::kRows, std::move(sampler));
}

}  // namespace fp::processmetrics
