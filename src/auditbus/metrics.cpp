/*
 * One constant table of rows feeds both the list of specs and the registration, so the two cannot
 * drift apart; the row's function reads the drop count from the bus it is given.
 */
#include "auditbus/metrics.h"

#include "auditbus/bus.h"
#include "telemetry/metric_table.h"

namespace fp::auditbus {

namespace busmetrics {

const telemetry::MetricRow<const Bus> kRows[] = {
    {{"agent.audit.dropped_total", 30},
     [](const Bus& b, const Context&) { return telemetry::OneCounter(static_cast<int64_t>(b.Dropped())); }},
};

}  // namespace busmetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(busmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Bus> bus) {
  telemetry::RegisterRows(reg, busmetrics::kRows, std::move(bus));
}

}  // namespace fp::auditbus
