/*
 * Pins down how knobs are clamped, converted and printed, with expected values written out as
 * literals so that a change to the knob table shows up here. Tests start from the defaults, a
 * stored row or a JSON text, pass it through one or more conversions and compare the whole knob
 * set with exact equality. That works for floats because both sides are the same 32-bit values.
 * The recurring distinction is what a zero means: a stored motion knob of 0 reads as its default,
 * while a missing payload key is a real 0 that gets raised to the lower bound.
 */
#include "inference/tuning/tuning.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace fp::tuning {
namespace {

using std::chrono::milliseconds;

// Used where the source carries no motion knobs, so the values must have come from the defaults
// and not from a clamped zero, which would give 10, 0.0005 and 1000 ms.
void ExpectDefaultMotion(const Tuning& t) {
  EXPECT_EQ(t.MotionThreshold, 25.0f);
  EXPECT_EQ(t.MotionMinAreaFrac, 0.0015f);
  EXPECT_EQ(t.MotionStationaryWindow, milliseconds(2000));
}

TEST(TuningTest, DefaultsLieInsideBoundsAndClampIsIdempotent) {
  const Tuning d = Defaults();
  // Clamp would move a default lying outside its bound, so equality here checks all nine at once.
  EXPECT_EQ(Clamp(d), d);
  EXPECT_EQ(d.CocoThreshold, 0.25f);
  EXPECT_EQ(d.StackerWindow, milliseconds(1500));
  EXPECT_EQ(d.PlateWindow, milliseconds(2000));
  ExpectDefaultMotion(d);
}

TEST(TuningTest, ClampPinsEveryKnob) {
  Tuning lo{};  // all zero
  lo.MotionStationaryWindow = milliseconds(-5);
  const Tuning l = Clamp(lo);
  // Clamp has no notion of "not set": a motion threshold of 0 becomes the minimum 10 here, whereas
  // FromStored turns the same 0 into 25. The aggregate is positional, so reordering the fields of
  // Tuning changes what these literals mean.
  EXPECT_EQ(l, (Tuning{0.2f, 0.3f, 0.3f, 0.15f, milliseconds(800), milliseconds(1000), 10.0f, 0.0005f,
                       milliseconds(1000)}));
  // Each value lies above its own maximum. The two windows share the input 99999 ms but end at
  // different limits, 5000 and 6000, which would expose a mix-up of their bounds.
  const Tuning hi{9, 9, 9, 9, milliseconds(99999), milliseconds(99999), 99, 1, milliseconds(99999)};
  EXPECT_EQ(Clamp(hi), (Tuning{0.6f, 0.75f, 0.75f, 0.5f, milliseconds(5000), milliseconds(6000), 40.0f, 0.005f,
                               milliseconds(4000)}));
  // Values exactly on a bound stay unchanged.
  EXPECT_EQ(Clamp(Clamp(hi)), Clamp(hi));
  EXPECT_EQ(Clamp(l), l);
}

TEST(TuningTest, StoredConversion) {
  struct Case {
    const char* name;
    StoredTuning in;
    Tuning want;
  };
  // A row from before the motion knobs were stored holds 0 for them, which
  // reads as their defaults; stored motion knobs are used and clamped.
  const Case cases[] = {
      {"all zero", StoredTuning{},
       Tuning{0.2f, 0.3f, 0.3f, 0.15f, milliseconds(800), milliseconds(1000), 25, 0.0015f, milliseconds(2000)}},
      {"above max", StoredTuning{"cam", false, 0.9, 0.5, 0.5, 0.3, 10000, 2000, {}, "", "", "", 0, 0, 0},
       Tuning{0.6f, 0.5f, 0.5f, 0.3f, milliseconds(5000), milliseconds(2000), 25, 0.0015f, milliseconds(2000)}},
      {"narrowed", StoredTuning{"cam", true, 0.35, 0.5, 0.5, 0.3, 1500, 2000, {}, "", "bandit", "highway", 0, 0, 0},
       Tuning{0.35f, 0.5f, 0.5f, 0.3f, milliseconds(1500), milliseconds(2000), 25, 0.0015f, milliseconds(2000)}},
      {"stored motion knobs", StoredTuning{"cam", false, 0.3, 0.5, 0.5, 0.3, 1500, 2000, {}, "", "", "", 35, 0.003, 3000},
       Tuning{0.3f, 0.5f, 0.5f, 0.3f, milliseconds(1500), milliseconds(2000), 35, 0.003f, milliseconds(3000)}},
      {"motion knobs clamped", StoredTuning{"cam", false, 0.3, 0.5, 0.5, 0.3, 1500, 2000, {}, "", "", "", 99, -1, 60000},
       Tuning{0.3f, 0.5f, 0.5f, 0.3f, milliseconds(1500), milliseconds(2000), 40, 0.0005f, milliseconds(4000)}},
      {"huge windows saturate to the maximum",
       StoredTuning{"cam", false, 0.3, 0.5, 0.5, 0.3, INT64_MAX / 1000, INT64_MAX, {}, "", "", "", 25, 0.0015, INT64_MAX},
       Tuning{0.3f, 0.5f, 0.5f, 0.3f, milliseconds(5000), milliseconds(6000), 25, 0.0015f, milliseconds(4000)}},
      {"hugely negative windows saturate to the minimum",
       StoredTuning{"cam", false, 0.3, 0.5, 0.5, 0.3, INT64_MIN, -10'000'000'000'000, {}, "", "", "", 25, 0.0015, INT64_MIN},
       Tuning{0.3f, 0.5f, 0.5f, 0.3f, milliseconds(800), milliseconds(1000), 25, 0.0015f, milliseconds(1000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's thresholds are doubles, and narrowing happens before the comparison, so a stored
    // 0.35 must equal 0.35f exactly.
    const Tuning got = FromStored(c.in);
    EXPECT_EQ(got, c.want);
    // The row's time and reason take no part in the knobs.
    StoredTuning r = c.in;
    // Works on a copy, so these two columns are the only difference from the case above.
    r.UpdatedAt = SysTime{} + std::chrono::seconds(1767225600);
    r.UpdatedReason = "manual";
    EXPECT_EQ(FromStored(r), c.want);
  }
}

TEST(TuningTest, RoundTripThroughStoredRow) {
  const Tuning d = Defaults();
  const StoredTuning s = ToStored(d);
  // This is 0.3f widened to double without rounding back to 0.3. Narrowing it again gives the same
  // float, which is why the round trip below can demand exact equality.
  EXPECT_EQ(s.StackerIoU, 0.30000001192092896);
  EXPECT_EQ(s.StackerWindowMs, 1500);
  EXPECT_EQ(s.MotionStationaryWindowMs, 2000);
  EXPECT_EQ(FromStored(s), d);
  // Every knob survives the row, the motion knobs included.
  Tuning moved = d;
  // The moved values are non-zero, differ from the defaults and lie inside the bounds, so neither
  // the zero rule nor clamping can hide a column that was not copied.
  moved.MotionThreshold = 35;
  moved.MotionMinAreaFrac = 0.003f;
  moved.MotionStationaryWindow = milliseconds(3000);
  moved.CocoThreshold = 0.4f;
  EXPECT_EQ(FromStored(ToStored(moved)), moved);
  Tuning frac = d;
  // 1500.9 ms must be stored as 1500; rounding to the nearest would give 1501.
  frac.StackerWindow = milliseconds(1500) + std::chrono::microseconds(900);
  EXPECT_EQ(ToStored(frac).StackerWindowMs, 1500);  // truncated
}

TEST(TuningTest, PayloadJSON) {
  const TuningPayload p = ToPayload(Defaults());
  const std::string text = EncodePayload(p);
  EXPECT_EQ(text,
            "{\"coco_threshold\":0.25,\"plate_threshold\":0.5,\"scrfd_threshold\":0.5,\"stacker_iou\":0.3,"
            "\"stacker_window_ms\":1500,\"plate_window_ms\":2000}");
  auto back = DecodePayload(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, p);
  // Six knobs come from the payload and three from the defaults, yet together they must equal the
  // full default set.
  EXPECT_EQ(FromPayload(*back), Defaults());

  // A missing key stays zero and the conversion raises it to the bound.
  auto partial = DecodePayload(R"({"coco_threshold":0.4,"stacker_window_ms":1200,"extra":"x"})");
  ASSERT_TRUE(partial) << partial.error().Text();
  // Decoding reports the absence as a plain 0. Only FromPayload clamps it, to the 1000 ms minimum
  // and not to the 2000 ms default.
  EXPECT_EQ(partial->PlateWindowMs, 0);
  const Tuning t = FromPayload(*partial);
  EXPECT_EQ(t.PlateWindow, milliseconds(1000));
  EXPECT_EQ(t.CocoThreshold, 0.4f);
  EXPECT_EQ(t.StackerWindow, milliseconds(1200));
  ExpectDefaultMotion(t);

  // In turn: no JSON at all, JSON that is not an object, text where a number belongs, and a
  // fractional count for a window that takes whole milliseconds.
  for (const char* bad : {"", "[1]", "{\"coco_threshold\":\"x\"}", "{\"plate_window_ms\":1.5}"}) {
    EXPECT_FALSE(DecodePayload(bad)) << bad;
  }
}

// Windows of milliseconds beyond what a nanosecond count holds clamp to the
// maximum instead of wrapping to some other value.
TEST(TuningTest, HugePayloadWindowsClampToTheMaximum) {
  struct Case {
    const char* name;
    const char* json;
    Duration stacker, plate;
  };
  // 9300000000000 ms is 9.3e18 ns, just past the signed 64-bit limit of about 9.22e18. The "beyond
  // signed" value does not even fit the millisecond count, so it has to saturate twice, once while
  // decoding and once in the conversion to a duration.
  const Case cases[] = {
      {"past the nanosecond range", R"({"stacker_window_ms":9300000000000,"plate_window_ms":9300000000000})",
       milliseconds(5000), milliseconds(6000)},
      {"largest signed", R"({"stacker_window_ms":9223372036854775807,"plate_window_ms":9223372036854775807})",
       milliseconds(5000), milliseconds(6000)},
      {"beyond signed", R"({"stacker_window_ms":18446744073709551615,"plate_window_ms":18446744073709551615})",
       milliseconds(5000), milliseconds(6000)},
      {"hugely negative", R"({"stacker_window_ms":-9223372036854775807,"plate_window_ms":-9300000000000})",
       milliseconds(800), milliseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodePayload(c.json);
    ASSERT_TRUE(p) << p.error().Text();
    const Tuning t = FromPayload(*p);
    EXPECT_EQ(t.StackerWindow, c.stacker);
    EXPECT_EQ(t.PlateWindow, c.plate);
  }
  // Checks the saturation itself; after clamping, a value that merely wrapped to something large
  // would look the same.
  EXPECT_EQ(MillisToDuration(INT64_MAX), Duration::max());
  EXPECT_EQ(MillisToDuration(INT64_MIN), Duration::min());
  EXPECT_EQ(MillisToDuration(1500), milliseconds(1500));
}

// The table every loop reads: defaults and arms inside the bounds, arms
// ascending, keys unique, exactly the six platform knobs exchanged.
TEST(TuningTest, KnobTableIsConsistent) {
  std::set<std::string_view> keys;
  int exchanged = 0;
  for (const KnobDef& k : kKnobs) {
    SCOPED_TRACE(std::string(k.Key));
    EXPECT_TRUE(keys.insert(k.Key).second);
    // Exactly one of the two member pointers may be set, since IsWindow decides from Window alone
    // which kind of knob a row is.
    EXPECT_NE(k.Score == nullptr, k.Window == nullptr);
    EXPECT_LE(k.Min, k.Default);
    EXPECT_LE(k.Default, k.Max);
    // An empty arm list would let the loop below pass without checking anything.
    ASSERT_FALSE(k.ArmValues().empty());
    // Works as a start value because every minimum in the table is positive.
    double prev = -1;
    for (double a : k.ArmValues()) {
      EXPECT_GT(a, prev);
      EXPECT_GE(a, k.Min);
      EXPECT_LE(a, k.Max);
      prev = a;
    }
    if (k.Exchanged()) ++exchanged;
  }
  // The three motion rows have null payload pointers and must not be counted.
  EXPECT_EQ(exchanged, 6);
  EXPECT_EQ(CocoBound.Min, 0.2f);
  EXPECT_EQ(MotionMinAreaBound.Max, 0.005f);
  EXPECT_EQ(PlateWinMax, milliseconds(6000));
  // The knobs JSON names every knob once, in table order.
  EXPECT_EQ(EncodeKnobs(Defaults()),
            R"({"coco_threshold":0.25,"plate_threshold":0.5,"scrfd_threshold":0.5,"stacker_iou":0.3,)"
            R"("stacker_window_ms":1500,"plate_window_ms":2000,"motion_threshold":25,)"
            R"("motion_min_area_frac":0.0015,"motion_stationary_window_ms":2000})");
}

TEST(TuningTest, AcceptedPayloadKeepsTheCameraMotionKnobs) {
  Tuning own = Defaults();
  own.MotionThreshold = 35;
  own.MotionStationaryWindow = milliseconds(3000);
  auto p = DecodePayload(R"({"coco_threshold":0.4})");
  ASSERT_TRUE(p);
  // The starting set differs from the defaults in two motion knobs, so taking them from Defaults()
  // by mistake would give 25 and 2000 ms.
  const Tuning t = OverPayload(own, *p);
  EXPECT_EQ(t.CocoThreshold, 0.4f);
  EXPECT_EQ(t.PlateThreshold, 0.3f);  // missing: zero, raised to the bound
  EXPECT_EQ(t.MotionThreshold, 35.0f);
  EXPECT_EQ(t.MotionStationaryWindow, milliseconds(3000));
  // The two-step route, converting first and restoring the motion knobs afterwards, must give the
  // same set as OverPayload in one step.
  Tuning rec = FromPayload(*p);
  KeepUnexchanged(rec, own);
  EXPECT_EQ(rec, t);
}

}  // namespace
}  // namespace fp::tuning
