#pragma once
// The event store's metrics: blob bytes, the pending backlog (its size,
// its oldest row, by kind) and the drain rate, each read from the database
// for every sample. A failed query gives no sample.
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::repositories {

class EventsRepo;

// Every metric RegisterMetrics registers, in registration order.
std::vector<telemetry::MetricSpec> EventsMetrics();

// The rows read a copy of events.
void RegisterMetrics(telemetry::Registry& reg, const EventsRepo& events);

}  // namespace fp::repositories
