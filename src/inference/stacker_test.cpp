/*
 * Exercises both stackers with times set by hand, so no window has to pass in real time. The
 * Stacker tests advance a ManualClock that the stacker reads, while most plate tests pass capture
 * times and closing times relative to a start time t0 straight to the calls. Sinks take the place
 * of the emit step and keep a copy of each release under their own mutex, because some tests
 * release from another thread. Table tests build a new stacker for each case, so no case sees
 * entries of another.
 */
#include "inference/stacker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/background_run.h"

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

const Rect kBox{0, 0, 0.5f, 0.5f};
// Lies inside kBox with the same width, so the IoU is the ratio of the heights: 0.1875 / 0.5 =
// 0.375, above the 0.3 threshold the fixture uses.
const Rect kOverlap{0, 0, 0.5f, 0.1875f};  // IoU 0.375 with kBox
// By the same ratio 0.125 / 0.5 = 0.25, which stays below 0.3.
const Rect kSlight{0, 0, 0.5f, 0.125f};    // IoU 0.25 with kBox
const Rect kApart{0.6f, 0.6f, 0.2f, 0.2f};

// Collects what a stacker releases.
struct StackSink {
  std::mutex mu;
  std::vector<EmitInput> got;
  // The returned function points back at this sink, so the sink has to outlive the stacker that
  // holds it.
  StackerEmitFunc Fn() {
    return [this](const Context&, const EmitInput& in) -> Result<domain::Event> {
      std::lock_guard lk(mu);
      got.push_back(in);
      return domain::Event{};
    };
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& in : got) out.push_back(in.PayloadJSON);
    return out;
  }
};

// The payload serves as a label: the tests tell released entries apart by it.
EmitInput In(std::string payload, std::string device = "cam-1", std::string kind = "vehicle") {
  EmitInput in;
  in.DeviceID = std::move(device);
  in.Kind = std::move(kind);
  in.PayloadJSON = std::move(payload);
  return in;
}

struct StackerFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  StackSink sink;
  // The stacker shares the fixture's clock and sink, so tests declare the fixture first and the
  // stacker is destroyed before it.
  std::unique_ptr<Stacker> Make(StackerKnobsFunc knobs = nullptr) {
    return std::make_unique<Stacker>(StackerOptions{1500ms, 0.3f, sink.Fn(), std::move(knobs), clock});
  }
};

// The second detection overlaps and scores higher, so it replaces the first without opening an
// entry or restarting the window.
TEST(StackerTest, OverlappingDetectionsBecomeOneBestScoring) {
  StackerFixture f;
  auto s = f.Make();
  auto r1 = s->PushWithMotion("cam-1", "vehicle", kBox, 0.6f, In("first"));
  EXPECT_TRUE(r1.Accepted);
  EXPECT_FALSE(r1.Matched);
  EXPECT_FLOAT_EQ(r1.IoU, -1);

  f.clock->Advance(1400ms);
  auto r2 = s->PushWithMotion("cam-1", "vehicle", kOverlap, 0.8f, In("better"));
  EXPECT_TRUE(r2.Accepted);
  EXPECT_TRUE(r2.Matched);
  EXPECT_FLOAT_EQ(r2.IoU, 0.375f);

  // The window still ends 1.5 s after the first detection.
  f.clock->Advance(99ms);
  // The clock is now at 1400 + 99 = 1499 ms, one short of the expiry.
  s->Sweep(Context::Background());
  EXPECT_TRUE(f.sink.Payloads().empty());
  f.clock->Advance(1ms);
  // At 1500 ms the expiry equals now, which already counts as due. If the better detection had
  // restarted the window, the release would come only at 2900 ms.
  s->Sweep(Context::Background());
  EXPECT_EQ(f.sink.Payloads(), std::vector<std::string>{"better"});
  EXPECT_EQ(s->Pending(), 0);
}

// Each case pushes one detection against a stacked kBox with score 0.6. The first two pin down
// that a match without a strictly higher score changes nothing; the other three open a second
// entry, even though the score of 0.9 would win if they matched.
TEST(StackerTest, PushCases) {
  struct Case {
    const char* name;
    std::string device, kind;
    Rect box;
    float score;
    StackerPushResult want;
    int pending;
  } cases[] = {
      {"equal score is dropped but matched", "cam-1", "vehicle", kOverlap, 0.6f, {false, true, 0.375f}, 1},
      {"lower score is dropped", "cam-1", "vehicle", kBox, 0.5f, {false, true, 1.0f}, 1},
      {"below the IoU threshold stacks apart", "cam-1", "vehicle", kSlight, 0.9f, {true, false, -1}, 2},
      {"other kind stacks apart", "cam-1", "person", kBox, 0.9f, {true, false, -1}, 2},
      {"other camera stacks apart", "cam-2", "vehicle", kBox, 0.9f, {true, false, -1}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StackerFixture f;
    auto s = f.Make();
    ASSERT_TRUE(s->Push("cam-1", "vehicle", kBox, 0.6f, In("first")));
    auto r = s->PushWithMotion(tc.device, tc.kind, tc.box, tc.score, In("second"));
    EXPECT_EQ(r.Accepted, tc.want.Accepted);
    EXPECT_EQ(r.Matched, tc.want.Matched);
    EXPECT_FLOAT_EQ(r.IoU, tc.want.IoU);
    EXPECT_EQ(s->Pending(), tc.pending);
  }
}

// Covers both halves of the knobs: the window through the moment of release and the IoU threshold
// through whether the second detection matches.
TEST(StackerTest, KnobsPerCamera) {
  struct Case {
    const char* name;
    StackerKnobs knobs;
    Duration releasedAfter;
    bool matched;
  } cases[] = {
      {"zero knobs use the stacker's own", {0, 0s}, 1500ms, true},
      {"negative knobs use the stacker's own", {-1, -1s}, 1500ms, true},
      {"longer window", {0.3f, 3s}, 3s, true},
      {"stricter IoU", {0.9f, 1s}, 1s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StackerFixture f;
    // The knobs apply to cam-1 only, and the lambda reads them from the current case at each push.
    auto s = f.Make([&](std::string_view dev) { return dev == "cam-1" ? tc.knobs : StackerKnobs{}; });
    s->Push("cam-1", "vehicle", kBox, 0.5f, In("a"));
    // kOverlap has IoU 0.375 with kBox, so it matches under 0.3 but not under 0.9.
    EXPECT_EQ(s->PushWithMotion("cam-1", "vehicle", kOverlap, 0.9f, In("b")).Matched, tc.matched);
    // Checks the window to the nanosecond: nothing may leave one tick before the expected end.
    f.clock->Advance(tc.releasedAfter - 1ns);
    s->Sweep(Context::Background());
    EXPECT_TRUE(f.sink.Payloads().empty());
    f.clock->Advance(1ns);
    s->Sweep(Context::Background());
    // Without a match both detections were stacked at the same clock time, so both expire together
    // and two releases come out.
    EXPECT_EQ(f.sink.Payloads().size(), tc.matched ? 1u : 2u);
  }
}

// The first two entries expire at 1.5 s. The third is opened at 1 s and would expire at 2.5 s, so
// the sweep at 1.5 s leaves it behind and only FlushAll releases it.
TEST(StackerTest, FlushAllReleasesEverythingInListOrder) {
  StackerFixture f;
  auto s = f.Make();
  s->Push("cam-1", "vehicle", kBox, 0.5f, In("one"));
  s->Push("cam-1", "vehicle", kApart, 0.5f, In("two"));
  f.clock->Advance(1s);
  // With IoU 0.25 against kBox this stays a separate entry.
  s->Push("cam-1", "vehicle", kSlight, 0.5f, In("three"));
  f.clock->Advance(500ms);
  s->Sweep(Context::Background());
  EXPECT_EQ(f.sink.Payloads(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s->Pending(), 1);
  s->FlushAll();
  EXPECT_EQ(f.sink.Payloads(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(s->Pending(), 0);
}

// Three threads push while a fourth sweeps. Each push that opens an entry is counted, and in the
// end the number of releases must equal that count: a lost entry would make it smaller, a doubled
// one larger.
TEST(StackerTest, ConcurrentPushesAndSweepsLoseNothing) {
  StackerFixture f;
  auto s = f.Make();
  std::atomic<int> opened{0};
  std::atomic<bool> pushing{true};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        // Boxes are 0.05 wide on a grid with a step of 0.1, so different cells never overlap and
        // the workers never share a cell.
        Rect box{0.1f * static_cast<float>(i % 8), 0.1f * static_cast<float>(w), 0.05f, 0.05f};
        auto r = s->PushWithMotion("cam-1", "vehicle", box, static_cast<float>(i % 5), In("x"));
        // A better detection that replaces an entry is accepted too, but it adds no release, so
        // only unmatched pushes count.
        if (r.Accepted && !r.Matched) opened.fetch_add(1);
        // Each worker advances the clock 6 times by 500 ms, 9 s in all, so entries expire while
        // pushes are still running.
        if (i % 50 == 0) f.clock->Advance(500ms);
      }
    });
  }
  std::jthread sweeper([&] {
    while (pushing.load()) s->Sweep(Context::Background());
  });
  // Destroying the jthreads joins them, so the pushes are over before the sweeper is told to stop.
  threads.clear();
  pushing = false;
  // Assigning an empty jthread joins the old one. Its loop ends only on the flag, which therefore
  // has to be cleared first.
  sweeper = {};
  s->FlushAll();
  EXPECT_EQ(static_cast<int>(f.sink.Payloads().size()), opened.load());
}

// ---- plate stacker ----

PlateReading Reading(std::string text, float conf, SysTime at, std::string device = "cam-1") {
  PlateReading r;
  r.DeviceID = std::move(device);
  r.Text = std::move(text);
  r.Confidence = conf;
  r.At = at;
  // The confidence is written into the payload as well, which gives readings with different
  // confidences different payloads.
  r.PayloadJSON = "{\"n\":" + std::to_string(conf) + "}";
  return r;
}

// Adds a condition variable to the sink, because Run releases from its own thread and the test has
// to wait for that.
struct PlateSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PlateReading> got;
  PlateEmitFunc Fn() {
    return [this](const PlateReading& r) {
      std::lock_guard lk(mu);
      got.push_back(r);
      cv.notify_all();
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : got) out.push_back(r.Text);
    return out;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    // The condition is checked before waiting, so a release that came earlier counts too. After 10
    // s without enough releases the result is false.
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  }
};

// Covers equal texts, substitution, insertion, deletion and an empty side. The last case shows
// that letter case matters: three letters differ and the digits agree, which gives 3.
TEST(LevenshteinTest, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"", "", 0},          {"ABC1234", "ABC1234", 0}, {"ABC1234", "ABC1284", 1}, {"ABC1234", "ABD1284", 2},
      {"ABC1234", "ABC123", 1}, {"ABC123", "ABC1234", 1}, {"", "ABC", 3},          {"ABC1234", "abc1234", 3},
  };
  for (const auto& tc : cases) EXPECT_EQ(Levenshtein(tc.a, tc.b), tc.want) << tc.a << " / " << tc.b;
}

// A plate stacker with the default window on a manual clock.
struct PlateFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  PlateSink sink;
  // Built from clock and sink, so it has to be declared after both; it is also destroyed before
  // them.
  PlateStacker ps{PlateStackerOptions{0s, 1, sink.Fn(), clock}};
  SysTime t0 = clock->Now();
};

TEST(PlateStackerTest, WindowOption) {
  EXPECT_EQ(PlateStackerWindowFor(0s), 2s);
  EXPECT_EQ(PlateStackerWindowFor(-1s), 0s);
  EXPECT_EQ(PlateStackerWindowFor(3s), 3s);
  // A quarter of the 2 s default is 500 ms.
  EXPECT_EQ(PlateStacker(PlateStackerOptions{0s, 1, nullptr, nullptr}).TickEvery(), 500ms);
  // A quarter of 200 ms would be 50 ms, so the lower bound of 100 ms applies.
  EXPECT_EQ(PlateStacker(PlateStackerOptions{200ms, 1, nullptr, nullptr}).TickEvery(), 100ms);
}

// Follows three groups: ABC1234 on cam-1, whose last reading is at 300 ms, ABD1284 on cam-1 at 200
// ms, and ABC1234 on cam-2 at 300 ms. With the 2 s window they end at 2300, 2200 and 2300 ms.
TEST(PlateStackerTest, ClustersByClusterText) {
  PlateFixture f;
  f.ps.Push(Reading("ABC1234", 0.7f, f.t0));
  f.ps.Push(Reading("ABC1284", 0.9f, f.t0 + 100ms));  // one edit from the cluster text
  EXPECT_EQ(f.ps.PendingClusters(), 1);
  f.ps.Push(Reading("ABD1284", 0.95f, f.t0 + 200ms));  // one edit from a member, two from the cluster text
  EXPECT_EQ(f.ps.PendingClusters(), 2);
  f.ps.Push(Reading("ABC1284", 0.6f, f.t0 + 300ms));  // known text: joins its cluster
  f.ps.Push(Reading("ABC1234", 0.99f, f.t0 + 300ms, "cam-2"));
  EXPECT_EQ(f.ps.PendingClusters(), 3);

  f.ps.CloseDue(f.t0 + 2200ms - 1ns);
  EXPECT_TRUE(f.sink.Texts().empty());
  f.ps.CloseDue(f.t0 + 2200ms);
  EXPECT_EQ(f.sink.Texts(), std::vector<std::string>{"ABD1284"});
  f.ps.CloseDue(f.t0 + 2300ms);
  auto texts = f.sink.Texts();
  // Two groups close in the same call, and the test does not depend on their order, so only the
  // part after the first release is sorted.
  std::sort(texts.begin() + 1, texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"ABD1284", "ABC1234", "ABC1284"}));
  std::lock_guard lk(f.sink.mu);
  for (const auto& r : f.sink.got) {
    if (r.DeviceID == "cam-1" && r.Text == "ABC1284") {
      // The later ABC1284 with 0.6 joined the group but must not displace the one with 0.9.
      EXPECT_FLOAT_EQ(r.Confidence, 0.9f);
    }
  }
  EXPECT_EQ(f.ps.PendingClusters(), 0);
}

TEST(PlateStackerTest, ClosedClusterLeavesNoIndex) {
  PlateFixture f;
  f.ps.Push(Reading("ABC1234", 0.7f, f.t0));
  f.ps.Push(Reading("ABC1284", 0.9f, f.t0));
  f.ps.CloseDue(f.t0 + 2s);
  ASSERT_EQ(f.sink.Texts().size(), 1u);
  // ABC1284 now opens its own cluster, which ABD1284 (one edit away) joins.
  f.ps.Push(Reading("ABC1284", 0.5f, f.t0 + 3s));
  f.ps.Push(Reading("ABD1284", 0.5f, f.t0 + 3s));
  // Had ABC1284 still pointed to the closed ABC1234, or been grouped under that text, ABD1284
  // would be two edits away and open a second group.
  EXPECT_EQ(f.ps.PendingClusters(), 1);
}

// The readings arrive out of time order. The one at 100 ms comes second and still wins, because
// equal confidence is settled by capture time and not by arrival.
TEST(PlateStackerTest, EqualConfidencePicksEarliest) {
  PlateFixture f;
  f.ps.Push(Reading("ABC1235", 0.8f, f.t0 + 200ms));
  f.ps.Push(Reading("ABC1234", 0.8f, f.t0 + 100ms));
  f.ps.Push(Reading("ABC1236", 0.8f, f.t0 + 300ms));
  f.ps.CloseDue(f.t0 + 3s);
  EXPECT_EQ(f.sink.Texts(), std::vector<std::string>{"ABC1234"});
}

// Readings come 1900 ms apart, just inside the 2 s window. The last one is at 5700 ms, so the
// group ends at 7700 ms, and the ticks up to 7500 ms must release nothing.
TEST(PlateStackerTest, SteadyReadingsKeepClusterOpen) {
  PlateFixture f;
  for (int i = 0; i < 4; ++i) f.ps.Push(Reading("ABC1234", 0.5f, f.t0 + i * 1900ms));
  for (auto t = f.t0; t < f.t0 + 3 * 1900ms + 2s; t += 500ms) f.ps.CloseDue(t);
  EXPECT_TRUE(f.sink.Texts().empty());
  f.ps.CloseDue(f.t0 + 3 * 1900ms + 2s);
  EXPECT_EQ(f.sink.Texts().size(), 1u);
}

// Readings the duplicate filter held back keep their plate's group open but
// are never released themselves; a group of such readings alone releases
// nothing.
TEST(PlateStackerTest, TrackedReadingsKeepTheGroupOpenAndAreNeverReleased) {
  PlateFixture f;
  f.ps.Push(Reading("ABC1234", 0.5f, f.t0));
  // The last tracked time is 6 s, which moves the group's end from 2 s to 8 s.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(f.ps.Track("cam-1", "ABC1234", f.t0 + i * 1500ms).Repeat);
  f.ps.CloseDue(f.t0 + 7s);
  EXPECT_TRUE(f.sink.Texts().empty()) << "the visit is still going on";
  f.ps.CloseDue(f.t0 + 8s);
  EXPECT_EQ(f.sink.Texts(), std::vector<std::string>{"ABC1234"});

  // A plate that is only tracked opens a group as well. It closes at 11 s, so the tick at 12 s
  // removes it and the sink still holds one reading.
  f.ps.Track("cam-1", "XYZ9A87", f.t0 + 9s);
  EXPECT_EQ(f.ps.PendingClusters(), 1);
  f.ps.CloseDue(f.t0 + 12s);
  EXPECT_EQ(f.ps.PendingClusters(), 0);
  EXPECT_EQ(f.sink.Texts().size(), 1u);
}

// A plate back after its group was released opens a repeat group while the
// gap from the released group's newest reading is within the horizon; every
// reading that joins it is a repeat. Without a horizon nothing is.
TEST(PlateStackerTest, PlateBackAfterItsReleaseIsARepeatWithinTheHorizon) {
  struct Case {
    const char* name;
    Duration horizon;
    const char* text;
    const char* camera;
    Duration gap;  // after the released group's newest reading
    bool repeat;
  } cases[] = {
      {"same text", 6s, "ABC1234", "cam-1", 3s, true},
      {"a member's text", 6s, "ABC1284", "cam-1", 3s, true},
      {"one edit from the opening text", 6s, "ABC1239", "cam-1", 3s, true},
      {"at the horizon", 6s, "ABC1234", "cam-1", 6s, true},
      {"past the horizon", 6s, "ABC1234", "cam-1", 6001ms, false},
      {"another camera", 6s, "ABC1234", "cam-2", 3s, false},
      {"another plate", 6s, "XYZ9A87", "cam-1", 3s, false},
      {"no horizon", 0s, "ABC1234", "cam-1", 3s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto clock = std::make_shared<ManualClock>();
    PlateSink sink;
    // Uses a 2 s window, an edit distance of 1 and the case's horizon.
    PlateStacker ps({2s, 1, sink.Fn(), clock, tc.horizon});
    const SysTime t0 = clock->Now();
    EXPECT_FALSE(ps.Push(Reading("ABC1234", 0.9f, t0)).Repeat);
    EXPECT_FALSE(ps.Track("cam-1", "ABC1284", t0 + 500ms).Repeat);
    // The tracked reading at 500 ms is the newest, so the group is due exactly at 2500 ms.
    ps.CloseDue(t0 + 2500ms);
    ASSERT_EQ(sink.Texts().size(), 1u);
    // The gap runs from the tracked reading at 500 ms, not from the released one at t0.
    const SysTime back = t0 + 500ms + tc.gap;
    EXPECT_EQ(ps.Track(tc.camera, tc.text, back).Repeat, tc.repeat);
    // This reading joins the group just opened and takes over its flag. In the case at the horizon
    // it comes 6.1 s after the released group and is still a repeat, since the flag was fixed on
    // opening.
    EXPECT_EQ(ps.Push(Reading(tc.text, 0.8f, back + 100ms, tc.camera)).Repeat, tc.repeat) << "the rest of the visit";
  }
}

// Each camera groups with its own window, read at every reading; a camera
// the source gives no positive window has the option's. A window that
// changes applies from the next reading on.
TEST(PlateStackerTest, EachCameraGroupsWithItsOwnWindow) {
  auto clock = std::make_shared<ManualClock>();
  PlateSink sink;
  std::map<std::string, Duration, std::less<>> windows{{"cam-1", 4s}, {"cam-2", 0s}};
  PlateStacker ps({2s, 1, sink.Fn(), clock, 0s, [&](std::string_view dev) {
                     // Looks in the map by reference, so the change made further down is seen by
                     // the next reading.
                     auto it = windows.find(dev);
                     return it == windows.end() ? Duration{} : it->second;
                   }});
  EXPECT_EQ(ps.WindowFor("cam-1"), 4s);
  EXPECT_EQ(ps.WindowFor("cam-2"), 2s);
  EXPECT_EQ(ps.WindowFor("cam-3"), 2s);
  const SysTime t0 = clock->Now();
  ps.Push(Reading("ABC1234", 0.5f, t0, "cam-1"));
  ps.Push(Reading("ABC1234", 0.5f, t0, "cam-2"));
  ps.CloseDue(t0 + 2s);
  EXPECT_EQ(sink.Texts().size(), 1u) << "cam-2 at the option's window";
  ps.CloseDue(t0 + 4s - 1ns);
  EXPECT_EQ(sink.Texts().size(), 1u);
  ps.CloseDue(t0 + 4s);
  EXPECT_EQ(sink.Texts().size(), 2u);

  // The new window takes effect with the next reading: the group opened at 5 s closes at 6 s,
  // while under the old 4 s it would stay open until 9 s.
  windows["cam-1"] = 1s;
  ps.Track("cam-1", "XYZ9A87", t0 + 5s);
  ps.CloseDue(t0 + 6s);
  EXPECT_EQ(ps.PendingClusters(), 0);
}

// A group keeps only the reading it will release: the bytes it holds are
// those of its best reading so far, whatever the number of readings.
TEST(PlateStackerTest, AGroupHoldsOnlyItsBestReading) {
  PlateFixture f;
  auto withPictures = [&](float conf, Duration after) {
    PlateReading r = Reading("ABC1234", conf, f.t0 + after);
    r.Snapshot = RawFrame{100, 100, std::vector<uint8_t>(30000, 1)};
    r.Crops = {{"plate", entitymanager::MakeCrop(10, 10, std::vector<uint8_t>(300, 2))}};
    return r;
  };
  // The confidences used here print to the same length, so each reading has the same size and one
  // value serves for the whole loop.
  const size_t one = PlateReadingBytes(withPictures(0.5f, 0s));
  // The pixels alone are 30000 + 300 bytes; payload, texts and the crop's name come on top.
  EXPECT_GT(one, 30300u);
  // The 0.9 at 100 ms replaces the 0.5. The second 0.9, at 300 ms, has equal confidence but a
  // later time, so it does not take over.
  const float confs[] = {0.5f, 0.9f, 0.7f, 0.9f, 0.6f};
  for (int i = 0; i < 5; ++i) {
    f.ps.Push(withPictures(confs[i], i * 100ms));
    EXPECT_EQ(f.ps.HeldBytes(), one) << "after reading " << i;
  }
  f.ps.CloseDue(f.t0 + 3s);
  std::lock_guard lk(f.sink.mu);
  ASSERT_EQ(f.sink.got.size(), 1u);
  EXPECT_FLOAT_EQ(f.sink.got[0].Confidence, 0.9f);
  EXPECT_EQ(f.sink.got[0].At, f.t0 + 100ms) << "the earliest of the most confident";
  EXPECT_EQ(f.sink.got[0].Snapshot.BGR.size(), 30000u);
  EXPECT_EQ(f.ps.HeldBytes(), 0u);
}

// A negative option gives a window of zero, so each Push emits before it returns and no group is
// opened, even for the same text twice.
TEST(PlateStackerTest, NegativeWindowReleasesAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  PlateSink sink;
  PlateStacker ps({-1s, 1, sink.Fn(), clock});
  ps.Push(Reading("ABC1234", 0.5f, clock->Now()));
  ps.Push(Reading("ABC1234", 0.6f, clock->Now()));
  EXPECT_EQ(sink.Texts().size(), 2u);
  EXPECT_EQ(ps.PendingClusters(), 0);

  // With neither a window nor a window function, Run only waits for its context, so stopping it
  // adds no release.
  fp::testing::BackgroundRun run([&](const Context& ctx) { return ps.Run(ctx); });
  Status st = run.Stop();
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_EQ(sink.Texts().size(), 2u);
}

TEST(PlateStackerTest, RunClosesQuietClustersAndFlushesOnStop) {
  PlateFixture f;
  fp::testing::BackgroundRun run([&](const Context& ctx) { return f.ps.Run(ctx); });
  // Run has to be waiting on the manual clock before the test advances it, so that the advance can
  // wake its ticker.
  ASSERT_TRUE(f.clock->WaitForSleepers(1));

  f.ps.Push(Reading("ABC1234", 0.5f, f.clock->Now()));
  // Moves the clock by the full window, which makes the first plate due at the tick.
  f.clock->Advance(2s);
  ASSERT_TRUE(f.sink.WaitFor(1));

  // The clock does not move again, so this plate never goes quiet and only the final flush in Run
  // can release it.
  f.ps.Push(Reading("XYZ9876", 0.5f, f.clock->Now()));
  Status st = run.Stop();
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_EQ(f.sink.Texts(), (std::vector<std::string>{"ABC1234", "XYZ9876"}));
  EXPECT_EQ(f.ps.PendingClusters(), 0);
}

TEST(PlateStackerTest, EmitViaEmitter) {
  StackSink sink;
  PlateReading r = Reading("ABC1D23", 0.9f, SysTime{} + 5s);
  r.BBox = {0.1f, 0.2f, 0.3f, 0.1f};
  r.Snapshot = RawFrame{2, 1, std::vector<uint8_t>(6, 7)};
  r.Crops = {{"vehicle", entitymanager::MakeCrop(1, 1, {1, 2, 3})}, {"plate", entitymanager::MakeCrop(1, 1, {4, 5, 6})}};
  // Calls the emit step directly, without a plate stacker; it runs on this thread, so the sink can
  // be read without its lock.
  PlateEmitVia(sink.Fn())(r);
  ASSERT_EQ(sink.got.size(), 1u);
  const EmitInput& in = sink.got[0];
  EXPECT_EQ(in.DeviceID, "cam-1");
  EXPECT_EQ(in.Kind, "plate");
  EXPECT_EQ(in.CapturedAt, r.At);
  EXPECT_EQ(in.PayloadJSON, r.PayloadJSON);
  ASSERT_TRUE(in.Snapshot.Valid());
  // Compares the pixels themselves, not only that a picture is present.
  EXPECT_EQ(*in.Snapshot.BGR, r.Snapshot.BGR);
  ASSERT_EQ(in.Crops.size(), 2u);
  EXPECT_EQ(in.Crops[0].Name, "vehicle");
  EXPECT_EQ(in.Crops[1].Name, "plate");
  EXPECT_EQ(in.PrimaryBBox, r.BBox);
  EXPECT_EQ(in.JPEGQuality, 0);
  EXPECT_TRUE(in.FaceEmbedding.empty());
}

}  // namespace
}  // namespace fp::inference
