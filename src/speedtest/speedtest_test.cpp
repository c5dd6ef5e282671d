/*
 * Tests the scheduling service against a scripted runner, a recording store and a manual clock,
 * and the HTTP runner against a loopback server. ServiceTest runs the service on its own thread;
 * tests meet it by waiting until it sleeps on the clock, by holding a run open, or by polling with
 * Eventually. Scripted answers are set before the start or while the service sleeps, so no run
 * reads them half written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "speedtest/client.h"
#include "speedtest/service.h"
#include "speedtest/metrics.h"
#include "telemetry/metric_table.h"
#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/metric_readings.h"
#include "testing/speedtest_server.h"

namespace fp::speedtest {
namespace {

using fp::testing::AuditRecorder;
using fp::testing::Eventually;

// A runner whose next answer the test sets, and that can hold a run open
// until released.
class ScriptedRunner final : public Runner {
 public:
  // Counts and announces the run before it blocks, so a test can see it in progress while hold_ is
  // set. A set fail_ wins over next_.
  fp::Result<Result> Run(const Context& ctx) override {
    std::unique_lock lk(mu_);
    ++runs_;
    running_ = true;
    cv_.notify_all();
    ctx.Wait(cv_, lk, [&] { return !hold_; });
    running_ = false;
    if (fail_) return Fail(*fail_);
    return next_;
  }
  void Hold(bool h) {
    {
      std::lock_guard lk(mu_);
      hold_ = h;
    }
    cv_.notify_all();
  }
  // Sees a run only while it lasts, so call Hold(true) first; otherwise a quick run can be over
  // before this looks, and the wait ends in false after 10 s.
  bool WaitRunning() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return running_; });
  }
  int Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  Result next_;
  std::optional<Error> fail_;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false;
  bool running_ = false;
  int runs_ = 0;
};

struct Row {
  double Upload;
  std::string Trigger, Err, Name, Loc;
};

// Keeps the upload rate and the texts of each row; the time and the other figures are dropped.
class RecordingStore final : public Persister {
 public:
  Status InsertSpeedtest(const Context&, SysTime, double, double up, double, double, const std::string& name,
                         const std::string& loc, const std::string& trigger, const std::string& err) override {
    std::lock_guard lk(mu_);
    rows.push_back({up, trigger, err, name, loc});
    return Ok();
  }
  // Returns a copy, as the service's thread may be adding a row.
  std::vector<Row> Rows() {
    std::lock_guard lk(mu_);
    return rows;
  }
  std::mutex mu_;
  std::vector<Row> rows;
};

class ServiceTest : public ::testing::Test {
 protected:
  void Start(Options o) {
    svc_ = New(std::move(o));
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    // The thread holds its own copy of the context, since the local one is gone when Start
    // returns.
    thread_ = std::jthread([this, ctx = ctx] { (void)svc_->Run(ctx); });
  }
  // Cancelling comes before the release, so a held run that ends now finds the context done and
  // the loop stops. The join comes last, while svc_ still exists. cancel_ is empty in a test that
  // never called Start.
  void TearDown() override {
    if (cancel_) cancel_();
    runner_->Hold(false);
    if (thread_.joinable()) thread_.join();
  }
  Options Opts() {
    Options o;
    o.Run = runner_;
    o.Audit = audit_.Func();
    o.Store = store_;
    o.Clock = clock_;
    return o;
  }
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  AuditRecorder audit_;
  std::unique_ptr<Service> svc_;
  CancelFunc cancel_;
  std::jthread thread_;
};

TEST_F(ServiceTest, BootRunThenScheduleOneIntervalAfterItEnds) {
  runner_->next_.UploadMbps = 80;
  runner_->next_.DownloadMbps = 120.456;
  runner_->next_.LatencyMs = 12.3;
  Start(Opts());
  // A sleeper on the clock means that the boot run is over and the service is waiting for the
  // interval.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(runner_->Runs(), 1);
  EXPECT_EQ(svc_->Latest().Trigger, "boot");
  EXPECT_EQ(svc_->UploadBudgetMbps(), 40);
  // 40 Mbit/s times 125000 is 5000000 bytes per second.
  EXPECT_EQ(svc_->UploadBudgetBytesPerSec(), 5e6);
  auto e = audit_.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Kind, "speedtest.started");
  EXPECT_EQ(e[0].Payload, R"({"trigger":"boot"})");
  EXPECT_EQ(e[1].Kind, "speedtest.finished");
  // The audit rounds to two decimals, 120.456 to 120.46, while the result keeps the full value.
  EXPECT_EQ(e[1].Payload, R"({"trigger":"boot","download_mbps":120.46,"upload_mbps":80.00,"latency_ms":12.30})");
  // One second short of the interval, the service must still be asleep.
  clock_->Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(runner_->Runs(), 1);
  clock_->Advance(std::chrono::seconds(1));
  // The run happens on the service's thread some time after the clock moves, so the result is
  // polled for.
  ASSERT_TRUE(Eventually([&] { return svc_->Latest().Trigger == "schedule"; }));
  EXPECT_EQ(store_->Rows().size(), 2u);
}

TEST_F(ServiceTest, ForcesDuringARunGiveOneManualRun) {
  // Set before the start, so that the boot run cannot slip through.
  runner_->Hold(true);
  Start(Opts());
  ASSERT_TRUE(runner_->WaitRunning());
  EXPECT_TRUE(svc_->Running());
  // All three requests fall into the boot run and set the same flag.
  for (int i = 0; i < 3; ++i) svc_->Force();
  runner_->Hold(false);
  ASSERT_TRUE(Eventually([&] { return runner_->Runs() == 2 && !svc_->Running(); }));
  // Asleep again means no request is left over, so the count of 2 is final.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(runner_->Runs(), 2);
  EXPECT_EQ(svc_->Latest().Trigger, "manual");
  // A request while idle cuts the wait short.
  svc_->Force();
  ASSERT_TRUE(Eventually([&] { return runner_->Runs() == 3; }));
}

TEST_F(ServiceTest, FailedRunZeroesTheBudgetAndQuotesTheError) {
  runner_->next_.UploadMbps = 80;
  auto o = Opts();
  o.RunAtBoot = true;
  Start(o);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(svc_->UploadBudgetMbps(), 40);
  // The quotes and the line break check that the audit payload escapes the error text.
  runner_->fail_ = Error("speedtest: server list: \"bad\"\nline");
  svc_->Force();
  ASSERT_TRUE(Eventually([&] { return !svc_->Latest().Err.empty(); }));
  auto latest = svc_->Latest();
  EXPECT_EQ(latest.UploadMbps, 0);
  EXPECT_EQ(latest.Trigger, "manual");
  EXPECT_EQ(svc_->UploadBudgetMbps(), 0);
  // The audit entry is written before the result is published, so it must be there once the error
  // shows in Latest.
  auto e = audit_.Entries();
  EXPECT_EQ(e.back().Kind, "speedtest.failed");
  EXPECT_EQ(e.back().Payload, R"({"trigger":"manual","error":"speedtest: server list: \"bad\"\nline"})");
  auto rows = store_->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Err, latest.Err);
  EXPECT_EQ(latest.ToJSON()["error"], latest.Err);
}

// Of the three entries only the first counts: the second has no URL and the third is not an
// object.
TEST(ServerList, ParseAndLocation) {
  auto l = ParseServerList(R"([{"url":"http://a/","name":"","country":"BR","sponsor":"S"},{"name":"x"},1])");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].URL, "http://a");
  EXPECT_EQ(ServerLocation((*l)[0]), "BR");
  EXPECT_EQ(ServerLocation({"u", "Recife", "BR", ""}), "Recife, BR");
  EXPECT_EQ(ServerLocation({"u", "Recife", "", ""}), "Recife");
  // Valid JSON that is not an array is an error, not an empty list.
  EXPECT_FALSE(ParseServerList("{}"));
}

TEST(HTTPRunner, MeasuresTheLoopbackServer) {
  fp::testing::SpeedtestServer::Options so;
  // At these limits the download of 1000000 bytes and the upload of 500000 take about a quarter of
  // a second each, long enough to measure a rate.
  so.DownloadBytesPerSec = 4e6;
  so.UploadBytesPerSec = 2e6;
  auto srv = fp::testing::SpeedtestServer::Start(so);
  ASSERT_TRUE(srv) << srv.error().Text();
  ClientOptions co;
  co.ServerListURL = (*srv)->ListURL();
  co.DownloadBytes = 1000000;
  co.UploadBytes = 500000;
  co.LatencyProbes = 3;
  HTTPRunner r(co);
  auto res = r.Run(Context::Background());
  ASSERT_TRUE(res) << res.error().Text();
  // The link is paced: the measured rates cannot exceed the limits
  // (32 Mbit/s down, 16 Mbit/s up).
  EXPECT_GT(res->DownloadMbps, 0);
  // Five percent of slack for the pacing and the timing.
  EXPECT_LE(res->DownloadMbps, 32 * 1.05);
  EXPECT_GT(res->UploadMbps, 0);
  EXPECT_LE(res->UploadMbps, 16 * 1.05);
  EXPECT_GE(res->LatencyMs, 0);
  EXPECT_EQ(res->ServerName, "Loopback Sponsor");
  EXPECT_EQ(res->ServerLoc, "Loopback City, BR");
  // The whole body must arrive, as the upload rate is computed from the configured size.
  EXPECT_EQ((*srv)->UploadedBytes(), 500000);
}

TEST(HTTPRunner, UnreachableOrEmptyListFails) {
  struct Case {
    const char* name;
    std::string url;
    // Tells a missing list from one that could not be fetched: only the first matches
    // ErrNoServers.
    bool no_servers;
  } cases[] = {
      {"no list configured", "", true},
      {"unreachable list", "http://127.0.0.1:1/servers.json", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions co;
    co.ServerListURL = c.url;
    co.RequestTimeout = std::chrono::seconds(5);
    HTTPRunner r(co);
    auto res = r.Run(Context::Background());
    ASSERT_FALSE(res);
    EXPECT_EQ(Is(res.error(), ErrNoServers()), c.no_servers) << res.error().Text();
  }
}

// The latest measurement's figures: 0 before the first run, then what the
// boot run measured.
TEST_F(ServiceTest, MetricsReadTheLatestMeasurement) {
  const char* names[] = {"agent.network.download_mbps", "agent.network.upload_mbps", "agent.network.latency_ms",
                         "agent.network.jitter_ms"};
  {
    telemetry::Registry reg;
    // This service is never started, so its figures are those of an empty result. The registry
    // holds the only lasting reference to it.
    RegisterMetrics(reg, std::shared_ptr<const Service>(New(Opts())));
    testing::ExpectRegistersWhatItLists(reg, Metrics());
    testing::MetricReadings before(reg);
    for (auto name : names) EXPECT_EQ(before.Gauge(name), 0) << name;
  }
  runner_->next_.DownloadMbps = 92.5;
  runner_->next_.UploadMbps = 18.25;
  runner_->next_.LatencyMs = 21;
  runner_->next_.Jitter = 3.5;
  Start(Opts());
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  telemetry::Registry reg;
  // The fixture owns svc_, so the registry gets a pointer that does not. The registry is local to
  // the test and is gone before the fixture destroys the service.
  RegisterMetrics(reg, telemetry::Unowned(*svc_));
  testing::MetricReadings after(reg);
  // In the order of names; four different values reveal a row that reads the wrong field.
  const double want[] = {92.5, 18.25, 21, 3.5};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after.Gauge(names[i]), want[i]) << names[i];
}

}  // namespace
}  // namespace fp::speedtest
