#include "motiongate/metrics.h"

#include "motiongate/budget.h"
#include "motiongate/gate.h"
#include "motiongate/tracker.h"
#include "telemetry/registry.h"

namespace fp::motiongate {

namespace gatemetrics {

using telemetry::Sample;

template <typename F>
telemetry::Collector CounterOf(F f) {
  return [f = std::move(f)](const Context&) {
    return std::vector<Sample>{telemetry::CounterSample(static_cast<int64_t>(f()))};
  };
}

}  // namespace gatemetrics

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Gate> gate) {
  using gatemetrics::CounterOf;
  (void)telemetry::Register(reg, kFramesSkippedMetric, CounterOf([gate] { return gate->FramesSkipped(); }));
  (void)telemetry::Register(reg, kRegionsForwardedMetric, CounterOf([gate] { return gate->RegionsForwarded(); }));
  (void)telemetry::Register(reg, kStationaryForwardedMetric,
                            CounterOf([gate] { return gate->StationaryForwarded(); }));
  (void)telemetry::Register(reg, kSkipRateMetric, [gate](const Context&) {
    // The counters are read as the signed values the counter rows report.
    double skipped = static_cast<double>(static_cast<int64_t>(gate->FramesSkipped()));
    double forwarded = static_cast<double>(static_cast<int64_t>(gate->RegionsForwarded()));
    double rate = skipped + forwarded > 0 ? skipped / (skipped + forwarded) : 0.0;
    return std::vector<gatemetrics::Sample>{telemetry::GaugeSample(rate)};
  });
}

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Budget> budget) {
  (void)telemetry::Register(reg, kBudgetDroppedMetric, gatemetrics::CounterOf([budget] { return budget->Dropped(); }));
}

void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Tracker> tracker) {
  (void)telemetry::Register(reg, kStationaryTrackedMetric, [tracker](const Context&) {
    return std::vector<gatemetrics::Sample>{telemetry::GaugeSample(static_cast<double>(tracker->Tracked()))};
  });
}

}  // namespace fp::motiongate
