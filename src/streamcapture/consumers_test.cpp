#include "streamcapture/consumers.h"

#include <gtest/gtest.h>

namespace fp::streamcapture {
namespace {

TEST(BuildConsumers, SingleTaskLeavesCropAndMotionToFFmpeg) {
  auto cfg = ParseDeviceConfig(
      R"({"streams":{"main":{"url":"rtsp://a"},"sub":{"url":"rtsp://b"}},"snapshot":{"source":"sub"},)"
      R"("tasks":{"plate":{"roi":{"x":0.25,"y":0.5,"w":0.5,"h":0.5},"motion_threshold":0.1},)"
      R"("person":{"fps":4,"roi":{"x":0,"y":0,"w":0.5,"h":0.5},"motion_threshold":0.2},"face":{"enabled":false}}})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto main = BuildConsumers("cam", "main", *cfg, {});
  ASSERT_EQ(main.Subscribers.size(), 1u);
  EXPECT_FALSE(main.Snapshot);
  const auto& o = main.Subscribers[0]->Options();
  EXPECT_EQ(o.Task, "plate");
  EXPECT_FALSE(o.ROI);
  EXPECT_EQ(o.MotionThreshold, 0);
  EXPECT_EQ(o.BufLen, 16);

  // Two tasks on "sub" (person and the disabled face does not count; add
  // vehicle): each keeps its own region and threshold.
  cfg->Tasks["vehicle"].Enabled = true;
  cfg->Tasks["vehicle"].Source = "sub";
  cfg->Tasks["vehicle"].FPS = 3;
  auto sub = BuildConsumers("cam", "sub", *cfg, {});
  ASSERT_EQ(sub.Subscribers.size(), 2u);
  ASSERT_TRUE(sub.Snapshot);
  EXPECT_EQ(sub.Subscribers[0]->Task(), "person");
  EXPECT_TRUE(sub.Subscribers[0]->Options().ROI);
  EXPECT_EQ(sub.Subscribers[0]->Options().MotionThreshold, 0.2);
  EXPECT_EQ(sub.Subscribers[1]->Task(), "vehicle");
}

}  // namespace
}  // namespace fp::streamcapture
