/*
 * Checks the choice between whole-frame and per-vehicle plate search, the mapping back to frame
 * fractions, the merging of duplicates and the handling of failures. A fake runner stands in for
 * the model and records its calls, so the tests can tell how many pictures were searched as well
 * as what was found.
 */
#include "inference/plate_detect.h"

#include <gtest/gtest.h>

#include "inference/fake_runner_test.h"

namespace fp::inference {
namespace {

using testing::FakeRunner;

DetectorEntry Plates() {
  DetectorEntry e;
  e.Name = kPlateDetectorModel;
  e.Path = "/models/plates.onnx";
  e.ImgSz = 32;
  e.ClassNames = {"plate"};
  return e;
}

// One plate in the middle of whatever picture the model sees: channel-major
// [5][1].
TensorMap CentrePlate(float score = 0.8f) { return {{"output0", {16, 16, 8, 8, score}}}; }

RawFrame PlateFrame(int w, int h) { return RawFrame{w, h, std::vector<std::uint8_t>(w * h * 3, 90)}; }

TEST(DetectPlatesPerVehicle, WholeFrameWithoutUsableVehicles) {
  RawFrame f = PlateFrame(100, 100);
  std::vector<Rect> tiny = {{0.1f, 0.1f, 0.07f, 0.07f}};  // area 0.0049
  std::vector<Rect> big = {{0.1f, 0.1f, 0.5f, 0.5f}};
  struct Case {
    const std::vector<Rect>* vehicles;
    bool disabled;
  } cases[] = {{nullptr, false}, {&tiny, false}, {&big, true}};
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.Outputs = CentrePlate();
    auto out = DetectPlatesPerVehicle(Image::Of(f), &fake, 0.5f, Plates(), c.vehicles, c.disabled);
    ASSERT_TRUE(out);
    ASSERT_EQ(fake.Calls.size(), 1u);
    ASSERT_EQ(out->size(), 1u);
    // The model's box is centred at 16 with side 8 in a 32-pixel input, so its left edge is (16 -
    // 4) / 32 = 0.375.
    EXPECT_NEAR((*out)[0].BBox.X, 0.375, 1e-6);  // the whole frame's centre
  }
}

TEST(DetectPlatesPerVehicle, SearchesTheThreeLargestAndMapsBack) {
  RawFrame f = PlateFrame(200, 200);
  std::vector<Rect> vehicles = {
      {0.0f, 0.0f, 0.2f, 0.2f},    // 0.04
      {0.5f, 0.5f, 0.4f, 0.4f},    // 0.16, largest
      {0.5f, 0.0f, 0.3f, 0.3f},    // 0.09
      {0.0f, 0.6f, 0.1f, 0.1f},    // 0.01: fourth, not searched
      {0.3f, 0.3f, 0.07f, 0.07f},  // below the area floor
  };
  FakeRunner fake;
  fake.Outputs = CentrePlate();
  auto out = DetectPlatesPerVehicle(Image::Of(f), &fake, 0.5f, Plates(), &vehicles, false);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(fake.Calls.size(), 3u);
  ASSERT_EQ(out->size(), 3u);
  // The largest vehicle grows from side 0.4 to 0.48 about its centre 0.7, so the region starts at
  // 0.46; its plate is expected at 0.375 * 0.48 + 0.46 = 0.64 with width 0.12.
  Rect R = InflateBBox(vehicles[1], 1.2);
  bool found = false;
  for (const auto& d : *out) {
    if (std::abs(d.BBox.X - (0.375f * R.W + R.X)) < 1e-5 && std::abs(d.BBox.W - 0.25f * R.W) < 1e-5)
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST(DetectPlatesPerVehicle, OverlappingVehiclesReportOnePlate) {
  RawFrame f = PlateFrame(200, 200);
  // The plates found in these two crops have side 0.12 and are shifted by 0.01 on both axes, an
  // IoU of about 0.72.
  std::vector<Rect> vehicles = {{0.2f, 0.2f, 0.4f, 0.4f}, {0.21f, 0.21f, 0.4f, 0.4f}};
  FakeRunner fake;
  fake.Answer = [](const testing::CallInputs&, int call) -> Result<TensorMap> {
    // The second crop scores higher, which shows that the survivor is picked by score and not by
    // search order.
    return CentrePlate(call == 0 ? 0.7f : 0.9f);
  };
  auto out = DetectPlatesPerVehicle(Image::Of(f), &fake, 0.5f, Plates(), &vehicles, false);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_FLOAT_EQ((*out)[0].Score, 0.9f);
}

TEST(DetectPlatesPerVehicle, FailingCropEndsTheSearchAndEmptyCropsFindNothing) {
  RawFrame f = PlateFrame(200, 200);
  std::vector<Rect> vehicles = {{0.2f, 0.2f, 0.4f, 0.4f}};
  FakeRunner fake;
  fake.FailWith = "gpu lost";
  auto out = DetectPlatesPerVehicle(Image::Of(f), &fake, 0.5f, Plates(), &vehicles, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "inference: session run: gpu lost");
  EXPECT_EQ(fake.Calls.size(), 1u);  // no whole-frame fallback

  // The area of 0.16 passes the floor, so the vehicle is a candidate, but it lies wholly outside
  // the frame and its crop is empty.
  std::vector<Rect> outside = {{1.5f, 1.5f, 0.4f, 0.4f}};
  FakeRunner quiet;
  auto none = DetectPlatesPerVehicle(Image::Of(f), &quiet, 0.5f, Plates(), &outside, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(quiet.Calls.empty());
}

}  // namespace
}  // namespace fp::inference
