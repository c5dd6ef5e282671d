#pragma once
// The motion gate's metrics, each registered by the part that counts it:
// the gate itself, its event budget and its stationary tracker (the last
// two only run when switched on).
#include <array>
#include <memory>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::motiongate {

class Gate;
class Budget;
class Tracker;

inline constexpr telemetry::MetricSpec kFramesSkippedMetric{"agent.motiongate.frames_skipped_total", 10};
inline constexpr telemetry::MetricSpec kRegionsForwardedMetric{"agent.motiongate.regions_forwarded_total", 10};
inline constexpr telemetry::MetricSpec kStationaryForwardedMetric{"agent.motiongate.stationary_forwarded_total", 10};
inline constexpr telemetry::MetricSpec kSkipRateMetric{"agent.motiongate.skip_rate", 10};
inline constexpr telemetry::MetricSpec kBudgetDroppedMetric{"agent.motiongate.budget_dropped_total", 10};
inline constexpr telemetry::MetricSpec kStationaryTrackedMetric{"agent.motiongate.stationary_tracked", 10};

// What each part registers, in registration order.
inline constexpr std::array kGateMetrics{kFramesSkippedMetric, kRegionsForwardedMetric, kStationaryForwardedMetric,
                                         kSkipRateMetric};
inline constexpr std::array kBudgetMetrics{kBudgetDroppedMetric};
inline constexpr std::array kTrackerMetrics{kStationaryTrackedMetric};

// Each registers its part's list; the registry keeps the part alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Gate> gate);
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Budget> budget);
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Tracker> tracker);

}  // namespace fp::motiongate
