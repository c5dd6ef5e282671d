/*
 * Publishes the inference service's figures from one table of rows, each pairing a metric's
 * description with a function that reads its samples. Both the list of specs and the registration
 * use this table, so they stay in step. The rows share one immutable Figures object, which refers
 * to the live service.
 */
#include "inference/metrics.h"

#include "inference/service.h"
#include "telemetry/metric_table.h"

namespace fp::inference {

namespace servicemetrics {

using telemetry::GaugeSample;
using telemetry::Sample;
using Samples = std::vector<Sample>;

// What the rows read: the service, with what it has when registered.
struct Figures {
  // A reference, not a copy: values are read from the service whenever a row is evaluated, so it
  // must still exist then.
  const Service& Svc;
  std::vector<std::string> Models;
  bool Pinned = false;
};

// Gives one sample per model, labelled with its name, for the percentile p, such as 95.
Samples Latency(const Figures& f, double p) {
  Samples out;
  for (const auto& m : f.Models) out.push_back(GaugeSample(f.Svc.LatencyPercentile(m, p), {{"model", m}}));
  return out;
}

const telemetry::MetricRow<const Figures> kRows[] = {
    {{"agent.inference.latency_ms_p50", 10, true}, [](const Figures& f, const Context&) { return Latency(f, 50); }},
    {{"agent.inference.latency_ms_p95", 10, true}, [](const Figures& f, const Context&) { return Latency(f, 95); }},
    {{"agent.inference.latency_ms_p99", 10, true}, [](const Figures& f, const Context&) { return Latency(f, 99); }},
    {{"agent.inference.detection_cache_size", 10},
     [](const Figures& f, const Context&) { return telemetry::OneGauge(f.Svc.DetectionCacheSize()); }},
    {{"agent.inference.model_quarantined", 30, true},
     [](const Figures& f, const Context&) {
       Samples out;
       // Without a snapshot the row gives no samples, which differs from a sample of 0 for a model
       // that is not marked.
       if (auto q = f.Svc.QuarantineSnapshot()) {
         for (const auto& [m, marked] : *q) out.push_back(GaugeSample(marked ? 1.0 : 0.0, {{"model", m}}));
       }
       return out;
     }},
    {{"agent.inference.quarantine_state", 30, true},
     [](const Figures& f, const Context&) {
       Samples out;
       if (auto q = f.Svc.QuarantineStateSnapshot()) {
         for (const auto& [m, st] : *q) out.push_back(GaugeSample(static_cast<double>(st), {{"model", m}}));
       }
       return out;
     }},
    {{"agent.inference.cpu_affinity_enabled", 3600},
     [](const Figures& f, const Context&) { return telemetry::OneGauge(f.Pinned ? 1.0 : 0.0); }},
};

}  // namespace servicemetrics

std::vector<telemetry::MetricSpec> Metrics() { return telemetry::SpecsOf(servicemetrics::kRows); }

void RegisterMetrics(telemetry::Registry& reg, const Service& svc) {
  // The model list and the pinning flag are fixed here, so a later change in the service does not
  // reach these rows.
  auto figures = std::make_shared<const servicemetrics::Figures>(
      servicemetrics::Figures{svc, svc.LatencyModels(), !svc.CPUAffinityMask().empty()});
  telemetry::RegisterRows(reg, servicemetrics::kRows, std::move(figures));
}

}  // namespace fp::inference
