/*
 * Checks that the rows the metric owners register match the catalogue table, that the agent's own
 * rows read the values handed to them, and that the pause percentile picks the right element.
 * EveryOwner holds one instance per MetricOwner value, and its Registrars pairs each with the
 * function that registers its rows. Names runs a list of those functions against a registry and
 * returns the resulting names, which the tests compare with fixed counts or with the table. Some
 * registrars hold only a reference, so the EveryOwner they came from has to outlive them.
 */
#include "app/metric_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <utility>

#include "auditbus/bus.h"
#include "auditbus/metrics.h"
#include "chaos/chaos.h"
#include "chaos/metrics.h"
#include "connectivity/metrics.h"
#include "connectivity/service.h"
#include "eventupload/aging.h"
#include "eventupload/metrics.h"
#include "eventupload/service.h"
#include "inference/metrics.h"
#include "inference/service.h"
#include "memceiling/metrics.h"
#include "memceiling/service.h"
#include "motiongate/budget.h"
#include "motiongate/gate.h"
#include "motiongate/metrics.h"
#include "motiongate/tracker.h"
#include "processmetrics/metrics.h"
#include "processmetrics/sampler.h"
#include "selfmonitor/metrics.h"
#include "selfmonitor/watcher.h"
#include "speedtest/metrics.h"
#include "speedtest/service.h"
#include "storage/integrity/checker.h"
#include "storage/integrity/metrics.h"
#include "storage/repositories/events.h"
#include "storage/repositories/metrics.h"
#include "storage/storage.h"
#include "storage/walcheckpoint/coordinator.h"
#include "storage/walcheckpoint/metrics.h"
#include "storagewatch/metrics.h"
#include "storagewatch/watch.h"
#include "streamcapture/metrics.h"
#include "streamcapture/regulators.h"
#include "streamcapture/service.h"
#include "taskleak/metrics.h"
#include "taskleak/taskleak.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"
#include "testing/tempdir.h"
#include "timeskew/detector.h"
#include "timeskew/metrics.h"

namespace fp::app {
namespace {

using telemetry::Registry;

// A new registry for each call, so the result holds nothing from an earlier one. The set drops the
// registration order, and a name present twice would count once.
std::set<std::string> Names(std::vector<MetricRegistrar> owners) {
  Registry reg;
  MetricCatalogue(std::move(owners))(reg);
  auto n = reg.Names();
  return {n.begin(), n.end()};
}

// A real instance of every owner, as the start-up builds them but none
// running, each with its registrar, in the order of MetricOwner.
struct EveryOwner {
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // store opens its file there and outlives it.
  testing::TempDir dir;
  std::unique_ptr<storage::Storage> store =
      storage::OpenWith(Context::Background(), dir.file("state.db"), {}).value();
  std::shared_ptr<repositories::EventsRepo> events =
      std::make_shared<repositories::EventsRepo>(repositories::NewEvents(store->DB()));
  std::shared_ptr<std::atomic<int32_t>> negotiated_h2 = std::make_shared<std::atomic<int32_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> dedup_skipped = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<streamcapture::Service> capture = streamcapture::New({});
  std::shared_ptr<streamcapture::Gate> admission = streamcapture::NewGate({}, {});
  std::shared_ptr<streamcapture::Throttle> throttle = streamcapture::NewThrottle({}, {});
  // The initialiser lambda reads dir through this, which works because dir is declared above and
  // already built. The lambdas below rely on store and events in the same way.
  std::shared_ptr<storagewatch::Service> disk = [this] {
    storagewatch::Options o;
    o.Path = dir.str();
    return *storagewatch::New(std::move(o));
  }();
  std::shared_ptr<walcheckpoint::Coordinator> wal = [this] {
    walcheckpoint::Options o;
    o.DB = store->DB();
    o.WALPath = dir.file("state.db-wal");
    return std::make_shared<walcheckpoint::Coordinator>(std::move(o));
  }();
  std::shared_ptr<integrity::Checker> checker = [this] {
    integrity::Options o;
    o.DB = store->DB();
    return std::make_shared<integrity::Checker>(std::move(o));
  }();
  std::shared_ptr<eventupload::Service> upload = [this] {
    eventupload::ServiceOptions o;
    o.Events = events;
    return std::shared_ptr<eventupload::Service>(eventupload::NewService(std::move(o)));
  }();
  std::shared_ptr<eventupload::Aging> aging = [this] {
    eventupload::AgingOptions o;
    o.Events = events;
    return std::shared_ptr<eventupload::Aging>(eventupload::NewAging(std::move(o)));
  }();
  std::shared_ptr<connectivity::Service> conn = connectivity::New({});
  std::shared_ptr<speedtest::Service> speed = speedtest::New({});
  std::shared_ptr<processmetrics::Sampler> proc = processmetrics::New();
  std::shared_ptr<selfmonitor::Watcher> self = selfmonitor::New({}, {});
  std::shared_ptr<memceiling::Service> ceiling = *memceiling::New({});
  std::shared_ptr<auditbus::Bus> bus = std::make_shared<auditbus::Bus>(auditbus::Options{});
  std::shared_ptr<timeskew::Detector> skew = std::make_shared<timeskew::Detector>();
  std::shared_ptr<taskleak::Sampler> leaks = taskleak::NewSampler(std::chrono::minutes(5), 20);
  std::shared_ptr<chaos::Injector> injector = std::make_shared<chaos::Injector>(true, chaos::Config{}, AuditFunc{});
  inference::Service inference{inference::Options{}};
  std::shared_ptr<motiongate::Gate> gate = motiongate::NewGate(motiongate::Opts{});
  std::shared_ptr<motiongate::Budget> budget = motiongate::NewBudget(5, nullptr);
  std::shared_ptr<motiongate::Tracker> tracker = motiongate::NewTrackerWithKnobs({}, nullptr);

  // Registrars made from a shared pointer hold a share of their owner, and the one for the events
  // holds its own copy of the repository. Those for capture and inference hold a bare reference,
  // so they must not be called after this EveryOwner is destroyed.
  std::vector<std::pair<MetricOwner, MetricRegistrar>> Registrars() const {
    using enum MetricOwner;
    return {
        {kAgent, AgentMetrics(0, negotiated_h2, dedup_skipped)},
        {kCapture, RegistrarOf(std::cref(*capture))},
        {kAdmissionGate, RegistrarOf(admission)},
        {kFPSThrottle, RegistrarOf(throttle)},
        {kDiskWatch, RegistrarOf(disk)},
        {kEvents, RegistrarOf(*events)},
        {kWAL, RegistrarOf(wal)},
        {kIntegrity, RegistrarOf(checker)},
        {kUpload, RegistrarOf(upload)},
        {kAging, RegistrarOf(aging)},
        {kConnectivity, RegistrarOf(conn)},
        {kSpeedtest, RegistrarOf(speed)},
        {kProcessMetrics, RegistrarOf(proc)},
        {kSelfMonitor, RegistrarOf(self)},
        {kMemCeiling, RegistrarOf(ceiling)},
        {kAuditBus, RegistrarOf(bus)},
        {kClockJumps, RegistrarOf(skew)},
        {kTaskLeaks, RegistrarOf(leaks)},
        {kChaos, RegistrarOf(injector)},
        {kInference, RegistrarOf(std::cref(inference))},
        {kMotionGate, RegistrarOf(gate)},
        {kMotionBudget, RegistrarOf(budget)},
        {kStationaryTracker, RegistrarOf(tracker)},
    };
  }
};

// The chaos harness is not among these although it can be off too, so its rows count as base rows
// in the test below.
bool InInferenceBranch(MetricOwner o) {
  using enum MetricOwner;
  return o == kInference || o == kMotionGate || o == kMotionBudget || o == kStationaryTracker;
}

TEST(MetricCatalogue, OwnersAddTheirOwnRows) {
  EveryOwner every;
  std::vector<MetricRegistrar> base;
  MetricRegistrar budget;
  for (auto& [owner, registrar] : every.Registrars()) {
    if (!InInferenceBranch(owner)) base.push_back(registrar);
    if (owner == MetricOwner::kMotionBudget) budget = registrar;
  }
  // Every row but those of the owners that may be switched off.
  auto names = Names(base);
  // A fixed count over 19 of the 23 owners: a row added to or removed from one of them needs a new
  // number here and, one higher, below.
  EXPECT_EQ(names.size(), 60u);
  for (const auto& n : names) EXPECT_EQ(n.rfind("agent.", 0), 0u) << n;
  EXPECT_FALSE(names.contains("agent.inference.latency_ms_p50"));
  EXPECT_FALSE(names.contains("agent.motiongate.skip_rate"));

  base.push_back(budget);
  auto with = Names(base);
  // 60 base rows and one from the budget. Had another owner already registered that name, the set
  // would stay at 60.
  EXPECT_EQ(with.size(), 61u);
  EXPECT_TRUE(with.contains("agent.motiongate.budget_dropped_total"));
}

// The table names exactly the rows a registry gets, owner by owner.
TEST(MetricCatalogue, TableFollowsTheRegistrations) {
  auto rows = MetricCatalogueTable();
  std::set<std::string> unique;
  for (const auto& r : rows) {
    EXPECT_TRUE(unique.insert(r.Name).second) << r.Name;
    EXPECT_GT(r.PeriodSeconds, 0) << r.Name;
  }
  auto of = [&rows](const std::set<MetricOwner>& owners) {
    std::set<std::string> out;
    for (const auto& r : rows) {
      if (owners.contains(r.Owner)) out.insert(r.Name);
    }
    return out;
  };
  // The real owners, each adding what it registers.
  EveryOwner every;
  std::vector<MetricRegistrar> owners;
  std::set<MetricOwner> running;
  // With no owner both sides must be empty, which shows that the catalogue adds no row of its own.
  EXPECT_EQ(Names(owners), of(running));
  for (auto& [owner, registrar] : every.Registrars()) {
    SCOPED_TRACE(static_cast<int>(owner));
    owners.push_back(registrar);
    running.insert(owner);
    // Repeated after each owner with both sets growing, so a mismatch first shows at the owner
    // that causes it. A row registered by kEvents (5 in the trace) but listed under kUpload (8)
    // would fail at 5, 6 and 7 and agree again at 8.
    EXPECT_EQ(Names(owners), of(running));
  }
  // The loop compares only the owners seen so far; this takes the whole table, so it also catches
  // rows of an owner that Registrars does not list.
  EXPECT_EQ(Names(owners), unique);
}

// The agent's own rows: the crash files found at start, the platform's
// HTTP/2 flag (1 only once an answer came over HTTP/2), the events skipped
// as duplicates, and the process's figures.
TEST(MetricCatalogue, AgentRowsReadWhatTheAgentHolds) {
  struct Case {
    const char* name;
    int32_t h2;
    // The last case stores 2 and expects 0: the gauge is not the raw value of the flag.
    double want_h2;
  } cases[] = {{"not yet negotiated", 0, 0}, {"negotiated", 1, 1}, {"any other value", 2, 0}};
  const auto table = MetricCatalogueTable();
  std::vector<telemetry::MetricSpec> listed;
  for (const auto& r : table) {
    if (r.Owner == MetricOwner::kAgent) listed.push_back({r.Name, r.PeriodSeconds, r.PerSubject});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h2 = std::make_shared<std::atomic<int32_t>>(c.h2);
    auto dedup = std::make_shared<std::atomic<int64_t>>(7);
    Registry reg;
    // Called directly instead of through MetricCatalogue, so the registry holds the agent's rows
    // alone and can be held to the list filtered from the table.
    AgentMetrics(3, h2, dedup)(reg);
    testing::ExpectRegistersWhatItLists(reg, listed);
    testing::MetricReadings now(reg);
    EXPECT_EQ(now.Gauge("agent.http.negotiated_h2"), c.want_h2);
    EXPECT_EQ(now.Counter("agent.runtime.crashes_recovered_total"), 3);
    EXPECT_EQ(now.Counter("agent.upload.events_dedup_skipped_total"), 7);
    dedup->store(9);
    // A second reading after the counter moved from 7 to 9 must show 9: the row loads the shared
    // atomic when it is read, not once at registration.
    EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.upload.events_dedup_skipped_total"), 9);
    EXPECT_GE(now.Counter("agent.sse.detection_drops_total"), 0);
    EXPECT_GE(now.Counter("agent.sse.slow_clients_evicted_total"), 0);
    // Both collector figures are exactly 0, as a C++ process has no garbage collector to count.
    // The rows below depend on the process and the machine, so they get only a lower bound.
    EXPECT_EQ(now.Gauge("agent.runtime.gc_num"), 0);
    EXPECT_EQ(now.Gauge("agent.runtime.gc_pause_ns_p99"), 0);
    EXPECT_GE(now.Gauge("agent.runtime.tasks"), 1);
    EXPECT_GE(now.Gauge("agent.runtime.machine_cpus"), 1);
    EXPECT_GT(now.Gauge("agent.runtime.machine_memory_bytes"), 0);
    EXPECT_GE(now.Gauge("agent.runtime.heap_alloc_bytes"), 0);
    EXPECT_GE(now.Gauge("agent.runtime.heap_inuse_bytes"), 0);
  }
}

// The expected values come from the index over the sorted non-zero pauses. For n = 1, floor(1.49)
// = 1 is capped to 0 and gives 7; for n = 100, floor(99.5) = 99 gives 100; for n = 256,
// floor(253.94) = 253 gives 254.
TEST(PauseP99, Cases) {
  struct Case {
    const char* name;
    std::vector<uint64_t> window;
    double want;
  } cases[] = {
      {"no pauses", std::vector<uint64_t>(256, 0), 0},
      {"one pause", {0, 7, 0}, 7},
      {"hundred pauses: the largest", {}, 100},
      {"full window: index 253", {}, 254},
  };
  for (int i = 1; i <= 100; ++i) cases[2].window.push_back(static_cast<uint64_t>(i));
  // Filled from 256 down to 1, so the function has to sort: index 253 of the window as it stands
  // holds 3, in ascending order 254.
  for (int i = 256; i >= 1; --i) cases[3].window.push_back(static_cast<uint64_t>(i));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PauseP99(c.window), c.want);
  }
}

}  // namespace
}  // namespace fp::app
