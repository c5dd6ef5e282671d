// Auto-tuning as the agent wires it: the inference service runs the
// statistics, tuning, reward and platform loops on an injected clock, over
// a real state.db and the loopback platform double.
#include "app/wire_tuning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "app/inference_inputs_fixture.h"
#include "app/wire_inference.h"
#include "app/wire_platform.h"
#include "httptransport/transport.h"
#include "testing/http_double.h"
#include "testing/tempdir.h"
#include "core/files.h"
#include "inference/tuning/test_platform.h"
#include "inference/tuning/test_store.h"
#include "storage/storage.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"
#include "testing/models.h"
#include "testing/platform_double.h"
#include "testing/build_paths.h"

// LeakSanitizer: ONNX Runtime, loaded in this process by the wired
// inference test, keeps a few bytes of its own for the life of the process;
// they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace fp::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fp::testing::Eventually;
using fp::testing::PlatformDouble;

// Generous: each wait ends as soon as its condition holds, and the loops
// may be starved for a while on a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(60);


constexpr const char* kRecommendation =
    R"({"schema_version":1,"device_id":"cam-1","cluster_id":"c-1","cluster_confidence":0.9,)"
    R"("recommended_tuning":{"coco_threshold":0.42,"plate_threshold":0.5,"scrfd_threshold":0.5,)"
    R"("stacker_iou":0.3,"stacker_window_ms":2500,"plate_window_ms":2000},"rationale":"cluster"})";

// The bearer token goes only where the origin equals the platform's.
TEST(TuningURLTest, OriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* name;
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"platform path", "https://api.ferrand.example/v1/x", "https://api.ferrand.example"},
      {"letter case and default port", "HTTPS://API.Ferrand.Example:443/v1", "https://api.ferrand.example"},
      {"another port", "https://api.ferrand.example:8443/v1", "https://api.ferrand.example:8443"},
      {"credentials are no part of it", "https://user:pw@evil.example/x", "https://evil.example"},
      {"a look-alike with an at sign", "https://api.ferrand.example@evil.example/x", "https://evil.example"},
      {"plain http", "http://127.0.0.1:80/up", "http://127.0.0.1"},
      {"query right after the host", "https://evil.example?x=https://api.ferrand.example", "https://evil.example"},
      {"no scheme", "api.ferrand.example/v1", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(URLOrigin(k.url), k.origin);
  }
}

// A tuning URL set to another host receives the exchange without the
// platform's bearer token; the platform's own URL still gets it.
TEST(TuningURLTest, OnlyThePlatformOriginGetsTheBearerToken) {
  auto platform = fp::testing::HttpDouble::Start();
  auto other = fp::testing::HttpDouble::Start();
  ASSERT_TRUE(platform && other);
  for (auto* d : {platform->get(), other->get()}) d->Script("GET", ".*", {fp::testing::Reply::JSON(200, "{}")});
  fp::testing::TempDir dir;
  auto store = storage::OpenWith(Context::Background(), dir.file("state.db"), {});
  ASSERT_TRUE(store) << store.error().Text();
  config::Config cfg;
  cfg.CindralBaseURL = (*platform)->BaseURL();
  auto link = std::make_shared<PlatformLink>();
  link->In.Cfg = &cfg;
  link->In.DB = (*store)->DB();
  link->In.Transport = std::make_shared<httptransport::Transport>();
  config::StartupSettings s;
  s.ServerTuningRecommendURL = (*other)->BaseURL() + "/recommend";
  auto x = ExchangeInputs(s, cfg.CindralBaseURL, dir.file("data"), link, nullptr);
  ASSERT_TRUE(x.Call);
  for (const std::string& url : {x.RecommendURL("es-1"), x.UploadURL("es-1")}) {
    httptransport::Request req;
    req.URL = url;
    auto r = x.Call(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto away = (*other)->Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].HasHeader("Authorization"));
  auto home = (*platform)->Requests();
  ASSERT_EQ(home.size(), 1u);
  EXPECT_TRUE(home[0].HasHeader("Authorization"));
  EXPECT_TRUE((*store)->Close());
}

TEST(TuningURLTest, DefaultEscapesTheAgentIdAndTheSettingReplacesIt) {
  EXPECT_EQ(TuningURL("https://p", "es/1", "tuning/upload", ""), "https://p/v1/sensors/edge-servers/es%2F1/tuning/upload");
  EXPECT_EQ(TuningURL("https://p", "", "tuning/recommend", ""), "https://p/v1/sensors/edge-servers//tuning/recommend");
  EXPECT_EQ(TuningURL("https://p", "es-1", "tuning/upload", "http://127.0.0.1:1/up"), "http://127.0.0.1:1/up");
}

class TuningWiringTest : public tuning::StateDBTest {
 protected:
  void SetUp() override {
    ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
    clock_->Set(std::chrono::floor<std::chrono::seconds>(SystemClock()->Now()));
    ASSERT_NO_FATAL_FAILURE(StateDBTest::SetUp());
    db_ = store_->DB();
    std::vector<domain::Device> devices;
    for (const char* id : {"cam-1", "cam-locked"}) {
      domain::Device d;
      d.ID = id;
      d.Name = id;
      d.Kind = "camera";
      d.Enabled = true;
      devices.push_back(d);
    }
    ASSERT_TRUE(repositories::NewDevices(db_).Replace(ctx_, devices));
    tuning_repo_.emplace(repositories::NewCameraTuning(db_, clock_));
    repositories::CameraTuningRow locked;
    locked.DeviceID = "cam-locked";
    locked.Locked = true;
    locked.CocoThreshold = 0.5;
    locked.PlateThreshold = 0.5;
    locked.SCRFDThreshold = 0.5;
    locked.StackerIoU = 0.3;
    locked.StackerWindowMs = 1500;
    locked.PlateWindowMs = 2000;
    locked.UpdatedReason = "manual:locked";
    ASSERT_TRUE(tuning_repo_->Upsert(ctx_, locked));
    tuning_ = std::make_shared<tuning::CameraTuningAdapter>(*tuning_repo_);
    auto provider = tuning::NewCachedProvider(ctx_, *tuning_);
    ASSERT_TRUE(provider) << provider.error().Text();
    provider_ = std::move(*provider);

    const fs::path models = dir_.path() / "models";
    auto gen = fp::testing::GenerateModels(models.string());
    ASSERT_TRUE(gen) << gen.error().Text();
    ASSERT_TRUE(AtomicWriteFile((models / "MANIFEST.json").string(), fp::testing::kVehicleManifest));
    settings_.ModelsDir = models.string();
    settings_.TuningPolicy = "bandit";
    settings_.MotionGate = false;

    ASSERT_NO_FATAL_FAILURE(net_.Start("es-double-1"));
    platform_ = net_.Double.get();
    platform_->SetRecommendation("cam-1", kRecommendation);
  }

  InferenceInputs Inputs() {
    TuningExchangeInputs x;
    x.AgentID = [] { return std::string("es-double-1"); };
    x.RecommendURL = [base = platform_->BaseURL()](std::string_view id) {
      return TuningURL(base, std::string(id), "tuning/recommend", "");
    };
    x.UploadURL = [base = platform_->BaseURL()](std::string_view id) {
      return TuningURL(base, std::string(id), "tuning/upload", "");
    };
    x.UploadEnabled = true;
    x.BufferDir = (dir_.path() / "data" / "server-tuning" / "pending").string();
    x.Call = net_.Call();
    InferenceInputs in = StoreInferenceInputs(settings_, dir_.file("data"), db_, clock_);
    in.Audit = bus_.Func();
    in.DirectAudit = direct_.Func();
    in.Provider = provider_;
    in.Stats = stats_;
    in.Rewards = rewards_;
    in.TuningStore = tuning_;
    in.Exchange = std::move(x);
    in.TuningClock = clock_;
    return in;
  }

  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = db_.Query(ctx_, sql, {}, [&](const storage::Row& r) {
      n = r.Int(0);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string out;
    auto st = db_.Query(ctx_, sql, {}, [&](const storage::Row& r) {
      out = r.Text(0);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }

  // Moves the clock in steps of 5 minutes, so every loop ticks on each of
  // its periods, and waits for the loops to be asleep again after each.
  void Pass(Duration d, int sleepers) {
    for (Duration done{}; done < d; done += 5min) {
      clock_->Advance(5min);
      ASSERT_TRUE(clock_->WaitForSleepers(sleepers, kDeadline));
    }
  }

  void PushDetections(int n, float score) {
    for (int i = 0; i < n; ++i) {
      stats_->Push("cam-1", "coco", tuning::Sample{clock_->Now(), score, false, false, -1, 0});
      rewards_->Push(tuning::RewardSignal{"cam-1", tuning::SignalEmitted, 1, clock_->Now()});
    }
  }

  storage::DB db_;
  std::optional<repositories::CameraTuningRepo> tuning_repo_;
  std::shared_ptr<tuning::CameraTuningAdapter> tuning_;
  std::shared_ptr<tuning::CachedProvider> provider_;
  std::shared_ptr<tuning::StatsCollector> stats_ = tuning::NewStatsCollector(tuning::kStatsSampleLimit, clock_);
  std::shared_ptr<tuning::RewardCollector> rewards_ = tuning::NewRewardCollector(clock_);
  config::StartupSettings settings_;
  tuning::EnrolledPlatform net_;
  PlatformDouble* platform_ = nullptr;
  fp::testing::AuditRecorder bus_;
  fp::testing::AuditRecorder direct_;
};

TEST_F(TuningWiringTest, InferenceRunsTheTuningLoopsAndTheExchange) {
  auto p = BuildInference(Inputs());
  ASSERT_TRUE(p && p->Service && p->Knobs && p->Recommendations && p->Uploader);
  ASSERT_EQ(direct_.Entries().size(), 1u);
  EXPECT_EQ(direct_.Entries()[0].Kind, "tuning.policy_selected");
  EXPECT_EQ(direct_.Entries()[0].Payload, R"({"policy":"bandit"})");

  TaskBodies bodies;
  AddInferenceTasks(bodies, *p);
  // Stopped when the test ends, however it ends.
  fp::testing::BackgroundRun inference([&](const Context& ctx) { return bodies.at("inference")(ctx); });
  // Aggregator, auto-tuner, two retentions, reward snapshots, uploader and
  // poll, besides the service's own sweeps: all eleven asleep on the clock
  // before it first moves, or a late starter would wake a period late.
  constexpr int kLoops = 11;
  ASSERT_TRUE(Eventually([&] { return clock_->Sleepers() >= kLoops; }, kDeadline));
  const int sleepers = clock_->Sleepers();

  // Statistics: one bucket per (camera, detector) and period.
  PushDetections(60, 0.3f);
  Pass(5min, sleepers);
  ASSERT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM camera_observation_stats") == 1; }, kDeadline));
  EXPECT_EQ(Text("SELECT device_id || '/' || detector || '/' || sample_count FROM camera_observation_stats"),
            "cam-1/coco/60");
  ASSERT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM camera_bandit_rewards") == 1; }, kDeadline));

  // The hourly evaluation: bootstrap under the bandit's name, warm-up on the
  // rule policy, history with the reasons; the locked camera untouched.
  Pass(55min, sleepers);
  ASSERT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM camera_tuning_history") >= 1; }, kDeadline));
  EXPECT_EQ(Text("SELECT policy FROM camera_tuning WHERE device_id = 'cam-1'"), "bandit");
  EXPECT_EQ(Text("SELECT updated_reason FROM camera_tuning WHERE device_id = 'cam-1'"),
            "auto:bandit.warmup,low_p50_score");
  EXPECT_EQ(Text("SELECT rules_fired FROM camera_tuning_history WHERE device_id = 'cam-1'"),
            "bandit.warmup,low_p50_score");
  EXPECT_EQ(Text("SELECT updated_reason FROM camera_tuning WHERE device_id = 'cam-locked'"), "manual:locked");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM camera_tuning_history WHERE device_id = 'cam-locked'"), 0);
  // The one reward moved the posteriors of the arms in force.
  const int64_t moved = Count("SELECT COUNT(*) FROM camera_bandit_posteriors WHERE device_id = 'cam-1'");
  EXPECT_EQ(moved, 9);
  const std::string sums = "SELECT CAST(SUM(alpha + beta) AS INTEGER) FROM camera_bandit_posteriors";
  EXPECT_EQ(Count(sums), 27);

  // The poll of the same hour cached the recommendation; the camera has one
  // statistics row of its own, so the detectors read the recommendation.
  ASSERT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM camera_tuning_server") == 1; }, kDeadline));
  ASSERT_TRUE(Eventually([&] { return p->Service->TuningFor("cam-1").CocoThreshold == 0.42f; }, kDeadline));
  EXPECT_EQ(p->Service->TuningFor("cam-1").StackerWindow, 2500ms);
  EXPECT_EQ(p->Service->TuningFor("cam-locked").CocoThreshold, 0.5f);

  // Three more evaluations without a new reward (two frozen, one not)
  // leave the posteriors as they are.
  Pass(3h, sleepers);
  EXPECT_EQ(Count(sums), 27);

  // The upload at six hours, with the platform down: kept as pending
  // files; back up, the next report sends them.
  platform_->SetTuningDown(true);
  Pass(2h, sleepers);
  const fs::path pending = dir_.path() / "data" / "server-tuning" / "pending";
  ASSERT_TRUE(Eventually(
      [&] {
        std::error_code ec;
        return fs::exists(pending, ec) &&
               std::distance(fs::directory_iterator(pending, ec), fs::directory_iterator{}) == 2;
      },
      kDeadline))
      << platform_->Http().Count("POST", PlatformDouble::kTuningUpload) << " upload requests";
  EXPECT_TRUE(platform_->TuningUploads().empty());
  platform_->SetTuningDown(false);
  Pass(6h, sleepers);
  ASSERT_TRUE(Eventually([&] { return platform_->TuningUploads().size() == 4; }, kDeadline));
  EXPECT_TRUE(fs::is_empty(pending));
  auto reqs = platform_->Http().Requests("POST", PlatformDouble::kTuningUpload);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer " + platform_->AccessToken());
  auto first = nlohmann::json::parse(platform_->TuningUploads()[0]);
  EXPECT_EQ(first["agent_id"], "es-double-1");

  (void)inference.Stop();  // how the cancelled run ends is not what this checks
}

// An agent enrolled through the console while it runs: the exchange built
// before the enrolment asks the platform under the new identity at once.
TEST_F(TuningWiringTest, AConsoleEnrolmentReachesTheExchangeWithoutARestart) {
  config::Config cfg;
  cfg.CindralBaseURL = platform_->BaseURL();
  PlatformInputs pin;
  pin.Cfg = &cfg;
  pin.Settings = &settings_;
  pin.DB = db_;
  pin.Audit = bus_.Func();
  pin.DirectAudit = direct_.Func();
  pin.Buses = events::NewBuses();
  pin.Transport = std::make_shared<httptransport::Transport>();
  auto link = BuildPlatformLink(std::move(pin));
  ASSERT_TRUE(link) << link.error().Text();
  InferenceInputs in = Inputs();
  in.Exchange = ExchangeInputs(settings_, cfg.CindralBaseURL, dir_.file("data"), *link, nullptr);
  auto p = BuildInference(std::move(in));
  ASSERT_TRUE(p && p->Recommendations && p->Uploader);

  auto enrolled = (*link)->Enrol(ctx_, "edge", "good");
  ASSERT_TRUE(enrolled) << enrolled.error().Text();
  p->Recommendations->Tick(ctx_);
  auto asked = platform_->Http().Requests("GET", PlatformDouble::kRecommend);
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) {
    EXPECT_EQ(r.Path, "/v1/sensors/edge-servers/es-double-1/tuning/recommend");
    EXPECT_EQ(r.Header("X-Agent-Id"), "es-double-1");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM camera_tuning_server"), 1);

  ASSERT_TRUE(p->Uploader->Post(ctx_, R"({"device_id":"cam-1"})"));
  auto sent = platform_->Http().Requests("POST", PlatformDouble::kTuningUpload);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Path, "/v1/sensors/edge-servers/es-double-1/tuning/upload");
}

}  // namespace
}  // namespace fp::app
