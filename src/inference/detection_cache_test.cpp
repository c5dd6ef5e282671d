#include "inference/detection_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

const Rect kCar{0.1f, 0.1f, 0.3f, 0.2f};
const Rect kWalker{0.6f, 0.2f, 0.1f, 0.4f};

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SysTime frame = clock->Now() - 40ms;  // capture time, a little before the detector finished
};

TEST(DetectionCacheTest, DefaultsAndSizing) {
  auto c = NewDetectionCache();
  EXPECT_EQ(c->TTL(), 2s);
  EXPECT_EQ(c->MaxEntries(), 4096);
  EXPECT_EQ(NewDetectionCacheWithMax(2s, 0)->MaxEntries(), 4096);
  EXPECT_EQ(NewDetectionCacheWithMax(2s, -5)->MaxEntries(), 4096);
  EXPECT_EQ(NewDetectionCacheWithMax(2s, 7)->MaxEntries(), 7);
  EXPECT_EQ(DetectionCacheMaxForCameras(0), 256);
  EXPECT_EQ(DetectionCacheMaxForCameras(1), 256);
  EXPECT_EQ(DetectionCacheMaxForCameras(3), 768);
}

TEST(DetectionCacheTest, CascadeQuestions) {
  Fixture f;
  auto c = NewDetectionCache(f.clock);
  c->Put("cam-1", f.frame, {kCar}, {});
  SysTime t = f.frame + 100ms;

  struct Case {
    const char* name;
    std::string device;
    SysTime t;
    Duration window;
    bool vehicle;
    bool person;
  } cases[] = {
      {"recent vehicle", "cam-1", t, 2s, true, false},
      {"zero window", "cam-1", t, 0s, false, false},
      {"negative window", "cam-1", t, -1s, false, false},
      {"other camera", "cam-2", t, 2s, false, false},
      // The entry's time is when it was stored, not the frame's time.
      {"stored exactly window before t", "cam-1", f.clock->Now() + 2s, 2s, true, false},
      {"stored just over window before t", "cam-1", f.clock->Now() + 2s + 1ns, 2s, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(c->HasRecentVehicle(tc.device, tc.t, tc.window), tc.vehicle);
    EXPECT_EQ(c->HasRecentPerson(tc.device, tc.t, tc.window), tc.person);
  }

  c->Put("cam-1", f.frame + 10ms, {}, {kWalker});
  EXPECT_TRUE(c->HasRecentPerson("cam-1", t, 2s));
}

TEST(DetectionCacheTest, GetMatchesExactFrameAndCopies) {
  Fixture f;
  auto c = NewDetectionCache(f.clock);
  std::vector<Rect> vehicles{kCar};
  c->Put("cam-1", f.frame, vehicles, {kWalker});
  vehicles.push_back(kWalker);  // the cache kept its own copy

  auto got = c->Get("cam-1", f.frame);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Vehicles, std::vector<Rect>{kCar});
  EXPECT_EQ(got->Persons, std::vector<Rect>{kWalker});
  EXPECT_EQ(got->AddedAt, f.clock->Now());
  got->Vehicles.clear();
  EXPECT_EQ(c->Get("cam-1", f.frame)->Vehicles.size(), 1u);

  EXPECT_FALSE(c->Get("cam-1", f.frame + 1ns).has_value());
  EXPECT_FALSE(c->Get("cam-1", f.frame - 1ns).has_value());
  EXPECT_FALSE(c->Get("cam-2", f.frame).has_value());
}

TEST(DetectionCacheTest, PictureToViewCutsAndDrops) {
  const Rect right{0.5f, 0, 0.5f, 1};
  struct Case {
    const char* name;
    Rect box;
    std::optional<Rect> want;
  };
  const std::vector<Case> cases = {
      {"inside", {0.6f, 0.2f, 0.2f, 0.4f}, Rect{0.2f, 0.2f, 0.4f, 0.4f}},
      {"across_the_edge", {0.4f, 0.1f, 0.2f, 0.2f}, Rect{0, 0.1f, 0.2f, 0.2f}},
      {"outside", {0.1f, 0.1f, 0.2f, 0.2f}, std::nullopt},
      {"touching_the_edge", {0.3f, 0.1f, 0.2f, 0.2f}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PictureToView(right, c.box);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->X, c.want->X, 1e-6);
    EXPECT_NEAR(got->Y, c.want->Y, 1e-6);
    EXPECT_NEAR(got->W, c.want->W, 1e-6);
    EXPECT_NEAR(got->H, c.want->H, 1e-6);
    // And back: the part inside the view, in picture coordinates.
    Rect back = ViewToPicture(right, *got);
    EXPECT_NEAR(back.X, std::max(c.box.X, 0.5f), 1e-6);
    EXPECT_NEAR(back.X + back.W, c.box.X + c.box.W, 1e-6);
  }
}

// Two tasks watch one capture through different regions of interest. A
// vehicle the "vehicle" task found in its view is handed to the "plate"
// task at the place it has in the plate task's own view: the same pixels of
// the capture, not the same fractions.
TEST(DetectionCacheTest, TwoTasksWithDifferentRegionsSeeTheSameObjectInPlace) {
  Fixture f;
  auto c = NewDetectionCache(f.clock);
  streamcapture::FramePool pool(4);
  auto whole = pool.Get(200, 100);
  ASSERT_TRUE(whole);
  whole->CapturedAt = f.frame;
  // Vehicle task: the left 60 % of the picture; plate task: the lower right
  // three quarters.
  auto vehicleView = whole->CropView({0, 0, 0.6, 1});
  auto plateView = whole->CropView({0.25, 0.5, 0.75, 0.5});
  ASSERT_TRUE(vehicleView && plateView);
  // The car covers pixels x 100..119, y 60..89 of the capture; in the
  // vehicle view (120 x 100 pixels) that is x 100/120, y 60/100.
  const Rect carInVehicleView{100.0f / 120, 0.6f, 20.0f / 120, 0.3f};
  c->Put("cam-1", f.frame, ViewOf(*vehicleView), {carInVehicleView}, {});

  // The plate view (150 x 50 pixels) starts at pixel (50, 50): the car is
  // at x 50..69, y 10..39 of it.
  auto inPlate = c->Get("cam-1", f.frame, ViewOf(*plateView));
  ASSERT_TRUE(inPlate);
  ASSERT_EQ(inPlate->Vehicles.size(), 1u);
  const Rect& got = inPlate->Vehicles[0];
  EXPECT_NEAR(got.X * plateView->Width, 50, 1e-3);
  EXPECT_NEAR(got.Y * plateView->Height, 10, 1e-3);
  EXPECT_NEAR(got.W * plateView->Width, 20, 1e-3);
  EXPECT_NEAR(got.H * plateView->Height, 30, 1e-3);

  // A person the plate task's own frame never shows stays out of its view;
  // the boxes of the two views of one frame live side by side.
  const Rect personTopLeft{0.05f, 0.05f, 0.1f, 0.3f};
  c->Put("cam-1", f.frame, ViewOf(*plateView), {}, {});
  c->Put("cam-1", f.frame, ViewOf(*vehicleView), {carInVehicleView}, {personTopLeft});
  EXPECT_EQ(c->Size(), 1);
  EXPECT_TRUE(c->Get("cam-1", f.frame, ViewOf(*plateView))->Persons.empty());
  EXPECT_EQ(c->Get("cam-1", f.frame, ViewOf(*plateView))->Vehicles.size(), 1u);
  auto all = c->Get("cam-1", f.frame);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Persons.size(), 1u);
  EXPECT_EQ(all->Vehicles.size(), 1u);
  EXPECT_NEAR(all->Vehicles[0].X, 0.5f, 1e-6);
  plateView.Reset();
  vehicleView.Reset();
  whole.Reset();
  EXPECT_EQ(pool.InFlight(), 0);
}

// Boxes of one view replace that view's earlier ones only; an object both
// overlapping views found comes back once.
TEST(DetectionCacheTest, ViewsOfOneFrameReplaceTheirOwnAndMergeOnce) {
  Fixture f;
  auto c = NewDetectionCache(f.clock);
  const Rect left{0, 0, 0.6f, 1}, right{0.4f, 0, 0.6f, 1};
  // A car at picture x 0.45..0.55, seen by both views.
  const Rect carLeft{0.45f / 0.6f, 0.2f, 0.1f / 0.6f, 0.2f};
  const Rect carRight{0.05f / 0.6f, 0.2f, 0.1f / 0.6f, 0.2f};
  c->Put("cam-1", f.frame, left, {carLeft, {0, 0, 0.1f, 0.1f}}, {});
  c->Put("cam-1", f.frame, right, {carRight}, {});
  EXPECT_EQ(c->Get("cam-1", f.frame)->Vehicles.size(), 2u);
  c->Put("cam-1", f.frame, left, {carLeft}, {});
  EXPECT_EQ(c->Get("cam-1", f.frame)->Vehicles.size(), 1u);
  c->Put("cam-1", f.frame, left, {}, {});
  c->Put("cam-1", f.frame, right, {}, {});
  EXPECT_FALSE(c->HasRecentVehicle("cam-1", f.frame, 2s));
}

TEST(DetectionCacheTest, SweepUsesStoredTimeNotFrameTime) {
  Fixture f;
  auto c = NewDetectionCache(f.clock);
  c->Put("cam-1", f.frame, {kCar}, {});
  c->Put("cam-1", f.frame + 1h, {kCar}, {});  // a camera clock far ahead
  f.clock->Advance(2s);
  c->Sweep();
  EXPECT_EQ(c->Size(), 2) << "an entry exactly one time-to-live old stays";
  f.clock->Advance(500ms);
  c->Sweep();
  EXPECT_EQ(c->Size(), 0);
}

TEST(DetectionCacheTest, FullCacheEvictsOldest) {
  Fixture f;
  auto c = NewDetectionCacheWithMax(2s, 2, f.clock);
  c->Put("cam-1", f.frame, {kCar}, {});
  f.clock->Advance(1ms);
  c->Put("cam-2", f.frame + 1ms, {kCar}, {});
  f.clock->Advance(1ms);

  c->Put("cam-2", f.frame + 1ms, {}, {kWalker});  // replacing a key evicts nothing
  EXPECT_EQ(c->Size(), 2);
  EXPECT_EQ(c->EvictedTotal(), 0);
  EXPECT_EQ(c->Get("cam-2", f.frame + 1ms)->Persons.size(), 1u);

  c->Put("cam-3", f.frame + 2ms, {kCar}, {});
  EXPECT_EQ(c->Size(), 2);
  EXPECT_EQ(c->EvictedTotal(), 1);
  EXPECT_FALSE(c->Get("cam-1", f.frame).has_value()) << "the entry stored first goes";
  EXPECT_TRUE(c->Get("cam-2", f.frame + 1ms).has_value());
  EXPECT_TRUE(c->Get("cam-3", f.frame + 2ms).has_value());
}

TEST(DetectionCacheTest, EvictionAuditAtMostEvery30s) {
  Fixture f;
  auto c = NewDetectionCacheWithMax(2s, 1, f.clock);
  std::vector<std::pair<std::string, std::string>> audits;
  c->SetEvictionAudit([&](std::string_view k, std::string_view p) { audits.emplace_back(k, p); });

  c->Put("cam-\"a\"", f.frame, {kCar}, {});
  f.clock->Advance(1s);
  c->Put("cam-b", f.frame + 1s, {kCar}, {});  // evicts cam-"a"
  f.clock->Advance(10s);
  c->Put("cam-c", f.frame + 11s, {kCar}, {});  // evicts cam-b, 10 s after the first audit
  EXPECT_EQ(c->EvictedTotal(), 2);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].first, "detection_cache.evicted");
  EXPECT_EQ(audits[0].second, R"({"device_id":"cam-\"a\"","evicted_total":1,"size":0,"max":1})");

  f.clock->Advance(20s);  // 30 s since the audit
  c->Put("cam-d", f.frame + 31s, {kCar}, {});
  EXPECT_EQ(c->EvictedTotal(), 3);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].second, R"({"device_id":"cam-c","evicted_total":3,"size":0,"max":1})");
}

TEST(DetectionCacheTest, ConcurrentReadersAndWriters) {
  auto clock = std::make_shared<ManualClock>();
  auto c = NewDetectionCacheWithMax(2s, 64, clock);
  std::atomic<int> audits{0};
  c->SetEvictionAudit([&](std::string_view, std::string_view) { audits.fetch_add(1); });
  const SysTime base = clock->Now();
  constexpr int kWriters = 3, kPuts = 600;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<bool> bad{false};

  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::string dev = "cam-" + std::to_string(w);
      for (int i = 0; i < kPuts; ++i) {
        // X carries the frame index so readers can check what they get back.
        Rect r{static_cast<float>(i), 0, 0.1f, 0.1f};
        c->Put(dev, base + std::chrono::milliseconds(i), {r}, i % 2 ? std::vector<Rect>{r} : std::vector<Rect>{});
        if (i % 30 == 0) clock->Advance(100ms);
      }
      writersLeft.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (writersLeft.load() > 0) c->Sweep();
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      int i = 0;
      while (writersLeft.load() > 0) {
        std::string dev = "cam-" + std::to_string((i + r) % kWriters);
        (void)c->HasRecentVehicle(dev, clock->Now(), 2s);
        (void)c->HasRecentPerson(dev, clock->Now(), 2s);
        int frame = i % kPuts;
        if (auto e = c->Get(dev, base + std::chrono::milliseconds(frame))) {
          if (e->Vehicles.size() != 1 || e->Vehicles[0].X != static_cast<float>(frame)) bad = true;
          if (e->Persons.size() != static_cast<size_t>(frame % 2)) bad = true;
        }
        if (c->Size() > 64) bad = true;
        ++i;
      }
    });
  }
  threads.clear();
  EXPECT_FALSE(bad.load());
  EXPECT_LE(c->Size(), 64);
  EXPECT_GT(c->EvictedTotal(), 0);
  EXPECT_GE(audits.load(), 1);
}

}  // namespace
}  // namespace fp::inference
