/*
 * Defines the agent's own metric rows and brings all owners' metrics together in two forms. For a
 * live registry, AgentMetrics binds the agent's rows to their figures, and MetricCatalogue chains
 * that registrar with those the caller supplies for other owners. For a listing,
 * MetricCatalogueTable walks a static list of spec functions and needs no running component. The
 * agent's rows feed both forms from one array, while another owner's registrar and its entry in
 * the static list are separate and have to be kept in step.
 */
#include "app/metric_catalogue.h"

#include <algorithm>
#include <cmath>

#include "auditbus/metrics.h"
#include "chaos/metrics.h"
#include "connectivity/metrics.h"
#include "debugstream/live_stream.h"
#include "eventupload/metrics.h"
#include "httpserver/handlers/sse.h"
#include "inference/metrics.h"
#include "memceiling/metrics.h"
#include "motiongate/metrics.h"
#include "processmetrics/metrics.h"
#include "runtimeinfo/runtimeinfo.h"
#include "selfmonitor/metrics.h"
#include "speedtest/metrics.h"
#include "storage/integrity/metrics.h"
#include "storage/repositories/metrics.h"
#include "storage/walcheckpoint/metrics.h"
#include "storagewatch/metrics.h"
#include "streamcapture/metrics.h"
#include "taskleak/metrics.h"
#include "telemetry/metric_table.h"
#include "timeskew/metrics.h"

namespace fp::app {

// Takes the window by value because it is filtered and sorted in place. Zeros count as unused
// slots and are dropped first, so they can't pull the percentile down; a window with nothing else
// gives 0.
double PauseP99(std::vector<uint64_t> window) {
  std::erase(window, 0);
  if (window.empty()) return 0;
  std::sort(window.begin(), window.end());
  auto n = window.size();
  // Rounds 0.99 * n to the nearest whole number and uses it as a zero-based index. With 200
  // samples that is floor(198.5) = 198, the second largest.
  auto index = static_cast<std::size_t>(std::floor(0.5 + 0.99 * static_cast<double>(n)));
  // Small windows round up past the end: 10 samples give floor(10.4) = 10, which is pulled back to
  // 9, the largest.
  if (index >= n) index = n - 1;
  return static_cast<double>(window[index]);
}

namespace catalogue {

using telemetry::OneCounter;
using telemetry::OneGauge;

// What the agent's own rows read besides the process.
struct AgentFigures {
  // Copied once when the registrar is made, so the counter that reports it stays the same for the
  // whole run.
  int64_t CrashFilesAtStart = 0;
  // Shared with the code that updates it and read afresh at each collection; const keeps the rows
  // from writing. The rows load this and the next pointer without a test, so neither may be null
  // when they are read.
  std::shared_ptr<const std::atomic<int32_t>> NegotiatedH2;
  std::shared_ptr<const std::atomic<int64_t>> DedupSkipped;
};

// Values above 2^53 are rounded, as a double can't hold each of them exactly.
double D(uint64_t v) { return static_cast<double>(v); }

// The allocator's figures come from the process: a C++ process has no
// collector, so the cycle count and the pause percentile are 0.
const telemetry::MetricRow<const AgentFigures> kAgentRows[] = {
    {{"agent.runtime.heap_alloc_bytes", 5},
     [](const AgentFigures&, const Context&) { return OneGauge(D(runtimeinfo::MemStats().HeapInuse)); }},
    {{"agent.runtime.heap_inuse_bytes", 5},
     [](const AgentFigures&, const Context&) {
       // One snapshot serves both the comparison and the subtraction, so the two figures belong to
       // the same reading.
       auto ms = runtimeinfo::MemStats();
       // The fields are unsigned: with HeapSys 10 and HeapFree 12 a bare subtraction would wrap to
       // a huge number, so the row reports 0 instead.
       return OneGauge(D(ms.HeapSys > ms.HeapFree ? ms.HeapSys - ms.HeapFree : 0));
     }},
    {{"agent.runtime.tasks", 5},
     [](const AgentFigures&, const Context&) { return OneGauge(static_cast<double>(runtimeinfo::NumThreads())); }},
    {{"agent.runtime.gc_num", 10},
     [](const AgentFigures&, const Context&) { return OneGauge(D(runtimeinfo::MemStats().NumGC)); }},
    {{"agent.runtime.gc_pause_ns_p99", 30}, [](const AgentFigures&, const Context&) { return OneGauge(PauseP99({})); }},
    {{"agent.runtime.machine_memory_bytes", 3600},
     [](const AgentFigures&, const Context&) { return OneGauge(D(runtimeinfo::MachineMemoryBytes())); }},
    {{"agent.runtime.machine_cpus", 3600},
     [](const AgentFigures&, const Context&) { return OneGauge(static_cast<double>(runtimeinfo::NumCPU())); }},
    {{"agent.runtime.crashes_recovered_total", 3600},
     [](const AgentFigures& a, const Context&) { return OneCounter(a.CrashFilesAtStart); }},
    // The console's event streams count for the whole process.
    {{"agent.sse.detection_drops_total", 30},
     [](const AgentFigures&, const Context&) { return OneCounter(debugstream::DetectionDropsTotal()); }},
    {{"agent.sse.slow_clients_evicted_total", 30},
     [](const AgentFigures&, const Context&) { return OneCounter(handlers::SlowClientsEvictedTotal()); }},
    {{"agent.http.negotiated_h2", 30},
     [](const AgentFigures& a, const Context&) { return OneGauge(a.NegotiatedH2->load() == 1 ? 1.0 : 0.0); }},
    {{"agent.upload.events_dedup_skipped_total", 60},
     [](const AgentFigures& a, const Context&) { return OneCounter(a.DedupSkipped->load()); }},
};

// Derived from the same array that AgentMetrics registers, so a row added there shows up in the
// table as well.
std::vector<telemetry::MetricSpec> AgentMetricSpecs() { return telemetry::SpecsOf(kAgentRows); }

// Every owner with its list, in the order of MetricOwner.
struct OwnerList {
  MetricOwner Owner;
  // A function rather than a ready list: the specs are built when the table is asked for, not
  // during static initialisation.
  std::vector<telemetry::MetricSpec> (*Specs)();
};

// An owner missing here is missing from MetricCatalogueTable even if its metrics are registered.
// The order decides the order of the table's rows; the owner itself is read from the entry, not
// from its position.
const OwnerList kOwnerLists[] = {
    {MetricOwner::kAgent, AgentMetricSpecs},
    {MetricOwner::kCapture, streamcapture::CaptureMetrics},
    {MetricOwner::kAdmissionGate, streamcapture::GateMetrics},
    {MetricOwner::kFPSThrottle, streamcapture::ThrottleMetrics},
    {MetricOwner::kDiskWatch, storagewatch::Metrics},
    {MetricOwner::kEvents, repositories::EventsMetrics},
    {MetricOwner::kWAL, walcheckpoint::Metrics},
    {MetricOwner::kIntegrity, integrity::Metrics},
    {MetricOwner::kUpload, eventupload::UploadMetrics},
    {MetricOwner::kAging, eventupload::AgingMetrics},
    {MetricOwner::kConnectivity, connectivity::Metrics},
    {MetricOwner::kSpeedtest, speedtest::Metrics},
    {MetricOwner::kProcessMetrics, processmetrics::Metrics},
    {MetricOwner::kSelfMonitor, selfmonitor::Metrics},
    {MetricOwner::kMemCeiling, memceiling::Metrics},
    {MetricOwner::kAuditBus, auditbus::Metrics},
    {MetricOwner::kClockJumps, timeskew::Metrics},
    {MetricOwner::kTaskLeaks, taskleak::Metrics},
    {MetricOwner::kChaos, chaos::Metrics},
    {MetricOwner::kInference, inference::Metrics},
    {MetricOwner::kMotionGate, motiongate::GateMetrics},
    {MetricOwner::kMotionBudget, motiongate::BudgetMetrics},
    {MetricOwner::kStationaryTracker, motiongate::TrackerMetrics},
};

}  // namespace catalogue

MetricRegistrar AgentMetrics(int64_t crash_files_at_start, std::shared_ptr<const std::atomic<int32_t>> negotiated_h2,
                             std::shared_ptr<const std::atomic<int64_t>> dedup_skipped) {
  // The lambda below captures this pointer by value, so the figures live at least as long as any
  // copy of the registrar.
  auto figures = std::make_shared<const catalogue::AgentFigures>(
      catalogue::AgentFigures{crash_files_at_start, std::move(negotiated_h2), std::move(dedup_skipped)});
  return [figures](telemetry::Registry& reg) { telemetry::RegisterRows(reg, catalogue::kAgentRows, figures); };
}

std::function<void(telemetry::Registry&)> MetricCatalogue(std::vector<MetricRegistrar> owners) {
  // Owners run in the order given, and an empty list registers nothing. The list is moved into the
  // closure, so the result doesn't depend on the caller's vector.
  return [owners = std::move(owners)](telemetry::Registry& reg) {
    for (const auto& owner : owners) owner(reg);
  };
}

std::vector<MetricRow> MetricCatalogueTable() {
  std::vector<MetricRow> rows;
  for (const auto& list : catalogue::kOwnerLists) {
    for (const telemetry::MetricSpec& spec : list.Specs()) {
      // This is the app's own MetricRow, not telemetry's row template. The name is copied into a
      // string so that the row doesn't lean on the spec list, which is gone after the inner loop.
      rows.push_back(MetricRow{.Name = std::string(spec.Name),
                               .PeriodSeconds = spec.PeriodSeconds,
                               .Owner = list.Owner,
                               .PerSubject = spec.PerSubject});
    }
  }
  return rows;
}

}  // namespace fp::app
