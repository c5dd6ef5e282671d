/*
 * Runs the inference side of the agent: it loads the models, builds a worker pool per queue and
 * keeps the pools and periodic sweeps going until the context ends. Frames enter through the sink
 * into the queues, the detector runners take them from there, and plate boxes go back into the
 * plate-reading queue. Results pass through the stackers and, with an entity manager, the entity
 * bridge on their way to the event emitter. The models and everything built on them live in one
 * Loaded object, which Run fills in a fixed order and then publishes for the status methods. The
 * detection cache and that published pointer are guarded by mu_, while sessionsMu_ guards whether
 * the sessions may be used.
 */
#include "inference/service.h"
#include "inference/service_state.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/options_check.h"
#include "core/strings.h"
#include "inference/cpuaffinity/cpuaffinity.h"
#include "inference/dedup.h"
#include "inference/model_retry.h"
#include "inference/object_detect.h"
#include "inference/plate_detect.h"
#include "inference/plate_ocr.h"
#include "inference/plate_reading.h"
#include "inference/stacker.h"

namespace fp::inference {

namespace {

// Manifest keys of the two reading models. The queue mapping, the character list and the OCR
// runner look models up by these strings, so a manifest with other names gets no plate reading.
constexpr const char* kOCRDetModel = "paddle-ocr-det";
constexpr const char* kOCRRecModel = "paddle-ocr-rec";

// Runs fn every period (first one period after the start) until ctx ends.
void Every(const Context& ctx, const std::shared_ptr<Clock>& clock, Duration period, const std::function<void()>& fn) {
  // fn runs on the calling thread between waits, so two runs never overlap, and an end of ctx is
  // noticed only after a run in progress has returned.
  Ticker t(clock, period);
  while (t.Wait(ctx)) fn();
}

}  // namespace


// Several models can share a queue: the three listed yolo11 sizes map to one, and so do both OCR
// models. A model with no case here gets an empty name. Warm-up uses the same mapping for its
// marker, so a crash is charged to the queue whose quarantine has to trip.
std::string QueueForManifestModel(std::string_view model) {
  if (model == "yolo11m-coco" || model == "yolo11n-coco" || model == "yolo11s-coco") return kQueueCoco;
  if (model == kOCRDetModel || model == kOCRRecModel) return kQueuePlateOCR;
  if (model == kPlateDetectorModel) return kQueuePlate;
  return "";
}

// The inner objects are finished JSON text, so they are inserted with Raw; Str would quote them as
// strings. With no models the result still has a "models" object, just an empty one.
std::string StatusJSON(const InferenceStatus& s) {
  JsonObject models;
  for (const auto& [name, m] : s.Models) {
    models.Raw(name, JsonObject()
                         .Str("name", m.Name)
                         .Str("version", m.Version)
                         .Str("provider", m.Provider)
                         .Int("queue_depth", m.QueueDepth)
                         .Int("workers", m.Workers)
                         .Int("drops_total", m.Drops)
                         .Text());
  }
  return JsonObject().Raw("models", models.Text()).Text();
}

// Counts the CPUs this process is allowed to run on rather than those of the machine, so a
// restricted process does not start too many threads. If the mask can't be read or is empty, it
// falls back to 1.
int UsableCPUs() {
  auto allowed = cpuaffinity::Allowed();
  if (allowed && !allowed->empty()) return static_cast<int>(allowed->size());
  return 1;
}

// The result is matched to QueueNames() by position, and other code indexes it that way. A
// configured count below 1 is treated as not set. The default is one worker, except for plate
// reading, which takes half the CPUs: 8 CPUs give 4 workers, and 1 CPU gives max(1, 0) = 1.
std::vector<int> WorkerCounts(const std::map<std::string, int>& configured, int cpus) {
  std::vector<int> workers;
  for (const auto& q : QueueNames()) {
    auto it = configured.find(q);
    if (it != configured.end() && it->second >= 1) {
      workers.push_back(it->second);
    } else {
      workers.push_back(q == kQueuePlateOCR ? std::max(1, cpus / 2) : 1);
    }
  }
  return workers;
}

// Shares the CPUs among all workers, as they may run their sessions at the same time. With 8 CPUs
// and workers {1, 2, 1} a session gets 8 / 4 = 2 threads; with 12 workers the division gives 0 and
// is raised to 1. A configured value of at least 1 is taken as it is, and the inner max avoids a
// division by zero when there are no workers.
int SessionIntraOpThreads(int configured, int cpus, const std::vector<int>& workers) {
  if (configured >= 1) return configured;
  int all = 0;
  for (int w : workers) all += std::max(w, 0);
  return std::max(1, cpus / std::max(all, 1));
}

// Deals the CPUs of the mask out to the pools in turn, one per worker, starting again at the front
// when they run out. Mask {0, 1, 2, 3} with workers {1, 2, 2} gives {0}, {1, 2} and {3, 0}. An
// empty mask gives every pool an empty list. Worker counts must not be negative, since the cursor
// is unsigned.
std::vector<std::vector<int>> PoolAffinityMasks(const std::vector<int>& mask, const std::vector<int>& workers) {
  std::vector<std::vector<int>> out(workers.size());
  if (mask.empty()) return out;
  size_t cursor = 0;
  for (size_t p = 0; p < workers.size(); ++p) {
    for (int i = 0; i < workers[p]; ++i) out[p].push_back(mask[(cursor + static_cast<size_t>(i)) % mask.size()]);
    cursor += static_cast<size_t>(workers[p]);
  }
  return out;
}

// The other initialisers read opts_ after the argument has been moved into it, so opts_ has to
// stay declared before clock_, cpus_ and log_ in the class: members are initialised in declaration
// order.
Service::Service(Options opts)
    : opts_(std::move(opts)),
      clock_(OrSystem(opts_.Clock)),
      cpus_(opts_.CPUs >= 1 ? opts_.CPUs : UsableCPUs()),
      log_(opts_.Logger ? *opts_.Logger : logging::Default()) {
  if (!opts_.Factory) opts_.Factory = DefaultSessionFactory;
  const int size = opts_.QueueSize;
  // The keys of these three maps are set here and not changed afterwards, which is why later
  // lookups take no lock.
  for (const auto& name : QueueNames()) {
    // Plate reading gets twice the room, for example 8 places for a QueueSize of 4. Its jobs come
    // one per plate box, and they hold on to their frame while they wait.
    queues_[name] = std::make_shared<Queue>(name == kQueuePlateOCR ? 2 * size : size);
    latencies_[name] = std::make_unique<LatencyHist>(kLatencySamples);
    panics_[name] = std::make_unique<std::atomic<uint64_t>>(0);
  }
  sink_ = opts_.Sink;
  // The default sink is given the same queues that the pools drain, so what it pushes reaches the
  // workers without further wiring.
  if (!sink_) {
    sink_ = std::make_shared<inference::Sink>(
        SinkOpts{.Queues = queues_, .TaskToModel = DefaultTaskToModel(), .Clock = clock_});
  }
  cache_ = NewDetectionCacheWithMax(kDetectionCacheTTL, defaultMaxDetectionCacheEntries, clock_);
  cache_->SetEvictionAudit(opts_.Audit);
  quarantine_ = NewQuarantine(kQuarantineWindow, kQuarantineHalfOpenAfter, opts_.Audit, clock_);
  // These are queue names, and one that matches no queue is skipped. Tripping has to happen before
  // the models are loaded, because the warm-up asks the quarantine which models to leave out.
  for (const auto& model : opts_.QuarantineAtStart) {
    if (!queues_.contains(model)) continue;
    log_.Warn("model quarantined: its run crashed the previous process", {{"model", model}});
    quarantine_->Trip(model);
  }
}

Service::~Service() = default;

// The fp:: prefix is needed: inside the class the plain name would find this member and not the
// free function.
void Service::Audit(std::string_view kind, const std::string& payload) const { fp::Audit(opts_.Audit, kind, payload); }

// Gives null for an unknown name, so a caller that takes names from a manifest has to test the
// result.
std::shared_ptr<Queue> Service::QueueFor(std::string_view name) const {
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second;
}

// A null cache is ignored and the present one stays. The eviction audit is attached before the
// swap, so no other thread sees the new cache without it. Jobs already holding the old cache keep
// it alive through their own pointer until they are done.
void Service::SetDetectionCache(std::shared_ptr<DetectionCache> cache) {
  if (!cache) return;
  cache->SetEvictionAudit(opts_.Audit);
  std::lock_guard lock(mu_);
  cache_ = std::move(cache);
}

// Returns a shared pointer copied under the lock. Callers must hold that copy for as long as they
// use the cache, as SetDetectionCache may drop the service's own reference at any moment.
std::shared_ptr<DetectionCache> Service::Cache() const {
  std::lock_guard lock(mu_);
  return cache_;
}

int Service::DetectionCacheSize() const {
  auto c = Cache();
  return c ? c->Size() : 0;
}

// Null until Publish has run. The pointer stays set after the run has closed its sessions, so
// names and manifest data can still be read, but whether a session may be used is told by
// sessionsOpen_.
std::shared_ptr<const Service::Loaded> Service::Current() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

// An unknown queue gives 0.
double Service::LatencyPercentile(std::string_view queue, double p) const {
  auto it = latencies_.find(queue);
  return it == latencies_.end() ? 0 : it->second->Percentile(p);
}

std::vector<std::string> Service::LatencyModels() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : latencies_) out.push_back(name);
  return out;
}

std::optional<std::map<std::string, bool>> Service::QuarantineSnapshot() const {
  if (!quarantine_) return std::nullopt;
  return quarantine_->Snapshot();
}

std::optional<std::map<std::string, QuarantineState>> Service::QuarantineStateSnapshot() const {
  if (!quarantine_) return std::nullopt;
  return quarantine_->StateSnapshot();
}

// Relaxed order is enough because the counter stands alone: no other data is read on the strength
// of its value.
uint64_t Service::PanicCount(std::string_view queue) const {
  auto it = panics_.find(queue);
  return it == panics_.end() ? 0 : it->second->load(std::memory_order_relaxed);
}

// Walks the manifest and not the sessions, so a model without a session is still listed, with an
// empty provider. Depth and drops belong to the queue: two models on one queue show the same
// figures, and adding them up would count the queue twice. Before the models are published the
// result is empty.
InferenceStatus Service::StatusSnapshot() const {
  InferenceStatus s;
  auto st = Current();
  if (!st) return s;
  for (const auto& [name, m] : st->Manifest.Models) {
    ModelStatus ms;
    ms.Name = name;
    ms.Version = m.Version;
    if (auto it = st->Sessions.find(name); it != st->Sessions.end() && it->second) ms.Provider = it->second->Provider();
    if (auto q = QueueFor(QueueForManifestModel(name))) {
      ms.QueueDepth = q->Depth();
      ms.Drops = q->Dropped();
    }
    s.Models[name] = ms;
  }
  return s;
}

std::vector<std::string> Service::LoadedModels() const {
  std::vector<std::string> out;
  if (auto st = Current()) {
    for (const auto& [name, s] : st->Sessions) out.push_back(name);
  }
  return out;
}

// Looked up anew on each call, so a change made by the tuner takes effect on the next frame
// without rebuilding the runners.
tuning::Tuning Service::TuningFor(std::string_view deviceID) const {
  if (opts_.Tuning.Provider) return opts_.Tuning.Provider->For(deviceID);
  return tuning::Defaults();
}

void Service::PushSample(std::string_view deviceID, std::string_view detector, const DetectorSample& s) const {
  if (!opts_.Tuning.Collector) return;
  opts_.Tuning.Collector->Push(deviceID, detector, s);
}

// The kind is a plain int because two enums, one of the detectors and one of plate reading, are
// cast into it. Both end up in the same field of RewardSignal, so their numbering has to be kept
// in agreement.
void Service::PushReward(std::string_view deviceID, int kind, double value, SysTime at) const {
  if (!opts_.Tuning.RewardCollector) return;
  opts_.Tuning.RewardCollector->Push(tuning::RewardSignal{std::string(deviceID), kind, value, at});
}

// Zero means not set and gives the default width, while a negative value gives 0. A caller who
// wants 0 therefore has to pass a negative number.
float Service::FrameWidthMetersValue() const {
  if (opts_.FrameWidthMeters == 0) return kDefaultFrameWidthMeters;
  return opts_.FrameWidthMeters < 0 ? 0 : opts_.FrameWidthMeters;
}

// Zero means not set and gives 0.9; a negative value gives -1, which no score from 0 to 1 can fall
// below. 0.75 stays 0.75.
float Service::MinConfidenceValue() const {
  if (opts_.MinConfidence == 0) return 0.9f;
  return opts_.MinConfidence < 0 ? -1 : opts_.MinConfidence;
}

std::string Service::CocoModelName() const { return opts_.CocoModel.empty() ? kDefaultCocoModel : opts_.CocoModel; }

// The pools of one run, in the fixed queue order, with their worker counts.
struct Service::Pools {
  // Entry i of both lists belongs to entry i of QueueNames().
  std::vector<std::unique_ptr<Pool>> List;
  std::vector<int> Workers;
};

// Upper bound of the frames this service can hold at once: full queues plus one frame in the hands
// of each worker. A queue of 4 with one worker adds 5, a queue of 8 with three workers adds 11. It
// has to use the same worker counts as BuildPools, or the bound would be wrong.
int64_t Service::FramesHeldAtMost() const {
  int64_t held = 0;
  for (const auto& q : QueueNames()) held += QueueFor(q)->Cap();
  for (int w : WorkerCounts()) held += w;
  return held;
}

// The namespace prefix picks the free function, which this member would otherwise hide.
std::vector<int> Service::WorkerCounts() const { return inference::WorkerCounts(opts_.WorkersByModel, cpus_); }

int Service::IntraOpThreads() const {
  return SessionIntraOpThreads(opts_.ONNXIntraOpThreads, cpus_, WorkerCounts());
}

// Builds the function that the plate-reading workers run. What stays the same for the whole run is
// collected once in deps; the returned function adds the current cache and the job's own frame.
// BuildEmission must have filled st before this is called, since the plate stacker and the bridge
// are taken from it.
JobFunc Service::PlateOCRRunner(const std::shared_ptr<const Loaded>& st) {
  // The reading runner's shared side, built once per run.
  auto deps = std::make_shared<PlateOCRDeps>();
  // A model missing from the manifest gives a null session. That is not an error here: it turns
  // into the HasRecogniser and HasDetector flags and empty provider names below.
  auto session = [st](const char* name) -> SessionPtr {
    auto it = st->Sessions.find(name);
    return it == st->Sessions.end() ? nullptr : it->second;
  };
  auto rec = session(kOCRRecModel);
  auto det = session(kOCRDetModel);
  auto plateDet = session(kPlateDetectorModel);
  deps->HasRecogniser = rec != nullptr;
  deps->HasDetector = det != nullptr;
  deps->HasCharset = st->Charset && !st->Charset->empty();
  deps->DetectorProvider = plateDet ? plateDet->Provider() : "";
  deps->OCRProvider = rec ? rec->Provider() : "";
  deps->Normalise = opts_.OCRNormalise;
  OCRPipelineOpts ocr;
  // Plain pointers into st. The OCR callback below captures st along with these options, so the
  // sessions exist for as long as the callback does.
  ocr.Det = det.get();
  ocr.Rec = rec.get();
  if (auto it = st->Entries.find(kOCRDetModel); it != st->Entries.end()) ocr.DetModel = it->second;
  if (auto it = st->Entries.find(kOCRRecModel); it != st->Entries.end()) ocr.RecModel = it->second;
  ocr.Charset = st->Charset;
  ocr.DisableTinyPlateUpscale = opts_.OCRTinyUpscaleDisabled;
  deps->OCR = [ocr, st](const RawFrame& crop) -> Result<std::vector<OCRReading>> {
    auto res = OcrPipeline(crop.BGR.data(), crop.BGR.size(), crop.Width, crop.Height, ocr);
    if (!res) return std::unexpected(res.error());
    std::vector<OCRReading> out;
    for (auto& r : *res) out.push_back({std::move(r.Text), r.Confidence});
    return out;
  };
  // Both are shared by all workers of this pool and owned by st, which the returned function
  // captures for that reason.
  deps->Duplicates = st->Duplicates.get();
  deps->Plates = st->Plates.get();
  // The bridge exists only when there is an entity manager, so the hook is left empty without one.
  if (opts_.EntityManager) {
    auto bridge = st->Bridge;
    deps->ObservePlate = [bridge](const PlateObservation& o) {
      bridge->ObservePlate(o.DeviceID, o.Text, o.Format, o.BBox, o.DetectorScore, o.OCRScore, ToPicture(o.Crop),
                           o.At);
    };
  }
  if (opts_.Tuning.RewardCollector) {
    // Captures the service itself, so the service has to outlive every job of the run.
    deps->Reward = [this](std::string_view dev, SysTime at, PlateRewardSignal k, double v) {
      PushReward(dev, static_cast<int>(k), v, at);
    };
  }
  deps->Audit = opts_.Audit;
  return [this, deps, st](Job j) {
    // The cache may be replaced at start-up; each job reads the current one.
    auto cache = Cache();
    // Each job works on its own copy, because several workers run this function at once and
    // setting Cache on the shared deps would be a data race. The local shared pointer keeps the
    // cache alive until RunPlateOCR returns, even if it is replaced meanwhile.
    PlateOCRDeps d = *deps;
    d.Cache = cache.get();
    // The job's callbacks share one handle; Release lets it go.
    auto frame = std::make_shared<streamcapture::FrameRef>(std::move(j.Frame));
    PlateOCRJob job;
    job.DeviceID = j.DeviceID;
    // A job without a frame gets the zero time and a default view.
    job.CapturedAt = *frame ? (*frame)->CapturedAt : SysTime{};
    if (*frame) job.View = ViewOf(**frame);
    job.PlateBBox = j.PlateBBox;
    job.PlateScore = j.PlateScore;
    job.Sample = std::move(j.Sample);
    // Crop and Snapshot read the pixels through the shared handle, so they have to be called
    // before Release.
    job.Crop = [frame](const Rect& r) { return CropBGR(Image::Of(frame->Get()), r); };
    job.Snapshot = [frame] { return PackBGR(Image::Of(frame->Get())); };
    // Resets the one handle that all three callbacks share, so this job's hold on the frame ends
    // here and not when the last callback is destroyed.
    job.Release = [frame] { frame->Reset(); };
    RunPlateOCR(std::move(job), d);
  };
}

// The detector functions hold the runners but not st, which the runners see through a plain
// pointer. Run keeps st until the pools have been joined, and these functions must not be used
// after that. st->Runners has to be set before this is called, because the pointer is copied here.
JobFunc Service::RunnerFor(const std::string& queue, const std::shared_ptr<const Loaded>& st) {
  auto runners = st->Runners;
  if (queue == kQueueCoco) {
    return [runners](Job j) { runners->RunCocoDetection(j.DeviceID, j.Task, std::move(j.Frame), j.Regions); };
  }
  if (queue == kQueuePlate) return [runners](Job j) { runners->RunPlateDetection(j.DeviceID, std::move(j.Frame)); };
  if (queue == kQueueFace) return [runners](Job j) { runners->RunFaceDetection(j.DeviceID, std::move(j.Frame)); };
  if (queue == kQueuePlateOCR) return PlateOCRRunner(st);
  // A queue with no runner still has its jobs taken; the frame is let go when the job is
  // destroyed.
  return [](Job) {};
}

// Loads, verifies and warms up the models of the manifest, with their
// entries, the OCR character list and the de-duplication filter.
Result<std::shared_ptr<Service::Loaded>> Service::LoadModels(const AuditFunc& audit) const {
  // A failure here fails the whole attempt and is returned for ModelRetry to handle, unlike a
  // failed character list further down, which is only audited.
  auto loadedModels = LoadAll(opts_.ModelsDir, opts_.Factory, opts_.PreferredProviders, IntraOpThreads(),
                              opts_.ONNXInterOpThreads, audit);
  if (!loadedModels) return std::unexpected(loadedModels.error());
  auto st = std::make_shared<Loaded>();
  st->Sessions = std::move(loadedModels->Sessions);
  st->Manifest = std::move(loadedModels->Manifest);
  // A warm-up run that crashed the previous process would crash this one
  // too: a model quarantined for it is not warmed up.
  WarmupSessions(st->Sessions, st->Manifest, audit,
                 WarmupGuard{.Marker = QueueForManifestModel,
                             .Skip = [q = quarantine_.get()](const std::string& queue) { return q->Quarantined(queue); }});
  // Built from the manifest and not from the sessions, so the decoding data of a model can be
  // looked up by the same name as its session.
  for (const auto& [name, m] : st->Manifest.Models) st->Entries[name] = EntryOf(name, m);

  // Starts as an empty list and stays so if the file is not named or can't be read. Loading then
  // still succeeds, and PlateOCRRunner sees the empty list and sets HasCharset to false.
  auto charset = std::make_shared<CharacterList>();
  if (auto it = st->Manifest.Models.find(kOCRRecModel);
      it != st->Manifest.Models.end() && !it->second.CharsetFile.empty()) {
    // This path is only for the audit text; the file is opened by the path that ResolveWithin
    // returns.
    auto path = (std::filesystem::path(opts_.ModelsDir) / it->second.CharsetFile).string();
    auto within = ResolveWithin(opts_.ModelsDir, it->second.CharsetFile);
    auto cs = within ? LoadCharset(*within) : Result<CharacterList>(Fail(Wrap("charset open", within.error())));
    if (cs) {
      *charset = std::move(*cs);
    } else {
      fp::Audit(audit, "inference.charset_load_failed",
                JsonObject().Str("error", cs.error().Text()).Str("path", path).Text());
    }
  }
  st->Charset = charset;
  st->Duplicates = std::make_shared<Dedup>();
  return st;
}

namespace {

// While no model is loaded nothing can analyse a frame: one worker per
// queue only empties it, so that frames go back to the capture pool at once
// instead of waiting in full queues (the pool's in-flight limit counts
// them). Stopped and joined when it goes out of scope.
class QueueDrain {
 public:
  // Works under a child context, so the drain can be stopped while the run goes on. The threads
  // keep plain pointers to the pools, which stay valid because the vector holds the pools by
  // unique_ptr. The queue map must contain every name of QueueNames().
  QueueDrain(const Context& ctx, const std::map<std::string, std::shared_ptr<Queue>, std::less<>>& queues)
      : run_(ctx.WithCancel()) {
    for (const auto& q : QueueNames()) {
      pools_.push_back(std::make_unique<Pool>(PoolOpts{
          .Queue = queues.at(q), .Workers = 1, .Run = [](Job) {}, .Model = q, .AffinityMask = {}, .AffinityAudit = {}}));
    }
    for (auto& p : pools_) threads_.emplace_back([c = run_.ctx, pool = p.get()] { (void)pool->Run(c); });
  }
  ~QueueDrain() {
    // The cancel has to come first: clearing the vector joins the threads, and Pool::Run is given
    // only the context, so without the cancel the join would wait for the whole run to end.
    run_.cancel();
    threads_.clear();
  }
  QueueDrain(const QueueDrain&) = delete;
  QueueDrain& operator=(const QueueDrain&) = delete;

 private:
  Context::WithCancelResult run_;
  std::vector<std::unique_ptr<Pool>> pools_;
  std::vector<std::jthread> threads_;  // last: joined before the pools go
};

}  // namespace

// Loads the models; while that fails, empties the queues and tries again
// (see ModelRetry), with capture running throughout. The audits of an
// attempt are held back and written when it succeeds or when its failure
// is reported, so a long wait repeats none of them.
std::shared_ptr<Service::Loaded> Service::AwaitModels(const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> steps;
  const AuditFunc record = [&steps](std::string_view kind, std::string_view payload) {
    steps.emplace_back(kind, payload);
  };
  // Clears the list after writing, so the call after a successful load does not repeat audits that
  // a reported failure has already written.
  auto replay = [&] {
    for (const auto& [kind, payload] : steps) Audit(kind, payload);
    steps.clear();
  };
  std::shared_ptr<Loaded> st;
  // Started at the first reported failure and destroyed when this function returns. Its workers
  // are therefore joined before Run starts the real pools on the same queues, and no frame meant
  // for analysis is thrown away by it.
  std::optional<QueueDrain> drain;
  bool failed = false;
  ModelRetry retry(ModelRetryOptions{
      .Attempt = [&]() -> Status {
        // Drops what an earlier attempt recorded if its failure was not reported.
        steps.clear();
        auto loaded = LoadModels(record);
        if (!loaded) return std::unexpected(loaded.error());
        st = std::move(*loaded);
        return Ok();
      },
      .Fingerprint = [dir = opts_.ModelsDir] { return ModelsDirFingerprint(dir); },
      .Report =
          [&](const Error& err, Duration retryIn) {
            // The steps go out before the failure they led to, so the audit reads in the order of
            // events.
            replay();
            Audit("inference.model_load_failed", JsonObject().Str("error", err.Text()).Text());
            log_.Error("inference waiting for models: captured frames are dropped without analysis until a load "
                       "succeeds; it is retried with a back-off and whenever the models directory changes",
                       {{"error", Wrap("inference load", err)},
                        {"retry_in", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(retryIn).count())}});
            failed = true;
            // Later failures keep the drain that is already running.
            if (!drain) drain.emplace(ctx, queues_);
          },
      .Clock = clock_,
  });
  // Null tells Run that the wait ended without models, and Run then returns the context's error.
  if (!retry.Run(ctx)) return nullptr;
  replay();
  if (failed) log_.Info("inference models loaded after earlier failures");
  return st;
}

// The event emitter, the stackers and the entity bridge. Emission is
// entity-owned when an entity manager is present and the stackers are not
// asked to emit alongside it.
void Service::BuildEmission(Loaded& st) const {
  EmitterOpts eo;
  // Tidies the path as text without touching the disk: "data/./blobs" becomes "data/blobs".
  eo.BaseDir = std::filesystem::path(opts_.BlobBaseDir).lexically_normal().string();
  eo.Events = opts_.Events;
  eo.Audit = opts_.Audit;
  eo.DedupWindow = opts_.DedupWindow;
  eo.DedupSkipped = opts_.DedupSkipped;
  eo.BlobWritesAllowed = opts_.BlobWritesAllowed;
  eo.DetectionObserver = opts_.DetectionObserver;
  eo.DedupKey = opts_.DedupKey;
  eo.Clock = clock_;
  st.Emitter = std::make_shared<EventEmitter>(std::move(eo));

  // Decides who stores events. With a manager and no request to emit alongside it, both stackers
  // get callbacks that do nothing, so one sighting is not stored twice. In the other cases the
  // stackers emit through the shared lambda below.
  const bool entityOwned = opts_.EntityManager && !opts_.StackerEmitAlongsideEntity;
  PlateStackerOptions po;
  po.Window = opts_.PlateStackerWindow;
  po.MaxEditDistance = 1;
  // A plate back after its cluster closed is a repeat the plate window
  // could still have merged while the gap is within the longest window the
  // tuning can set.
  po.RepeatHorizon = tuning::PlateWinMax;
  po.Clock = clock_;
  StackerOptions so;
  so.Window = Stacker::kDefaultWindow;
  so.IoUThreshold = Stacker::kDefaultIoUThreshold;
  so.Clock = clock_;
  if (entityOwned) {
    Audit("inference.plate_stacker_emit_disabled", JsonObject().Str("reason", "entitymanager_owns_emission").Text());
    po.Emit = [](const PlateReading&) {};
    Audit("inference.stacker_emit_disabled", JsonObject().Str("reason", "entitymanager_owns_emission").Text());
    // Returns an empty event as a success, so the stacker has no failure to deal with.
    so.Emit = [](const Context&, const EmitInput&) -> Result<domain::Event> { return domain::Event{}; };
  } else {
    // The stackers release an event and have no one to hand a failure to:
    // an event that could not be stored is said here, or it would be lost
    // without a trace (the emitter audits a refusal for a degraded disk).
    auto emit = [emitter = st.Emitter, log = log_](const Context& c, const EmitInput& in) {
      // The lambda holds the emitter and a copy of the logger and does not touch the service.
      auto ev = emitter->Emit(c, in);
      if (!ev && !Is(ev.error(), ErrDiskDegraded())) {
        log.Error("event not stored", {{"device_id", in.DeviceID}, {"kind", in.Kind}, {"error", ev.error()}});
      }
      return ev;
    };
    // The plate callback is given no context, so it uses one that never ends; a reading released
    // while the run is stopping can still be stored.
    po.Emit = [emit](const PlateReading& r) {
      (void)emit(Context::Background(), PlateReadingToEmitInput(r));  // a failure is logged by emit
    };
    so.Emit = emit;
  }
  // Each camera's tuned windows; the service option is the plate window
  // of a service with no tuning.
  if (auto provider = opts_.Tuning.Provider) {
    so.Knobs = StackerKnobsFrom(provider);
    po.WindowFor = PlateWindowsFrom(provider);
  }
  st.Plates = std::make_shared<PlateStacker>(std::move(po));
  st.Detections = std::make_shared<Stacker>(std::move(so));
  if (opts_.EntityManager) {
    // Without a manager the bridge stays null, and the code that builds the hooks tests for that.
    st.Bridge = std::make_shared<EntityBridge>(EntityBridgeOpts{.Manager = opts_.EntityManager,
                                                                .Emitter = st.Emitter,
                                                                .Persister = opts_.EntityPersister,
                                                                .Audit = opts_.Audit,
                                                                .FrameWidthMeters = opts_.FrameWidthMeters,
                                                                .Clock = clock_});
  }
}

// What the detector runners report to: the detection cache, the tuning
// collectors, the stacker, the entity bridge, the stationary tracker and
// the plate-reading queue.
DetectorHooks Service::BuildDetectorHooks(const Loaded& st) {
  // The hooks capture the parts they need and never a shared pointer to st: the runners live
  // inside st, so that would be a cycle that keeps it alive.
  DetectorHooks h;
  h.Audit = opts_.Audit;
  // The cache is fetched on every call here and in the hooks below, so a replaced cache is used
  // from the next call on.
  h.CachePut = [this](std::string_view dev, SysTime t, const Rect& view, const std::vector<Rect>& v,
                       const std::vector<Rect>& p) {
    if (auto c = Cache()) c->Put(dev, t, view, v, p);
  };
  // No entry gives nullopt, which is different from an entry with empty lists: that one says the
  // frame was recorded and had no boxes.
  h.CacheGet = [this](std::string_view dev, SysTime t, const Rect& view) -> std::optional<FrameBoxes> {
    auto c = Cache();
    if (!c) return std::nullopt;
    auto e = c->Get(dev, t, view);
    if (!e) return std::nullopt;
    return FrameBoxes{e->Vehicles, e->Persons};
  };
  // The gate is closed when there is no cache, and that counts as a skip too. The person hook
  // below works the same way with its own counter.
  h.HasRecentVehicle = [this](std::string_view dev, SysTime t, Duration w) {
    auto c = Cache();
    bool ok = c && c->HasRecentVehicle(dev, t, w);
    if (!ok) plateGateSkipped_.fetch_add(1, std::memory_order_relaxed);
    return ok;
  };
  h.HasRecentPerson = [this](std::string_view dev, SysTime t, Duration w) {
    auto c = Cache();
    bool ok = c && c->HasRecentPerson(dev, t, w);
    if (!ok) faceGateSkipped_.fetch_add(1, std::memory_order_relaxed);
    return ok;
  };
  h.Thresholds = [this](std::string_view dev) {
    auto t = TuningFor(dev);
    return DetectorThresholds{t.CocoThreshold, t.PlateThreshold, t.SCRFDThreshold};
  };
  // Without a collector the hook stays empty, as does the reward hook below.
  if (opts_.Tuning.Collector) {
    h.PushSample = [this](std::string_view dev, std::string_view det, const DetectorSample& s) {
      PushSample(dev, det, s);
    };
  }
  if (opts_.Tuning.RewardCollector) {
    h.PushReward = [this](std::string_view dev, DetectorSignal k, double v, SysTime at) {
      PushReward(dev, static_cast<int>(k), v, at);
    };
  }
  h.Stack = [stacker = st.Detections](std::string_view dev, std::string_view kind, const Rect& box, float score,
                                      EmitInput in) {
    auto r = stacker->PushWithMotion(dev, kind, box, score, std::move(in));
    return StackOutcome{r.Accepted, r.Matched, r.IoU};
  };
  if (auto bridge = st.Bridge) {
    h.ObserveVehicle = [bridge](std::string_view dev, std::string_view cls, SysTime t, const Rect& box, float score,
                                RawFrame crop) {
      return bridge->ObserveVehicle(dev, cls, t, box, score, ToPicture(std::move(crop)));
    };
    h.ObservePerson = [bridge](std::string_view dev, RawFrame crop, const Rect& box, float score, SysTime t) {
      return bridge->ObservePerson(dev, ToPicture(std::move(crop)), box, score, t);
    };
    h.ObserveFace = [bridge](std::string_view dev, const std::vector<float>& emb, SysTime t, const Rect& box,
                             float score, const std::array<float, 10>& lm, RawFrame crop) {
      bridge->ObserveFace(dev, emb, t, box, score, lm, ToPicture(std::move(crop)));
    };
  }
  h.ObserveDetection = opts_.StationaryObserver;
  h.PushPlateOCR = [ocrQueue = QueueFor(kQueuePlateOCR), clock = clock_, stats = opts_.Tuning.Collector](
                       std::string_view dev, streamcapture::FrameRef frame, const Rect& box, float score) {
    Job j;
    j.DeviceID = std::string(dev);
    j.Task = kQueuePlateOCR;
    // Has to come before the frame is moved into the job on the next line, since it reads the
    // capture time from it. A missing frame gives the zero time.
    j.Sample = PlateSampleOwed(stats, j.DeviceID, frame ? frame->CapturedAt : SysTime{}, score);
    j.Frame = std::move(frame);
    j.EnqueuedAt = clock->Steady();
    j.PlateBBox = box;
    j.PlateScore = score;
    ocrQueue->Push(std::move(j), 0);
  };
  return h;
}

// The detectors' view of the service: its options, the loaded models and
// the hooks.
std::shared_ptr<DetectorRunners> Service::BuildRunners(const Loaded& st) {
  DetectorOptions dopt;
  dopt.CocoModel = CocoModelName();
  // Handed on as configured, so the meaning of zero and negative values is left to the runners.
  dopt.MinConfidence = opts_.MinConfidence;
  dopt.CascadeGating = opts_.CascadeGating;
  dopt.CascadeGateWindow = opts_.CascadeGateWindow;
  dopt.PlatePerVehicleDisabled = opts_.PlatePerVehicleDisabled;
  dopt.FaceEmbeddingModel = opts_.FaceEmbeddingModel;
  // The runners live inside st, so they see it through a plain pointer (a
  // shared one would keep st alive forever).
  const Loaded* raw = &st;
  DetectorModels models;
  models.Entry = [raw](std::string_view name) -> const DetectorEntry* {
    auto it = raw->Entries.find(name);
    return it == raw->Entries.end() ? nullptr : &it->second;
  };
  // Gives a plain pointer that st owns, or null for a model with no session.
  models.Session = [raw](std::string_view name) -> TensorRunner* {
    auto it = raw->Sessions.find(std::string(name));
    return it == raw->Sessions.end() ? nullptr : it->second.get();
  };
  return std::make_shared<DetectorRunners>(std::move(dopt), std::move(models), BuildDetectorHooks(st));
}

// One pool per queue, in the fixed queue order, each job guarded by the
// quarantine, the capacity rule and the fault trap.
Service::Pools Service::BuildPools(const std::shared_ptr<const Loaded>& st) {
  Pools out;
  out.Workers = WorkerCounts();
  auto masks = PoolAffinityMasks(opts_.CPUAffinityMask, out.Workers);
  // The index ties four lists together: queue names, worker counts, masks and pools.
  for (size_t i = 0; i < QueueNames().size(); ++i) {
    const auto& q = QueueNames()[i];
    // The guard gets plain pointers to the quarantine, the latency samples and the fault counter,
    // all owned by the service, so the pools must be gone before the service is.
    JobGuardOpts g{.Model = q,
                   .Quarantine = quarantine_.get(),
                   .CapacityThrottled = opts_.CapacityThrottled,
                   .Chaos = opts_.Chaos,
                   .Audit = opts_.Audit,
                   .Latency = latencies_.at(q).get(),
                   .Panics = panics_.at(q).get(),
                   .Clock = clock_,
                   .Runner = RunnerFor(q, st)};
    out.List.push_back(std::make_unique<Pool>(PoolOpts{.Queue = queues_.at(q),
                                                       .Workers = out.Workers[i],
                                                       .Run = GuardedJobFunc(std::move(g)),
                                                       .Model = q,
                                                       .AffinityMask = masks[i],
                                                       .AffinityAudit = opts_.Audit}));
  }
  return out;
}

void Service::AuditStart(const Loaded& st, const Pools& pools) const {
  if (!opts_.Audit) return;
  // The map puts the queue names in alphabetical order, whereas pools.Workers follows the fixed
  // queue order.
  std::map<std::string, int> byName;
  for (size_t i = 0; i < QueueNames().size(); ++i) byName[QueueNames()[i]] = pools.Workers[i];
  JsonObject wbm;
  for (const auto& [name, n] : byName) wbm.Int(name, n);
  Audit("inference.workers_configured", JsonObject()
                                            .Int("onnx_inter_op_threads", opts_.ONNXInterOpThreads)
                                            .Int("onnx_intra_op_threads", IntraOpThreads())
                                            .Raw("workers_by_model", wbm.Text())
                                            .Text());
  JsonArray names;
  for (const auto& [name, s] : st.Sessions) names.Str(name);
  Audit("inference.startup_models_loaded", JsonObject().Raw("models", names.Text()).Text());
}

void Service::Publish(std::shared_ptr<const Loaded> st) {
  {
    // Open before publishing, so whoever sees the models can use them.
    std::unique_lock lock(sessionsMu_);
    sessionsOpen_ = true;
  }
  // Taken only after sessionsMu_ has been released, so the two locks are not held together here
  // and can't deadlock through this method.
  std::lock_guard lock(mu_);
  loaded_ = std::move(st);
}

// The pools and every periodic task of the run, each on its own thread;
// returns once all have ended.
void Service::RunTasks(const Context& ctx, const Loaded& st, Pools& pools) {
  // The threads refer to ctx and the pools of the caller. Leaving this function destroys the
  // vector, which joins them all, so neither is used after the return.
  std::vector<std::jthread> tasks;
  for (auto& p : pools.List) tasks.emplace_back([&ctx, pool = p.get()] { (void)pool->Run(ctx); });
  tasks.emplace_back([&ctx, plates = st.Plates] { (void)plates->Run(ctx); });
  tasks.emplace_back([this, &ctx] {
    Every(ctx, clock_, std::chrono::seconds(1), [this] {
      if (auto c = Cache()) c->Sweep();
    });
  });
  if (opts_.EntityManager) {
    st.Bridge->Install();
    // Sweeps until ctx ends, then flushes what is still open. The flush needs a context of its own
    // because ctx has already ended by then.
    tasks.emplace_back([this, &ctx, mgr = opts_.EntityManager] {
      Every(ctx, clock_, opts_.EntitySweepInterval, [&] { mgr->Sweep(ctx); });
      mgr->FlushAll(Context::Background());
    });
  }
  tasks.emplace_back([this, &ctx, stacker = st.Detections] {
    // Looks for finished groups twice a second; once the loop ends, FlushAll releases the rest,
    // which would otherwise be lost with the run.
    Every(ctx, clock_, std::chrono::milliseconds(500), [&] { stacker->Sweep(ctx); });
    stacker->FlushAll();
  });
  const auto& tw = opts_.Tuning;
  if (tw.Aggregator) tasks.emplace_back([&ctx, f = tw.Aggregator] { (void)f(ctx); });
  if (tw.AutoTuner) tasks.emplace_back([&ctx, f = tw.AutoTuner] { (void)f(ctx); });
  // Starts a trimming thread only if a trimmer is wired. The wiring and the message are copied
  // into the thread, since the message is gone when this lambda returns.
  auto retention = [&](const RetentionWiring& r, std::string msg) {
    if (!r.Trimmer) return;
    tasks.emplace_back([this, &ctx, r, msg] { tuning::RunRetention(ctx, r.Trimmer, r.Every, r.Age, msg, log_, clock_); });
  };
  retention(tw.StatsRetention, "camera_stats trim failed");
  // Needs both the collector and somewhere to store its snapshots; with one of them missing no
  // thread is started.
  if (tw.RewardCollector && tw.RewardSnapshotPersister) {
    tasks.emplace_back([this, &ctx, rc = tw.RewardCollector, persist = tw.RewardSnapshotPersister,
                        every = tw.RewardSnapshotEvery] {
      tuning::RunRewardSnapshots(ctx, *rc, persist, every, clock_);
    });
  }
  retention(tw.RewardRetention, "camera_bandit_rewards trim failed");
  if (tw.Server.Uploader) {
    tasks.emplace_back([&ctx, f = tw.Server.Uploader, c = tw.Server.UploadCadence] { (void)f(ctx, c); });
  }
  if (tw.Server.Recommendations) {
    tasks.emplace_back([&ctx, f = tw.Server.Recommendations, c = tw.Server.PollCadence] { (void)f(ctx, c); });
  }
}

// Closes the sessions once no probe uses them; errors are ignored.
void Service::Unpublish(const Loaded& st) {
  {
    // The exclusive lock waits for those holding the mutex shared. Once the flag is false, whoever
    // checks it under the lock finds the sessions closed, so the closing below needs no lock.
    std::unique_lock lock(sessionsMu_);
    sessionsOpen_ = false;
  }
  for (auto& [name, s] : st.Sessions) {
    if (s) (void)s->Close();
  }
}

// Reports the first of these options, in the order listed, that isn't positive. Run calls it and
// the constructor does not, so a bad option shows up as an error of Run.
Status Validate(const Options& o) {
  return FirstFailure({RequirePositive("inference", "QueueSize", o.QueueSize),
                       RequirePositive("inference", "EntitySweepInterval", o.EntitySweepInterval),
                       RequirePositive("inference", "CascadeGateWindow", o.CascadeGateWindow)});
}

// The order of the steps matters. BuildEmission creates the stackers and the bridge, which
// BuildRunners puts into its hooks, and BuildPools copies st->Runners. Publish comes once st is
// complete, because other threads read it from then on. Unpublish follows RunTasks, which returns
// only when no worker can still be using a session.
Status Service::Run(const Context& ctx) {
  if (auto valid = Validate(opts_); !valid) return valid;
  if (!opts_.Events) return Fail("EventEmitter requires Events store");
  std::shared_ptr<Loaded> st = AwaitModels(ctx);
  if (!st) return ctx.Err();
  BuildEmission(*st);
  st->Runners = BuildRunners(*st);
  auto pools = BuildPools(st);
  AuditStart(*st, pools);
  Publish(st);
  RunTasks(ctx, *st, pools);
  Unpublish(*st);
  return ctx.Err();
}

}  // namespace fp::inference
