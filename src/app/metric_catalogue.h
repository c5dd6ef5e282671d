#pragma once
// The agent's "agent." metrics beyond the telemetry service's built-in
// process metrics. Each service registers its own rows, from the one table
// in its package's metrics.cpp; the start-up hands the telemetry service
// the registrars of the services it built, so a service that does not run
// (the chaos harness while off, the inference branch while disabled)
// registers nothing. The rows that belong to no service are the agent's
// own, here: the runtime figures, the crash files found at start, the
// console's event streams, the platform's HTTP/2 and the events skipped as
// duplicates.
//
// The telemetry stream (through the sampler) and the console (through the
// registry's Snapshot) share the same collect functions, so every one of
// them only reads atomics, getters that take their owner's lock, or the
// database. The table of every row with its owner (MetricCatalogueTable)
// comes from the owners' own lists, so a test can hold a running agent to
// it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fp::telemetry {
class Registry;
}

namespace fp::app {

// A running component registering the metrics it reports.
using MetricRegistrar = std::function<void(telemetry::Registry&)>;

// The registrar of owner's metrics: the RegisterMetrics of owner's own
// package, found beside its type. A service the registry must not keep
// alive is passed as std::cref.
template <typename Owner>
MetricRegistrar RegistrarOf(Owner owner) {
  return [owner = std::move(owner)](telemetry::Registry& reg) { RegisterMetrics(reg, owner); };
}

// The agent's own rows, over the crash files found at start, the flag set
// once the first platform answer came over HTTP/2 and the count of events
// skipped by the de-duplication window (neither pointer null).
MetricRegistrar AgentMetrics(int64_t crash_files_at_start, std::shared_ptr<const std::atomic<int32_t>> negotiated_h2,
                             std::shared_ptr<const std::atomic<int64_t>> dedup_skipped);

// The catalogue as the telemetry service's CustomRegister: each running
// owner's rows, in turn.
std::function<void(telemetry::Registry&)> MetricCatalogue(std::vector<MetricRegistrar> owners);

// Who must run for a row to be registered. The chaos harness runs only
// when switched on, the inference branch (inference, the motion gate, its
// budget and its stationary tracker) only when enabled; every other owner
// runs in every agent.
enum class MetricOwner {
  kAgent,  // the agent itself
  kCapture,
  kAdmissionGate,
  kFPSThrottle,
  kDiskWatch,
  kEvents,
  kWAL,
  kIntegrity,
  kUpload,
  kAging,
  kConnectivity,
  kSpeedtest,
  kProcessMetrics,
  kSelfMonitor,
  kMemCeiling,
  kAuditBus,
  kClockJumps,
  kTaskLeaks,
  kChaos,
  kInference,
  kMotionGate,
  kMotionBudget,
  kStationaryTracker,
};

struct MetricRow {
  std::string Name;
  int PeriodSeconds = 0;
  MetricOwner Owner = MetricOwner::kAgent;
  // One sample per subject (camera, kind, model, scenario, origin, ...),
  // so none while there is no subject.
  bool PerSubject = false;
};

// Every row of the catalogue, owner by owner, from the owners' own lists.
std::vector<MetricRow> MetricCatalogueTable();

// The 99th percentile of the non-zero pauses of a window, in the window's
// unit: index = floor(0.5 + 0.99 n), at most n - 1; 0 without pauses.
double PauseP99(std::vector<uint64_t> window);

}  // namespace fp::app
