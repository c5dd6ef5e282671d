#pragma once
// Capture's metrics: the observed frame rate per camera, the ingress rate,
// the frame pool, subscriber drops and stalled children, each registered
// by the part that counts it: the service, the admission gate and the
// frame-rate throttle.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::streamcapture {

class Service;
class Gate;
class Throttle;

// What each part registers, in registration order.
std::vector<telemetry::MetricSpec> CaptureMetrics();
std::vector<telemetry::MetricSpec> GateMetrics();
std::vector<telemetry::MetricSpec> ThrottleMetrics();

// The service must outlive the registry; the registry keeps the
// regulators alive.
void RegisterMetrics(telemetry::Registry& reg, const Service& svc);
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Gate> gate);
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Throttle> throttle);

}  // namespace fp::streamcapture
