/*
 * Feeds hand-built statistics to the default rules and checks which fire, in what order and with
 * what deltas. Most tests call Evaluate with an empty rule list, which selects those defaults, and
 * compare names or deltas. The later ones go one level up: RuleBasedPolicy sums deltas over the
 * detectors, and Apply caps and clamps the result. The expected knob values there follow from
 * Defaults(), so changing a default means recalculating them.
 */
#include "inference/tuning/rules.h"

#include <gtest/gtest.h>

#include <functional>

namespace fp::tuning {
namespace {

using std::chrono::milliseconds;

// Leaves every other figure at its struct default, which the "nothing" case below shows to be
// quiet for coco.
RuleInputs In(const std::string& det) {
  RuleInputs in;
  in.Detector = det;
  return in;
}

// Order and repeats are kept, so comparing the result also checks the sequence in which the rules
// fired.
std::vector<std::string> Names(const std::vector<RuleResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Name);
  return out;
}

TEST(RulesTest, ThresholdsOfFiring) {
  struct Case {
    const char* what;
    RuleInputs in;
    std::vector<std::string> want;
  };
  // Each case starts from a fresh coco input, so figures set for one row cannot leak into the
  // next.
  auto with = [](auto f) {
    RuleInputs in = In("coco");
    f(in);
    return in;
  };
  const std::vector<Case> cases = {
      {"nothing", In("coco"), {}},
      {"invalid exactly 0.2", with([](RuleInputs& i) { i.InvalidRate = 0.2; }), {}},
      {"invalid above", with([](RuleInputs& i) { i.InvalidRate = 0.21; }), {"high_invalid_rate"}},
      {"dedup exactly 0.3", with([](RuleInputs& i) { i.DedupRate = 0.3; }), {}},
      {"iou exactly 0.7", with([](RuleInputs& i) { i.MotionP50IoU = 0.7; }), {}},
      {"iou above", with([](RuleInputs& i) { i.MotionP50IoU = 0.71; }), {"high_motion_iou"}},
      {"speed exactly 0.40", with([](RuleInputs& i) { i.MotionSpeedP95 = 0.40; }), {"high_motion_speed"}},
      {"fps 0", with([](RuleInputs& i) { i.FPSObserved = 0; }), {}},
      {"fps 5", with([](RuleInputs& i) { i.FPSObserved = 5; }), {}},
      {"fps 3", with([](RuleInputs& i) { i.FPSObserved = 3; }), {"low_fps"}},
      {"49 samples", with([](RuleInputs& i) {
         // Score and speed are both low enough to fire, so only the sample count keeps the two
         // rules quiet.
         i.SampleCount = 49;
         i.ScoreP50 = 0.1;
         i.MotionSpeedP95 = 0.01;
       }),
       {}},
      {"50 samples", with([](RuleInputs& i) {
         // One sample more with the same figures releases both rules, which makes 50 the inclusive
         // minimum.
         i.SampleCount = 50;
         i.ScoreP50 = 0.1;
         i.MotionSpeedP95 = 0.01;
       }),
       {"low_p50_score", "low_motion_speed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(Evaluate(c.in, {})), c.want) << c.what;
  }
}

TEST(RulesTest, DeltasFollowTheDetector) {
  // Two figures are raised at once: the invalid rate rule comes first in the fixed order, so its
  // delta is rs[0] and the dedup delta is rs[1].
  RuleInputs plate = In("plate");
  plate.DedupRate = 0.5;
  plate.InvalidRate = 0.5;
  auto rs = Evaluate(plate, {});
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_FLOAT_EQ(rs[0].Delta.PlateThreshold, 0.03f);
  EXPECT_EQ(rs[1].Delta.PlateWindow, milliseconds(500));
  // For plates the dedup rule widens the plate window only.
  EXPECT_EQ(rs[1].Delta.StackerWindow.count(), 0);

  // The face detector's knob is also reached under the name "scrfd", not just "face".
  RuleInputs face = In("scrfd");
  face.InvalidRate = 0.5;
  EXPECT_FLOAT_EQ(Evaluate(face, {})[0].Delta.SCRFDThreshold, 0.03f);

  // Unknown detector: still fires, with no change.
  RuleInputs other = In("other");
  other.InvalidRate = 0.5;
  auto ro = Evaluate(other, {});
  // Asserted rather than expected, because the next line indexes the first result.
  ASSERT_EQ(Names(ro), std::vector<std::string>{"high_invalid_rate"});
  EXPECT_TRUE(ro[0].Delta.IsZero());
}

// Every rule's proposed change, for each detector it treats differently.
TEST(RulesTest, EveryRuleProposesItsDelta) {
  // A row's want is a whole Delta, so a rule that also moved an unrelated knob would fail the row.
  struct Case {
    const char* name;
    const char* detector;
    std::function<void(RuleInputs&)> set;
    const char* rule;
    Delta want;
  };
  auto delta = [](std::function<void(Delta&)> f) {
    Delta d;
    f(d);
    return d;
  };
  const std::vector<Case> cases = {
      {"1 coco", "coco", [](RuleInputs& i) { i.InvalidRate = 0.5; }, "high_invalid_rate",
       delta([](Delta& d) { d.CocoThreshold = 0.03f; })},
      {"1 plate", "plate", [](RuleInputs& i) { i.InvalidRate = 0.5; }, "high_invalid_rate",
       delta([](Delta& d) { d.PlateThreshold = 0.03f; })},
      {"1 face", "face", [](RuleInputs& i) { i.InvalidRate = 0.5; }, "high_invalid_rate",
       delta([](Delta& d) { d.SCRFDThreshold = 0.03f; })},
      {"2 coco", "coco", [](RuleInputs& i) { i.SampleCount = 50, i.ScoreP50 = 0.2; }, "low_p50_score",
       delta([](Delta& d) { d.CocoThreshold = -0.03f; })},
      {"2 plate", "plate", [](RuleInputs& i) { i.SampleCount = 50, i.ScoreP50 = 0.2; }, "low_p50_score",
       delta([](Delta& d) { d.PlateThreshold = -0.03f; })},
      {"2 face", "face", [](RuleInputs& i) { i.SampleCount = 50, i.ScoreP50 = 0.2; }, "low_p50_score",
       delta([](Delta& d) { d.SCRFDThreshold = -0.03f; })},
      {"3 coco", "coco", [](RuleInputs& i) { i.DedupRate = 0.31; }, "high_dedup_rate",
       delta([](Delta& d) { d.StackerWindow = milliseconds(500); })},
      {"3 plate", "plate", [](RuleInputs& i) { i.DedupRate = 0.31; }, "high_dedup_rate",
       delta([](Delta& d) { d.PlateWindow = milliseconds(500); })},
      {"4 coco", "coco", [](RuleInputs& i) { i.MotionP50IoU = 0.8; }, "high_motion_iou",
       delta([](Delta& d) { d.StackerIoU = 0.05f; })},
      {"4 plate", "plate", [](RuleInputs& i) { i.MotionP50IoU = 0.8; }, "high_motion_iou",
       delta([](Delta& d) { d.StackerIoU = 0.05f; })},
      {"5 coco", "coco", [](RuleInputs& i) { i.FPSObserved = 4; }, "low_fps",
       delta([](Delta& d) { d.StackerWindow = milliseconds(500); })},
      {"5 plate", "plate", [](RuleInputs& i) { i.FPSObserved = 4; }, "low_fps",
       delta([](Delta& d) { d.PlateWindow = milliseconds(500); })},
      {"6 coco", "coco", [](RuleInputs& i) { i.MotionSpeedP95 = 0.5; }, "high_motion_speed", delta([](Delta& d) {
         // Fast motion shortens both windows and lowers the IoU whichever detector reports it,
         // hence the same numbers in the face row.
         d.StackerWindow = milliseconds(-300);
         d.PlateWindow = milliseconds(-200);
         d.StackerIoU = -0.02f;
       })},
      {"6 face", "face", [](RuleInputs& i) { i.MotionSpeedP95 = 0.5; }, "high_motion_speed", delta([](Delta& d) {
         d.StackerWindow = milliseconds(-300);
         d.PlateWindow = milliseconds(-200);
         d.StackerIoU = -0.02f;
       })},
      {"7 coco", "coco", [](RuleInputs& i) { i.SampleCount = 50, i.ScoreP50 = 0.5, i.MotionSpeedP95 = 0.02; },
       "low_motion_speed", delta([](Delta& d) {
         // Slow motion lengthens both windows and leaves the IoU alone. The row's score of 0.5
         // keeps low_p50_score from firing at 50 samples.
         d.StackerWindow = milliseconds(400);
         d.PlateWindow = milliseconds(300);
       })},
      {"7 plate", "plate", [](RuleInputs& i) { i.SampleCount = 50, i.ScoreP50 = 0.5, i.MotionSpeedP95 = 0.02; },
       "low_motion_speed", delta([](Delta& d) {
         d.StackerWindow = milliseconds(400);
         d.PlateWindow = milliseconds(300);
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleInputs in = In(c.detector);
    // Set before c.set runs, so the rows for rule 2 can still lower it to 0.2.
    in.ScoreP50 = 0.5;
    c.set(in);
    auto rs = Evaluate(in, {});
    // Exactly one rule may fire, otherwise a row would not isolate the delta it describes.
    ASSERT_EQ(Names(rs), std::vector<std::string>{c.rule});
    const Delta& got = rs[0].Delta;
    EXPECT_FLOAT_EQ(got.CocoThreshold, c.want.CocoThreshold);
    EXPECT_FLOAT_EQ(got.PlateThreshold, c.want.PlateThreshold);
    EXPECT_FLOAT_EQ(got.SCRFDThreshold, c.want.SCRFDThreshold);
    EXPECT_FLOAT_EQ(got.StackerIoU, c.want.StackerIoU);
    EXPECT_EQ(got.StackerWindow, c.want.StackerWindow);
    EXPECT_EQ(got.PlateWindow, c.want.PlateWindow);
    EXPECT_FALSE(rs[0].Description.empty());
  }
}

// Each detector proposes a longer window by 500 ms or more than the cap allows. The cap is 15 % of
// the current value: 1500 ms may grow by 225 to 1725, and 2000 ms by 300 to 2300.
TEST(RulesTest, LowFPSOnEveryDetectorIsCapped) {
  AggregatedStats stats;
  for (const auto& d : DefaultDetectors()) {
    RuleInputs in = In(d);
    in.FPSObserved = 3;
    stats[d] = in;
  }
  RuleBasedPolicy p;
  auto res = p.Evaluate(Context::Background(), "cam", Defaults(), stats, SysTime{});
  ASSERT_TRUE(res.Ok);
  // A rule that fires for several detectors is listed once for each, without merging.
  EXPECT_EQ(res.Fired, (std::vector<std::string>{"low_fps", "low_fps", "low_fps"}));
  EXPECT_EQ(res.Next.StackerWindow, milliseconds(1725));
  EXPECT_EQ(res.Next.PlateWindow, milliseconds(2300));
  EXPECT_EQ(res.Next.MotionThreshold, Defaults().MotionThreshold);
}

// Having no statistics is not a failure: Ok stays true and the caller receives its current knobs
// after clamping.
TEST(RulesTest, EmptyStatsGiveClampedCurrent) {
  Tuning cur = Defaults();
  cur.CocoThreshold = 0.9f;
  cur.MotionThreshold = 33;
  auto res = RuleBasedPolicy().Evaluate(Context::Background(), "cam", cur, {}, SysTime{});
  EXPECT_TRUE(res.Ok);
  EXPECT_TRUE(res.Fired.empty());
  EXPECT_EQ(res.Next, Clamp(cur));
}

TEST(RulesTest, ApplyCapsAndZeroTakesAll) {
  Delta d;
  // The cap on 0.30 is 0.045, so of the requested 0.10 only that much is added, giving 0.345.
  d.StackerIoU = 0.10f;
  Tuning t = Apply(Defaults(), d);
  EXPECT_FLOAT_EQ(t.StackerIoU, 0.345f);

  Tuning zero = Defaults();
  // Fifteen percent of zero is zero, so a knob at zero could never move under the cap; it takes
  // the whole delta instead.
  zero.CocoThreshold = 0;
  zero.StackerWindow = Duration{0};
  Delta big;
  big.CocoThreshold = 0.3f;
  big.StackerWindow = milliseconds(9000);
  Tuning z = Apply(zero, big);
  EXPECT_FLOAT_EQ(z.CocoThreshold, 0.3f);
  EXPECT_EQ(z.StackerWindow, WindowMax);  // whole delta, then clamped

  Delta down;
  // The cap works downwards too: 0.5 may lose 0.075 at most, so -0.3 ends at 0.425.
  down.PlateThreshold = -0.3f;
  EXPECT_FLOAT_EQ(Apply(Defaults(), down).PlateThreshold, 0.425f);
}

}  // namespace
}  // namespace fp::tuning
