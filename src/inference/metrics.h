#pragma once
// The inference service's metrics: latency per model queue, the detection
// cache, the quarantine and the CPU pinning of its workers.
#include <array>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::inference {

class Service;

inline constexpr telemetry::MetricSpec kLatencyP50Metric{"agent.inference.latency_ms_p50", 10, true};
inline constexpr telemetry::MetricSpec kLatencyP95Metric{"agent.inference.latency_ms_p95", 10, true};
inline constexpr telemetry::MetricSpec kLatencyP99Metric{"agent.inference.latency_ms_p99", 10, true};
inline constexpr telemetry::MetricSpec kDetectionCacheMetric{"agent.inference.detection_cache_size", 10};
inline constexpr telemetry::MetricSpec kQuarantinedMetric{"agent.inference.model_quarantined", 30, true};
inline constexpr telemetry::MetricSpec kQuarantineStateMetric{"agent.inference.quarantine_state", 30, true};
inline constexpr telemetry::MetricSpec kCPUAffinityMetric{"agent.inference.cpu_affinity_enabled", 3600};

// Every metric the service registers, in registration order.
inline constexpr std::array kMetrics{kLatencyP50Metric,  kLatencyP95Metric,     kLatencyP99Metric,
                                     kDetectionCacheMetric, kQuarantinedMetric, kQuarantineStateMetric,
                                     kCPUAffinityMetric};

// Registers kMetrics, read from svc, which must outlive the registry. The
// model queues are listed once, as the service has them when called.
void RegisterMetrics(telemetry::Registry& reg, const Service& svc);

}  // namespace fp::inference
