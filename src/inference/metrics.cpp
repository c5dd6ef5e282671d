#include "inference/metrics.h"

#include "inference/service.h"
#include "telemetry/registry.h"

namespace fp::inference {

using telemetry::GaugeSample;
using telemetry::Sample;

void RegisterMetrics(telemetry::Registry& reg, const Service& svc) {
  const Service* s = &svc;
  std::vector<std::string> models = s->LatencyModels();
  for (auto [spec, p] : {std::pair{kLatencyP50Metric, 50.0}, std::pair{kLatencyP95Metric, 95.0},
                         std::pair{kLatencyP99Metric, 99.0}}) {
    (void)telemetry::Register(reg, spec, [s, models, p = p](const Context&) {
      std::vector<Sample> out;
      for (const auto& m : models) out.push_back(GaugeSample(s->LatencyPercentile(m, p), {{"model", m}}));
      return out;
    });
  }
  (void)telemetry::Register(reg, kDetectionCacheMetric, [s](const Context&) {
    return std::vector<Sample>{GaugeSample(static_cast<double>(s->DetectionCacheSize()))};
  });
  (void)telemetry::Register(reg, kQuarantinedMetric, [s](const Context&) {
    std::vector<Sample> out;
    if (auto q = s->QuarantineSnapshot()) {
      for (const auto& [m, marked] : *q) out.push_back(GaugeSample(marked ? 1.0 : 0.0, {{"model", m}}));
    }
    return out;
  });
  (void)telemetry::Register(reg, kQuarantineStateMetric, [s](const Context&) {
    std::vector<Sample> out;
    if (auto q = s->QuarantineStateSnapshot()) {
      for (const auto& [m, st] : *q) out.push_back(GaugeSample(static_cast<double>(st), {{"model", m}}));
    }
    return out;
  });
  const bool pinned = !s->CPUAffinityMask().empty();
  (void)telemetry::Register(reg, kCPUAffinityMetric, [pinned](const Context&) {
    return std::vector<Sample>{GaugeSample(pinned ? 1.0 : 0.0)};
  });
}

}  // namespace fp::inference
