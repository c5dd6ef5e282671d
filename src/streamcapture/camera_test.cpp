// Captors against real loopback cameras through the installed ffprobe and
// ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "streamcapture/captor.h"
#include "streamcapture/test_support.h"
#include "testing/cameras.h"
#include "testing/tempdir.h"

namespace fp::streamcapture {
namespace {

using fp::testing::Camera;
using fp::testing::CameraKind;
using fp::testing::Eventually;
using fp::testing::AuditRecorder;
using testsupport::CountingSink;
using namespace std::chrono_literals;

struct Live {
  fp::testing::TempDir dir;
  FramePool pool{32};
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  AuditRecorder audit;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::unique_ptr<Captor> captor;
  std::shared_ptr<Subscriber> sub;
  std::shared_ptr<SnapshotWriter> snap;
  Context::WithCancelResult ctx = Context::Background().WithCancel();
  std::vector<std::jthread> threads;

  void Start(const std::string& url, std::vector<std::string> extra = {}) {
    auto cfg = ParseDeviceConfig(R"({"streams":{"main":{"url":")" + url +
                                 R"("}},"rtsp":{"connect_timeout_ms":2000},"tasks":{"vehicle":{"fps":5}},)"
                                 R"("snapshot":{"source":"main","every_seconds":5}})");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg->Streams["main"].MaxWidth = 320;
    cfg->ExtraFFmpegArgs = std::move(extra);
    ASSERT_TRUE(ValidateExtraFFmpegArgs(cfg->ExtraFFmpegArgs));
    CaptorOptions o;
    o.DeviceID = "cam-1";
    o.Stream = "main";
    o.Cfg = *cfg;
    o.Pool = &pool;
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, logs);
    o.Audit = audit.Func();
    captor = std::make_unique<Captor>(std::move(o));
    SubscriberOpts so;
    so.DeviceID = "cam-1";
    so.Stream = "main";
    so.Task = "vehicle";
    so.FPS = 5;
    so.Sink = sink;
    sub = std::make_shared<Subscriber>(so);
    snap = std::make_shared<SnapshotWriter>(SnapshotOpts{"cam-1", dir.file("snapshots"), 5s, 85, audit.Func(), nullptr});
    captor->SetConsumers({sub}, snap);
    threads.emplace_back([this] { (void)sub->Run(ctx.ctx); });
    threads.emplace_back([this] { (void)snap->Run(ctx.ctx); });
    threads.emplace_back([this] { (void)captor->Run(ctx.ctx); });
  }
  void Stop() {
    ctx.cancel();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Live() { Stop(); }
  bool RunningWithFrames(int64_t more, std::chrono::milliseconds timeout = 20s) {
    int64_t base = -1;
    return Eventually(
        [&] {
          if (captor->CurrentState() != State::Running) return false;
          if (base < 0) base = captor->FramesCaptured();
          return captor->FramesCaptured() >= base + more;
        },
        timeout);
  }
  void ExpectNoSecret(std::string_view secret) {
    for (const auto& l : logs->Lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    for (const auto& e : audit.Entries()) EXPECT_EQ(e.Payload.find(secret), std::string::npos) << e.Payload;
  }
};

TEST(CameraCapture, HTTPCameraRuns) {
  auto cam = Camera::Start(CameraKind::HTTP);
  ASSERT_TRUE(cam) << cam.error().Text();
  Live live;
  live.Start((*cam)->URL(), {"-user_agent", "capture-test/1"});
  ASSERT_TRUE(live.RunningWithFrames(5)) << live.logs->Text();
  EXPECT_TRUE(Eventually([&] { return live.sink->Count() > 0 && live.snap->Written() > 0; }));
  EXPECT_EQ(live.sink->LastSize(), (std::pair<int, int>{320, 180}));
  EXPECT_TRUE(std::filesystem::exists(SnapshotWriter::PathFor(live.dir.file("snapshots"), "cam-1")));
  live.Stop();
  EXPECT_EQ(live.captor->CurrentState(), State::Stopped);
  EXPECT_EQ(live.pool.InFlight(), 0);
}

// The RTSP camera runs, goes away (probe errors with masked credentials and
// a growing back-off) and comes back.
TEST(CameraCapture, RTSPCameraDropsAndComesBack) {
  auto started = Camera::Start(CameraKind::RTSP);
  ASSERT_TRUE(started) << started.error().Text();
  auto& cam = *started;
  Live live;
  // ffmpeg reads "#", "?" and "/" in a password as the end of the host, so
  // the live URL spells "#" percent-encoded; the masking of the raw forms is
  // covered where no connection is made.
  live.Start(cam->URL("u:pw%23x"), {"-allowed_media_types", "video", "-rtsp_flags", "prefer_tcp"});
  ASSERT_TRUE(live.RunningWithFrames(10)) << live.logs->Text();

  cam->Stop();
  ASSERT_TRUE(live.audit.WaitCount("streamcapture.captor_failed", 1, 30s)) << live.logs->Text();
  auto failed = live.audit.Of("streamcapture.captor_failed");
  for (const auto& e : failed) {
    EXPECT_NE(e.Payload.find(R"("error":"probe: ffprobe rtsp://***:***@127.0.0.1:)"), std::string::npos) << e.Payload;
  }
  EXPECT_TRUE(live.logs->WaitFor("captor error"));
  EXPECT_NE(live.captor->CurrentState(), State::Running);

  ASSERT_TRUE(cam->Restart());
  ASSERT_TRUE(live.RunningWithFrames(5, 30s)) << live.logs->Text();
  EXPECT_EQ(live.captor->ConsecutiveErrors(), 0);
  live.Stop();
  EXPECT_EQ(live.pool.InFlight(), 0);
  live.ExpectNoSecret("pw%23x");
  live.ExpectNoSecret("pw#x");
}

// A still scene behind the scene filter: ffmpeg holds every frame back but
// keeps reporting progress, which is what the stall watchdog watches.
TEST(CameraCapture, StillSceneReportsProgress) {
  auto cam = Camera::Start(CameraKind::RTSP, 0, 20s, {"--pattern", "white", "--fps", "10"});
  ASSERT_TRUE(cam) << cam.error().Text();
  auto cfg = ParseDeviceConfig(R"({"streams":{"main":{"url":")" + (*cam)->URL() +
                               R"("}},"tasks":{"vehicle":{"fps":10,"motion_threshold":0.05}},"snapshot":{"source":"main"}})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto probe = ProbeStream(Context::Background(), "main", *cfg);
  ASSERT_TRUE(probe) << probe.error().Text();
  auto cmd = BuildFFmpegArgs("main", *cfg, *probe);
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(cmd->SceneFilter);
  auto runner = NewRealFFmpeg();
  auto fd = runner->Start(Context::Background(), cmd->Args);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_TRUE(Eventually([&] { return runner->ProgressReports() >= 2; }, 20s)) << runner->LastStderrLine();
  runner->Stop();
  EXPECT_EQ(runner->Wait().Text(), "exit status 255");
}

}  // namespace
}  // namespace fp::streamcapture
