/*
 * Exposes figures kept by the gate, budget and tracker as named telemetry metrics. Each part has
 * one static table of rows, pairing a metric name with a function that reads the object it is
 * handed. The same table feeds both the spec list and the registration, so the two cannot drift
 * apart. Nothing is counted or stored here.
 */
#include "motiongate/metrics.h"

#include "motiongate/budget.h"
#include "motiongate/gate.h"
#include "motiongate/tracker.h"
#include "telemetry/metric_table.h"

namespace fp::motiongate {

namespace gatemetrics {

using telemetry::OneCounter;
using telemetry::OneGauge;

// The counters are reported as the signed values of the counter rows.
int64_t Signed(uint64_t n) { return static_cast<int64_t>(n); }

// A gate metric added here reaches both GateMetrics and RegisterMetrics; the order of rows is the
// order listed.
const telemetry::MetricRow<const Gate> kGateRows[] = {
    {{"agent.motiongate.frames_skipped_total", 10},
     [](const Gate& g, const Context&) { return OneCounter(Signed(g.FramesSkipped())); }},
    {{"agent.motiongate.regions_forwarded_total", 10},
     [](const Gate& g, const Context&) { return OneCounter(Signed(g.RegionsForwarded())); }},
    {{"agent.motiongate.stationary_forwarded_total", 10},
     [](const Gate& g, const Context&) { return OneCounter(Signed(g.StationaryForwarded())); }},
    {{"agent.motiongate.skip_rate", 10},
     [](const Gate& g, const Context&) {
       // The denominator adds forwarded regions, not forwarded frames: 30 skipped frames and 10
       // regions give 0.75. The two figures are read one after the other, so they may stem from
       // slightly different moments.
       double skipped = static_cast<double>(Signed(g.FramesSkipped()));
       double forwarded = static_cast<double>(Signed(g.RegionsForwarded()));
       // Before anything is counted the rate is 0, not the NaN of 0 / 0.
       return OneGauge(skipped + forwarded > 0 ? skipped / (skipped + forwarded) : 0.0);
     }},
};

const telemetry::MetricRow<const Budget> kBudgetRows[] = {
    {{"agent.motiongate.budget_dropped_total", 10},
     [](const Budget& b, const Context&) { return OneCounter(Signed(b.Dropped())); }},
};

const telemetry::MetricRow<const Tracker> kTrackerRows[] = {
    {{"agent.motiongate.stationary_tracked", 10},
     [](const Tracker& t, const Context&) { return OneGauge(static_cast<double>(t.Tracked())); }},
};

}  // namespace gatemetrics

// These need no live object, since they read only the static tables.
std::vector<telemetry::MetricSpec> GateMetrics() { return telemetry::SpecsOf(gatemetrics::kGateRows); }
std::vector<telemetry::MetricSpec> BudgetMetrics() { return telemetry::SpecsOf(gatemetrics::kBudgetRows); }
std::vector<telemetry::MetricSpec> TrackerMetrics() { return telemetry::SpecsOf(gatemetrics::kTrackerRows); }

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Gate> gate) {
  telemetry::RegisterRows(reg, gatemetrics::kGateRows, std::move(gate));
}
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Budget> budget) {
  telemetry::RegisterRows(reg, gatemetrics::kBudgetRows, std::move(budget));
}
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Tracker> tracker) {
  telemetry::RegisterRows(reg, gatemetrics::kTrackerRows, std::move(tracker));
}

}  // namespace fp::motiongate
