/*
 * Publishes two gauges, the connectivity state and the last ping's latency, from one table whose
 * rows pair a metric with the function that reads it from the Service. Listing and registration
 * both use that table, so a new row reaches both.
 */
#include "connectivity/metrics.h"

#include "connectivity/service.h"
#include "telemetry/metric_table.h"

namespace fp::connectivity {

namespace connmetrics {

// The state as the metric numbers it: online 1, unknown 2, offline 0.
double StateNumber(domain::ConnectivityState st) {
  // A state that is neither online nor unknown counts as 0.
  return st == domain::StateOnline ? 1.0 : st == domain::StateUnknown ? 2.0 : 0.0;
}

const telemetry::MetricRow<const Service> kRows[] = {
    {{"agent.connectivity.state", 5},
     [](const Service& s, const Context&) { return telemetry::OneGauge(StateNumber(s.State())); }},
    {{"agent.network.ping_latency_ms", 5},
     [](const Service& s, const Context&) { return telemetry::OneGauge(static_cast<double>(s.LastPingRTTMs())); }},
};

}  // namespace connmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(connmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> conn) {
  telemetry::RegisterRows(reg, connmetrics::kRows, std::move(conn));
}

}  // namespace fp::connectivity
