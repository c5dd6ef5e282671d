/*
 * Turns figures of the event store into telemetry samples. Each entry of kRows pairs a metric's
 * description with a function that queries the repository when a sample is wanted. EventsMetrics
 * and RegisterMetrics both work from that table, so a row added there is both listed and
 * registered.
 */
#include "storage/repositories/metrics.h"

#include <chrono>

#include "storage/repositories/events.h"
#include "telemetry/metric_table.h"

namespace fp::repositories {

namespace eventsmetrics {

using telemetry::GaugeSample;
using Samples = std::vector<telemetry::Sample>;

// The drain rate's window.
constexpr int kDrainWindowSeconds = 10;

template <typename F>
Samples FromStats(const EventsRepo& events, const Context& ctx, F figure) {
  // When Stats fails the result stays empty instead of holding a 0, which would look like an empty
  // store.
  Samples out;
  if (auto st = events.Stats(ctx)) out.push_back(GaugeSample(figure(*st)));
  return out;
}

const telemetry::MetricRow<const EventsRepo> kRows[] = {
    {{"agent.storage.blobs_used_mb", 30},
     [](const EventsRepo& e, const Context& ctx) {
       // The integer divisions come before the cast, so only full MiB count: 3145727 bytes give 2.
       return FromStats(e, ctx, [](const EventsStats& s) { return static_cast<double>(s.BlobBytes / 1024 / 1024); });
     }},
    {{"agent.storage.events_pending", 5},
     [](const EventsRepo& e, const Context& ctx) {
       return FromStats(e, ctx, [](const EventsStats& s) { return static_cast<double>(s.Pending); });
     }},
    {{"agent.upload.backlog_oldest_age_seconds", 10},
     [](const EventsRepo& e, const Context& ctx) {
       Samples out;
       if (auto age = e.OldestPendingAge(ctx)) out.push_back(GaugeSample(std::chrono::duration<double>(*age).count()));
       return out;
     }},
    {{"agent.upload.events_by_kind_pending", 30, true},
     [](const EventsRepo& e, const Context& ctx) {
       Samples out;
       if (auto by = e.PendingByKind(ctx)) {
         // One sample per kind, told apart by the label. With nothing pending the map is empty and
         // no sample appears, not a 0.
         for (const auto& [kind, n] : *by) out.push_back(GaugeSample(static_cast<double>(n), {{"kind", kind}}));
       }
       return out;
     }},
    {{"agent.upload.drain_rate_eps", 10},
     [](const EventsRepo& e, const Context& ctx) {
       Samples out;
       if (auto n = e.SentInLastWindow(ctx, std::chrono::seconds(kDrainWindowSeconds))) {
         // The cast comes before the division, so 25 events in 10 seconds give 2.5 and not 2. The
         // divisor must stay equal to the window queried above.
         out.push_back(GaugeSample(static_cast<double>(*n) / kDrainWindowSeconds));
       }
       return out;
     }},
};

}  // namespace eventsmetrics

std::vector<telemetry::MetricSpec> EventsMetrics() { return telemetry::SpecsOf(eventsmetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, const EventsRepo& events) {
  telemetry::RegisterRows(reg, eventsmetrics::kRows, std::make_shared<const EventsRepo>(events));
}

}  // namespace fp::repositories
