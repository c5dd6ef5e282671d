/*
 * Tests the capture service through its reconciler, its registry and the audit entries it leaves.
 * The fixture's cases point cameras at a closed loopback port, so captors and their threads exist
 * without any video arriving; all but one call the reconciler's tick directly. The last test runs
 * the full service against loopback cameras and follows frames through to a sink and a snapshot
 * file. Since StalledKills returns one row per running bundle, its size serves throughout as the
 * number of bundles, next to the registry's keys, which may differ from it.
 */
#include "streamcapture/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/cameras.h"
#include "testing/ports.h"
#include "testing/tempdir.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"

#include "streamcapture/test_support.h"

namespace fp::streamcapture {
namespace {

using fp::testing::TempDir;

using fp::testing::AuditRecorder;
using testsupport::Dev;
using testsupport::MemLister;

// A loopback port with nothing listening: probes fail at once.
int ClosedPort() { return fp::testing::UnusedLoopbackPort(); }

// Puts one task on each stream and asks for no snapshot, so every captor built from it has exactly
// one subscriber.
std::string TwoStreams(const std::string& main, const std::string& sub) {
  return R"({"streams":{"main":{"url":")" + main + R"("},"sub":{"url":")" + sub +
         R"("}},"tasks":{"vehicle":{"source":"main","fps":2},"person":{"source":"sub","fps":2}}})";
}

// Holds a service whose reconciler is ticked by hand on the test's own thread. The manual clock
// drives nothing but the reconcile period; captors keep real time.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lister_ = std::make_shared<MemLister>();
    Options o;
    o.BaseDir = dir_.str();
    o.DevicesRepo = lister_;
    o.Audit = audit_.Func();
    o.Clock = clock_;
    svc_ = New(std::move(o));
    base_ = "rtsp://127.0.0.1:" + std::to_string(ClosedPort());
  }
  // Ends the captors' context, then destroys the service while the lister and the audit recorder
  // it calls are certain to be alive.
  void TearDown() override {
    cancel_();
    svc_.reset();
  }
  void Tick() { svc_->Reconciler().Tick(ctx_); }

  TempDir dir_;
  AuditRecorder audit_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<MemLister> lister_;
  std::unique_ptr<Service> svc_;
  std::string base_;
  // Must stay above ctx_ and cancel_, which are initialised from it in order of declaration.
  Context::WithCancelResult root_ = Context::Background().WithCancel();
  Context ctx_ = root_.ctx;
  CancelFunc cancel_ = root_.cancel;
};

TEST_F(ServiceTest, PauseStopsAllCaptorsOfTheDeviceUntilResumed) {
  lister_->Put(Dev("cam1", TwoStreams(base_ + "/main", base_ + "/sub"), base_ + "/main"));
  lister_->Put(Dev("cam2", TwoStreams(base_ + "/m2", base_ + "/s2"), base_ + "/m2"));
  Tick();
  // Two devices with two streams each.
  EXPECT_EQ(audit_.Count("streamcapture.captor_started"), 4);
  EXPECT_EQ(svc_->StalledKills().size(), 4u);

  svc_->Pause("cam1");
  EXPECT_TRUE(svc_->IsPaused("cam1"));
  EXPECT_EQ(audit_.Payloads("streamcapture.paused"), (std::vector<std::string>{R"({"device_id":"cam1"})"}));
  // Pausing is audited once per device, not per captor, although two captors have just ended.
  EXPECT_EQ(audit_.Count("streamcapture.captor_stopped"), 0);
  auto keys = svc_->Registry().Keys();
  // Pause has also removed the registry entries; without that the reconciler would go on taking
  // cam1's captors for running.
  EXPECT_EQ(keys, (std::vector<Key>{{"cam2", "main"}, {"cam2", "sub"}}));
  EXPECT_EQ(svc_->StalledKills().size(), 2u);

  svc_->Pause("cam1");  // already paused: nothing more
  EXPECT_EQ(audit_.Count("streamcapture.paused"), 1);

  Tick();  // a paused device is ignored
  EXPECT_EQ(audit_.Count("streamcapture.captor_started"), 4);

  svc_->Resume("cam1");
  EXPECT_FALSE(svc_->IsPaused("cam1"));
  EXPECT_EQ(audit_.Payloads("streamcapture.resumed"), (std::vector<std::string>{R"({"device_id":"cam1"})"}));
  svc_->Resume("cam1");
  EXPECT_EQ(audit_.Count("streamcapture.resumed"), 1);
  EXPECT_EQ(svc_->Registry().Keys().size(), 2u);  // back only at the next tick
  Tick();
  EXPECT_EQ(svc_->Registry().Keys().size(), 4u);
  // The 4 from the first tick plus cam1's 2 new ones; cam2 was left running and is not started
  // again.
  EXPECT_EQ(audit_.Count("streamcapture.captor_started"), 6);
}

TEST_F(ServiceTest, StopCaptorAuditsAndDropsTheBundle) {
  lister_->Put(Dev("cam1", TwoStreams(base_ + "/main", base_ + "/sub"), base_ + "/main"));
  Tick();
  // Taking the captor out of the registry yields the pointer StopCaptor needs. StopCaptor itself
  // does not touch the registry.
  auto [c, found] = svc_->Registry().Deregister("cam1", "sub");
  ASSERT_TRUE(found);
  svc_->StopCaptor(c);
  EXPECT_EQ(audit_.Payloads("streamcapture.captor_stopped"),
            (std::vector<std::string>{R"({"device_id":"cam1","stream":"sub"})"}));
  svc_->StopCaptor(c);  // no bundle any more: nothing happens
  EXPECT_EQ(audit_.Count("streamcapture.captor_stopped"), 1);
  EXPECT_EQ(svc_->SubscriberDrops().size(), 1u);  // the vehicle subscriber on main
}

TEST_F(ServiceTest, RunStopsEverythingWhenTheContextEnds) {
  lister_->Put(Dev("cam1", TwoStreams(base_ + "/main", base_ + "/sub"), base_ + "/main"));
  // Runs under the fixture's context, so TearDown's cancel would also end it if an assertion
  // returned early.
  fp::testing::BackgroundRun run([&](const Context& ctx) { return svc_->Run(ctx); }, ctx_);
  // Once the first tick is complete, both captors have been handed to the service, so the count
  // below is not a race.
  ASSERT_TRUE(svc_->Reconciler().WaitForTicks(1, std::chrono::seconds(10)));
  EXPECT_EQ(svc_->StalledKills().size(), 2u);
  Status result = run.Stop();
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  EXPECT_TRUE(svc_->StalledKills().empty());
  EXPECT_EQ(svc_->Registry().Keys().size(), 2u);  // the registry keeps its entries
  // Shutdown goes through StopAll, which writes no entry per captor, unlike StopCaptor.
  EXPECT_EQ(audit_.Count("streamcapture.captor_stopped"), 0);
}

TEST_F(ServiceTest, StatusRendersItsKeys) {
  // A main stream only, with no tasks, which is why the Sub entry is expected to be null further
  // down.
  lister_->Put(Dev("cam1", R"({"streams":{"main":{"url":")" + base_ + R"(/main"}}})", base_ + "/main"));
  Tick();
  auto st = svc_->StatusSnapshot();
  EXPECT_EQ(st.Total, 1);
  auto j = st.ToJSON();
  for (const char* k : {"total", "captors_running", "captors_failed", "tasks_active", "frames_pool_inflight",
                        "frames_pool_high_water", "frames_pool_blocked_total", "frames_pool_limit", "by_device"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  // Together with the loop above this fixes the set of keys: none missing and none added.
  EXPECT_EQ(j.size(), 9u);
  // Works the limit out from the options by the service's own rule, where zero or less is reported
  // as 0.
  EXPECT_EQ(j["frames_pool_limit"], svc_->options().FramePoolMaxInFlight > 0 ? svc_->options().FramePoolMaxInFlight : 0);
  EXPECT_EQ(j["tasks_active"], nlohmann::json::object());
  EXPECT_EQ(j["total"], 1);
  const auto& cam = j["by_device"]["cam1"];
  // The keys inside a camera's entry are capitalised, unlike the lower-case ones at the top level.
  EXPECT_EQ(cam["DeviceID"], "cam1");
  EXPECT_TRUE(cam["Sub"].is_null());
  ASSERT_TRUE(cam["Main"].is_object());
  EXPECT_EQ(cam["Main"]["Stream"], "main");
}

// Counts what reaches the sink, per task, and lets every frame go.
class PerTaskCountingSink final : public FrameSink {
 public:
  // Called from the subscribers' threads, one per task, hence the lock. The frame is taken by
  // value and left unnamed, so this reference to it is given up when the call ends.
  void OnFrame(std::string_view deviceID, std::string_view task, FrameRef) override {
    std::lock_guard lock(mu_);
    ++counts_[std::string(deviceID) + "/" + std::string(task)];
  }
  // An unknown key reads as 0, and is added to the map by the lookup, so the method cannot be
  // const.
  int Count(const std::string& key) {
    std::lock_guard lock(mu_);
    return counts_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// Only the vehicle rate on main can vary. The person task and the snapshot, both on sub, stay
// fixed, so two configurations with the same addresses differ in what main's captor needs and in
// nothing else.
std::string CamConfig(const std::string& main, const std::string& sub, int vehicleFPS) {
  return R"({"streams":{"main":{"url":")" + main + R"("},"sub":{"url":")" + sub + R"("}},)" +
         R"("tasks":{"vehicle":{"source":"main","fps":)" + std::to_string(vehicleFPS) +
         R"(},"person":{"source":"sub","fps":5}},"snapshot":{"source":"sub","every_seconds":5}})";
}

// The whole road against loopback cameras: real ffprobe and ffmpeg, ticks
// driven by the injected clock.
TEST(ServiceCameras, ReconcilesAgainstLiveCameras) {
  auto rtsp = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
  ASSERT_TRUE(rtsp) << rtsp.error().Text();
  auto http = fp::testing::Camera::Start(fp::testing::CameraKind::HTTP);
  ASSERT_TRUE(http) << http.error().Text();

  TempDir dir;
  AuditRecorder audit;
  auto clock = std::make_shared<ManualClock>();
  auto lister = std::make_shared<MemLister>();
  lister->withoutStreamURL = true;
  auto sink = std::make_shared<PerTaskCountingSink>();
  const std::string mainURL = (*rtsp)->URL(), subURL = (*http)->URL();
  lister->Put(Dev("cam1", CamConfig(mainURL, subURL, 2), mainURL));
  lister->Put(Dev("nomain", R"({"streams":{"sub":{"url":")" + subURL + R"("}}})", ""));

  Options o;
  o.BaseDir = dir.str();
  o.DevicesRepo = lister;
  o.Audit = audit.Func();
  o.Sink = sink;
  o.Clock = clock;
  // A limited pool, so frames that were not given back would in time hold up the captors.
  o.FramePoolMaxInFlight = 32;
  Service svc(std::move(o));

  fp::testing::BackgroundRun run([&](const Context& ctx) { return svc.Run(ctx); });

  // First tick: exactly the two captors of cam1, none for the device
  // without a main stream.
  ASSERT_TRUE(svc.Reconciler().WaitForTicks(1, std::chrono::seconds(10)));
  EXPECT_EQ(svc.Registry().Keys(), (std::vector<Key>{{"cam1", "main"}, {"cam1", "sub"}}));
  EXPECT_EQ(audit.Payloads("streamcapture.no_stream_configured"),
            (std::vector<std::string>{R"({"device_id":"nomain"})"}));
  // All three conditions are needed: a running state alone does not show that frames reach the
  // sink, and each stream feeds its own task. On a time-out the status document is printed to show
  // which stream lagged.
  ASSERT_TRUE(fp::testing::Eventually(
      [&] {
        auto st = svc.StatusSnapshot();
        return st.Running == 2 && sink->Count("cam1/vehicle") > 0 && sink->Count("cam1/person") > 0;
      },
      std::chrono::seconds(20)))
      << svc.StatusSnapshot().ToJSON().dump();
  // The snapshot is due every 5 s of real time, as its writer does not follow the manual clock; 10
  // s leaves room for a second try.
  ASSERT_TRUE(fp::testing::Eventually(
      [&] { return std::filesystem::exists(dir.path() / "snapshots" / "cam1" / "latest.jpg"); },
      std::chrono::seconds(10)));
  auto j = svc.StatusSnapshot().ToJSON();
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["captors_running"], 2);
  EXPECT_EQ(j["captors_failed"], 0);
  EXPECT_EQ(j["by_device"]["cam1"]["Main"]["State"], "running");
  EXPECT_EQ(j["by_device"]["cam1"]["Sub"]["State"], "running");
  EXPECT_GT(svc.FramePoolHighWater(), 0);

  // A changed task rate restarts only that stream's captor.
  const std::string mainStarted = R"({"device_id":"cam1","stream":"main"})";
  const std::string subStarted = R"({"device_id":"cam1","stream":"sub"})";
  EXPECT_EQ(audit.Payloads("streamcapture.captor_started").size(), 2u);
  // The vehicle rate goes from 2 to 3. The tick should stop and restart main and leave sub alone:
  // one stop entry, two starts for main in total and still one for sub.
  lister->Put(Dev("cam1", CamConfig(mainURL, subURL, 3), mainURL));
  // The ticker has to be asleep on the manual clock before it is advanced; otherwise it could set
  // its next wake-up from the later time and the tick would not come.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Equals the default reconcile period, which the options above leave unchanged, so this brings
  // exactly one more tick.
  clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(svc.Reconciler().WaitForTicks(2, std::chrono::seconds(10)));
  EXPECT_EQ(audit.Payloads("streamcapture.captor_stopped"), (std::vector<std::string>{mainStarted}));
  auto started = audit.Payloads("streamcapture.captor_started");
  EXPECT_EQ(std::count(started.begin(), started.end(), mainStarted), 2);
  EXPECT_EQ(std::count(started.begin(), started.end(), subStarted), 1);
  // The replacement captor needs real time to connect. Waiting for both streams to run makes the
  // next step stop live captors.
  ASSERT_TRUE(fp::testing::Eventually([&] { return svc.StatusSnapshot().Running == 2; }, std::chrono::seconds(20)));

  // A disabled device's captors stop at the next tick.
  auto off = Dev("cam1", CamConfig(mainURL, subURL, 3), mainURL);
  off.Enabled = false;
  lister->Put(off);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(svc.Reconciler().WaitForTicks(3, std::chrono::seconds(10)));
  // Registry and bundles must both be empty here. This path goes through StopCaptor, not Pause, so
  // each stop is audited.
  EXPECT_TRUE(svc.Registry().Keys().empty());
  EXPECT_TRUE(svc.StalledKills().empty());
  // One from the restart of main and two from disabling the device.
  EXPECT_EQ(audit.Count("streamcapture.captor_stopped"), 3);
  EXPECT_EQ(svc.StatusSnapshot().Total, 0);
  // Every frame went back to the pool.
  EXPECT_TRUE(fp::testing::Eventually([&] { return svc.FramePoolInFlight() == 0; }));

  Status result = run.Stop();
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

}  // namespace
}  // namespace fp::streamcapture
