#include "app/wire_inference.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/adapters.h"
#include "core/data_paths.h"
#include "core/strings.h"
#include "eventupload/dedup_key.h"
#include "inference/cpuaffinity/cpuaffinity.h"
#include "inference/detection_cache.h"
#include "inference/entity_bridge.h"
#include "inference/metrics.h"
#include "logging/logger.h"
#include "motiongate/detector.h"
#include "motiongate/masks.h"
#include "motiongate/metrics.h"
#include "motiongate/planner.h"
#include "motionheatmap/observers.h"

namespace fp::app {

namespace {

using std::chrono::seconds;

// Frames capture keeps for itself at the pool's limit: the frame each
// reader fills, the snapshot writer's, and a few in transit through the
// subscribers to the (never blocking) sink chain.
constexpr int64_t kCaptureFrameReserve = 8;
// How long the entities writer waits, at shutdown, for the inference run's
// last flush: within the supervisor's drain of 15 s.
constexpr Duration kEntityFlushWait = std::chrono::seconds(10);

// The heat map's accumulator and its derivation loop.
void BuildHeatmap(const InferenceInputs& in, InferenceParts& p) {
  const auto& s = in.Settings;
  if (!s.MotionHeatmapEnabled) return;
  p.Heatmap = std::make_shared<motionheatmap::Accumulator>(static_cast<int>(s.MotionHeatmapGridCells()));
  motionheatmap::DerivationOptions o;
  o.Accumulator = p.Heatmap;
  o.Store = std::make_shared<MaskSuggestionStore>(in.Suggestions);
  o.Audit = in.Audit;
  o.Interval = s.MotionHeatmapInterval();
  o.Params = motionheatmap::DeriveParams{static_cast<std::uint32_t>(std::max<int64_t>(0, s.MotionHeatmapMinMotion)),
                                         s.MotionHeatmapMaxDetectRatio, static_cast<int>(s.MotionHeatmapMinCells),
                                         s.MotionHeatmapPolygonLimit()};
  o.Decay = s.MotionHeatmapDecay;
  p.HeatmapDerivation = std::make_shared<motionheatmap::DerivationLoop>(std::move(o));
}

// The rule policy, the bandit policy, the default policy (audited as
// "tuning.policy_selected"), the statistics aggregator and the auto-tuner.
void BuildTuningServices(const InferenceInputs& in, InferenceParts& p) {
  p.HistoryStore = std::make_shared<tuning::CameraTuningHistoryAdapter>(in.TuningHistory);
  p.PosteriorStore = std::make_shared<tuning::CameraBanditPosteriorsAdapter>(in.BanditPosteriors);
  // Without a batch writer the rewards go straight to the table rather
  // than nowhere.
  tuning::CameraBanditRewardsAdapter::SubmitFunc submit;
  if (auto writer = in.RewardsWriter) {
    submit = [writer](repositories::BanditRewardRow r) { return writer->Submit(std::move(r)); };
  }
  p.RewardStore = std::make_shared<tuning::CameraBanditRewardsAdapter>(in.BanditRewards, std::move(submit));

  // By the time the last pass runs, at shutdown, the statistics batch
  // writer may already have drained for good: that pass goes to the table.
  p.StatsDirect = std::make_shared<tuning::CameraStatsAdapter>(in.StatsStore->Repo);
  p.Aggregator = tuning::NewAggregator(tuning::AggregatorOptions{
      .Collector = in.Stats.get(),
      .Writer = in.StatsStore.get(),
      .FinalWriter = p.StatsDirect.get(),
      .FPS = in.ObservedFPS,
      .Logger = logging::Default().Component("tuning-aggregator"),
      .Clock = in.TuningClock,
  });
  p.RulePolicy = tuning::NewRuleBasedPolicy(tuning::DefaultRules());
  p.BanditPolicy = tuning::NewBanditPolicy(p.PosteriorStore, p.RewardStore, p.RulePolicy);
  p.BanditPolicy->Logger = logging::Default().Component("bandit");
  p.BanditPolicy->Audit = in.Audit;
  p.BanditPolicy->Now = in.TuningClock;

  // The lower-cased value as read is audited, also when it names
  // neither policy.
  p.DefaultPolicy = in.Settings.BanditPolicySelected() ? std::static_pointer_cast<tuning::TuningPolicy>(p.BanditPolicy)
                                                       : std::static_pointer_cast<tuning::TuningPolicy>(p.RulePolicy);
  Audit(in.DirectAudit, "tuning.policy_selected", JsonObject().Str("policy", in.Settings.TuningPolicy).Text());

  auto rules = p.RulePolicy;
  auto bandit = p.BanditPolicy;
  auto store = in.TuningStore;
  p.AutoTuner = tuning::NewAutoTuner(tuning::AutoTunerOptions{
      .Store = in.TuningStore.get(),
      .Stats = in.StatsStore.get(),
      .History = p.HistoryStore.get(),
      .Provider = in.Provider.get(),
      .Devices = DeviceIDLister(in.Devices),
      .Rules = {},
      .Policy = p.DefaultPolicy,
      // A camera's own stored policy wins; anything but the two exact
      // names follows the default.
      .DevicePolicy = [store, rules, bandit](const Context& c,
                                             const std::string& id) -> std::shared_ptr<tuning::TuningPolicy> {
        auto row = store->Get(c, id);
        if (!row) return nullptr;
        if (row->Policy == "rules") return rules;
        if (row->Policy == "bandit") return bandit;
        return nullptr;
      },
      .Logger = logging::Default().Component("autotuner"),
      .Clock = in.TuningClock,
  });
}

// The entities batch writer and the entity manager.
void BuildEntities(const InferenceInputs& in, InferenceParts& p) {
  auto repo = in.Entities;
  batchwriter::Options<repositories::EntityBatchItem> bo;
  bo.Name = "entities";
  bo.DB = in.DB;
  bo.Insert = [repo](storage::Tx& tx, const repositories::EntityBatchItem& item) { return repo.InsertTx(tx, item); };
  bo.Fallback = [repo](const Context& c, const repositories::EntityBatchItem& item) { return repo.Insert(c, item); };
  bo.Audit = in.Audit;
  bo.Logger = logging::Default().Component("entities-batchwriter");
  p.EntitiesWriter = batchwriter::New(std::move(bo));

  const auto& s = in.Settings;
  entitymanager::Options eo = entitymanager::Defaults();
  if (auto ttl = s.EntityTTL()) eo.TTL = *ttl;
  if (auto age = s.EntityMaxAge()) eo.MaxAge = *age;
  p.Entities = std::make_shared<entitymanager::Manager>(eo);
}

std::map<std::string, int> WorkersByModel(const config::StartupSettings& s) {
  std::map<std::string, int> out;
  auto put = [&](const char* queue, int64_t n) {
    if (n > 0) out[queue] = static_cast<int>(n);
  };
  put(inference::kQueueCoco, s.InferenceWorkersYoloCoco);
  put(inference::kQueuePlate, s.InferenceWorkersPlateDet);
  put(inference::kQueuePlateOCR, s.InferenceWorkersPlateOCR);
  put(inference::kQueueFace, s.InferenceWorkersFaceDet);
  return out;
}

// The knob source of the motion detector and the stationary tracker.
std::shared_ptr<motiongate::KnobProvider> MotionKnobs(const InferenceParts& p) {
  return motiongate::NewRepoKnobProvider(std::make_shared<TuningKnobStore>(p.Knobs));
}

void BuildService(const InferenceInputs& in, InferenceParts& p,
                  const std::shared_ptr<motiongate::KnobProvider>& knobs) {
  const auto& s = in.Settings;
  if (s.MotionGate && s.StationaryTrackerOn()) {
    p.Tracker = motiongate::NewTrackerWithKnobs(
        motiongate::TrackerConfig{.StationaryInterval = seconds(s.MotionGateStationaryIntervalS),
                                  .MaxMissedProbes = 3,
                                  .TTL = seconds(30),
                                  .MatchIoU = 0.3f},
        knobs);
  }

  inference::Options o;
  o.ModelsDir = s.ModelsDir;
  o.BlobBaseDir = EventBlobDir(in.DataDir);
  o.Events = inference::EventsRepoStore(std::make_shared<repositories::EventsRepo>(in.Events));
  o.Logger = logging::Default();
  o.Audit = in.Audit;
  o.WorkersByModel = WorkersByModel(s);
  o.OCRNormalise = true;
  o.DedupWindow = s.EventDedupWindow();
  o.DedupSkipped = in.DedupSkipped;
  o.DedupKey = [](std::string_view kind, std::string_view payload) { return eventupload::DedupKey(kind, payload); };
  o.PreferredProviders = s.InferenceProviders;
  o.ONNXIntraOpThreads = static_cast<int>(s.ONNXIntraThreads);
  o.ONNXInterOpThreads = static_cast<int>(s.ONNXInterThreads);
  // The CPUs this process may run on size the pools and the sessions.
  o.CPUs = s.CPUCount;
  o.CocoModel = s.YoloModel;
  o.FaceEmbeddingModel = s.FaceEmbeddingModel;
  o.CascadeGating = s.CascadeGating;

  if (in.TuningClock) o.Clock = in.TuningClock;
  auto& tw = o.Tuning;
  tw.Provider = p.Knobs;
  tw.Collector = in.Stats;
  if (auto* agg = p.Aggregator.get()) tw.Aggregator = [agg](const Context& c) { return agg->Run(c); };
  if (auto* tuner = p.AutoTuner.get()) tw.AutoTuner = [tuner](const Context& c) { return tuner->Run(c); };
  auto stats = in.StatsStore;
  tw.StatsRetention.Trimmer = [stats](const Context& c, Duration age) { return stats->TrimOlderThan(c, age); };
  tw.RewardCollector = in.Rewards;
  tw.RewardSnapshotPersister = tuning::NewRewardPersister(*in.Provider, p.RewardStore, logging::Default());
  auto rewards = p.RewardStore;
  tw.RewardRetention.Trimmer = [rewards](const Context& c, Duration age) { return rewards->DeleteOlderThan(c, age); };
  if (auto* up = p.Uploader.get()) tw.Server.Uploader = [up](const Context& c, Duration d) { return up->Run(c, d); };
  if (auto* rec = p.Recommendations.get()) {
    tw.Server.Recommendations = [rec](const Context& c, Duration d) { return rec->Run(c, d); };
  }

  o.BlobWritesAllowed = in.BlobWritesAllowed;
  o.CapacityThrottled = in.CapacityThrottled;
  o.EntityManager = p.Entities;
  // Entities flushed while the service stops are stored through the
  // repository at once: the writer task may have drained for good by then.
  o.EntityPersister = inference::BatchWriterPersister(
      p.EntitiesWriter, std::make_shared<const repositories::EntitiesRepo>(in.Entities));
  o.CPUAffinityMask = InferenceCPUMask(s);
  o.Chaos = in.Chaos;
  o.QuarantineAtStart = in.CrashedModels;
  o.MinConfidence = s.MinConfidence;
  o.PlatePerVehicleDisabled = !s.PlatePerVehicle;
  o.StackerEmitAlongsideEntity = s.StackerEmitAlongsideEntity;
  o.FrameWidthMeters = s.FrameWidthMeters;
  if (p.Tracker) {
    auto observer = p.Tracker->AsObserver();
    o.StationaryObserver = [observer](std::string_view dev, const inference::Rect& box, SysTime t) {
      observer->ObserveDetection(dev, motiongate::Rect{box.X, box.Y, box.W, box.H}, t);
    };
  }
  if (p.Heatmap) {
    auto observe = motionheatmap::DetectionObserver(p.Heatmap);
    o.DetectionObserver = [observe](std::string_view dev, const inference::Rect& box) {
      observe(dev, motiongate::Rect{box.X, box.Y, box.W, box.H});
    };
  }
  p.Service = std::make_unique<inference::Service>(std::move(o));
  p.Probe = p.Service->ProbeInferer("probe");
}

// The detection cache: room for 256 entries per enabled camera (at least 256).
void SizeDetectionCache(const InferenceInputs& in, inference::Service& svc) {
  auto devices = in.Devices.ListEnabled(Context::Background());
  if (!devices) {
    logging::Default().Warn("detection cache sizing: ListEnabled failed; keeping default cap",
                            {{"error", devices.error()}});
    return;
  }
  svc.SetDetectionCache(inference::NewDetectionCacheWithMax(
      inference::kDetectionCacheTTL, inference::DetectionCacheMaxForCameras(static_cast<int>(devices->size()))));
}

// The motion gate in front of the inference sink.
void BuildMotionGate(const InferenceInputs& in, InferenceParts& p,
                     const std::shared_ptr<motiongate::KnobProvider>& knobs) {
  const auto& s = in.Settings;
  auto masks = in.Masks;
  auto maskStore = motiongate::MaskStoreFunc(
      [masks](const Context& c, std::string_view dev, std::string_view stream) -> Result<motiongate::StoredMasks> {
        auto got = masks.Get(c, dev, stream);
        if (!got.Err) return std::unexpected(got.Err.error());
        return motiongate::StoredMasks{got.MasksJSON, got.Source};
      });
  motiongate::Opts g;
  g.Detector = motiongate::NewDetectorFull(
      motiongate::StartupConfig(s.MotionDiffThreshold()), motiongate::NewRepoMaskProvider(maskStore), knobs);
  g.Planner = motiongate::NewPlanner(static_cast<int>(s.MotionGateRegionLimit()), motiongate::kPlannerMergeIoU);
  g.Downstream = p.Service->Sink();
  g.GatedTask = "vehicle";
  g.Audit = in.Audit;  // the bus: the gate audits on capture threads
  g.Tracker = p.Tracker;
  if (s.MotionBudgetOn()) {
    p.Budget = motiongate::NewBudget(s.MotionGateBudgetEPS, in.FPSMultiplier);
    g.Budget = p.Budget;
  }
  if (auto rewards = in.Rewards) {
    g.OnGatedFrame = [rewards](std::string_view dev, bool skipped) {
      rewards->Push(tuning::RewardSignal{std::string(dev), tuning::SignalCPUEfficiency, skipped ? 1.0 : 0.0, {}});
    };
  }
  if (p.Heatmap) {
    auto observe = motionheatmap::MotionObserver(p.Heatmap);
    g.HeatmapObserver = [observe](std::string_view dev, std::vector<motiongate::Rect> regions) {
      observe(dev, std::move(regions));
    };
  }
  p.Gate = motiongate::NewGate(std::move(g));
  Audit(in.DirectAudit, "motiongate.enabled",
        JsonObject()
            .Int("max_regions", s.MotionGateMaxRegions)
            .General("threshold", s.MotionDiffThreshold(), 4)
            .Text());
}

}  // namespace

std::unique_ptr<InferenceParts> BuildInference(const InferenceInputs& in) {
  auto p = std::make_unique<InferenceParts>();
  BuildHeatmap(in, *p);
  const auto& s = in.Settings;
  if (s.InferenceDisabled) {
    logging::Default().Warn(
        "inference subsystem disabled via PELLWORTH_INFERENCE_DISABLED=1; captured frames will be dropped without "
        "analysis");
    Audit(in.DirectAudit, "inference.disabled_by_env", "{}");
    return p;
  }
  BuildTuningServices(in, *p);
  BuildTuningExchange(in, *p);
  BuildEntities(in, *p);
  std::shared_ptr<motiongate::KnobProvider> knobs = s.MotionGate ? MotionKnobs(*p) : nullptr;
  BuildService(in, *p, knobs);
  SizeDetectionCache(in, *p->Service);
  std::shared_ptr<streamcapture::FrameSink> inner = p->Service->Sink();
  if (s.MotionGate) {
    BuildMotionGate(in, *p, knobs);
    inner = p->Gate;
  }
  framequality::SamplerOptions q;
  q.Inner = inner;
  q.Health = std::make_shared<CameraQualitySink>(in.CameraHealth);
  q.Audit = in.Audit;
  q.SampleInterval = s.CameraQualitySampleInterval();
  // Its options come from settings mapped to positive values as read: a
  // refusal here is a fault of this wiring, and inference goes without
  // the frame-quality sampler rather than the agent without inference.
  auto quality = framequality::NewSampler(std::move(q));
  if (!quality) {
    logging::Default().Error("frame-quality sampler refused its options", {{"error", quality.error()}});
    p->CaptureSink = inner;
    return p;
  }
  p->Quality = std::move(*quality);
  p->CaptureSink = p->Quality;
  return p;
}

int64_t FramePoolLimit(int64_t configured, const InferenceParts* parts) {
  if (configured <= 0 || !parts || !parts->Service) return configured;
  // With the pool's limit above all inference can hold plus capture's own
  // reserve, a full or stuck inference can never leave capture waiting on
  // the pool; without models the service empties its queues at once.
  return std::max(configured, parts->Service->FramesHeldAtMost() + kCaptureFrameReserve);
}

std::vector<int> InferenceCPUMask(const config::StartupSettings& s) {
  if (!s.InferenceCPUAffinity) return {};
  // The CPUs the process may use, not 0..n-1: under a pinning of the
  // operator's the workers stay inside it and use all of it.
  auto allowed = cpuaffinity::Allowed();
  if (!allowed) {
    logging::Default().Warn("inference CPU affinity off: the allowed CPUs are unknown", {{"error", allowed.error()}});
    return {};
  }
  return std::move(*allowed);
}

std::vector<MetricRegistrar> MetricOwners(const InferenceParts& parts) {
  std::vector<MetricRegistrar> owners;
  if (parts.Service) owners.push_back(RegistrarOf(std::cref(*parts.Service)));
  if (auto gate = parts.Gate) {
    owners.push_back(RegistrarOf(gate));
    if (auto budget = parts.Budget) owners.push_back(RegistrarOf(budget));
    if (auto tracker = parts.Tracker) owners.push_back(RegistrarOf(tracker));
  }
  return owners;
}

std::optional<InferenceConsole> InferenceConsoleOf(const InferenceParts* parts) {
  if (parts == nullptr || !parts->Service) return std::nullopt;
  inference::Service* svc = parts->Service.get();
  InferenceConsole out;
  out.Status = [svc] { return nlohmann::ordered_json::parse(inference::StatusJSON(svc->StatusSnapshot())); };
  out.QuarantinedModels = [svc] { return svc->QuarantineSnapshot().value_or(std::map<std::string, bool>{}); };
  out.ProbeInferer = std::make_shared<ProbeInfererAdapter>(parts->Probe);
  return out;
}

void AddInferenceTasks(TaskBodies& bodies, const InferenceParts& parts) {
  if (auto loop = parts.HeatmapDerivation) {
    bodies.emplace("motion-mask-derivation", [loop](const Context& c) { return loop->Run(c); });
  }
  if (!parts.Service) return;
  inference::Service* svc = parts.Service.get();
  auto ended = parts.InferenceEnded;
  bodies.emplace("inference", [svc, ended](const Context& c) {
    Status st = svc->Run(c);
    if (c.Done()) ended->Raise();
    return st;
  });
  auto writer = parts.EntitiesWriter;
  bodies.emplace("batchwriter-entities", [writer, ended](const Context& c) {
    Status st = writer->Run(c);
    // Final records go through the repository; what a sweep queued just
    // before the stop may still arrive after this writer's own last flush:
    // wait for the inference run's end (within the shutdown drain) and
    // store what it handed over.
    (void)ended->WaitFor(kEntityFlushWait);
    auto [done, cancel] = Context::Background().WithCancel();
    cancel();
    (void)writer->Run(done);
    return st;
  });
}

}  // namespace fp::app
