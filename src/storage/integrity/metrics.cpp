/*
 * Publishes a checker's last status as one gauge, with a single row table behind both the listing
 * and the registration so that the two cannot differ.
 */
#include "storage/integrity/metrics.h"

#include "storage/integrity/checker.h"
#include "telemetry/metric_table.h"

namespace fp::integrity {

namespace integritymetrics {

const telemetry::MetricRow<const Checker> kRows[] = {
    {{"agent.storage.db_integrity_status", 60},
     [](const Checker& c, const Context&) {
       // Reads 0 before any check has finished, 1 after a pass and 2 after a failure.
       return telemetry::OneGauge(static_cast<double>(static_cast<int>(c.Status())));
     }},
};

}  // namespace integritymetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(integritymetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Checker> checker) {
  telemetry::RegisterRows(reg, integritymetrics::kRows, std::move(checker));
}

}  // namespace fp::integrity
