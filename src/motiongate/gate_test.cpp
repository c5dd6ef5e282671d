#include "motiongate/gate.h"
#include "motiongate/metrics.h"
#include "telemetry/registry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "motiongate/test_frames.h"
#include "testing/audit_recorder.h"
#include "testing/metric_readings.h"

namespace fp::motiongate {
namespace {

using namespace std::chrono_literals;
using streamcapture::Frame;
using streamcapture::FramePool;
using testframes::Make;

// Records what reaches the intake and lets the frames go.
class RecordingSink final : public inference::RegionSink {
 public:
  struct Call {
    std::string device, task;
    bool withRegions = false;
    std::vector<Rect> regions;
  };
  void OnFrame(std::string_view d, std::string_view t, streamcapture::FrameRef) override {
    record(Call{std::string(d), std::string(t), false, {}});
  }
  void OnFrameRegions(std::string_view d, std::string_view t, streamcapture::FrameRef, std::vector<Rect> r) override {
    record(Call{std::string(d), std::string(t), true, std::move(r)});
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void record(Call c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// A detector with a scripted answer.
class ScriptedDetector final : public Detector {
 public:
  std::vector<Region> Regions;
  bool Fail = false;
  int Calls = 0;
  Result<std::vector<Region>> Detect(std::string_view, std::string_view, const Frame*) override {
    Calls++;
    if (Fail) return std::unexpected(ErrDetectFailed());
    return Regions;
  }
};

struct Rig {
  FramePool pool;
  std::shared_ptr<ScriptedDetector> det = std::make_shared<ScriptedDetector>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  fp::testing::AuditRecorder audits;
  std::vector<std::pair<std::string, bool>> gated;
  std::vector<std::vector<Rect>> heat;

  Opts Base() {
    Opts o;
    o.Detector = det;
    o.Planner = NewPlanner(4, 0.3f);
    o.Downstream = sink;
    o.GatedTask = "vehicle";
    o.Audit = audits.Func();
    o.Now = clock;
    o.OnGatedFrame = [this](std::string_view d, bool skipped) { gated.emplace_back(d, skipped); };
    o.HeatmapObserver = [this](std::string_view, std::vector<Rect> r) { heat.push_back(std::move(r)); };
    return o;
  }
  // A gate whose tracker holds one detection at box, due for its re-check.
  std::shared_ptr<Gate> GateWithDueRegion(const Rect& box) {
    auto tracker = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
    tracker->Observe(Detection{"cam-1", box, clock->Now()});
    clock->Advance(2s);
    Opts o = Base();
    o.Tracker = tracker;
    return NewGate(o);
  }
  void Send(Gate& g, std::string_view task) { g.OnFrame("cam-1", task, Make(pool, 64, 36, 100)); }
};

Region R(float x, float y, float w, float h, float e) { return Region{Rect{x, y, w, h}, e}; }

TEST(Gate, OtherTasksPassUntouched) {
  Rig rig;
  auto g = NewGate(rig.Base());
  rig.Send(*g, "person");
  auto calls = rig.sink->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].withRegions);
  EXPECT_EQ(calls[0].task, "person");
  EXPECT_EQ(rig.det->Calls, 0);
  EXPECT_EQ(g->FramesSkipped() + g->RegionsForwarded() + g->StationaryForwarded(), 0u);
  EXPECT_TRUE(rig.gated.empty());
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

TEST(Gate, NothingMovedReleasesTheFrame) {
  Rig rig;
  auto g = NewGate(rig.Base());
  rig.Send(*g, "vehicle");
  EXPECT_TRUE(rig.sink->Calls().empty());
  EXPECT_EQ(g->FramesSkipped(), 1u);
  ASSERT_EQ(rig.gated.size(), 1u);
  EXPECT_EQ(rig.gated[0], std::make_pair(std::string("cam-1"), true));
  EXPECT_TRUE(rig.heat.empty());
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

TEST(Gate, MotionRegionsArePlannedAndForwarded) {
  Rig rig;
  rig.det->Regions = {R(0, 0, 0.1f, 0.1f, 5), R(0.5f, 0.5f, 0.1f, 0.1f, 9)};
  auto g = NewGate(rig.Base());
  rig.Send(*g, "vehicle");
  auto calls = rig.sink->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].withRegions);
  EXPECT_EQ(calls[0].regions, (std::vector<Rect>{{0.5f, 0.5f, 0.1f, 0.1f}, {0, 0, 0.1f, 0.1f}}));
  EXPECT_EQ(g->RegionsForwarded(), 2u);
  ASSERT_EQ(rig.heat.size(), 1u);
  EXPECT_EQ(rig.heat[0], calls[0].regions);
  EXPECT_EQ(rig.gated.back().second, false);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

TEST(Gate, DetectorFailureForwardsTheWholeFrameAndDueRegions) {
  Rig rig;
  rig.det->Fail = true;
  auto tracker = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  tracker->Observe(Detection{"cam-1", Rect{0.2f, 0.2f, 0.1f, 0.1f}, rig.clock->Now()});
  tracker->Observe(Detection{"cam-1", Rect{0.6f, 0.6f, 0.1f, 0.1f}, rig.clock->Now()});
  rig.clock->Advance(2s);
  Opts o = rig.Base();
  o.Tracker = tracker;
  o.Budget = NewBudget(1, nullptr);  // would allow one region: not consulted
  auto g = NewGate(o);
  rig.Send(*g, "vehicle");
  auto calls = rig.sink->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].regions, (std::vector<Rect>{{0, 0, 1, 1}, {0.2f, 0.2f, 0.1f, 0.1f}, {0.6f, 0.6f, 0.1f, 0.1f}}));
  EXPECT_EQ(g->RegionsForwarded(), 3u);
  EXPECT_EQ(g->StationaryForwarded(), 0u);
  ASSERT_EQ(rig.audits.Size(), 1u);
  EXPECT_EQ(rig.audits.Entries()[0].Kind, "motiongate.fallback_fullframe");
  EXPECT_EQ(rig.audits.Entries()[0].Payload, R"({"device":"cam-1"})");
  EXPECT_TRUE(rig.heat.empty());
  EXPECT_EQ(rig.gated.back().second, false);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

// The gate's metrics read its own counters: one released frame, then one
// with a moving region.
TEST(Gate, MetricsReadItsCounters) {
  Rig rig;
  auto g = NewGate(rig.Base());
  telemetry::Registry reg;
  RegisterMetrics(reg, std::shared_ptr<const Gate>(g));
  EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.motiongate.skip_rate"), 0);
  rig.Send(*g, "vehicle");
  rig.det->Regions = {R(0, 0, 0.1f, 0.1f, 9)};
  rig.Send(*g, "vehicle");
  ASSERT_EQ(g->FramesSkipped(), 1u);
  ASSERT_GT(g->RegionsForwarded(), 0u);
  testing::MetricReadings now(reg);
  EXPECT_EQ(now.Counter("agent.motiongate.frames_skipped_total"), 1);
  EXPECT_EQ(now.Counter("agent.motiongate.regions_forwarded_total"), static_cast<int64_t>(g->RegionsForwarded()));
  EXPECT_EQ(now.Counter("agent.motiongate.stationary_forwarded_total"), 0);
  EXPECT_DOUBLE_EQ(now.Gauge("agent.motiongate.skip_rate"), 1.0 / (1.0 + static_cast<double>(g->RegionsForwarded())));
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

TEST(Gate, BudgetCutsStationaryRegionsFirst) {
  Rig rig;
  rig.det->Regions = {R(0, 0, 0.1f, 0.1f, 9), R(0.3f, 0.3f, 0.1f, 0.1f, 5)};
  auto tracker = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  tracker->Observe(Detection{"cam-1", Rect{0.7f, 0.7f, 0.1f, 0.1f}, rig.clock->Now()});
  rig.clock->Advance(2s);
  Opts o = rig.Base();
  o.Tracker = tracker;
  o.Budget = NewBudget(2, nullptr);
  auto g = NewGate(o);
  rig.Send(*g, "vehicle");
  auto calls = rig.sink->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].regions, (std::vector<Rect>{{0, 0, 0.1f, 0.1f}, {0.3f, 0.3f, 0.1f, 0.1f}}));
  EXPECT_EQ(g->StationaryForwarded(), 0u);
  ASSERT_EQ(rig.audits.Size(), 1u);
  EXPECT_EQ(rig.audits.Entries()[0].Kind, "motiongate.budget_throttled");
  EXPECT_EQ(rig.audits.Entries()[0].Payload, R"({"device":"cam-1","granted":2})");
  // 0.1 s later the bucket is empty: one region still passes, the strongest.
  rig.clock->Advance(100ms);
  rig.Send(*g, "vehicle");
  calls = rig.sink->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].regions, (std::vector<Rect>{{0, 0, 0.1f, 0.1f}}));
  ASSERT_EQ(rig.heat.size(), 2u);
  EXPECT_EQ(rig.heat[1], calls[1].regions);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

// The detector failing and the budget cutting last for many frames: per
// camera one entry a minute goes out, carrying the count of those folded
// into it since the previous one.
struct FoldCase {
  std::string name;
  std::string kind;
  bool detectorFails;
  std::string payload;  // of cam-1's entries, without the count
};

class GateAuditFolding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(GateAuditFolding, OneEntryAMinutePerCamera) {
  const FoldCase& c = GetParam();
  Rig rig;
  rig.det->Fail = c.detectorFails;
  rig.det->Regions = {R(0, 0, 0.1f, 0.1f, 9), R(0.3f, 0.3f, 0.1f, 0.1f, 5)};
  Opts o = rig.Base();
  o.Budget = NewBudget(0.001, nullptr);  // one region a frame, never two
  auto g = NewGate(o);
  auto send = [&](const char* dev) { g->OnFrame(dev, "vehicle", Make(rig.pool, 64, 36, 100)); };
  // Two frames a second for 150 s; cam-2 has a frame of its own after 1 s.
  for (int k = 0; k < 300; ++k) {
    send("cam-1");
    if (k == 2) send("cam-2");
    rig.clock->Advance(500ms);
  }
  const std::string cam2 = std::string(c.payload).replace(c.payload.find("cam-1"), 5, "cam-2");
  EXPECT_EQ(rig.audits.Entries(), (std::vector<fp::testing::Recorded>{
                                      {c.kind, c.payload + "}"},
                                      {c.kind, cam2 + "}"},
                                      {c.kind, c.payload + R"(,"folded":119})"},
                                      {c.kind, c.payload + R"(,"folded":119})"},
                                  }));
  EXPECT_EQ(rig.sink->Calls().size(), 301u);  // folding an audit drops no frame
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GateAuditFolding,
                         ::testing::Values(FoldCase{"DetectorFailure", "motiongate.fallback_fullframe", true,
                                                    R"({"device":"cam-1")"},
                                           FoldCase{"BudgetCut", "motiongate.budget_throttled", false,
                                                    R"({"device":"cam-1","granted":1)"}),
                         [](const auto& info) { return info.param.name; });

TEST(Gate, StationaryRegionsAloneAreForwarded) {
  Rig rig;
  auto g = rig.GateWithDueRegion(Rect{0.7f, 0.7f, 0.1f, 0.1f});
  rig.Send(*g, "vehicle");
  EXPECT_EQ(g->StationaryForwarded(), 1u);
  EXPECT_EQ(g->RegionsForwarded(), 1u);
  EXPECT_TRUE(rig.heat.empty());  // no motion region: nothing for the heat map
  // Not due again until another interval has passed.
  rig.Send(*g, "vehicle");
  EXPECT_EQ(g->FramesSkipped(), 1u);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

// The vehicle task looks at a region of its own, while the tracker learns
// from detections of every task's view: stationary regions are kept in the
// whole picture and handed to the frame as they show in its view, and the
// heat map gets the motion in the whole picture too.
TEST(Gate, RegionOfTheGatedTaskMapsStationaryAndHeatMapBoxes) {
  struct Case {
    const char* name;
    Rect view;
    std::vector<Rect> forwarded;  // motion, then stationary, in the view
    Rect heat;                    // the motion in the whole picture
  };
  const Rect moved{0.1f, 0.1f, 0.2f, 0.2f};
  const Case cases[] = {
      {"whole picture", {0, 0, 1, 1}, {moved, {0.7f, 0.7f, 0.1f, 0.1f}}, moved},
      {"region holding the stationary box", {0.5f, 0.5f, 0.5f, 0.5f}, {moved, {0.4f, 0.4f, 0.2f, 0.2f}},
       {0.55f, 0.55f, 0.1f, 0.1f}},
      {"region beside the stationary box", {0, 0, 0.5f, 0.5f}, {moved}, {0.05f, 0.05f, 0.1f, 0.1f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.det->Regions = {R(moved.X, moved.Y, moved.W, moved.H, 5)};
    auto g = rig.GateWithDueRegion(Rect{0.7f, 0.7f, 0.1f, 0.1f});
    g->OnFrame("cam-1", "vehicle", Make(rig.pool, 64, 36, 100)->CropView(c.view));
    auto calls = rig.sink->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].regions.size(), c.forwarded.size());
    for (size_t i = 0; i < c.forwarded.size(); ++i) {
      EXPECT_NEAR(calls[0].regions[i].X, c.forwarded[i].X, 1e-5f) << i;
      EXPECT_NEAR(calls[0].regions[i].Y, c.forwarded[i].Y, 1e-5f) << i;
      EXPECT_NEAR(calls[0].regions[i].W, c.forwarded[i].W, 1e-5f) << i;
      EXPECT_NEAR(calls[0].regions[i].H, c.forwarded[i].H, 1e-5f) << i;
    }
    ASSERT_EQ(rig.heat.size(), 1u);
    ASSERT_EQ(rig.heat[0].size(), 1u);
    EXPECT_NEAR(rig.heat[0][0].X, c.heat.X, 1e-5f);
    EXPECT_NEAR(rig.heat[0][0].Y, c.heat.Y, 1e-5f);
    EXPECT_NEAR(rig.heat[0][0].W, c.heat.W, 1e-5f);
    EXPECT_NEAR(rig.heat[0][0].H, c.heat.H, 1e-5f);
    EXPECT_EQ(rig.pool.InFlight(), 0);
  }
}

// The real detector behind the gate: a rectangle moving across a picture.
TEST(Gate, RealDetectorForwardsTheMovingRectangle) {
  FramePool pool;
  auto sink = std::make_shared<RecordingSink>();
  Opts o;
  o.Detector = NewDetectorFull(Config{0.05, 25, 0.0015, 2}, nullptr, nullptr);
  o.Planner = NewPlanner(4, 0.3f);
  o.Downstream = sink;
  o.GatedTask = "vehicle";
  o.Now = std::make_shared<ManualClock>();
  auto g = NewGate(o);
  g->OnFrame("cam-1", "vehicle", Make(pool, 320, 180, 90));
  for (int i = 0; i < 3; ++i) {
    g->OnFrame("cam-1", "vehicle", Make(pool, 320, 180, 90, {{40 + 80 * i, 70, 30, 30, 240}}));
  }
  auto calls = sink->Calls();
  EXPECT_EQ(g->FramesSkipped(), 1u);
  ASSERT_EQ(calls.size(), 3u);
  // Each frame reports the new position; the background still remembers the
  // earlier ones faintly (5 % a frame), below the threshold.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(calls[i].regions.size(), 1u) << i;
    EXPECT_NEAR(calls[i].regions[0].X * 320, 38 + 80 * i, 0.01);
    EXPECT_NEAR(calls[i].regions[0].W * 320, 34, 0.01);
  }
  EXPECT_EQ(pool.InFlight(), 0);
}

// Subscribers of several cameras call the gate at once while the object
// detector feeds the tracker: nothing is lost, nothing leaks.
TEST(Gate, ConcurrentCamerasShareOneGate) {
  FramePool pool(16);
  auto sink = std::make_shared<RecordingSink>();
  auto clock = std::make_shared<ManualClock>();
  auto tracker = NewTrackerWithKnobs(TrackerConfig{1ns, 3, 30s, 0.3f}, nullptr);
  Opts o;
  o.Detector = NewDetectorFull(Config{0.05, 25, 0.0015, 2}, nullptr, nullptr, clock);
  o.Planner = NewPlanner(4, 0.3f);
  o.Downstream = sink;
  o.GatedTask = "vehicle";
  o.Tracker = tracker;
  o.Budget = NewBudget(1000, nullptr);
  o.Now = clock;
  std::atomic<int> gatedCalls{0};
  o.OnGatedFrame = [&](std::string_view, bool) { gatedCalls++; };
  auto g = NewGate(o);
  constexpr int kCams = 4, kFrames = 30;
  std::vector<std::jthread> threads;
  for (int c = 0; c < kCams; ++c) {
    threads.emplace_back([&, c] {
      const std::string dev = "cam-" + std::to_string(c);
      for (int i = 0; i < kFrames; ++i) {
        g->OnFrame(dev, i % 3 == 0 ? "person" : "vehicle",
                   Make(pool, 160, 90, 80, {{(i * 7) % 120, 20, 20, 20, 230}}, dev));
        tracker->Observe(Detection{dev, Rect{0.1f, 0.1f, 0.1f, 0.1f}, clock->Now()});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gatedCalls.load(), kCams * (kFrames - kFrames / 3));
  EXPECT_EQ(sink->Calls().size() + g->FramesSkipped(), static_cast<std::size_t>(kCams * kFrames));
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(Planner, MergesRanksAndCaps) {
  struct Case {
    const char* name;
    int max;
    std::vector<Region> in;
    std::vector<Rect> want;
  };
  const std::vector<Case> cases = {
      {"empty", 4, {}, {}},
      // IoU exactly 0.3 merges: union rectangle, summed energy.
      {"merge at threshold", 4, {R(0, 0, 13, 1, 1), R(7, 0, 13, 1, 1), R(100, 0, 1, 1, 1.5f)},
       {{0, 0, 20, 1}, {100, 0, 1, 1}}},
      {"just below threshold", 4, {R(0, 0, 13, 1, 1), R(7.1f, 0, 13, 1, 2)}, {{7.1f, 0, 13, 1}, {0, 0, 13, 1}}},
      {"rank and cap, stable ties", 2, {R(0, 0, 1, 1, 5), R(2, 0, 1, 1, 9), R(4, 0, 1, 1, 5)},
       {{2, 0, 1, 1}, {0, 0, 1, 1}}},
      // The merged region goes on comparing with the regions after it.
      {"chain", 4, {R(0, 0, 13, 1, 1), R(7, 0, 13, 1, 1), R(0, 0, 20, 1, 1)}, {{0, 0, 20, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewPlanner(c.max, 0.3f).Plan(c.in), c.want) << c.name;
  }
  EXPECT_EQ(NewPlanner(0, 0.3f).MaxRegions, 1);
}

TEST(Planner, IoU) {
  EXPECT_FLOAT_EQ(IoU({0, 0, 2, 2}, {1, 1, 2, 2}), 1.0f / 7.0f);
  EXPECT_EQ(IoU({0, 0, 1, 1}, {1, 0, 1, 1}), 0.0f);  // touching edges
  EXPECT_EQ(IoU({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
}

TEST(Budget, TokenBucket) {
  const SysTime t0 = ManualClock().Now();
  auto b = NewBudget(2, [] { return 1.0; });
  EXPECT_EQ(b->Allow(t0, 5), 2);  // seeded with one second of rate
  EXPECT_EQ(b->Dropped(), 3u);
  EXPECT_EQ(b->Allow(t0 + 100ms, 5), 1);  // tokens 0.2: at least one passes, debt -0.8
  EXPECT_EQ(b->Dropped(), 7u);
  EXPECT_EQ(b->Allow(t0 + 500ms, 1), 1);  // -0.8 + 0.8 = 0: still one
  EXPECT_EQ(b->Allow(t0 + 10s, 9), 2);  // capped at one second of rate
  EXPECT_EQ(b->Allow(t0 + 11s, 0), 0);
}

TEST(Budget, MultiplierScalesRateAndCapacity) {
  const SysTime t0 = ManualClock().Now();
  double mult = 0.5;
  auto b = NewBudget(4, [&] { return mult; });
  EXPECT_EQ(b->Allow(t0, 10), 2);
  EXPECT_EQ(b->Allow(t0 + 10s, 10), 2);
  mult = 0;  // not positive counts as 1
  EXPECT_EQ(b->Allow(t0 + 20s, 10), 4);
  auto unlimited = NewBudget(0, nullptr);
  EXPECT_EQ(unlimited->Allow(t0, 50), 50);
  EXPECT_EQ(unlimited->Dropped(), 0u);
}

TEST(Tracker, UnmatchedRegionIsProbedThreeTimesThenDropped) {
  ManualClock clock;
  const SysTime t0 = clock.Now();
  auto t = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  t->AsObserver()->ObserveDetection("cam-1", Rect{0.1f, 0.1f, 0.2f, 0.2f}, t0);
  EXPECT_TRUE(t->DueRegions("cam-1", t0 + 1s).empty());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(t->DueRegions("cam-1", t0 + i * 2s).size(), 1u) << i;
    EXPECT_TRUE(t->DueRegions("cam-1", t0 + i * 2s + 1s).empty());
  }
  EXPECT_TRUE(t->DueRegions("cam-1", t0 + 8s).empty());
  EXPECT_EQ(t->Tracked(), 0u);
}

TEST(Tracker, MatchResetsMissesAndTTLDrops) {
  ManualClock clock;
  const SysTime t0 = clock.Now();
  auto t = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  t->Observe({"cam-1", Rect{0.1f, 0.1f, 0.2f, 0.2f}, t0});
  t->Observe({"cam-2", Rect{0.5f, 0.5f, 0.2f, 0.2f}, t0});
  for (int i = 1; i <= 10; ++i) {
    // Seen again every re-check, slightly moved: the same region.
    EXPECT_EQ(t->DueRegions("cam-1", t0 + i * 2s).size(), 1u);
    t->Observe({"cam-1", Rect{0.11f, 0.1f, 0.2f, 0.2f}, t0 + i * 2s});
  }
  EXPECT_EQ(t->Tracked(), 2u);
  // cam-2 was never seen again: TTL passed, dropped whatever its probes.
  EXPECT_TRUE(t->DueRegions("cam-2", t0 + 30s).empty());
  EXPECT_EQ(t->Tracked(), 1u);
  EXPECT_EQ(NewTrackerWithKnobs(TrackerConfig{2s, 0, 30s, 0.3f}, nullptr)->Tracked(), 0u);
}

// The wall clock stepped back by an hour: the region is re-checked one
// interval later, not an hour later.
TEST(Tracker, WallClockStepBackKeepsTheReCheckCadence) {
  ManualClock clock;
  const SysTime t0 = clock.Now();
  auto t = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  t->Observe({"cam-1", Rect{0.1f, 0.1f, 0.2f, 0.2f}, t0});
  EXPECT_EQ(t->DueRegions("cam-1", t0 + 2s).size(), 1u);
  const SysTime back = t0 - 1h;
  EXPECT_TRUE(t->DueRegions("cam-1", back).empty());
  EXPECT_TRUE(t->DueRegions("cam-1", back + 1s).empty());
  EXPECT_EQ(t->DueRegions("cam-1", back + 2s).size(), 1u);
  EXPECT_EQ(t->Tracked(), 1u);
}

// A detection in a column of its own: no two of them match.
Rect Column(int i, int of) {
  const float w = 1.0f / static_cast<float>(of);
  return Rect{w * static_cast<float>(i), 0.1f, w * 0.5f, 0.2f};
}

// People walk past a camera whose gated task never runs: nothing calls
// DueRegions, yet the tracker holds no more than its cap, keeping the
// regions seen last.
TEST(Tracker, RegionsPerCameraAreCapped) {
  ManualClock clock;
  const SysTime t0 = clock.Now();
  TrackerConfig cfg{2s, 3, 30s, 0.3f};
  cfg.MaxRegionsPerDevice = 8;
  auto t = NewTrackerWithKnobs(cfg, nullptr);
  constexpr int kSeen = 1000;
  for (int i = 0; i < kSeen; ++i) {
    t->Observe({"cam-1", Column(i % 100, 100), t0 + i * 1ms});
    ASSERT_LE(t->Tracked(), 8u) << i;
  }
  t->Observe({"cam-2", Column(0, 100), t0});
  EXPECT_EQ(t->Tracked(), 9u);  // the cap is per camera
  // The survivors are the last eight columns seen (92..99).
  auto due = t->DueRegions("cam-1", t0 + kSeen * 1ms + 2s);
  ASSERT_EQ(due.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(due[static_cast<std::size_t>(i)].X, Column(92 + i, 100).X) << i;
  // A match refreshes a region instead of taking a slot.
  t->Observe({"cam-1", Column(99, 100), t0 + kSeen * 1ms + 3s});
  EXPECT_EQ(t->Tracked(), 9u);
}

// Regions unseen for the TTL go at the next detection of the camera, not
// only when a gated frame asks for its due regions.
TEST(Tracker, ObserveDropsRegionsPastTheirTTL) {
  ManualClock clock;
  const SysTime t0 = clock.Now();
  auto t = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, nullptr);
  t->Observe({"cam-1", Column(0, 4), t0});
  t->Observe({"cam-1", Column(1, 4), t0 + 10s});
  t->Observe({"cam-2", Column(0, 4), t0});
  t->Observe({"cam-1", Column(2, 4), t0 + 30s - 1ns});
  EXPECT_EQ(t->Tracked(), 4u);  // nothing has reached its TTL yet
  t->Observe({"cam-1", Column(3, 4), t0 + 30s});
  EXPECT_EQ(t->Tracked(), 4u);  // column 0 of cam-1 went; cam-2 is untouched
  t->Observe({"cam-1", Column(3, 4), t0 + 45s});
  EXPECT_EQ(t->Tracked(), 3u);  // column 1 went, column 3 was refreshed
  // A detection stamped before the others (the wall clock stepped back)
  // drops nothing.
  t->Observe({"cam-1", Column(0, 4), t0 - 1h});
  EXPECT_EQ(t->Tracked(), 4u);
  auto due = t->DueRegions("cam-1", t0 + 47s);
  ASSERT_EQ(due.size(), 2u);  // columns 2 and 3; column 0's TTL is long past
  EXPECT_FLOAT_EQ(due[0].X, Column(2, 4).X);
  EXPECT_FLOAT_EQ(due[1].X, Column(3, 4).X);
}

TEST(Tracker, KnobIntervalWins) {
  class K final : public KnobProvider {
   public:
    Knobs KnobsFor(std::string_view) override { return Knobs{0, 0, 5s}; }
  };
  ManualClock clock;
  const SysTime t0 = clock.Now();
  auto t = NewTrackerWithKnobs(TrackerConfig{2s, 3, 30s, 0.3f}, std::make_shared<K>());
  t->Observe({"cam-1", Rect{0.1f, 0.1f, 0.2f, 0.2f}, t0});
  EXPECT_TRUE(t->DueRegions("cam-1", t0 + 4s).empty());
  EXPECT_EQ(t->DueRegions("cam-1", t0 + 5s).size(), 1u);
}

}  // namespace
}  // namespace fp::motiongate
