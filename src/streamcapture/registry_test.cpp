/*
 * Checks ObservedFPS against a table of snapshots and times, including those where no rate can be
 * given and the result has to be 0.
 */
#include "streamcapture/registry.h"

#include <gtest/gtest.h>

namespace fp::streamcapture {
namespace {

using std::chrono::seconds;

TEST(ObservedFPS, MainCaptorFramesOverItsRunningTime) {
  // Must differ from SysTime{}, which ObservedFPS takes to mean that the captor was never started.
  const SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 50);
  struct Case {
    const char* name;
    std::optional<CaptorSnapshot> main;
    SysTime now;
    double want;
  };
  CaptorSnapshot running;
  running.StartedAt = start;
  running.FramesCaptured = 50;
  running.FramesSinceStart = 50;
  // Reconnected at start after 100 frames of earlier launches: only the
  // frames since that launch count against the time since it.
  CaptorSnapshot relaunched = running;
  // Dividing this lifetime count by the ten seconds would give 15; the expected 5 comes from the
  // 50 frames in FramesSinceStart.
  relaunched.FramesCaptured = 150;
  CaptorSnapshot never_started;
  never_started.FramesCaptured = 7;
  const Case cases[] = {
      {"no main captor", std::nullopt, start + seconds(10), 0},
      {"never started", never_started, start + seconds(10), 0},
      {"started now", running, start, 0},
      {"clock behind the start", running, start - seconds(1), 0},
      {"ten seconds", running, start + seconds(10), 5},
      {"ten seconds after a relaunch", relaunched, start + seconds(10), 5},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    CameraSnapshot cam;
    cam.DeviceID = "cam-1";
    cam.Main = c.main;
    EXPECT_DOUBLE_EQ(ObservedFPS(cam, c.now), c.want);
  }
}

}  // namespace
}  // namespace fp::streamcapture
