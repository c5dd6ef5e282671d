#include "app/metric_catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "inference/metrics.h"
#include "inference/service.h"
#include "motiongate/budget.h"
#include "motiongate/gate.h"
#include "motiongate/metrics.h"
#include "motiongate/tracker.h"
#include "storage/storage.h"
#include "testing/tempdir.h"

namespace fp::app {
namespace {

using telemetry::MetricSnapshot;
using telemetry::Registry;

std::vector<MetricSnapshot> Snap(const CatalogueDeps& d) {
  Registry reg;
  MetricCatalogue(d, {})(reg);
  return reg.Snapshot(Context::Background());
}

std::set<std::string> Names(const CatalogueDeps& d, std::vector<MetricRegistrar> owners = {}) {
  Registry reg;
  MetricCatalogue(d, std::move(owners))(reg);
  auto n = reg.Names();
  return {n.begin(), n.end()};
}

std::vector<MetricSnapshot> Of(const std::vector<MetricSnapshot>& all, std::string_view name) {
  std::vector<MetricSnapshot> out;
  for (const auto& m : all)
    if (m.Name == name) out.push_back(m);
  return out;
}

TEST(MetricCatalogue, OwnersAddTheirOwnRows) {
  auto base = Names(CatalogueDeps{});
  // Every row but those of the owners that may be switched off.
  EXPECT_EQ(base.size(), 60u);
  for (const auto& n : base) EXPECT_EQ(n.rfind("agent.", 0), 0u) << n;
  EXPECT_FALSE(base.contains("agent.inference.latency_ms_p50"));
  EXPECT_FALSE(base.contains("agent.motiongate.skip_rate"));

  auto budget = motiongate::NewBudget(5, nullptr);
  auto with = Names(CatalogueDeps{}, {[budget](Registry& reg) { motiongate::RegisterMetrics(reg, budget); }});
  EXPECT_EQ(with.size(), 61u);
  EXPECT_TRUE(with.contains("agent.motiongate.budget_dropped_total"));
}

TEST(MetricCatalogue, AbsentOwnersReadZeroAndConnectivityReadsUnknown) {
  auto all = Snap(CatalogueDeps{});
  for (auto name : {"agent.upload.workers_active", "agent.eventupload.rate_limit_eps_effective",
                    "agent.eventupload.in_flight", "agent.sse.slow_clients_evicted_total", "agent.network.upload_mbps",
                    "agent.http.negotiated_h2", "agent.process.rtsp_ingress_bps"}) {
    SCOPED_TRACE(name);
    auto m = Of(all, name);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Gauge ? *m[0].Gauge : static_cast<double>(*m[0].Counter), 0);
  }
  EXPECT_EQ(*Of(all, "agent.connectivity.state").at(0).Gauge, 2);
  EXPECT_EQ(*Of(all, "agent.streamcapture.fps_multiplier").at(0).Gauge, 1);
  // Owners whose figures come from a store or a sampler report nothing.
  EXPECT_TRUE(Of(all, "agent.storage.events_pending").empty());
  EXPECT_TRUE(Of(all, "agent.camera.fps_observed").empty());
  EXPECT_TRUE(Of(all, "agent.chaos.injections_total").empty());
  EXPECT_EQ(*Of(all, "agent.upload.events_expired_total").at(0).Counter, 0);
}

TEST(MetricCatalogue, ConnectivityStateNumbers) {
  struct Case {
    int state;
    double want;
  } cases[] = {{0, 2}, {1, 1}, {2, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.state);
    CatalogueDeps d;
    d.Connectivity.State = [s = c.state] { return s; };
    d.Connectivity.LastPingRTTMs = [] { return 12.5; };
    auto all = Snap(d);
    EXPECT_EQ(*Of(all, "agent.connectivity.state").at(0).Gauge, c.want);
    EXPECT_EQ(*Of(all, "agent.network.ping_latency_ms").at(0).Gauge, 12.5);
  }
}

TEST(MetricCatalogue, StoreFigures) {
  testing::TempDir t;
  auto store = storage::OpenWith(Context::Background(), t.file("state.db"), {});
  ASSERT_TRUE(store) << store.error().Text();
  auto events = repositories::NewEvents((*store)->DB());
  domain::Event big;
  big.ID = "big";
  big.DeviceID = "cam-1";
  big.Kind = "plate";
  big.CapturedAt = std::chrono::system_clock::now();
  big.BlobBytes = 3145727;
  big.BlobDir = "cam-1/big";
  ASSERT_TRUE(events.Insert(Context::Background(), big));
  for (int i = 0; i < 25; ++i) {
    domain::Event e = big;
    e.ID = "sent-" + std::to_string(i);
    e.Kind = "vehicle";
    e.BlobBytes = 0;
    ASSERT_TRUE(events.Insert(Context::Background(), e));
    ASSERT_TRUE(events.MarkSent(Context::Background(), e.ID));
  }
  CatalogueDeps d;
  d.Events = events;
  auto all = Snap(d);
  EXPECT_EQ(*Of(all, "agent.storage.blobs_used_mb").at(0).Gauge, 2);
  EXPECT_EQ(*Of(all, "agent.storage.events_pending").at(0).Gauge, 1);
  EXPECT_EQ(*Of(all, "agent.upload.drain_rate_eps").at(0).Gauge, 2.5);
  auto by_kind = Of(all, "agent.upload.events_by_kind_pending");
  ASSERT_EQ(by_kind.size(), 1u);
  EXPECT_EQ(by_kind[0].Labels->at("kind"), "plate");
  EXPECT_GE(*Of(all, "agent.upload.backlog_oldest_age_seconds").at(0).Gauge, 0);
  EXPECT_TRUE((*store)->Close());
  // A store that fails leaves the figures without a sample.
  auto failed = Snap(d);
  EXPECT_TRUE(Of(failed, "agent.storage.events_pending").empty());
}

// The table names exactly the rows a registry gets, owner by owner.
TEST(MetricCatalogue, TableFollowsTheRegistrations) {
  auto rows = MetricCatalogueTable();
  std::set<std::string> unique;
  for (const auto& r : rows) {
    EXPECT_TRUE(unique.insert(r.Name).second) << r.Name;
    EXPECT_GT(r.PeriodSeconds, 0) << r.Name;
  }
  auto of = [&rows](std::initializer_list<MetricOwner> owners) {
    std::set<std::string> out;
    for (const auto& r : rows) {
      if (std::find(owners.begin(), owners.end(), r.Owner) != owners.end()) out.insert(r.Name);
    }
    return out;
  };
  using enum MetricOwner;
  // The real owners, each adding what it registers.
  inference::Service svc(inference::Options{});
  std::shared_ptr<const motiongate::Gate> gate = motiongate::NewGate(motiongate::Opts{});
  std::shared_ptr<const motiongate::Budget> budget = motiongate::NewBudget(5, nullptr);
  std::shared_ptr<const motiongate::Tracker> tracker = motiongate::NewTrackerWithKnobs({}, nullptr);
  std::vector<MetricRegistrar> owners;
  EXPECT_EQ(Names({}, owners), of({kAgent}));
  owners.emplace_back([&svc](Registry& reg) { inference::RegisterMetrics(reg, svc); });
  EXPECT_EQ(Names({}, owners), of({kAgent, kInference}));
  owners.emplace_back([gate](Registry& reg) { motiongate::RegisterMetrics(reg, gate); });
  EXPECT_EQ(Names({}, owners), of({kAgent, kInference, kMotionGate}));
  owners.emplace_back([budget](Registry& reg) { motiongate::RegisterMetrics(reg, budget); });
  EXPECT_EQ(Names({}, owners), of({kAgent, kInference, kMotionGate, kMotionBudget}));
  owners.emplace_back([tracker](Registry& reg) { motiongate::RegisterMetrics(reg, tracker); });
  EXPECT_EQ(Names({}, owners), of({kAgent, kInference, kMotionGate, kMotionBudget, kStationaryTracker}));
}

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
  for (int i = 256; i >= 1; --i) cases[3].window.push_back(static_cast<uint64_t>(i));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PauseP99(c.window), c.want);
  }
}

}  // namespace
}  // namespace fp::app
