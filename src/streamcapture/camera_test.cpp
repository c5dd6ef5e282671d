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

  std::shared_ptr<Clock> clock;  // absent: the system clock
  FFmpegFactory ffmpeg;           // absent: the real ffmpeg

  // task is the vehicle task's settings; a motion threshold there puts
  // ffmpeg's scene filter in front of the pipe.
  void Start(const std::string& url, std::vector<std::string> extra = {}, const std::string& task = R"({"fps":5})") {
    auto cfg = ParseDeviceConfig(R"({"streams":{"main":{"url":")" + url +
                                 R"("}},"rtsp":{"connect_timeout_ms":2000},"tasks":{"vehicle":)" + task + "},"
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
    o.Clock = clock;
    o.FFmpeg = ffmpeg;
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

// The real ffmpeg, with the newest launch kept where the test can read its
// progress.
class TappedFFmpeg final : public FFmpegRunner {
 public:
  struct Tap {
    std::mutex mu;
    std::shared_ptr<FFmpegRunner> latest;
    int launches = 0;
    uint64_t Reports() {
      std::lock_guard lk(mu);
      return latest ? latest->ProgressReports() : 0;
    }
    int Launches() {
      std::lock_guard lk(mu);
      return launches;
    }
  };
  static FFmpegFactory Factory(std::shared_ptr<Tap> tap) {
    return [tap]() -> std::unique_ptr<FFmpegRunner> {
      std::shared_ptr<FFmpegRunner> real = NewRealFFmpeg();
      {
        std::lock_guard lk(tap->mu);
        tap->latest = real;
        tap->launches++;
      }
      return std::make_unique<TappedFFmpeg>(std::move(real));
    };
  }
  explicit TappedFFmpeg(std::shared_ptr<FFmpegRunner> real) : real_(std::move(real)) {}
  Result<int> Start(const Context& ctx, const std::vector<std::string>& args) override { return real_->Start(ctx, args); }
  void Stop() override { real_->Stop(); }
  void Kill() override { real_->Kill(); }
  ExitStatus Wait() override { return real_->Wait(); }
  uint64_t ProgressReports() const override { return real_->ProgressReports(); }
  int64_t ProgressFrame() const override { return real_->ProgressFrame(); }
  int64_t ProgressStreamTime() const override { return real_->ProgressStreamTime(); }
  std::string LastStderrLine() const override { return real_->LastStderrLine(); }

 private:
  std::shared_ptr<FFmpegRunner> real_;
};

// A camera behind the scene filter whose pictures stop while its session
// and its sound go on: ffmpeg keeps reporting progress, but the stream
// time stands, and the watchdog restarts it. The still scene before the
// freeze, with no frame for far longer than the time-out, was left alone.
TEST(CameraCapture, FrozenCameraBehindTheSceneFilterIsRestarted) {
  auto started = Camera::Start(CameraKind::RTSP, 0, 20s, {"--pattern", "white", "--fps", "10", "--audio"});
  ASSERT_TRUE(started) << started.error().Text();
  auto& cam = *started;
  auto clock = std::make_shared<ManualClock>();
  auto tap = std::make_shared<TappedFFmpeg::Tap>();
  Live live;
  live.clock = clock;
  live.ffmpeg = TappedFFmpeg::Factory(tap);
  // A short stream analysis keeps the two launches quick.
  live.Start(cam->URL(), {"-analyzeduration", "500000"}, R"({"fps":10,"motion_threshold":0.05})");
  auto reportsGrow = [&](uint64_t by) {
    const uint64_t base = tap->Reports();
    return Eventually([&] { return tap->Reports() >= base + by; }, 20s);
  };
  // The watchdog's check: it wakes, compares, and sleeps again.
  auto check = [&](std::chrono::seconds advance) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(advance);
    ASSERT_TRUE(clock->WaitForSleepers(1, 20s) || live.audit.Count("streamcapture.stalled_killed") > 0);
  };
  // A still scene: ffmpeg reports, and holds every picture back.
  ASSERT_TRUE(Eventually([&] { return tap->Reports() >= 1; }, 20s)) << live.logs->Text();
  ASSERT_TRUE(reportsGrow(1));
  check(60s);  // a minute without a frame, past the time-out: no kill
  EXPECT_EQ(live.captor->StalledKills(), 0);

  ASSERT_TRUE(cam->Freeze());
  ASSERT_TRUE(reportsGrow(2));  // what was under way before the freeze has arrived
  check(5s);
  EXPECT_EQ(live.captor->StalledKills(), 0);
  ASSERT_TRUE(reportsGrow(2));  // ffmpeg still reports: the session is alive
  check(30s);
  ASSERT_TRUE(live.audit.WaitCount("streamcapture.stalled_killed", 1, 20s)) << live.logs->Text();
  EXPECT_EQ(live.captor->StalledKills(), 1);

  // Restarted: once the pictures flow again, a new launch reports. The
  // killed run put out no frame (the still scene held them back), so it
  // counts as a failed attempt and the relaunch waits out the first back-off.
  ASSERT_TRUE(cam->Thaw());
  ASSERT_TRUE(live.audit.WaitCount("streamcapture.captor_failed", 1, 20s)) << live.logs->Text();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return tap->Launches() >= 2 && tap->Reports() >= 2; }, 30s)) << live.logs->Text();
  EXPECT_EQ(live.captor->CurrentState(), State::Running);
  live.Stop();
  EXPECT_EQ(live.pool.InFlight(), 0);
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
