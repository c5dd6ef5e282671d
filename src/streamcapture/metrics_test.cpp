#include "streamcapture/metrics.h"

#include <gtest/gtest.h>

#include "streamcapture/frame.h"
#include "streamcapture/service.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"

namespace fp::streamcapture {
namespace {

// Capture's rows over a service without cameras: no camera's frame rate,
// no drop or stalled child to report, and the frame pool as its frames are
// held and let go.
TEST(CaptureMetrics, ReadTheService) {
  auto svc = New({});
  telemetry::Registry reg;
  RegisterMetrics(reg, *svc);
  testing::ExpectRegistersWhatItLists(reg, CaptureMetrics());
  {
    testing::MetricReadings now(reg);
    EXPECT_TRUE(now.Of("agent.camera.fps_observed").empty());
    EXPECT_TRUE(now.Of("agent.streamcapture.subscriber_drops_total").empty());
    EXPECT_TRUE(now.Of("agent.streamcapture.stalled_kills_total").empty());
    EXPECT_EQ(now.Gauge("agent.process.rtsp_ingress_bps"), 0);
    EXPECT_EQ(now.Gauge("agent.streamcapture.frame_pool_inflight"), 0);
    EXPECT_EQ(now.Gauge("agent.streamcapture.frame_pool_high_water"), 0);
    EXPECT_EQ(now.Counter("agent.streamcapture.frame_pool_blocked_total"), 0);
  }
  {
    FrameRef a = svc->Pool().Get(8, 8);
    FrameRef b = svc->Pool().Get(8, 8);
    EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.streamcapture.frame_pool_inflight"), 2);
  }
  testing::MetricReadings after(reg);
  EXPECT_EQ(after.Gauge("agent.streamcapture.frame_pool_inflight"), 0);
  EXPECT_EQ(after.Gauge("agent.streamcapture.frame_pool_high_water"), 2);
}

}  // namespace
}  // namespace fp::streamcapture
