#pragma once
// Event upload's metrics, each registered by the part that counts it: the
// upload service (its workers, resolved rate and concurrency limiter) and
// the aging of pending events.
#include <memory>
#include <vector>

#include "telemetry/metric_spec.h"

namespace fp::telemetry {
class Registry;
}

namespace fp::eventupload {

class Service;
class Aging;

// What each part registers, in registration order.
std::vector<telemetry::MetricSpec> UploadMetrics();
std::vector<telemetry::MetricSpec> AgingMetrics();

// Each registers its part's list; the registry keeps the part alive.
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Service> upload);
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Aging> aging);

}  // namespace fp::eventupload
