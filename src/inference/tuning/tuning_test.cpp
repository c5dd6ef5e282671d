#include "inference/tuning/tuning.h"

#include <gtest/gtest.h>

namespace fp::tuning {
namespace {

using std::chrono::milliseconds;

void ExpectDefaultMotion(const Tuning& t) {
  EXPECT_EQ(t.MotionThreshold, 25.0f);
  EXPECT_EQ(t.MotionMinAreaFrac, 0.0015f);
  EXPECT_EQ(t.MotionStationaryWindow, milliseconds(2000));
}

TEST(TuningTest, DefaultsLieInsideBoundsAndClampIsIdempotent) {
  const Tuning d = Defaults();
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
  EXPECT_EQ(l, (Tuning{0.2f, 0.3f, 0.3f, 0.15f, milliseconds(800), milliseconds(1000), 10.0f, 0.0005f,
                       milliseconds(1000)}));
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
  const Case cases[] = {
      {"all zero", StoredTuning{},
       Tuning{0.2f, 0.3f, 0.3f, 0.15f, milliseconds(800), milliseconds(1000), 25, 0.0015f, milliseconds(2000)}},
      {"above max", StoredTuning{"cam", false, 0.9, 0.5, 0.5, 0.3, 10000, 2000, {}, "", "", ""},
       Tuning{0.6f, 0.5f, 0.5f, 0.3f, milliseconds(5000), milliseconds(2000), 25, 0.0015f, milliseconds(2000)}},
      {"narrowed", StoredTuning{"cam", true, 0.35, 0.5, 0.5, 0.3, 1500, 2000, {}, "", "bandit", "highway"},
       Tuning{0.35f, 0.5f, 0.5f, 0.3f, milliseconds(1500), milliseconds(2000), 25, 0.0015f, milliseconds(2000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tuning got = FromStored(c.in);
    EXPECT_EQ(got, c.want);
    ExpectDefaultMotion(got);
    // The row's time and reason take no part in the knobs.
    StoredTuning r = c.in;
    r.UpdatedAt = SysTime{} + std::chrono::seconds(1767225600);
    r.UpdatedReason = "manual";
    EXPECT_EQ(FromStored(r), c.want);
  }
}

TEST(TuningTest, RoundTripThroughStoredRow) {
  const Tuning d = Defaults();
  const StoredTuning s = ToStored(d);
  EXPECT_EQ(s.StackerIoU, 0.30000001192092896);
  EXPECT_EQ(s.StackerWindowMs, 1500);
  EXPECT_EQ(FromStored(s), d);
  Tuning frac = d;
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
  EXPECT_EQ(FromPayload(*back), Defaults());

  // A missing key stays zero and the conversion raises it to the bound.
  auto partial = DecodePayload(R"({"coco_threshold":0.4,"stacker_window_ms":1200,"extra":"x"})");
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(partial->PlateWindowMs, 0);
  const Tuning t = FromPayload(*partial);
  EXPECT_EQ(t.PlateWindow, milliseconds(1000));
  EXPECT_EQ(t.CocoThreshold, 0.4f);
  EXPECT_EQ(t.StackerWindow, milliseconds(1200));
  ExpectDefaultMotion(t);

  for (const char* bad : {"", "[1]", "{\"coco_threshold\":\"x\"}", "{\"plate_window_ms\":1.5}"}) {
    EXPECT_FALSE(DecodePayload(bad)) << bad;
  }
}

}  // namespace
}  // namespace fp::tuning
