/*
 * Pins down cell boundaries, counting, decay, mask derivation and the periodic loop. The
 * accumulator tests feed rectangles and read snapshots back; the Derive tests bypass it with
 * hand-built snapshots so that counts are exact. The loop tests fill an accumulator first, then
 * run passes, with an in-memory store or a manual clock where the test needs one. Since a pass
 * decays the counters, the counts expected afterwards depend on how many passes have run.
 */
#include "motionheatmap/heatmap.h"

#include <gtest/gtest.h>
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"

#include <atomic>
#include <thread>

#include "core/timefmt.h"
#include "motiongate/masks.h"
#include "motionheatmap/derivation.h"
#include "motionheatmap/observers.h"

namespace fp::motionheatmap {
namespace {

using namespace std::chrono_literals;

// Covered cells as (first col, last col, first row, last row), or all -1.
std::array<int, 4> Span(const Snapshot& s) {
  std::array<int, 4> b{-1, -1, -1, -1};
  for (int y = 0; y < s.Grid; ++y)
    for (int x = 0; x < s.Grid; ++x) {
      if (s.Motion[y * s.Grid + x] == 0) continue;
      // -1 marks a bound not set yet, so the minimums need the extra < 0 test; the maximums don't,
      // as any index exceeds -1.
      if (b[0] < 0 || x < b[0]) b[0] = x;
      if (x > b[1]) b[1] = x;
      if (b[2] < 0 || y < b[2]) b[2] = y;
      if (y > b[3]) b[3] = y;
    }
  return b;
}

TEST(Accumulator, CellsOfARectangle) {
  struct Case {
    Rect r;
    std::array<int, 4> want;
  };
  const std::vector<Case> cases = {
      {{0.5f, 0.5f, 0.25f, 0.25f}, {8, 11, 8, 11}},  // an edge on a boundary belongs to the cell before
      {{0.25f, 0.1f, 0, 0.2f}, {-1, -1, -1, -1}},    // zero width on a boundary: nothing
      {{0.26f, 0.1f, 0, 0.2f}, {4, 4, 1, 4}},        // zero width inside a cell: one column
      {{-0.5f, 0.9f, 2, 0.5f}, {0, 15, 14, 15}},     // clamped to the grid
      {{0, 0, 1, 1}, {0, 15, 0, 15}},
  };
  for (const auto& c : cases) {
    // A fresh accumulator per case, since counts from an earlier rectangle would widen the span.
    Accumulator a(16);
    a.RecordMotion("cam", "", {c.r});
    EXPECT_EQ(Span(a.Snapshot("cam", "")), c.want) << c.r.X << "," << c.r.Y << "," << c.r.W;
  }
  EXPECT_EQ(Accumulator(16).Snapshot("cam", "").Motion.size(), 256u);
}

TEST(Accumulator, CountsFramesAndOverlaps) {
  Accumulator a(0);  // below 1: 16
  EXPECT_EQ(a.Grid(), 16);
  a.RecordMotion("cam", "", {});
  EXPECT_TRUE(a.Keys().empty());  // an empty list records nothing
  // The first rectangle ends at 0.125 * 16 = 2, a boundary, so it covers cells 0 and 1; the second
  // covers cell 1 alone. Cell 1 thus counts twice in a single motion frame.
  a.RecordMotion("cam", "", {{0, 0, 0.125f, 0.0625f}, {0.0625f, 0, 0.0625f, 0.0625f}});
  a.RecordDetection("cam", "", {0, 0, 0.0625f, 0.0625f});
  auto s = a.Snapshot("cam", "");
  EXPECT_EQ(s.MotionFrames, 1u);
  EXPECT_EQ(s.Motion[0], 1u);
  EXPECT_EQ(s.Motion[1], 2u);
  EXPECT_EQ(s.Detect[0], 1u);
  ASSERT_EQ(a.Keys().size(), 1u);
  EXPECT_EQ(a.Keys()[0], (Key{"cam", ""}));
}

TEST(Accumulator, Decay) {
  struct Case {
    double factor;
    uint32_t three, one;
  };
  // 3 * 0.8 = 2.4 truncates to 2 and 0.8 to 0; 1.5 is clamped to 1 and changes nothing, -1 is
  // clamped to 0 and clears the counts.
  for (Case c : {Case{0.8, 2, 0}, Case{1.5, 3, 1}, Case{-1, 0, 0}}) {
    Accumulator a(4);
    for (int i = 0; i < 3; ++i) a.RecordMotion("cam", "", {{0, 0, 0.25f, 0.25f}});
    a.RecordMotion("cam", "", {{0.5f, 0.5f, 0.25f, 0.25f}});
    a.Decay(c.factor);
    auto s = a.Snapshot("cam", "");
    EXPECT_EQ(s.Motion[0], c.three) << c.factor;
    EXPECT_EQ(s.Motion[2 * 4 + 2], c.one) << c.factor;
  }
}

Snapshot Grid(int n, const std::vector<std::pair<int, int>>& noisyCells, uint32_t motion = 100,
              uint32_t detect = 0) {
  Snapshot s;
  s.Grid = n;
  s.Motion.assign(n * n, 0);
  s.Detect.assign(n * n, 0);
  for (auto [x, y] : noisyCells) {
    s.Motion[y * n + x] = motion;
    s.Detect[y * n + x] = detect;
  }
  s.MotionFrames = 100;
  return s;
}

// The same values as the default Params of DerivationOptions.
const DeriveParams kDefaults{50, 0.02, 3, 5};

TEST(Derive, NoisyCellThreshold) {
  struct Case {
    uint32_t motion, detect;
    bool noisy;
  };
  // Three adjacent cells meet MinCells, so only the threshold decides: 50 * 0.02 = 1 covers one
  // detection but not two, and 49 misses MinMotion.
  for (Case c : {Case{50, 1, true}, Case{50, 2, false}, Case{49, 0, false}}) {
    auto masks = Derive(Grid(16, {{0, 0}, {1, 0}, {2, 0}}, c.motion, c.detect), kDefaults);
    EXPECT_EQ(masks.size(), c.noisy ? 1u : 0u) << c.motion << "/" << c.detect;
  }
}

TEST(Derive, GroupsBecomeBoundingRectangles) {
  // Two cells: too small. An L of three cells: its 2 x 2 bounding box.
  EXPECT_TRUE(Derive(Grid(16, {{0, 0}, {1, 0}}), kDefaults).empty());
  // Columns and rows 4 to 5 span 4 / 16 = 0.25 to 6 / 16 = 0.375; the box takes in (5, 4), which
  // is not noisy itself.
  auto l = Derive(Grid(16, {{4, 4}, {4, 5}, {5, 5}}), kDefaults);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Points,
            (std::vector<motiongate::Point>{{0.25f, 0.25f}, {0.375f, 0.25f}, {0.375f, 0.375f}, {0.25f, 0.375f}}));
  // Diagonal cells are not neighbours.
  EXPECT_TRUE(Derive(Grid(16, {{0, 0}, {1, 1}, {2, 2}}), kDefaults).empty());
}

TEST(Derive, OrderAndLimit) {
  // Groups of 5: one at rows 10.., one on row 2 at column 9, one on row 2 at
  // column 0; and a group of 6 lower down.
  std::vector<std::pair<int, int>> cells;
  for (int x = 0; x < 5; ++x) cells.push_back({x, 10});
  // Columns 5 to 8 stay empty between the two groups on row 2, so they don't merge.
  for (int x = 9; x < 14; ++x) cells.push_back({x, 2});
  for (int x = 0; x < 5; ++x) cells.push_back({x, 2});
  for (int x = 0; x < 6; ++x) cells.push_back({x, 14});
  auto all = Derive(Grid(16, cells), DeriveParams{50, 0.02, 3, std::nullopt});
  ASSERT_EQ(all.size(), 4u);
  // Sixteenths are exact in binary floating point, so scaling back to cells allows an exact
  // comparison.
  auto topLeft = [](const motiongate::Mask& m) { return std::make_pair(m.Points[0].X * 16, m.Points[0].Y * 16); };
  EXPECT_EQ(topLeft(all[0]), std::make_pair(0.0f, 14.0f));  // the largest first
  EXPECT_EQ(topLeft(all[1]), std::make_pair(0.0f, 2.0f));
  EXPECT_EQ(topLeft(all[2]), std::make_pair(9.0f, 2.0f));
  EXPECT_EQ(topLeft(all[3]), std::make_pair(0.0f, 10.0f));
  EXPECT_EQ(Derive(Grid(16, cells), DeriveParams{50, 0.02, 3, 2}).size(), 2u);
  Snapshot bad = Grid(16, cells);
  // One detection cell short of 16 * 16, so Derive returns nothing instead of reading past the
  // end.
  bad.Detect.pop_back();
  EXPECT_TRUE(Derive(bad, kDefaults).empty());
}

struct MemStore final : SuggestionStore {
  struct Row {
    std::string device, stream, masks, stats;
    int64_t at;
  };
  std::vector<Row> rows;
  bool fail = false;
  Status Upsert(const Context&, std::string_view d, std::string_view s, std::string_view m, std::string_view st,
                int64_t at) override {
    // Recorded before the failure check, so tests can count failed attempts too.
    rows.push_back({std::string(d), std::string(s), std::string(m), std::string(st), at});
    if (fail) return Fail("camera_motion_mask_suggestions upsert: database is locked");
    return Ok();
  }
};

TEST(Derivation, StoresSuggestionsAndAudits) {
  auto acc = std::make_shared<Accumulator>(16);
  auto observe = MotionObserver(acc);
  auto detected = DetectionObserver(acc);
  // A flag in the top-left corner moves in every frame; vehicles pass lower
  // down and end up as events.
  for (int i = 0; i < 60; ++i) {
    // The flag covers columns 0 to 2 and rows 0 to 1, six cells without detections. The vehicle
    // cells reach 60 motion and 60 detections, far over the 60 * 0.02 = 1.2 allowed.
    observe("cam-1", {{0, 0, 0.1875f, 0.125f}, {0.5f, 0.6f, 0.2f, 0.2f}});
    detected("cam-1", {0.5f, 0.6f, 0.2f, 0.2f});
  }
  detected("cam-1", {0.1f, 0.1f, 0, 0.3f});  // empty box: ignored
  // A camera with 49 motion frames is not looked at.
  for (int i = 0; i < 49; ++i) observe("cam-2", {{0, 0, 0.5f, 0.5f}, {0, 0, 0.5f, 0.5f}});

  auto store = std::make_shared<MemStore>();
  std::vector<std::pair<std::string, std::string>> audits;
  auto clock = std::make_shared<ManualClock>();
  DerivationOptions o;
  o.Accumulator = acc;
  o.Store = store;
  o.Audit = [&](std::string_view k, std::string_view p) { audits.emplace_back(k, p); };
  o.Now = clock;
  DerivationLoop loop(o);
  loop.RunOnce(Context::Background());

  // The doubled rectangle gives cam-2's covered cells 98 counts each, above MinMotion, so it is
  // the 49 motion frames that keep it out.
  ASSERT_EQ(store->rows.size(), 1u);
  const auto& row = store->rows[0];
  EXPECT_EQ(row.device, "cam-1");
  EXPECT_EQ(row.stream, "");
  EXPECT_EQ(row.masks, R"([{"points":[{"x":0,"y":0},{"x":0.1875,"y":0},{"x":0.1875,"y":0.125},{"x":0,"y":0.125}]}])");
  EXPECT_EQ(row.stats, R"({"motion_frames":60,"polygons":1})");
  EXPECT_EQ(row.at, UnixSeconds(clock->Now()));
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].first, "motiongate.mask_suggestions_derived");
  EXPECT_EQ(audits[0].second, R"({"device_id":"cam-1","polygons":1})");
  // Decayed after the pass: 60 * 0.8 = 48 frames, below the minimum now.
  EXPECT_EQ(acc->Snapshot("cam-1", "").MotionFrames, 48u);
  // With 48 frames the camera is skipped, so the stored row count stays at one.
  loop.RunOnce(Context::Background());
  EXPECT_EQ(store->rows.size(), 1u);
}

TEST(Derivation, FailedWriteStillAudits) {
  auto acc = std::make_shared<Accumulator>(4);
  // The top row of a 4 grid gives four noisy cells after 50 frames, just enough motion for a
  // suggestion.
  for (int i = 0; i < 50; ++i) acc->RecordMotion("cam-1", "", {{0, 0, 1, 0.25f}});
  auto store = std::make_shared<MemStore>();
  store->fail = true;
  int audits = 0;
  DerivationOptions o;
  o.Accumulator = acc;
  o.Store = store;
  o.Audit = [&](std::string_view, std::string_view) { audits++; };
  DerivationLoop(o).RunOnce(Context::Background());
  EXPECT_EQ(store->rows.size(), 1u);
  EXPECT_EQ(audits, 1);
}

TEST(Derivation, RunsEveryIntervalUntilCancelled) {
  auto acc = std::make_shared<Accumulator>(4);
  // With 100 frames and a decay of 0.5, exactly one pass leaves 50, so the count tells how many
  // passes have run.
  for (int i = 0; i < 100; ++i) acc->RecordMotion("cam-1", "", {{0, 0, 1, 0.25f}});
  auto clock = std::make_shared<ManualClock>();
  DerivationOptions o;
  o.Accumulator = acc;
  o.Interval = 300s;
  o.Decay = 0.5;
  o.Now = clock;
  DerivationLoop loop(o);
  std::atomic<bool> done{false};
  fp::testing::BackgroundRun run([&](const Context& ctx) {
    Status st = loop.Run(ctx);
    done = true;
    return st;
  });
  // The loop must be waiting on the clock before time moves, or the advance could pass before its
  // interval starts.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(acc->Snapshot("cam-1", "").MotionFrames, 100u);  // nothing at the start
  clock->Advance(300s);
  // The pass ends with the decay: wait for it, with a deadline.
  fp::testing::Eventually([&] { return acc->Snapshot("cam-1", "").MotionFrames == 50; });
  EXPECT_EQ(acc->Snapshot("cam-1", "").MotionFrames, 50u);
  Status result = run.Stop();
  EXPECT_TRUE(done);
  // Run returns its context's error, so stopping it yields the cancellation rather than success.
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

TEST(Accumulator, ConcurrentFeeds) {
  auto acc = std::make_shared<Accumulator>(16);
  std::vector<std::jthread> ts;
  for (int c = 0; c < 4; ++c) {
    ts.emplace_back([&, c] {
      for (int i = 0; i < 500; ++i) {
        // Odd threads record motion, even ones detections, 2 * 500 = 1000 each.
        if (c % 2) acc->RecordMotion("cam", "", {{0, 0, 0.5f, 0.5f}});
        else acc->RecordDetection("cam", "", {0, 0, 0.5f, 0.5f});
        // A factor of 1 keeps the values but rewrites every counter, so an update lost between
        // threads would show in the totals.
        if (i % 100 == 0) acc->Decay(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto s = acc->Snapshot("cam", "");
  EXPECT_EQ(s.MotionFrames, 1000u);
  EXPECT_EQ(s.Motion[0], 1000u);
  EXPECT_EQ(s.Detect[0], 1000u);
}

}  // namespace
}  // namespace fp::motionheatmap
