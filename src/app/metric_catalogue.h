#pragma once
// The agent's "agent." metrics beyond the telemetry service's built-in
// process metrics: one definition per figure, each with its period and a
// collect function reading one service. It lives in the composition root
// because it holds handles on services of every subsystem; the telemetry
// stream (through the sampler) and the console (through the registry's
// Snapshot) share the same collect functions, so every one of them only
// reads atomics, getters that take their owner's lock, or the database.
//
// Every handle may be absent. A figure whose owner is absent reads 0 (or,
// for the connectivity state, unknown), so the set of metric names does not
// depend on which services a build has. The services that may be switched
// off (inference, the motion gate, its budget and its tracker) register
// their own rows while they run. The table of every row with its owner
// (MetricCatalogueTable) comes from the same registrations and the owners'
// own lists, so a test can hold a running agent to it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/repositories/events.h"
#include "telemetry/registry.h"

namespace fp::streamcapture {
class Service;
class Gate;
class Throttle;
}  // namespace fp::streamcapture
namespace fp::storagewatch {
class Service;
}
namespace fp::walcheckpoint {
class Coordinator;
}
namespace fp::integrity {
class Checker;
}
namespace fp::eventupload {
class Aging;
}
namespace fp::processmetrics {
class Sampler;
}
namespace fp::selfmonitor {
class Watcher;
}
namespace fp::memceiling {
class Service;
}
namespace fp::auditbus {
class Bus;
}
namespace fp::timeskew {
class Detector;
}
namespace fp::chaos {
class Injector;
}
namespace fp::taskleak {
class Sampler;
}
namespace fp::speedtest {
class Service;
}

namespace fp::app {

// The upload service's figures (workers, resolved rate, limiter).
struct UploadFigures {
  std::function<int64_t()> WorkersActive;
  std::function<double()> ResolvedRateEPS;
  std::function<int64_t()> InFlight;
  std::function<double()> AcquireWaitP99Ms;
};

// Connectivity: its state as 0 unknown, 1 online, 2 offline, and the last
// ping's round trip.
struct ConnectivityFigures {
  std::function<int()> State;
  std::function<double()> LastPingRTTMs;
};

struct CatalogueDeps {
  streamcapture::Service* Capture = nullptr;
  std::shared_ptr<streamcapture::Gate> AdmissionGate;
  std::shared_ptr<streamcapture::Throttle> FPSThrottle;
  std::shared_ptr<storagewatch::Service> DiskWatch;
  std::optional<repositories::EventsRepo> Events;
  std::shared_ptr<walcheckpoint::Coordinator> WAL;
  std::shared_ptr<integrity::Checker> Integrity;
  UploadFigures Upload;
  std::shared_ptr<eventupload::Aging> Aging;
  ConnectivityFigures Connectivity;
  std::shared_ptr<speedtest::Service> Speedtest;
  std::shared_ptr<processmetrics::Sampler> ProcMetrics;
  std::shared_ptr<selfmonitor::Watcher> SelfMon;
  std::shared_ptr<memceiling::Service> MemCeiling;
  std::shared_ptr<auditbus::Bus> AuditBus;
  std::shared_ptr<timeskew::Detector> Skew;
  std::shared_ptr<chaos::Injector> Chaos;
  std::shared_ptr<taskleak::Sampler> TaskLeaks;
  int64_t CrashFilesAtStart = 0;  // crash files of earlier runs found at start
  // 1 once the first platform answer came over HTTP/2.
  std::shared_ptr<std::atomic<int32_t>> NegotiatedH2;
  std::shared_ptr<std::atomic<int64_t>> DedupSkipped;
};

// A running component registering the metrics it reports.
using MetricRegistrar = std::function<void(telemetry::Registry&)>;

// The catalogue as the telemetry service's CustomRegister: the rows read
// through deps, then each running owner's own.
std::function<void(telemetry::Registry&)> MetricCatalogue(CatalogueDeps deps, std::vector<MetricRegistrar> owners);

// Who must run for a row to be registered.
enum class MetricOwner {
  kAgent,              // always
  kInference,          // the inference service
  kMotionGate,         // the motion gate
  kMotionBudget,       // the gate's event budget
  kStationaryTracker,  // the gate's stationary tracker
};

struct MetricRow {
  std::string Name;
  int PeriodSeconds = 0;
  MetricOwner Owner = MetricOwner::kAgent;
  // One sample per subject (camera, kind, model, scenario, origin, ...),
  // so none while there is no subject.
  bool PerSubject = false;
};

// Every row of the catalogue, in registration order: the agent's, then
// those of the owners that may be switched off, from their own lists.
std::vector<MetricRow> MetricCatalogueTable();

// The 99th percentile of the non-zero pauses of a window, in the window's
// unit: index = floor(0.5 + 0.99 n), at most n - 1; 0 without pauses.
double PauseP99(std::vector<uint64_t> window);

}  // namespace fp::app
