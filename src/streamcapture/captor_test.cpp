#include "streamcapture/captor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "core/urlmask.h"
#include "streamcapture/registry.h"
#include "streamcapture/test_support.h"
#include "testing/cameras.h"
#include "testing/tempdir.h"
#include "testing/audit_recorder.h"

namespace fp::streamcapture {
namespace {

using fp::testing::AuditRecorder;
using testsupport::FakeFFmpeg;
using testsupport::FakeScript;
using namespace std::chrono_literals;

// A password with a blank and an "@": the masking must hold over both.
const std::string kURL = "rtsp://u:pw x@y@127.0.0.1:1/cam";

Config OneTask(int w = 0) {
  auto c = ParseDeviceConfig(R"({"streams":{"main":{"url":")" + kURL + R"("}},"tasks":{"vehicle":{"fps":10}}})");
  EXPECT_TRUE(c) << c.error().Text();
  c->Streams["main"].MaxWidth = w;
  return *c;
}

// Runs a captor on its own thread with a manual clock, fake probe and fake
// ffmpeg; collects its log lines and audit entries.
struct CaptorRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  AuditRecorder audit{clock};
  FramePool pool{8};
  std::atomic<bool> probeOK{true};
  std::atomic<int> launches{0};
  std::function<FakeScript(int)> script = [](int) { return FakeScript{2, 16 * 8 * 3, true}; };
  std::vector<std::shared_ptr<Subscriber>> subs;  // handed to the captor by Start
  std::unique_ptr<Captor> captor;
  Context::WithCancelResult ctx = Context::Background().WithCancel();
  std::jthread thread;

  void Start() {
    CaptorOptions o;
    o.Cfg = OneTask();
    Start(std::move(o));
  }
  void Start(CaptorOptions o) {
    o.DeviceID = "cam-1";
    o.Stream = "main";
    if (o.Cfg.Streams.empty()) o.Cfg = OneTask();
    o.Pool = &pool;
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, logs);
    o.Audit = audit.Func();
    o.Clock = clock;
    o.Probe = [this](const Context&, const std::string&, const Config& cfg) -> Result<ProbeResult> {
      if (probeOK) return ProbeResult{16, 8, 1200};
      const std::string& url = cfg.Streams.at("main").URL;
      return Fail(Wrap("ffprobe " + MaskURL(url), Error("exit status 1: " + url + ": Connection refused")));
    };
    o.FFmpeg = [this]() -> std::unique_ptr<FFmpegRunner> { return std::make_unique<FakeFFmpeg>(script(launches++)); };
    captor = std::make_unique<Captor>(std::move(o));
    if (!subs.empty()) captor->SetConsumers(subs, nullptr);
    thread = std::jthread([this] { (void)captor->Run(ctx.ctx); });
  }
  void Stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
  ~CaptorRig() { Stop(); }
  void ExpectNoSecrets() {
    for (const auto& l : logs->Lines()) {
      EXPECT_EQ(l.find("pw x"), std::string::npos) << l;
      EXPECT_EQ(l.find("x@y"), std::string::npos) << l;
    }
    for (const auto& e : audit.Entries()) {
      EXPECT_EQ(e.Payload.find("pw x"), std::string::npos) << e.Payload;
      EXPECT_EQ(e.Payload.find("x@y"), std::string::npos) << e.Payload;
    }
  }
};

TEST(Captor, BacksOffThenFailsThenRecovers) {
  CaptorRig rig;
  rig.probeOK = false;
  rig.Start();
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rig.audit.WaitCount("streamcapture.captor_failed", i + 1)) << i;
    ASSERT_TRUE(rig.clock->WaitForSleepers(1));
    EXPECT_EQ(rig.captor->CurrentState(), i + 1 < 10 ? State::BackingOff : State::Failed) << i;
    if (i == 9) break;
    rig.clock->Advance(waits[i] - 1ms);
    rig.clock->Advance(1ms);
  }
  auto e = rig.audit.Of("streamcapture.captor_failed");
  auto at = rig.audit.ArrivalsOf("streamcapture.captor_failed");
  ASSERT_EQ(e.size(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(at[i + 1] - at[i], waits[i]) << i;
  EXPECT_EQ(e[0].Payload,
            R"({"device_id":"cam-1","stream":"main","error":"probe: ffprobe rtsp://***:***@127.0.0.1:1/cam: exit status 1: )"
            R"(rtsp://***:***@127.0.0.1:1/cam: Connection refused"})");
  EXPECT_EQ(rig.logs->Count("captor error"), 10);
  EXPECT_EQ(rig.captor->ConsecutiveErrors(), 10);

  // The camera is back: frames flow and the count starts again.
  rig.probeOK = true;
  rig.clock->Advance(60s);
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.captor->FramesCaptured() == 2; }));
  EXPECT_EQ(rig.captor->CurrentState(), State::Running);
  EXPECT_EQ(rig.captor->ConsecutiveErrors(), 0);
  rig.Stop();
  EXPECT_EQ(rig.captor->CurrentState(), State::Stopped);
  EXPECT_EQ(rig.pool.InFlight(), 0);
  rig.ExpectNoSecrets();
}

TEST(Captor, StallIsKilledOnceAndReconnects) {
  CaptorRig rig;
  const SysTime t0 = rig.clock->Now();
  rig.Start();
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.captor->FramesCaptured() == 2; }));
  ASSERT_TRUE(rig.clock->WaitForSleepers(1));  // the watchdog
  // Time moves a second at a time until the watchdog fires; it must not
  // fire inside its 60 s warm-up.
  for (int i = 0; i < 90 && rig.audit.Count("streamcapture.stalled_killed") == 0; ++i) {
    rig.clock->Advance(1s);
    rig.audit.WaitCount("streamcapture.stalled_killed", 1, 20ms);
  }
  ASSERT_TRUE(rig.audit.WaitCount("streamcapture.stalled_killed", 1));
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.launches == 2 && rig.captor->FramesCaptured() == 4; }));
  EXPECT_EQ(rig.captor->StalledKills(), 1);
  EXPECT_EQ(rig.logs->Count("ffmpeg stall detected; killing subprocess"), 1);
  auto e = rig.audit.Of("streamcapture.stalled_killed");
  auto at = rig.audit.ArrivalsOf("streamcapture.stalled_killed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_GE(at[0] - t0, 60s);
  EXPECT_LE(at[0] - t0, 70s);
  const int64_t stale = std::chrono::duration_cast<std::chrono::seconds>(at[0] - t0).count();
  EXPECT_EQ(e[0].Payload, R"({"device_id":"cam-1","stream":"main","stale_seconds":)" + std::to_string(stale) +
                              R"(,"timeout_seconds":30})");
  // A kill after frames is no failure: no back-off, nothing recorded.
  EXPECT_EQ(rig.audit.Count("streamcapture.captor_failed"), 0);
  EXPECT_EQ(rig.captor->CurrentState(), State::Running);
  rig.Stop();
  EXPECT_EQ(rig.pool.InFlight(), 0);
  rig.ExpectNoSecrets();
}

// Behind the scene filter a still scene delivers nothing while ffmpeg keeps
// reporting: that is no stall.
TEST(Captor, ProgressKeepsAStillSceneAlive) {
  CaptorRig rig;
  rig.script = [](int) {
    FakeScript s{1, 16 * 8 * 3, true};
    s.progressWhileStalled = true;
    s.inputMovesWhileStalled = true;
    return s;
  };
  CaptorOptions o;
  o.Cfg = OneTask();
  o.Cfg.Tasks["vehicle"].MotionThreshold = 0.05;  // a single task: ffmpeg's scene filter
  rig.Start(std::move(o));
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.captor->FramesCaptured() == 1; }));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(rig.clock->WaitForSleepers(1));
    rig.clock->Advance(5s);
  }
  ASSERT_TRUE(rig.clock->WaitForSleepers(1));  // still watching, never fired
  EXPECT_EQ(rig.captor->StalledKills(), 0);
  EXPECT_EQ(rig.launches, 1);
}

// Reports whose frame count and stream time stand still are a stalled
// stream (a hung camera connection that still carries something), with or
// without the scene filter: killed after the time-out.
struct StallCase {
  std::string name;
  double motionThreshold;  // above 0: a single task behind the scene filter
};

class CaptorProgressStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(CaptorProgressStall, ProgressWithoutFramesOrStreamTimeIsAStall) {
  CaptorRig rig;
  rig.script = [](int launch) {
    FakeScript s{1, 16 * 8 * 3, true};
    s.progressWhileStalled = launch == 0;
    return s;
  };
  CaptorOptions o;
  o.Cfg = OneTask();
  o.Cfg.Tasks["vehicle"].MotionThreshold = GetParam().motionThreshold;
  const SysTime t0 = rig.clock->Now();
  rig.Start(std::move(o));
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.captor->FramesCaptured() == 1; }));
  for (int i = 0; i < 30 && rig.audit.Count("streamcapture.stalled_killed") == 0; ++i) {
    ASSERT_TRUE(rig.clock->WaitForSleepers(1));
    rig.clock->Advance(5s);
    rig.audit.WaitCount("streamcapture.stalled_killed", 1, 20ms);
  }
  ASSERT_TRUE(rig.audit.WaitCount("streamcapture.stalled_killed", 1));
  auto e = rig.audit.Of("streamcapture.stalled_killed");
  auto at = rig.audit.ArrivalsOf("streamcapture.stalled_killed");
  ASSERT_EQ(e.size(), 1u);
  // The first check after the warm-up finds no frame for more than 30 s.
  EXPECT_EQ(at[0] - t0, 60s);
  EXPECT_EQ(e[0].Payload.rfind(R"({"device_id":"cam-1","stream":"main","stale_seconds":)", 0), 0u) << e[0].Payload;
  EXPECT_TRUE(e[0].Payload.ends_with(R"(,"timeout_seconds":30})")) << e[0].Payload;
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.launches == 2; }));
  EXPECT_EQ(rig.captor->StalledKills(), 1);
}

INSTANTIATE_TEST_SUITE_P(Filters, CaptorProgressStall,
                         ::testing::Values(StallCase{"NoSceneFilter", 0}, StallCase{"SceneFilter", 0.05}),
                         [](const auto& info) { return info.param.name; });

// A subscriber that takes no frames: its drops are audited once per 30 s,
// and the next entry counts the drops folded since the previous one.
TEST(Captor, FrameDropAuditsAreFoldedPerTask) {
  CaptorRig rig;
  auto release = std::make_shared<testsupport::FrameRelease>();
  rig.script = [release](int) {
    FakeScript s{60, 16 * 8 * 3, true};
    s.release = release;
    return s;
  };
  SubscriberOpts so;
  so.DeviceID = "cam-1";
  so.Stream = "main";
  so.Task = "vehicle";
  so.FPS = 10;
  so.BufLen = 4;
  auto sub = std::make_shared<Subscriber>(so);  // never run: its queue fills
  rig.subs = {sub};
  CaptorOptions o;
  o.StallTimeout = std::nullopt;
  rig.Start(std::move(o));
  // A drop is counted once its audit was sent or folded.
  auto dropped = [&](int n) { return fp::testing::Eventually([&] { return rig.captor->FramesDropped() == n; }); };
  const std::string entry = R"({"device_id":"cam-1","stream":"main","task":"vehicle")";

  release->Allow(20);  // 4 queued, 16 dropped: one entry
  ASSERT_TRUE(dropped(16));
  EXPECT_EQ(rig.audit.Payloads("streamcapture.frame_dropped"), (std::vector<std::string>{entry + "}"}));
  rig.clock->Advance(29s);
  release->Allow(10);  // still inside the 30 s: folded
  ASSERT_TRUE(dropped(26));
  EXPECT_EQ(rig.audit.Count("streamcapture.frame_dropped"), 1);
  rig.clock->Advance(1s);
  release->Allow(30);  // one entry for the 15 + 10 held back, then 29 more folded
  ASSERT_TRUE(dropped(56));
  EXPECT_EQ(rig.audit.Payloads("streamcapture.frame_dropped"),
            (std::vector<std::string>{entry + "}", entry + R"(,"folded":25})"}));
  EXPECT_EQ(rig.captor->FramesDropped(), 56);
  EXPECT_EQ(sub->Dropped(), 56u);
  rig.Stop();
  rig.captor.reset();  // with the last holders of the subscriber, its queued frames go
  sub.reset();
  rig.subs.clear();
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

// The observed frame rate of a camera that reconnects: 10 frames a second
// before and after an ffmpeg relaunch read as 10, not as the frames of
// every launch over the time of the last one.
TEST(Captor, ObservedRateSurvivesAReconnect) {
  CaptorRig rig;
  auto first = std::make_shared<testsupport::FrameRelease>();
  auto second = std::make_shared<testsupport::FrameRelease>();
  constexpr int kBefore = 100, kAfter = 50;
  rig.script = [&](int launch) {
    // The first run's output ends when its release closes (the camera
    // dropped the connection); the second stays open.
    FakeScript s = launch == 0 ? FakeScript{kBefore + 1, 16 * 8 * 3, false} : FakeScript{kAfter, 16 * 8 * 3, true};
    s.release = launch == 0 ? first : second;
    return s;
  };
  rig.Start();
  auto rate = [&] {
    CameraSnapshot cam;
    cam.Main = rig.captor->StatusSnapshot();
    return ObservedFPS(cam, rig.clock->Now());
  };
  // One frame every 100 ms of the injected clock.
  auto deliver = [&](testsupport::FrameRelease& r, int n) {
    for (int i = 0; i < n; ++i) {
      const int64_t want = rig.captor->FramesCaptured() + 1;
      rig.clock->Advance(100ms);
      r.Allow(1);
      ASSERT_TRUE(fp::testing::Eventually([&] { return rig.captor->FramesCaptured() == want; })) << i;
    }
  };
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.captor->StatusSnapshot().StartedAt == rig.clock->Now(); }));
  ASSERT_NO_FATAL_FAILURE(deliver(*first, kBefore));
  EXPECT_NEAR(rate(), 10.0, 1.0);

  // The output ends: the captor relaunches at once, at this moment.
  first->Close();
  ASSERT_TRUE(fp::testing::Eventually([&] {
    return rig.launches == 2 && rig.captor->StatusSnapshot().StartedAt == rig.clock->Now();
  }));
  ASSERT_NO_FATAL_FAILURE(deliver(*second, kAfter));
  EXPECT_EQ(rig.captor->FramesCaptured(), kBefore + kAfter);
  EXPECT_NEAR(rate(), 10.0, 1.0);
  EXPECT_EQ(rig.captor->StatusSnapshot().FramesSinceStart, kAfter);
  // The status document keeps its fields: the lifetime count, no other.
  const auto j = rig.captor->StatusSnapshot().ToJSON();
  EXPECT_EQ(j["FramesCaptured"], kBefore + kAfter);
  EXPECT_FALSE(j.contains("FramesSinceStart"));
}

// Frames that ffmpeg cut to a single task's region say which part of the
// picture they show (the crop in whole pixels of the 16 x 8 picture);
// frames of a stream read whole show all of it.
TEST(Captor, CroppedFramesCarryTheirRegion) {
  struct Case {
    std::string name;
    std::optional<Rect> roi;
    int width, height;
    Rect region;
  };
  const Case cases[] = {
      {"whole picture", std::nullopt, 16, 8, Rect{0, 0, 1, 1}},
      // 16 * 0.3 = 4.8 and 8 * 0.6 = 4.8: four pixels each, from x 4, y 2.
      {"cut by ffmpeg", Rect{0.3f, 0.3f, 0.3f, 0.6f}, 4, 4, Rect{0.25f, 0.25f, 0.25f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptorRig rig;
    rig.script = [&](int) { return FakeScript{3, static_cast<std::size_t>(c.width) * c.height * 3, true}; };
    auto sink = std::make_shared<testsupport::CountingSink>();
    SubscriberOpts so;
    so.DeviceID = "cam-1";
    so.Stream = "main";
    so.Task = "vehicle";
    so.FPS = 1e9;
    so.Sink = sink;
    auto sub = std::make_shared<Subscriber>(so);
    rig.subs = {sub};
    CaptorOptions o;
    o.Cfg = OneTask();
    o.Cfg.Tasks["vehicle"].ROI = c.roi;
    o.StallTimeout = std::nullopt;
    rig.Start(std::move(o));
    std::jthread run([&] { (void)sub->Run(rig.ctx.ctx); });
    ASSERT_TRUE(fp::testing::Eventually([&] { return sink->Count() >= 1; }));
    EXPECT_EQ(sink->LastSize(), (std::pair<int, int>{c.width, c.height}));
    EXPECT_EQ(sink->LastRegion(), c.region);
    rig.Stop();
  }
}

TEST(Captor, WatchdogOff) {
  CaptorRig rig;
  CaptorOptions o;
  o.StallTimeout = std::nullopt;
  rig.Start(std::move(o));
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.captor->FramesCaptured() == 2; }));
  rig.clock->Advance(10min);
  EXPECT_EQ(rig.clock->Sleepers(), 0);  // no watchdog sleeps on the clock
  EXPECT_EQ(rig.captor->StalledKills(), 0);
}

TEST(Captor, ExitBeforeTheFirstFrameIsAFailure) {
  CaptorRig rig;
  rig.script = [](int) { return FakeScript{0, 16 * 8 * 3, false, false, 1}; };
  rig.Start();
  ASSERT_TRUE(rig.audit.WaitCount("streamcapture.captor_failed", 1));
  ASSERT_TRUE(rig.clock->WaitForSleepers(1));  // backing off, not relaunching
  EXPECT_EQ(rig.launches, 1);
  EXPECT_EQ(rig.captor->CurrentState(), State::BackingOff);
  EXPECT_EQ(rig.audit.Of("streamcapture.captor_failed")[0].Payload,
            R"({"device_id":"cam-1","stream":"main","error":"ffmpeg exited before the first frame: exit status 1: )"
            R"(Connection refused"})");
  rig.clock->Advance(1s);
  ASSERT_TRUE(rig.audit.WaitCount("streamcapture.captor_failed", 2));
  EXPECT_EQ(rig.launches, 2);
}

TEST(Captor, ShortFrameIsRecordedAndReconnects) {
  CaptorRig rig;
  // 1.5 frames, then the end of the output.
  rig.script = [](int n) { return n == 0 ? FakeScript{1, 16 * 8 * 3 * 3 / 2, false} : FakeScript{0, 1, true}; };
  rig.Start();
  ASSERT_TRUE(rig.audit.WaitCount("streamcapture.captor_failed", 1));
  EXPECT_NE(rig.audit.Of("streamcapture.captor_failed")[0].Payload.find("streamcapture: short frame from pipe"),
            std::string::npos);
  ASSERT_TRUE(fp::testing::Eventually([&] { return rig.launches == 2; }));  // at once, no back-off
  EXPECT_EQ(rig.captor->FramesCaptured(), 1);
}

TEST(Captor, SnapshotBeforeTheFirstLaunch) {
  CaptorRig rig;
  rig.probeOK = false;
  CaptorOptions o;
  rig.Start(std::move(o));
  ASSERT_TRUE(rig.audit.WaitCount("streamcapture.captor_failed", 1));
  auto s = rig.captor->StatusSnapshot();
  EXPECT_EQ(s.State, "backing_off");
  EXPECT_EQ(s.StartedAt, SysTime{});
  auto j = s.ToJSON();
  EXPECT_EQ(j["DeviceID"], "cam-1");
  EXPECT_EQ(j["ConsecutiveErrors"], 1);
  EXPECT_TRUE(j.contains("LastFrameAt"));
  EXPECT_EQ(StateText(State::Reconnecting), "reconnecting");
}

// Collects frames on its own thread, keeps a view of some, and lets them
// all go in the end.
class HoldingSink final : public FrameSink {
 public:
  explicit HoldingSink(FramePool&) {}
  void OnFrame(std::string_view, std::string_view, FrameRef f) override {
    if (++n_ % 3 == 0) f = f->CropView(Rect{0.25, 0.25, 0.5, 0.5});
    (void)q_.TryPush(std::move(f));
  }
  void Drain() {
    while (q_.Pop(done_)) {
    }
  }
  FrameQueue q_{4};
  Context done_ = [] {
    auto c = Context::Background().WithCancel();
    c.cancel();
    return c.ctx;
  }();
  std::atomic<int> n_{0};
};

// 10,000 frames through two subscribers (one with a region) and the
// snapshot writer, with a bounded pool and queues that fill and refuse:
// every frame and view is released exactly once.
TEST(Captor, StressReleasesEveryFrame) {
  fp::testing::TempDir dir;
  FramePool pool(8);
  constexpr int kFrames = 10000;
  constexpr int W = 16, H = 8;
  std::atomic<int> launches{0};
  auto sink = std::make_shared<HoldingSink>(pool);
  CaptorOptions o;
  o.DeviceID = "cam";
  o.Stream = "main";
  o.Cfg = OneTask();
  o.Pool = &pool;
  o.Logger = logging::Logger(logging::Level::Error, logging::Format::JSON, std::make_shared<logging::CaptureWriter>());
  o.Probe = [](const Context&, const std::string&, const Config&) -> Result<ProbeResult> { return ProbeResult{W, H, 0}; };
  o.FFmpeg = [&]() -> std::unique_ptr<FFmpegRunner> {
    return std::make_unique<FakeFFmpeg>(launches++ == 0 ? FakeScript{kFrames, W * H * 3, false} : FakeScript{0, 1, true});
  };
  Captor captor(std::move(o));
  SubscriberOpts a;
  a.DeviceID = "cam";
  a.Task = "vehicle";
  a.FPS = 1e9;
  a.Sink = sink;
  a.BufLen = 2;
  SubscriberOpts b = a;
  b.Task = "plate";
  b.ROI = Rect{0, 0, 0.5, 0.5};
  b.BufLen = 16;
  auto sa = std::make_shared<Subscriber>(a);
  auto sb = std::make_shared<Subscriber>(b);
  auto snap = std::make_shared<SnapshotWriter>(SnapshotOpts{"cam", dir.str(), 20ms, 50, nullptr, nullptr});
  captor.SetConsumers({sa, sb}, snap);

  auto ctx = Context::Background().WithCancel();
  std::vector<std::jthread> threads;
  fp::testing::CancelOnExit stop{[&] {
    ctx.cancel();
    threads.clear();  // joins them
  }};
  threads.emplace_back([&] { (void)sa->Run(ctx.ctx); });
  threads.emplace_back([&] { (void)sb->Run(ctx.ctx); });
  threads.emplace_back([&] { (void)snap->Run(ctx.ctx); });
  threads.emplace_back([&] {
    while (!ctx.ctx.Done()) {
      (void)sink->q_.Pop(ctx.ctx);
    }
  });
  threads.emplace_back([&] { (void)captor.Run(ctx.ctx); });
  ASSERT_TRUE(fp::testing::Eventually([&] { return captor.FramesCaptured() == kFrames && launches >= 2; },
                                      std::chrono::seconds(60)));
  ctx.cancel();
  threads.clear();
  sink->Drain();
  EXPECT_GT(captor.FramesDropped(), 0);
  EXPECT_GE(captor.FramesDropped(), sa->Dropped() + sb->Dropped());
  EXPECT_GE(snap->Written(), 1);
  EXPECT_EQ(pool.InFlight(), 0);
  EXPECT_EQ(pool.LiveViews(), 0);
  EXPECT_LE(pool.HighWater(), 8);
}

}  // namespace
}  // namespace fp::streamcapture
