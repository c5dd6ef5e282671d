/*
 * Binds the disk service to the metric registry through one static table of rows. Figures that
 * depend on the file system go through Measured, which takes a full measurement per row, with the
 * status and degraded effects that Service::Sample has; the degraded row only reads the flag.
 */
#include "storagewatch/metrics.h"

#include "storagewatch/watch.h"
#include "telemetry/metric_table.h"

namespace fp::storagewatch {

namespace diskmetrics {

using Samples = std::vector<telemetry::Sample>;

// A fresh measurement's figure; none when the file system cannot be read.
template <typename F>
Samples Measured(Service& disk, F figure) {
  Samples out;
  if (auto s = disk.Sample()) out.push_back(telemetry::GaugeSample(figure(*s)));
  return out;
}

const telemetry::MetricRow<Service> kRows[] = {
    {{"agent.storage.disk_pct", 10},
     [](Service& d, const Context&) { return Measured(d, [](const Sample& s) { return s.UsedPct; }); }},
    {{"agent.storage.disk_degraded", 10},
     [](Service& d, const Context&) { return telemetry::OneGauge(d.Degraded() ? 1.0 : 0.0); }},
    {{"agent.storage.disk_total_mb", 60},
     [](Service& d, const Context&) {
       return Measured(d, [](const Sample& s) { return static_cast<double>(s.TotalMB); });
     }},
    {{"agent.storage.disk_used_mb", 10},
     [](Service& d, const Context&) {
       // Both sizes are already rounded down to whole MiB, so the difference can be off by a
       // fraction: 2.93 MiB total and 1.46 free read as 2 - 1 = 1.
       return Measured(d, [](const Sample& s) { return static_cast<double>(s.TotalMB - s.FreeMB); });
     }},
};

}  // namespace diskmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(diskmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<Service> disk) {
  telemetry::RegisterRows(reg, diskmetrics::kRows, std::move(disk));
}

}  // namespace fp::storagewatch
