#include "inference/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/timefmt.h"
#include "entitymanager/manager.h"
#include "inference/blob_writer.h"
#include "inference/emit_test_support.h"
#include "inference/model_retry.h"
#include "inference/intake.h"
#include "telemetry/registry.h"
#include "inference/metrics.h"
#include "streamcapture/frame.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"
#include "testing/models.h"
#include "testing/build_paths.h"
#include "testing/metric_readings.h"


namespace fp::inference {
namespace {

using namespace std::chrono_literals;

using fp::testing::Eventually;

// The object detector on the generated one-row model: every 32x32 picture
// holds a "car" at the centre with score 0.95.
constexpr const char* kManifest = R"({
  "schema_version": 1,
  "models": {
    "yolo11m-coco": {
      "path": "yolo_det.onnx", "version": "1.2.3", "sha256": "REPLACE_AT_BUILD_TIME",
      "input_name": "images", "output_name": "output0", "imgsz": 32,
      "class_names": ["person", "bicycle", "car"],
      "kind_class_map": {"vehicle": [1, 2], "person": [0]}
    },
    "scrfd-10g-bnkps": {
      "path": "scrfd.onnx", "version": "0.9", "sha256": "REPLACE_AT_BUILD_TIME",
      "input_name": "input.1", "outputs": {"score_8": "score_8", "bbox_8": "bbox_8"}, "imgsz": 16
    }
  }
})";

class InferenceServiceTest : public testsupport::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
    models_ = dir_.file("models");
    auto st = fp::testing::GenerateModels(models_);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(AtomicWriteFile(models_ + "/MANIFEST.json", kManifest));
  }

  Options Base() {
    Options o;
    o.ModelsDir = models_;
    o.BlobBaseDir = dir_.file("blobs/events");
    o.Events = EventsRepoStore(events_);
    o.Audit = audits_.Func();
    o.Clock = clock_;
    return o;
  }

  streamcapture::FrameRef Frame32() {
    auto f = frames_.Get(32, 32);
    f->CapturedAt = clock_->Now();
    return f;
  }

  // Runs the service on its own thread until the run is stopped.
  static std::unique_ptr<fp::testing::BackgroundRun> Start(Service& s) {
    return std::make_unique<fp::testing::BackgroundRun>([&s](const Context& ctx) { return s.Run(ctx); });
  }

  std::string models_;
  streamcapture::FramePool frames_;
  fp::testing::AuditRecorder audits_;
};

TEST_F(InferenceServiceTest, QueueBoundsFollowTheQueueSize) {
  struct Case {
    std::optional<int> size;  // none: the default
    int coco, plate, ocr, face;
  } cases[] = {{std::nullopt, 8, 8, 16, 8}, {3, 3, 3, 6, 3}, {1, 1, 1, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.value_or(0));
    auto o = Base();
    if (c.size) o.QueueSize = *c.size;
    Service s(std::move(o));
    EXPECT_EQ(s.QueueFor(kQueueCoco)->Cap(), c.coco);
    EXPECT_EQ(s.QueueFor(kQueuePlate)->Cap(), c.plate);
    EXPECT_EQ(s.QueueFor(kQueuePlateOCR)->Cap(), c.ocr);
    EXPECT_EQ(s.QueueFor(kQueueFace)->Cap(), c.face);
  }
}

TEST_F(InferenceServiceTest, BuiltServiceQueuesFramesAndDropsTheOldest) {
  Service s(Base());
  EXPECT_TRUE(s.StatusSnapshot().Models.empty());
  EXPECT_TRUE(s.LoadedModels().empty());
  for (int i = 0; i < 10; ++i) s.Sink()->OnFrame("cam", "vehicle", Frame32());
  s.Sink()->OnFrame("cam", "motion", Frame32());
  EXPECT_EQ(frames_.InFlight(), 8);
  EXPECT_EQ(s.QueueFor(kQueueCoco)->Dropped(), 2u);
}

TEST_F(InferenceServiceTest, DefaultsWithoutTuningProvider) {
  Service s(Base());
  auto t = s.TuningFor("any");
  EXPECT_FLOAT_EQ(t.CocoThreshold, 0.25f);
  EXPECT_FLOAT_EQ(t.PlateThreshold, 0.5f);
  EXPECT_FLOAT_EQ(t.SCRFDThreshold, 0.5f);
  EXPECT_FLOAT_EQ(t.StackerIoU, 0.3f);
  EXPECT_EQ(t.StackerWindow, 1500ms);
  EXPECT_EQ(t.PlateWindow, 2s);
  EXPECT_FLOAT_EQ(t.MotionThreshold, 25);
  EXPECT_FLOAT_EQ(s.FrameWidthMetersValue(), 10);
  EXPECT_FLOAT_EQ(s.MinConfidenceValue(), 0.9f);
  EXPECT_EQ(Base().CascadeGateWindow, 2s);
  EXPECT_EQ(s.CocoModelName(), "yolo11m-coco");
  auto o = Base();
  o.FrameWidthMeters = -3;
  o.MinConfidence = -1;
  Service n(std::move(o));
  EXPECT_FLOAT_EQ(n.FrameWidthMetersValue(), 0);
  EXPECT_FLOAT_EQ(n.MinConfidenceValue(), -1);
  EXPECT_EQ(s.LatencyModels().size(), 4u);
  EXPECT_EQ(s.PanicCount("nope"), 0u);
  EXPECT_EQ(s.LatencyPercentile("nope", 50), 0);
}

TEST(PoolAffinityMasks, RoundRobinAcrossPools) {
  EXPECT_EQ(PoolAffinityMasks({0, 1, 2, 3}, {2, 1, 1, 1}),
            (std::vector<std::vector<int>>{{0, 1}, {2}, {3}, {0}}));
  EXPECT_EQ(PoolAffinityMasks({}, {2, 1, 1, 1}), (std::vector<std::vector<int>>(4)));
}

TEST_F(InferenceServiceTest, WithoutModelsRunSaysSoOnceAndReleasesEveryFrame) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  auto o = Base();
  o.ModelsDir = dir_.file("missing");
  o.Logger = logging::Logger(logging::Level::Info, logging::Format::Text, logs);
  Service s(std::move(o));
  auto run = Start(s);
  // Far more frames than the queues hold: none stays in flight, whatever
  // the pace of the run.
  for (int i = 0; i < 100; ++i) s.Sink()->OnFrame("cam", i % 2 ? "vehicle" : "face", Frame32());
  ASSERT_TRUE(Eventually([&] { return frames_.InFlight() == 0; }));
  ASSERT_TRUE(logs->WaitFor("inference waiting for models"));
  Status result = run->Stop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled())) << result.error().Text();
  auto failed = audits_.Payloads("inference.model_load_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("{\"error\":\"", 0), 0u);
  EXPECT_NE(logs->Text().find("inference load: "), std::string::npos) << logs->Text();
  EXPECT_TRUE(audits_.Payloads("inference.workers_configured").empty());
  EXPECT_TRUE(s.LoadedModels().empty());
}

// Models placed in a directory that was missing when the run started are
// picked up by that run: the failure is audited once however often it
// repeats unchanged, and the first poll after the files arrive loads them.
TEST_F(InferenceServiceTest, ModelsThatArriveLaterAreLoadedWithoutARestart) {
  namespace fs = std::filesystem;
  const fs::path later = dir_.file("later");
  auto opts = entitymanager::Defaults();
  opts.Now = clock_;
  auto mgr = std::make_shared<entitymanager::Manager>(opts);
  auto o = Base();
  o.ModelsDir = later.string();
  o.EntityManager = mgr;
  Service s(std::move(o));
  auto run = Start(s);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  ASSERT_EQ(audits_.Payloads("inference.model_load_failed").size(), 1u);
  // Two more attempts on the unchanged (missing) directory.
  for (Duration backoff : {Duration(5s), Duration(10s)}) {
    clock_->Advance(backoff);
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }
  EXPECT_EQ(audits_.Payloads("inference.model_load_failed").size(), 1u);
  EXPECT_TRUE(s.LoadedModels().empty());
  s.Sink()->OnFrame("cam-1", "vehicle", Frame32());
  ASSERT_TRUE(Eventually([&] { return frames_.InFlight() == 0; }));

  fs::create_directories(later);
  for (const char* f : {"yolo_det.onnx", "scrfd.onnx"}) fs::copy_file(fs::path(models_) / f, later / f);
  ASSERT_TRUE(AtomicWriteFile((later / "MANIFEST.json").string(), kManifest));
  clock_->Advance(kModelDirPoll);
  ASSERT_TRUE(Eventually([&] { return s.LoadedModels().size() == 2; }));
  EXPECT_EQ(audits_.Payloads("inference.model_load_failed").size(), 1u);
  EXPECT_EQ(audits_.Payloads("inference.startup_models_loaded").size(), 1u);
  EXPECT_EQ(audits_.Payloads("inference.session_loaded").size(), 2u);
  EXPECT_EQ(mgr->Active(), 0);
  // The loaded run analyses frames: the detector's car becomes an entity.
  s.Sink()->OnFrame("cam-1", "vehicle", Frame32());
  ASSERT_TRUE(Eventually([&] { return mgr->Active() == 1 && frames_.InFlight() == 0; }));
  Status result = run->Stop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled())) << result.error().Text();
}

TEST_F(InferenceServiceTest, WithoutEventsStoreRunFailsBeforeLoading) {
  auto o = Base();
  o.Events = nullptr;
  Service s(std::move(o));
  auto st = s.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "EventEmitter requires Events store");
  EXPECT_TRUE(audits_.Payloads("inference.workers_configured").empty());
  EXPECT_TRUE(audits_.Payloads("inference.startup_models_loaded").empty());
}

TEST_F(InferenceServiceTest, RunDetectsTracksAndFlushesTheOpenEntityOnStop) {
  auto opts = entitymanager::Defaults();
  opts.Now = clock_;
  auto mgr = std::make_shared<entitymanager::Manager>(opts);
  auto o = Base();
  o.EntityManager = mgr;
  o.WorkersByModel = {{"plate-ocr", 3}, {"face-detection", 0}};
  o.ONNXIntraOpThreads = 1;
  Service s(std::move(o));
  // Queued before Run: it waits for the pools.
  s.Sink()->OnFrame("cam-1", "vehicle", Frame32());
  auto run = Start(s);
  ASSERT_TRUE(Eventually([&] { return mgr->Active() == 1 && frames_.InFlight() == 0; }));

  auto status = s.StatusSnapshot();
  ASSERT_EQ(status.Models.size(), 2u);
  EXPECT_EQ(status.Models["yolo11m-coco"].Provider, "cpu");
  EXPECT_EQ(status.Models["yolo11m-coco"].Version, "1.2.3");
  EXPECT_EQ(StatusJSON(status),
            R"({"models":{"scrfd-10g-bnkps":{"name":"scrfd-10g-bnkps","version":"0.9","provider":"cpu",)"
            R"("queue_depth":0,"workers":0,"drops_total":0},"yolo11m-coco":{"name":"yolo11m-coco",)"
            R"("version":"1.2.3","provider":"cpu","queue_depth":0,"workers":0,"drops_total":0}}})");
  // The job's time is taken as it returns, after it made the entity and
  // released its frame.
  EXPECT_TRUE(Eventually([&] { return s.LatencyPercentile(kQueueCoco, 50) > 0; }));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);

  EXPECT_FALSE(run->Stop());
  EXPECT_EQ(mgr->Active(), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(frames_.InFlight(), 0);

  EXPECT_EQ(audits_.Payloads("inference.plate_stacker_emit_disabled"),
            std::vector<std::string>{R"({"reason":"entitymanager_owns_emission"})"});
  EXPECT_EQ(audits_.Payloads("inference.stacker_emit_disabled"),
            std::vector<std::string>{R"({"reason":"entitymanager_owns_emission"})"});
  EXPECT_EQ(audits_.Payloads("inference.workers_configured"),
            std::vector<std::string>{R"({"onnx_inter_op_threads":0,"onnx_intra_op_threads":1,"workers_by_model":)"
                                     R"({"coco-detection":1,"face-detection":1,"plate-detection":1,"plate-ocr":3}})"});
  auto loaded = audits_.Payloads("inference.startup_models_loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], R"({"models":["scrfd-10g-bnkps","yolo11m-coco"]})");
}

// A session whose runs hang, once told to, until released: a model stuck
// inside the runtime.
class HangingSession final : public Session {
 public:
  struct Switch {
    std::mutex mu;
    std::condition_variable cv;
    bool hang = false;
    bool released = false;
    int hanging = 0;
  };
  HangingSession(SessionPtr inner, std::shared_ptr<Switch> sw) : inner_(std::move(inner)), sw_(std::move(sw)) {}
  Status Close() override { return inner_->Close(); }
  std::string Provider() const override { return inner_->Provider(); }
  Result<TensorMap> Run(const TensorMap& inputs, const ShapeMap& shapes) override {
    {
      std::unique_lock lk(sw_->mu);
      if (sw_->hang) {
        ++sw_->hanging;
        sw_->cv.notify_all();
        sw_->cv.wait(lk, [&] { return sw_->released; });
      }
    }
    return inner_->Run(inputs, shapes);
  }

 private:
  SessionPtr inner_;
  std::shared_ptr<Switch> sw_;
};

TEST_F(InferenceServiceTest, FramesHeldAtMostCountsQueuesAndWorkers) {
  struct Case {
    const char* name;
    int queue_size;
    std::map<std::string, int> workers;
    int64_t want;
  } cases[] = {
      {"defaults", kDefaultQueueSize, {}, 8 + 8 + 16 + 8 + 4},
      {"small queues", 3, {}, 3 + 3 + 6 + 3 + 4},
      {"three OCR workers", kDefaultQueueSize, {{std::string(kQueuePlateOCR), 3}}, 8 + 8 + 16 + 8 + 6},
      {"no worker counts as one", kDefaultQueueSize, {{std::string(kQueueCoco), 0}}, 8 + 8 + 16 + 8 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Base();
    o.QueueSize = c.queue_size;
    o.WorkersByModel = c.workers;
    o.CPUs = 2;  // one plate-reading worker by default
    Service s(std::move(o));
    EXPECT_EQ(s.FramesHeldAtMost(), c.want);
  }
  // On eight CPUs the plate reading has four workers by default.
  auto o = Base();
  o.CPUs = 8;
  Service s(std::move(o));
  EXPECT_EQ(s.FramesHeldAtMost(), 8 + 8 + 16 + 8 + 7);
}

// The pools and the sessions' threads sized for the box: without settings
// every pool runs one worker, the plate reading one for every two CPUs,
// and each session as many threads as leave the pools together within the
// CPUs (at least one); what is configured holds as it is.
TEST(PoolSizing, WorkersAndSessionThreadsFitTheCPUs) {
  struct Case {
    const char* name;
    int cpus;
    std::map<std::string, int> workers;
    int intra;
    std::vector<int> want_workers;  // coco, plate, plate-ocr, face
    int want_intra;
  } cases[] = {
      {"one CPU", 1, {}, 0, {1, 1, 1, 1}, 1},
      {"two CPUs", 2, {}, 0, {1, 1, 1, 1}, 1},
      {"four CPUs", 4, {}, 0, {1, 1, 2, 1}, 1},
      {"eight CPUs", 8, {}, 0, {1, 1, 4, 1}, 1},
      {"sixteen CPUs", 16, {}, 0, {1, 1, 8, 1}, 1},
      {"few workers configured on many CPUs", 16,
       {{kQueueCoco, 1}, {kQueuePlate, 1}, {kQueuePlateOCR, 1}, {kQueueFace, 1}}, 0, {1, 1, 1, 1}, 4},
      {"configured threads hold", 4, {}, 3, {1, 1, 2, 1}, 3},
      {"configured workers hold", 4, {{kQueuePlateOCR, 5}, {kQueueCoco, 2}}, 0, {2, 1, 5, 1}, 1},
      {"a worker count below one is the default", 4, {{kQueuePlateOCR, 0}, {kQueueFace, -2}}, 0, {1, 1, 2, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto workers = WorkerCounts(c.workers, c.cpus);
    EXPECT_EQ(workers, c.want_workers);
    EXPECT_EQ(SessionIntraOpThreads(c.intra, c.cpus, workers), c.want_intra);
  }
  EXPECT_GE(UsableCPUs(), 1);
}

TEST_F(InferenceServiceTest, StuckModelsHoldNoMoreThanTheirQueuesAndWorkers) {
  // Every queue full and every worker hung is the most inference can keep;
  // one frame more in the pool and capture never waits.
  const int64_t held = 8 + 8 + 16 + 8 + 4;
  streamcapture::FramePool pool(held + 1);
  auto sw = std::make_shared<HangingSession::Switch>();
  fp::testing::CancelOnExit release{[sw] {
    std::lock_guard lk(sw->mu);
    sw->released = true;
    sw->cv.notify_all();
  }};
  auto o = Base();
  o.CPUs = 2;  // one worker each
  o.Factory = [sw](const SessionOptions& so) -> Result<SessionPtr> {
    auto s = DefaultSessionFactory(so);
    if (!s) return s;
    return std::make_shared<HangingSession>(*s, sw);
  };
  {
    Service s(std::move(o));
    EXPECT_EQ(s.FramesHeldAtMost(), held);
    auto run = Start(s);
    fp::testing::CancelOnExit unhang{release.f};  // before the run is stopped, on every way out
    ASSERT_TRUE(Eventually([&] { return !s.LoadedModels().empty(); }));  // warmed up
    {
      std::lock_guard lk(sw->mu);
      sw->hang = true;
    }
    for (int i = 0; i < 200; ++i) {
      auto [ctx, cancel] = Context::Background().WithTimeout(5s);
      auto f = pool.Get(ctx, 32, 32);
      ASSERT_TRUE(f) << "capture waited on the pool at frame " << i;
      f->CapturedAt = clock_->Now();
      s.Sink()->OnFrame("cam", i % 2 ? "vehicle" : "face", std::move(f));
      cancel();
    }
    {
      std::unique_lock lk(sw->mu);
      ASSERT_TRUE(sw->cv.wait_for(lk, 10s, [&] { return sw->hanging >= 2; }));  // both models hang
    }
    EXPECT_LE(pool.InFlight(), held);
    EXPECT_GT(s.QueueFor(kQueueCoco)->Dropped(), 0u);
    release.f();
    (void)run->Stop();
  }
  // The jobs left queued go back with the service.
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST_F(InferenceServiceTest, WorkerFaultsAreCountedAndQuarantineTheQueue) {
  auto o = Base();
  o.Chaos = [](std::string_view scenario, const std::function<void()>& fault) {
    if (scenario == "inference.session_panic") fault();
  };
  Service s(std::move(o));
  auto run = Start(s);
  for (int i = 0; i < 3; ++i) {
    s.Sink()->OnFrame("cam", "vehicle", Frame32());
    ASSERT_TRUE(Eventually([&] { return s.PanicCount(kQueueCoco) == static_cast<uint64_t>(i + 1); }));
  }
  // The counter moves first; the audit and the quarantine follow.
  ASSERT_TRUE(Eventually([&] {
    auto q = s.QuarantineStateSnapshot();
    return q && (*q)[kQueueCoco] == QuarantineState::Quarantined;
  }));
  ASSERT_TRUE(Eventually([&] { return frames_.InFlight() == 0; }));
  EXPECT_EQ(audits_.Payloads("inference.session_panicked").size(), 3u);
  // The quarantined queue drops its jobs without running them.
  s.Sink()->OnFrame("cam", "vehicle", Frame32());
  ASSERT_TRUE(Eventually([&] { return frames_.InFlight() == 0; }));
  EXPECT_EQ(s.PanicCount(kQueueCoco), 3u);
  (void)run->Stop();
  EXPECT_EQ(frames_.InFlight(), 0);
}

TEST_F(InferenceServiceTest, TuningTasksRunOnePeriodAfterTheStart) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  auto rewards = tuning::NewRewardCollector(clock_);
  // One camera with a signal: the first snapshot holds one epoch.
  rewards->Push(tuning::RewardSignal{"cam", tuning::SignalEmitted, 1, clock_->Now()});
  std::mutex mu;
  std::vector<Duration> statsAges;
  int persisted = 0;
  std::atomic<int> aggregatorRuns{0};
  auto o = Base();
  o.Logger = logging::Logger(logging::Level::Info, logging::Format::Text, logs);
  o.Tuning.StatsRetention.Trimmer = [&](const Context&, Duration age) -> Result<int64_t> {
    std::lock_guard lk(mu);
    statsAges.push_back(age);
    return Fail("disk on fire");
  };
  o.Tuning.RewardCollector = rewards;
  o.Tuning.RewardSnapshotPersister = [&](const Context&, const std::map<std::string, tuning::RewardEpoch>& m) {
    std::lock_guard lk(mu);
    persisted += static_cast<int>(m.size());
  };
  o.Tuning.Aggregator = [&](const Context& ctx) {
    ++aggregatorRuns;
    ctx.WaitDone();
    return ctx.Err();
  };
  Service s(std::move(o));
  auto run = Start(s);
  ASSERT_TRUE(Eventually([&] { return !s.LoadedModels().empty() && aggregatorRuns == 1; }));
  // Sleepers: cache sweep, stacker sweep, plate stacker, stats trim, reward snapshot.
  ASSERT_TRUE(clock_->WaitForSleepers(5));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(statsAges.empty());
  }
  clock_->Advance(5min);  // the first reward snapshot
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return persisted == 1;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(statsAges.empty());  // an hour has not passed
  }
  ASSERT_TRUE(clock_->WaitForSleepers(5));  // every task back asleep before the clock moves on
  clock_->Advance(55min);  // one hour: the first trim
  ASSERT_TRUE(logs->WaitFor("camera_stats trim failed"));
  (void)run->Stop();
  std::lock_guard lk(mu);
  ASSERT_FALSE(statsAges.empty());
  EXPECT_EQ(statsAges[0], std::chrono::hours(24));
  EXPECT_EQ(aggregatorRuns, 1);
}

std::string Jpeg32() {
  std::vector<std::uint8_t> rgba(32 * 32 * 4, 128);
  auto j = EncodeJPEG(rgba, 32, 32, 90);
  EXPECT_TRUE(j);
  return j ? *j : std::string();
}

TEST(DecodeJPEGToFrame, DecodesPackedBGRAndRejectsGarbage) {
  auto f = DecodeJPEGToFrame(Jpeg32());
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Width, 32);
  EXPECT_EQ(f->Height, 32);
  EXPECT_EQ(f->BGR.size(), 32u * 32 * 3);
  auto bad = DecodeJPEGToFrame("not a jpeg");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("jpeg decode: ", 0), 0u);
}

TEST_F(InferenceServiceTest, ProbeDetectsWithTheLoadedModelsAndItsEventsCarryTheSource) {
  // No entity manager: the stackers store the probe's detections.
  Service s(Base());
  auto probe = s.ProbeInferer("probe");
  auto before = probe->Detect(Context::Background(), Jpeg32());
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());  // nothing loaded yet

  auto run = Start(s);
  ASSERT_TRUE(Eventually([&] { return !s.LoadedModels().empty(); }));
  auto got = probe->Detect(Context::Background(), Jpeg32());
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  const auto& v = got->front();
  EXPECT_EQ(v.Kind, "vehicle");
  EXPECT_EQ(v.Class, "car");
  EXPECT_FLOAT_EQ(v.X, 0.375f);
  EXPECT_FLOAT_EQ(v.W, 0.25f);
  EXPECT_NEAR(v.Score, 0.95f, 1e-6);
  EXPECT_EQ(v.Crops, std::vector<std::string>{"vehicle"});
  EXPECT_TRUE(v.EventID.empty());
  EXPECT_EQ(v.At, FormatRFC3339(clock_->Now()));
  auto cached = s.Cache()->Get("probe", clock_->Now());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Vehicles.size(), 1u);
  auto garbage = probe->Detect(Context::Background(), "nope");
  ASSERT_TRUE(garbage);
  EXPECT_TRUE(garbage->empty());

  (void)run->Stop();
  // The final stacker flush stores the vehicle as an event of "probe".
  EXPECT_GE(Int("SELECT COUNT(*) FROM events WHERE device_id = 'probe' AND kind = 'vehicle'"), 1);
  auto payload = Text("SELECT payload_json FROM events WHERE kind = 'vehicle' LIMIT 1");
  EXPECT_NE(payload.find(R"("from":"probe")"), std::string::npos) << payload;
  auto after = probe->Detect(Context::Background(), Jpeg32());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());  // the sessions are closed
}

// An event the emitter cannot store (its blob directory cannot be made) is
// not dropped without a word: the stacker's release is logged with the error.
TEST_F(InferenceServiceTest, AStackedEventThatCannotBeStoredIsLogged) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  auto o = Base();
  // A file where the blob directory should be: every event's mkdir fails.
  ASSERT_TRUE(AtomicWriteFile(dir_.file("not-a-dir"), "x"));
  o.BlobBaseDir = dir_.file("not-a-dir");
  o.Logger = logging::Logger(logging::Level::Info, logging::Format::Text, logs);
  Service s(std::move(o));
  auto probe = s.ProbeInferer("probe");
  auto run = Start(s);
  ASSERT_TRUE(Eventually([&] { return !s.LoadedModels().empty(); }));
  auto got = probe->Detect(Context::Background(), Jpeg32());
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  (void)run->Stop();  // the final flush releases the stacked vehicle; how the run ends is not what this checks
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);
  const std::string text = logs->Text();
  EXPECT_NE(text.find("event not stored"), std::string::npos) << text;
  EXPECT_NE(text.find("device_id=probe"), std::string::npos) << text;
  EXPECT_NE(text.find("event mkdir"), std::string::npos) << text;
}

// The service's own metrics.

// The service registers exactly the rows it lists, with their periods.
TEST(InferenceMetrics, RegistersWhatItLists) {
  Service svc{Options{}};
  telemetry::Registry reg;
  RegisterMetrics(reg, svc);
  fp::testing::ExpectRegistersWhatItLists(reg, Metrics());
}

struct MetricFigureCase {
  std::string name;
  std::vector<int> cpus;
  std::vector<std::string> quarantined;
  double pinned;
  std::size_t quarantine_rows;
};

class InferenceMetricFigures : public ::testing::TestWithParam<MetricFigureCase> {};

// One latency sample per model queue (also before any latency), the
// quarantine per model it knows, and whether the workers are pinned.
TEST_P(InferenceMetricFigures, ReadTheService) {
  const auto& c = GetParam();
  Options o;
  o.CPUAffinityMask = c.cpus;
  o.QuarantineAtStart = c.quarantined;
  Service svc(std::move(o));
  telemetry::Registry reg;
  RegisterMetrics(reg, svc);
  fp::testing::MetricReadings all(reg);

  auto p95 = all.Of("agent.inference.latency_ms_p95");
  ASSERT_EQ(p95.size(), svc.LatencyModels().size());
  for (const auto& m : p95) EXPECT_EQ(*m.Gauge, 0) << m.Labels->at("model");
  EXPECT_EQ(all.Gauge("agent.inference.detection_cache_size"), 0);
  EXPECT_EQ(all.Gauge("agent.inference.cpu_affinity_enabled"), c.pinned);
  auto states = all.Of("agent.inference.quarantine_state");
  auto marked = all.Of("agent.inference.model_quarantined");
  ASSERT_EQ(states.size(), c.quarantine_rows);
  ASSERT_EQ(marked.size(), c.quarantine_rows);
  for (const auto& m : states) {
    EXPECT_EQ(m.Labels->at("model"), kQueuePlateOCR);
    EXPECT_EQ(*m.Gauge, static_cast<double>(QuarantineState::Quarantined));
  }
  for (const auto& m : marked) EXPECT_EQ(*m.Gauge, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, InferenceMetricFigures,
                         ::testing::Values(MetricFigureCase{"Unpinned", {}, {}, 0, 0},
                                           MetricFigureCase{"PinnedWithAQuarantinedModel", {0, 1}, {kQueuePlateOCR}, 1, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fp::inference
