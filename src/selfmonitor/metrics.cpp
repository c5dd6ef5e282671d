/*
 * Publishes three gauges about the agent's own process from a Watcher. Metrics lists their specs
 * and RegisterMetrics binds the same table to a registry, so a row added to kRows reaches both.
 */
#include "selfmonitor/metrics.h"

#include "selfmonitor/watcher.h"
#include "telemetry/metric_table.h"

namespace fp::selfmonitor {

namespace watchermetrics {

using telemetry::OneGauge;

// Each row takes its own Snapshot, so values read one after another may stem from different
// snapshots.
const telemetry::MetricRow<const Watcher> kRows[] = {
    {{"agent.process.cpu_host_pct", 2},
     [](const Watcher& w, const Context&) { return OneGauge(w.Snapshot().CPUHostPct); }},
    {{"agent.process.rss_host_pct", 2},
     [](const Watcher& w, const Context&) { return OneGauge(w.Snapshot().RSSHostPct); }},
    {{"agent.process.self_resource_high", 2},
     [](const Watcher& w, const Context&) { return OneGauge(w.Snapshot().AnyHigh ? 1.0 : 0.0); }},
};

}  // namespace watchermetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(watchermetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Watcher> watcher) {
  telemetry::RegisterRows(reg, watchermetrics::kRows, std::move(watcher));
}

}  // namespace fp::selfmonitor
