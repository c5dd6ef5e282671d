// The capacity drill's scene through the motion gate as the agent builds
// it: the object detector only sees the regions the gate sends, so a
// vehicle the gate misses (or cuts) is a vehicle the drill never detects,
// however well its detector finds it in a whole frame.
#include <gtest/gtest.h>

#include <cstring>

#include "config/startup_settings.h"
#include "motiongate/detector.h"
#include "motiongate/planner.h"
#include "testing/scene.h"
#include "testing/tempdir.h"

// Its own namespace: the suite's test files are compiled together.
namespace fp::motiongate::scene_regions {
namespace {

namespace scene = fp::testing::scene;

streamcapture::FrameRef FrameOf(streamcapture::FramePool& pool, const std::vector<std::uint8_t>& picture) {
  streamcapture::FrameRef f = pool.Get(scene::kWidth, scene::kHeight);
  const std::size_t row = 3 * static_cast<std::size_t>(scene::kWidth);
  for (int y = 0; y < scene::kHeight; ++y) {
    std::memcpy(f->BGR.data() + static_cast<std::size_t>(y) * f->RowStride(), picture.data() + y * row, row);
  }
  f->DeviceID = "cam-1";
  f->Stream = "main";
  return f;
}

// The empty road, then the vehicle entering, wholly in view near the left,
// in the middle and half out on the right: each frame's planned regions,
// at the agent's default settings, hold the whole of the vehicle in view.
TEST(SceneRegions, TheGateSendsTheWholeVehicleInView) {
  const std::vector<int> frames = {0, 2, 10, 25, 40};
  fp::testing::TempDir dir;
  auto pictures = scene::RenderFrames(frames, dir.str());
  ASSERT_TRUE(pictures) << pictures.error().Text();
  const config::StartupSettings s = config::ReadStartupSettings(config::Env::FromMap({}), 4);
  auto detector = NewDetectorFull(StartupConfig(s.MotionDiffThreshold()), nullptr, nullptr);
  const Planner planner = NewPlanner(static_cast<int>(s.MotionGateRegionLimit()), kPlannerMergeIoU);
  streamcapture::FramePool pool;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    auto found = detector->Detect("cam-1", "main", FrameOf(pool, (*pictures)[i]).Get());
    ASSERT_TRUE(found) << found.error().Text();
    const auto regions = planner.Plan(*found);
    const auto vehicle = scene::DrawnAt(frames[i]).Vehicle;
    if (!vehicle) {
      EXPECT_TRUE(regions.empty());
      continue;
    }
    // Edges may lie a few pixels inside: the detector works on a smaller
    // picture and the object detector's crop is the region, inflated.
    constexpr double kSlack = 8;
    bool held = false;
    for (const auto& r : regions) {
      const double x0 = r.X * scene::kWidth, x1 = (r.X + r.W) * scene::kWidth;
      const double y0 = r.Y * scene::kHeight, y1 = (r.Y + r.H) * scene::kHeight;
      held = held || (x0 <= vehicle->X + kSlack && y0 <= vehicle->Y + kSlack &&
                      x1 >= vehicle->X + vehicle->W - kSlack && y1 >= vehicle->Y + vehicle->H - kSlack);
    }
    EXPECT_TRUE(held) << "no region holds the vehicle at " << vehicle->X << "," << vehicle->Y << " " << vehicle->W
                      << "x" << vehicle->H << " (" << regions.size() << " regions)";
  }
}

}  // namespace
}  // namespace fp::motiongate::scene_regions
