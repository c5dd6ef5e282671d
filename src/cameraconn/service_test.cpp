#include "cameraconn/service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <thread>

#include "cameraconn/test_servers.h"
#include "core/timefmt.h"
#include "storage/repositories/connectivity.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/test_util.h"
#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/http_double.h"

namespace fp::cameraconn {
namespace {

using namespace std::chrono_literals;
using fp::testing::AuditRecorder;
using fp::testing::Recorded;

// The service over a real state.db: the devices repository lists, the
// connectivity repository stores. Probes are scripted per device unless a
// test uses the real probers.
class ServiceTest : public repositories::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    devices_ = std::make_shared<repositories::DevicesRepo>(db());
    health_ = std::make_shared<repositories::CameraConnectivityRepo>(db());
  }

  Options Opts(bool scripted = true) {
    Options o;
    o.Devices = std::make_shared<FuncLister>([d = devices_](const Context& ctx) { return d->ListEnabled(ctx); });
    o.Health = std::make_shared<FuncHealthStore>(
        [this](const Context& ctx, const std::string& id, const std::string& status, int64_t n, SysTime at) {
          ++persisted_;
          return health_->SetConnectivity(ctx, id, status, n, at);
        });
    o.Audit = audit_.Func();
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, logs_).Component("cameraconn");
    o.PauseDevice = [this](const std::string& id) { calls_.push_back("pause " + id); };
    o.ResumeDevice = [this](const std::string& id) { calls_.push_back("resume " + id); };
    o.Clock = clock_;
    if (scripted)
      o.ProberFactory = [this](const domain::Device& d) -> std::shared_ptr<Prober> {
        return std::make_shared<ProberFunc>([this, id = d.ID](const Context&, const std::string& target) -> Status {
          probes_.push_back(id + " " + target);
          if (reachable_[id]) return Ok();
          return Fail("unreachable");
        });
      };
    return o;
  }

  void PutDevices(const std::vector<std::pair<std::string, std::string>>& idAndURL) {
    std::vector<domain::Device> list;
    for (const auto& [id, url] : idAndURL) {
      domain::Device d;
      d.ID = id;
      d.Name = id;
      d.Kind = "ipcam";
      d.StreamURL = url;
      d.Enabled = true;
      list.push_back(d);
    }
    ASSERT_TRUE(devices_->Replace(Context::Background(), list));
  }

  std::string Row(const std::string& id) {
    std::string v = "<none>";
    auto st = db().QueryRow(
        Context::Background(),
        "SELECT connectivity_status, IFNULL(connectivity_last_probe_at, -1), connectivity_consec_failures "
        "FROM devices WHERE cindral_device_id = ?",
        {id}, [&](const storage::Row& r) {
          v = fmt::format("{}|{}|{}", r.Text(0), r.Int(1) - start_, r.Int(2));
          return Ok();
        });
    EXPECT_TRUE(st);
    return v;
  }

  std::vector<Recorded> Audit() { return audit_.Entries(); }

  // One pass after moving the clock on.
  void PassAfter(std::chrono::seconds d, Service& svc) {
    clock_->Advance(d);
    svc.Reconcile(Context::Background());
  }

  static Recorded Change(const std::string& status, const std::string& id, const std::string& prev) {
    return {"camera.connectivity." + status, fmt::format(R"({{"device_id":"{}","prev":"{}"}})", id, prev)};
  }

  std::shared_ptr<repositories::DevicesRepo> devices_;
  std::shared_ptr<repositories::CameraConnectivityRepo> health_;
  const int64_t start_ = 1'750'000'000;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(FromUnixSeconds(start_));
  std::shared_ptr<logging::CaptureWriter> logs_ = std::make_shared<logging::CaptureWriter>();
  AuditRecorder audit_;
  std::vector<std::string> calls_;
  std::vector<std::string> probes_;
  std::map<std::string, bool> reachable_;
  int persisted_ = 0;
};

TEST_F(ServiceTest, NewReachableCameraGoesOnlineAndWaitsTheOnlineInterval) {
  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}});
  reachable_["cam1"] = true;
  Service svc(Opts());
  svc.Reconcile(Context::Background());
  EXPECT_EQ(probes_, std::vector<std::string>{"cam1 rtsp://10.1.1.1/live"});
  EXPECT_EQ(Row("cam1"), "online|0|0");
  EXPECT_EQ(Audit(), std::vector<Recorded>{Change("online", "cam1", "unknown")});

  PassAfter(299s, svc);
  EXPECT_EQ(probes_.size(), 1u);
  PassAfter(1s, svc);
  EXPECT_EQ(probes_.size(), 2u);
  EXPECT_EQ(persisted_, 2);  // stored on every probe, also without a change
  EXPECT_EQ(Row("cam1"), "online|300|0");
  EXPECT_EQ(Audit().size(), 1u);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceTest, ThreeFailuresTakeACameraOfflineAndPauseItUntilItAnswers) {
  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}});
  reachable_["cam1"] = true;
  Service svc(Opts());
  svc.Reconcile(Context::Background());
  reachable_["cam1"] = false;

  PassAfter(300s, svc);
  EXPECT_EQ(Row("cam1"), "degraded|300|1");
  PassAfter(30s, svc);  // degraded waits 60 s
  EXPECT_EQ(probes_.size(), 2u);
  PassAfter(30s, svc);
  EXPECT_EQ(Row("cam1"), "degraded|360|2");
  EXPECT_TRUE(calls_.empty());
  PassAfter(60s, svc);
  EXPECT_EQ(Row("cam1"), "offline|420|3");
  EXPECT_EQ(calls_, std::vector<std::string>{"pause cam1"});
  PassAfter(30s, svc);  // offline every 30 s; no second pause
  EXPECT_EQ(Row("cam1"), "offline|450|4");
  EXPECT_EQ(calls_.size(), 1u);

  reachable_["cam1"] = true;
  PassAfter(30s, svc);
  EXPECT_EQ(Row("cam1"), "online|480|0");
  EXPECT_EQ(calls_, (std::vector<std::string>{"pause cam1", "resume cam1"}));
  EXPECT_EQ(Audit(), (std::vector<Recorded>{Change("online", "cam1", "unknown"), Change("degraded", "cam1", "online"),
                                         Change("offline", "cam1", "degraded"), Change("online", "cam1", "offline")}));
}

TEST_F(ServiceTest, FirstFailureDegradesAndRecoveryFromDegradedTouchesNoCapture) {
  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}, {"cam2", "http://10.1.1.2/"}});
  reachable_["cam2"] = true;
  Service svc(Opts());
  svc.Reconcile(Context::Background());
  EXPECT_EQ(Row("cam1"), "degraded|0|1");
  EXPECT_EQ(Row("cam2"), "online|0|0");
  reachable_["cam1"] = true;
  PassAfter(59s, svc);
  EXPECT_EQ(probes_.size(), 2u);
  PassAfter(1s, svc);
  EXPECT_EQ(Row("cam1"), "online|60|0");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Audit(), (std::vector<Recorded>{Change("degraded", "cam1", "unknown"), Change("online", "cam2", "unknown"),
                                         Change("online", "cam1", "degraded")}));
}

TEST_F(ServiceTest, IntervalsAndThresholdFromOptions) {
  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}});
  auto o = Opts();
  o.DegradedInterval = 10s;
  o.OfflineInterval = 15s;
  o.FailuresToOffline = 2;
  Service svc(std::move(o));
  svc.Reconcile(Context::Background());
  PassAfter(10s, svc);
  EXPECT_EQ(Row("cam1"), "offline|10|2");
  PassAfter(10s, svc);
  EXPECT_EQ(probes_.size(), 2u);
  PassAfter(5s, svc);
  EXPECT_EQ(probes_.size(), 3u);
}

TEST_F(ServiceTest, ADeviceThatLeavesStartsOverAndGetsItsCaptureBack) {
  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}, {"cam2", "rtsp://10.1.1.2/live"}});
  auto o = Opts();
  o.FailuresToOffline = 1;
  o.DegradedInterval = 30s;
  Service svc(std::move(o));
  svc.Reconcile(Context::Background());  // both degraded
  PassAfter(30s, svc);                   // both offline, paused
  ASSERT_EQ(calls_, (std::vector<std::string>{"pause cam1", "pause cam2"}));

  PutDevices({{"cam2", "rtsp://10.1.1.2/live"}});
  PassAfter(1s, svc);
  EXPECT_EQ(calls_, (std::vector<std::string>{"pause cam1", "pause cam2", "resume cam1"}));

  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}, {"cam2", "rtsp://10.1.1.2/live"}});
  reachable_["cam1"] = true;
  PassAfter(1s, svc);
  auto a = Audit();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), Change("online", "cam1", "unknown"));
  EXPECT_EQ(calls_.size(), 3u);  // its capture was already handed back
}

TEST_F(ServiceTest, ListAndStoreFailuresAreLogged) {
  auto o = Opts();
  o.Devices = std::make_shared<FuncLister>(
      [](const Context&) -> Result<std::vector<domain::Device>> { return Fail("devices list enabled: disk I/O error"); });
  Service broken(std::move(o));
  broken.Reconcile(Context::Background());
  EXPECT_TRUE(probes_.empty());
  ASSERT_EQ(logs_->Count("cameraconn list devices failed"), 1);
  EXPECT_NE(logs_->Text().find(
                R"("level":"WARN","msg":"cameraconn list devices failed","component":"cameraconn","error":"devices list enabled: disk I/O error")"),
            std::string::npos)
      << logs_->Text();

  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}});
  reachable_["cam1"] = true;
  auto o2 = Opts();
  o2.Health = std::make_shared<FuncHealthStore>(
      [](const Context&, const std::string&, const std::string&, int64_t, SysTime) -> Status {
        return Fail("camera health set connectivity: database is locked");
      });
  Service svc(std::move(o2));
  svc.Reconcile(Context::Background());
  EXPECT_NE(
      logs_->Text().find(
          R"("msg":"cameraconn persist failed","component":"cameraconn","device":"cam1","error":"camera health set connectivity: database is locked")"),
      std::string::npos)
      << logs_->Text();
  EXPECT_EQ(Audit(), std::vector<Recorded>{Change("online", "cam1", "unknown")});  // the status stays valid
}

TEST_F(ServiceTest, RealProbesAgainstLoopbackCameras) {
  testsupport::Listener rtsp(true);
  testsupport::WebServer web;
  const int closed = testsupport::ClosedPort();
  PutDevices({
      {"up-rtsp", fmt::format("rtsp://admin:secret@127.0.0.1:{}/live", rtsp.Port())},
      {"up-http", fmt::format("http://admin:secret@127.0.0.1:{}/", web.Port())},
      {"down", fmt::format("rtsp://admin:secret@127.0.0.1:{}/live", closed)},
  });
  Service svc(Opts(false));

  auto [ctx, cancel] = Context::Background().WithCancel();
  Status result = Ok();
  std::thread t([&, ctx = ctx] { result = svc.Run(ctx); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // the first pass ran at once
  EXPECT_EQ(Row("up-rtsp"), "online|0|0");
  EXPECT_EQ(Row("up-http"), "online|0|0");
  EXPECT_EQ(Row("down"), "degraded|0|1");
  clock_->Advance(60s);  // next pass: only "down" is due
  ASSERT_TRUE(fp::testing::Eventually([&] { return Row("down") == "degraded|60|2"; }));
  cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));

  EXPECT_EQ(web.Requests().size(), 1u);
  for (const auto& e : Audit()) EXPECT_EQ(e.Payload.find("secret"), std::string::npos) << e.Payload;
  EXPECT_EQ(logs_->Text().find("secret"), std::string::npos);
}

// A camera whose captors keep delivering frames is never paused by a probe
// that fails: capture proves it reachable. Once the frames stop, the failed
// probes count again.
TEST_F(ServiceTest, FramesFromCaptureKeepAFailingProbeFromPausing) {
  PutDevices({{"cam1", "rtsp://10.1.1.1/live"}});
  reachable_["cam1"] = false;
  int64_t frames = 0;
  Options o = Opts();
  o.FramesDelivered = [&](const std::string& id) { return id == "cam1" ? frames : 0; };
  Service svc(std::move(o));
  frames = 40;
  svc.Reconcile(Context::Background());
  EXPECT_EQ(Row("cam1"), "online|0|0");
  for (int i = 1; i <= 4; ++i) {
    frames += 1500;
    PassAfter(300s, svc);
    EXPECT_EQ(Row("cam1"), fmt::format("online|{}|0", 300 * i));
  }
  // A new captor starts its count again from zero: still frames.
  frames = 12;
  PassAfter(300s, svc);
  EXPECT_EQ(Row("cam1"), "online|1500|0");
  EXPECT_TRUE(calls_.empty());

  // No new frames: the probe's failures count.
  PassAfter(300s, svc);
  EXPECT_EQ(Row("cam1"), "degraded|1800|1");
  PassAfter(60s, svc);
  PassAfter(60s, svc);
  EXPECT_EQ(Row("cam1"), "offline|1920|3");
  EXPECT_EQ(calls_, std::vector<std::string>{"pause cam1"});
}

// Real probers, chosen by the device: an "onvif" (or "http") device with an
// RTSP stream URL is probed on its RTSP port and stays online; a
// self-signed HTTPS camera is reachable when its settings skip
// verification.
TEST_F(ServiceTest, RealProbesFollowTheStreamURLAndTheDeviceSettings) {
  auto cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  auto tls = fp::testing::HttpDouble::Start({.TLS = true});
  ASSERT_TRUE(tls) << tls.error().Text();
  (*tls)->Script("POST", "/.*", {fp::testing::Reply{.Status = 500}});
  (*tls)->Script("HEAD", "/.*", {fp::testing::Reply{.Status = 200}});
  auto dev = [](std::string id, std::string kind, std::string url, std::string config = "") {
    domain::Device d;
    d.ID = d.Name = std::move(id);
    d.Kind = std::move(kind);
    d.StreamURL = std::move(url);
    d.ConfigJSON = std::move(config);
    d.Enabled = true;
    return d;
  };
  ASSERT_TRUE(devices_->Replace(Context::Background(),
                                {dev("onvif-rtsp", "onvif", (*cam)->URL("admin:pa ss")),
                                 dev("http-rtsp", "HTTP", (*cam)->URL()),
                                 dev("tls-skip", "onvif", (*tls)->BaseURL() + "/", R"({"rtsp":{"tls_skip_verify":true}})"),
                                 dev("tls-strict", "http", (*tls)->BaseURL() + "/")}));
  Options o = Opts(false);
  o.OnlineInterval = 60s;
  o.DegradedInterval = 60s;
  Service svc(std::move(o));
  svc.Reconcile(Context::Background());
  for (int i = 1; i <= 3; ++i) PassAfter(60s, svc);
  EXPECT_EQ(Row("onvif-rtsp"), "online|180|0");
  EXPECT_EQ(Row("http-rtsp"), "online|180|0");
  EXPECT_EQ(Row("tls-skip"), "online|180|0");
  EXPECT_EQ(Row("tls-strict"), "offline|180|4");
  EXPECT_EQ(calls_, std::vector<std::string>{"pause tls-strict"});
  // The self-signed camera was asked on its ONVIF endpoint, and only the one
  // that skips verification got that far: at most once a probe. How many of
  // the four the double recorded is not fixed: on a loaded machine its
  // server can answer a slow request itself (its own read time-out) before
  // the routes see it, and any answer shows the camera reachable.
  EXPECT_GE((*tls)->Count("POST", "/onvif/device_service"), 1u);
  EXPECT_LE((*tls)->Count("POST", "/onvif/device_service"), 4u);
}

}  // namespace
}  // namespace fp::cameraconn
