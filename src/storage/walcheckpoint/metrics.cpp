#include "storage/walcheckpoint/metrics.h"

#include "storage/walcheckpoint/coordinator.h"
#include "telemetry/metric_table.h"

namespace fp::walcheckpoint {

namespace walmetrics {

const telemetry::MetricRow<Coordinator> kRows[] = {
    // A size that cannot be read leaves the last one known.
    {{"agent.storage.wal_size_bytes", 30},
     [](Coordinator& wal, const Context&) {
       wal.SampleWALSize();
       return telemetry::OneGauge(static_cast<double>(wal.WALSizeBytes()));
     }},
};

}  // namespace walmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(walmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<Coordinator> wal) {
  telemetry::RegisterRows(reg, walmetrics::kRows, std::move(wal));
}

}  // namespace fp::walcheckpoint
