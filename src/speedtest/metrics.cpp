/*
 * Maps gauges to fields of the service's latest result. One table feeds both the list of specs and
 * the registration, so the two cannot drift apart.
 */
#include "speedtest/metrics.h"

#include "speedtest/service.h"
#include "telemetry/metric_table.h"

namespace fp::speedtest {

namespace speedmetrics {

using telemetry::OneGauge;

// Each row takes its own copy through Latest, so a run that ends between two reads can mix two
// measurements.
const telemetry::MetricRow<const Service> kRows[] = {
    {{"agent.network.download_mbps", 5},
     [](const Service& s, const Context&) { return OneGauge(s.Latest().DownloadMbps); }},
    {{"agent.network.upload_mbps", 5},
     [](const Service& s, const Context&) { return OneGauge(s.Latest().UploadMbps); }},
    {{"agent.network.latency_ms", 5}, [](const Service& s, const Context&) { return OneGauge(s.Latest().LatencyMs); }},
    {{"agent.network.jitter_ms", 5}, [](const Service& s, const Context&) { return OneGauge(s.Latest().Jitter); }},
};

}  // namespace speedmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(speedmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> st) {
  telemetry::RegisterRows(reg, speedmetrics::kRows, std::move(st));
}

}  // namespace fp::speedtest
