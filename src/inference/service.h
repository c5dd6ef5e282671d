#pragma once
// The inference service: owns the model sessions, the job queues with their
// worker pools, the sink, the event emitter, the stackers, the detection
// cache and the entity emission wiring. New builds it (the sink accepts
// frames at once); Run loads the models (waiting for usable ones, with the
// queues kept empty, as long as it takes), runs the pools and periodic
// tasks until its context ends, then flushes and closes everything.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "entitymanager/manager.h"
#include "inference/detect_runner.h"
#include "inference/detection_cache.h"
#include "inference/emitter.h"
#include "inference/entity_bridge.h"
#include "inference/intake.h"
#include "inference/model_loader.h"
#include "inference/quarantine.h"
#include "inference/session.h"
#include "inference/tuning/rewards.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/tuning.h"
#include "inference/workers.h"
#include "logging/logger.h"

namespace fp::inference {

inline constexpr int kDefaultQueueSize = 8;
inline constexpr int kLatencySamples = 256;

// A periodic trim of an auto-tuning table: every Every, the rows older than
// Age (both positive).
struct RetentionWiring {
  std::function<Result<int64_t>(const Context&, Duration age)> Trimmer;  // absent: no task
  Duration Age{};
  Duration Every{};
};

// The exchange of tuning data with the management platform.
struct ServerWiring {
  std::function<Status(const Context&, Duration period)> Uploader;         // absent: no task
  std::function<Status(const Context&, Duration period)> Recommendations;  // absent: no task
  Duration UploadCadence = std::chrono::hours(6);  // positive
  Duration PollCadence = std::chrono::hours(1);    // positive
};

// What inference needs of auto-tuning: the knobs in force for a camera, the
// collectors the detectors feed, and the loops the service runs while it
// runs. Every part may be absent; the service then uses the built-in knobs
// and runs nothing.
struct TuningWiring {
  std::shared_ptr<const tuning::Provider> Provider;
  std::shared_ptr<tuning::StatsCollector> Collector;
  std::function<Status(const Context&)> Aggregator;  // its Run; absent: no task
  std::function<Status(const Context&)> AutoTuner;   // its Run; absent: no task
  RetentionWiring StatsRetention{.Trimmer = {}, .Age = std::chrono::hours(24), .Every = std::chrono::hours(1)};
  std::shared_ptr<tuning::RewardCollector> RewardCollector;
  Duration RewardSnapshotEvery = tuning::kRewardSnapshotEvery;
  tuning::RewardSnapshotPersister RewardSnapshotPersister;
  RetentionWiring RewardRetention{.Trimmer = {}, .Age = tuning::kRewardRetentionAge, .Every = tuning::kRewardRetentionEvery};
  ServerWiring Server;
};

struct Options {
  std::string ModelsDir;
  std::string BlobBaseDir;
  std::shared_ptr<EmitterEventStore> Events;  // required by Run
  std::optional<logging::Logger> Logger;      // absent: the default logger
  AuditFunc Audit;
  std::shared_ptr<inference::Sink> Sink;      // absent: one over the service's queues
  SessionFactory Factory;                     // absent: DefaultSessionFactory
  std::map<std::string, int> WorkersByModel;  // absent or below 1: DefaultWorkerCounts
  int QueueSize = kDefaultQueueSize;          // positive; "plate-ocr" has twice that
  bool OCRNormalise = false;
  Duration DedupWindow = kDefaultDedupWindow;
  std::shared_ptr<std::atomic<int64_t>> DedupSkipped;
  DedupKeyFunc DedupKey;                      // absent: no event is de-duplicated
  // The plate window of a camera the tuning gives none (or with no tuning
  // wired): 0: 2 s, negative: 0.
  Duration PlateStackerWindow{};
  std::vector<std::string> PreferredProviders;
  int ONNXIntraOpThreads = 0;                 // 0 or less: SessionIntraOpThreads
  int ONNXInterOpThreads = 0;
  int CPUs = 0;                               // usable CPUs; 0 or less: UsableCPUs()
  std::string CocoModel;                      // empty: "yolo11m-coco"
  std::string FaceEmbeddingModel;             // empty: no face embedding
  bool CascadeGating = false;
  Duration CascadeGateWindow = kDefaultCascadeGateWindow;  // positive
  TuningWiring Tuning;
  std::function<bool()> BlobWritesAllowed;
  std::function<bool()> CapacityThrottled;
  std::shared_ptr<entitymanager::Manager> EntityManager;
  std::shared_ptr<inference::EntityPersister> EntityPersister;
  Duration EntitySweepInterval = std::chrono::milliseconds(500);  // positive
  std::vector<int> CPUAffinityMask;
  ChaosHook Chaos;
  float MinConfidence = 0;                    // 0: 0.9, negative: no minimum
  bool PlatePerVehicleDisabled = false;
  bool OCRTinyUpscaleDisabled = false;
  bool StackerEmitAlongsideEntity = false;
  float FrameWidthMeters = 0;                 // 0: 10, negative: 0
  // Fed with kept object detections (the motion gate's stationary tracker)
  // and with every stored event's main box (the heat map); both boxes are
  // fractions of the whole picture, whatever the task's view.
  std::function<void(std::string_view deviceID, const Rect& box, SysTime t)> StationaryObserver;
  std::function<void(std::string_view deviceID, const Rect& box)> DetectionObserver;
  std::shared_ptr<fp::Clock> Clock;           // absent: the system clock
  // Models (queue names) whose run crashed the previous process: they start
  // in quarantine, so the same crash does not end every start. Other names
  // are ignored.
  std::vector<std::string> QuarantineAtStart;
};

// The CPUs this process may run on (its affinity set), at least 1.
int UsableCPUs();

// The workers of each queue, in QueueNames() order: the count configured
// for it when it is 1 or more; otherwise one, and for "plate-ocr", which on
// a busy road reads every plate frame of every camera (a detection and a
// recognition each), one for every two usable CPUs.
std::vector<int> WorkerCounts(const std::map<std::string, int>& configured, int cpus);

// The intra-op threads of each model session: the configured count when it
// is 1 or more; otherwise the usable CPUs shared among all the workers of
// all the pools, at least 1. Each worker runs its own session call, so a
// session of more threads than its share runs beside the other pools'
// threads and oversubscribes the CPUs: the same throughput for more CPU.
int SessionIntraOpThreads(int configured, int cpus, const std::vector<int>& workers);

struct ModelStatus {
  std::string Name;
  std::string Version;
  std::string Provider;
  int QueueDepth = 0;
  int Workers = 0;
  uint64_t Drops = 0;
};

struct InferenceStatus {
  std::map<std::string, ModelStatus> Models;
};

// {"models":{"<name>":{"name","version","provider","queue_depth","workers","drops_total"}}}
std::string StatusJSON(const InferenceStatus& s);

// The queue serving a manifest model, empty for models without one.
std::string QueueForManifestModel(std::string_view model);

// The CPU lists of the four pools: a round robin over the mask in pool order.
std::vector<std::vector<int>> PoolAffinityMasks(const std::vector<int>& mask, const std::vector<int>& workers);

// One detection of the console's live probe.
struct ProbeDetection {
  std::string Kind;  // "vehicle", "person", "face" or "plate"
  std::string Class;
  float X = 0, Y = 0, W = 0, H = 0;
  float Score = 0;
  std::string Text;
  std::string At;       // RFC 3339, UTC
  std::string EventID;  // always empty: handed to a stacker, not stored
  std::vector<std::string> Crops;
};

// A JPEG decoded into a packed BGR picture: "jpeg decode: ..." on failure.
Result<RawFrame> DecodeJPEGToFrame(std::string_view jpeg);

class Service;

// Runs the detectors on one JPEG at once, outside the queues, with the
// service's loaded models, under a fixed device id.
class ProbeInferer {
 public:
  ProbeInferer(Service* svc, std::string deviceID) : svc_(svc), deviceID_(std::move(deviceID)) {}
  // Never fails: every failure ends in fewer detections.
  Result<std::vector<ProbeDetection>> Detect(const Context& ctx, std::string_view jpeg) const;

 private:
  Service* svc_;
  std::string deviceID_;
};

// Refuses a QueueSize, EntitySweepInterval or CascadeGateWindow of 0 or
// less ("inference: QueueSize must be positive").
Status Validate(const Options& o);

class Service {
 public:
  // Takes the options as given; Run refuses them with Validate's error
  // before it starts anything.
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The supervised task; returns after every task it started has ended.
  Status Run(const Context& ctx);

  std::shared_ptr<inference::Sink> Sink() const { return sink_; }
  // The queue of that name; nullptr for an unknown one.
  std::shared_ptr<Queue> QueueFor(std::string_view name) const;
  // The most frames of capture's pool the service can hold at once: one
  // per queued job (the drop-oldest queues bound them) and one per job a
  // worker runs, whatever the models do.
  int64_t FramesHeldAtMost() const;

  void SetDetectionCache(std::shared_ptr<DetectionCache> cache);
  std::shared_ptr<DetectionCache> Cache() const;
  int DetectionCacheSize() const;

  double LatencyPercentile(std::string_view queue, double p) const;
  std::vector<std::string> LatencyModels() const;
  std::optional<std::map<std::string, bool>> QuarantineSnapshot() const;
  std::optional<std::map<std::string, QuarantineState>> QuarantineStateSnapshot() const;
  // The CPUs the workers are pinned to; empty: not pinned.
  const std::vector<int>& CPUAffinityMask() const { return opts_.CPUAffinityMask; }
  uint64_t PanicCount(std::string_view queue) const;
  uint64_t PlateGateSkippedTotal() const { return plateGateSkipped_.load(std::memory_order_relaxed); }
  uint64_t FaceGateSkippedTotal() const { return faceGateSkipped_.load(std::memory_order_relaxed); }
  InferenceStatus StatusSnapshot() const;

  // The knobs of a camera: the provider's when one is wired, else built in.
  tuning::Tuning TuningFor(std::string_view deviceID) const;
  float FrameWidthMetersValue() const;
  float MinConfidenceValue() const;
  std::string CocoModelName() const;

  // The console's probe; the service must outlive it.
  std::shared_ptr<inference::ProbeInferer> ProbeInferer(std::string deviceID);

  // Names of the sessions loaded by the current run (empty before).
  std::vector<std::string> LoadedModels() const;

 private:
  friend class inference::ProbeInferer;
  struct Loaded;
  struct Pools;
  std::vector<ProbeDetection> ProbeDetect(const std::string& deviceID, std::string_view jpeg);
  void Audit(std::string_view kind, const std::string& payload) const;
  std::shared_ptr<const Loaded> Current() const;
  void PushSample(std::string_view deviceID, std::string_view detector, const DetectorSample& s) const;
  void PushReward(std::string_view deviceID, int kind, double value, SysTime at) const;

  // The steps of Run, in their order.
  Result<std::shared_ptr<Loaded>> LoadModels(const AuditFunc& audit) const;
  // nullptr when ctx ended before a load succeeded.
  std::shared_ptr<Loaded> AwaitModels(const Context& ctx);
  void BuildEmission(Loaded& st) const;
  DetectorHooks BuildDetectorHooks(const Loaded& st);
  std::shared_ptr<DetectorRunners> BuildRunners(const Loaded& st);
  Pools BuildPools(const std::shared_ptr<const Loaded>& st);
  void AuditStart(const Loaded& st, const Pools& pools) const;
  void Publish(std::shared_ptr<const Loaded> st);
  void RunTasks(const Context& ctx, const Loaded& st, Pools& pools);
  void Unpublish(const Loaded& st);

  std::vector<int> WorkerCounts() const;
  int IntraOpThreads() const;
  JobFunc RunnerFor(const std::string& queue, const std::shared_ptr<const Loaded>& st);
  JobFunc PlateOCRRunner(const std::shared_ptr<const Loaded>& st);

  Options opts_;
  std::shared_ptr<fp::Clock> clock_;
  int cpus_;  // the usable CPUs the pools and sessions are sized for
  logging::Logger log_;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> queues_;
  std::shared_ptr<inference::Sink> sink_;
  std::map<std::string, std::unique_ptr<LatencyHist>, std::less<>> latencies_;
  std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>, std::less<>> panics_;
  std::unique_ptr<Quarantine> quarantine_;
  std::atomic<uint64_t> plateGateSkipped_{0};
  std::atomic<uint64_t> faceGateSkipped_{0};

  mutable std::mutex mu_;  // guards cache_ and loaded_
  std::shared_ptr<DetectionCache> cache_;
  std::shared_ptr<const Loaded> loaded_;
  // Held shared by probe runs, exclusively while the sessions close.
  std::shared_mutex sessionsMu_;
  bool sessionsOpen_ = false;
};

}  // namespace fp::inference
