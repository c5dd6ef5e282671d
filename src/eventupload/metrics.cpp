/*
 * Ties metric names to functions that read the current value from a live upload service or aging
 * object. Each part has one table, and both its list of specs and its registration are built from
 * it, so the two stay in step. The readers capture nothing and get the object as an argument.
 */
#include "eventupload/metrics.h"

#include "eventupload/aging.h"
#include "eventupload/service.h"
#include "telemetry/metric_table.h"

namespace fp::eventupload {

namespace uploadmetrics {

using telemetry::OneCounter;
using telemetry::OneGauge;

// A row added here is both listed and registered. Row order is the registration order.
const telemetry::MetricRow<const Service> kUploadRows[] = {
    {{"agent.upload.workers_active", 5},
     [](const Service& s, const Context&) { return OneGauge(static_cast<double>(s.StatusSnapshot().WorkersActive)); }},
    {{"agent.eventupload.rate_limit_eps_effective", 10},
     [](const Service& s, const Context&) { return OneGauge(s.ResolvedRateEPS()); }},
    {{"agent.eventupload.in_flight", 5},
     [](const Service& s, const Context&) { return OneGauge(static_cast<double>(s.ConcurrencyInFlight())); }},
    {{"agent.eventupload.acquire_wait_ms_p99", 10},
     [](const Service& s, const Context&) { return OneGauge(s.ConcurrencyAcquireWaitP99Ms()); }},
};

// A counter, not a gauge, because the value is a running total.
const telemetry::MetricRow<const Aging> kAgingRows[] = {
    {{"agent.upload.events_expired_total", 60},
     [](const Aging& a, const Context&) { return OneCounter(a.ExpiredTotal()); }},
};

}  // namespace uploadmetrics

std::vector<telemetry::MetricSpec> UploadMetrics() { return telemetry::SpecsOf(uploadmetrics::kUploadRows); }
std::vector<telemetry::MetricSpec> AgingMetrics() { return telemetry::SpecsOf(uploadmetrics::kAgingRows); }

// The pointer's type selects the overload, and with it the table.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> upload) {
  telemetry::RegisterRows(reg, uploadmetrics::kUploadRows, std::move(upload));
}
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Aging> aging) {
  telemetry::RegisterRows(reg, uploadmetrics::kAgingRows, std::move(aging));
}

}  // namespace fp::eventupload
