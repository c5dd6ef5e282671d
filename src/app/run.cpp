#include "app/run.h"

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "app/adapters.h"
#include "app/startup_checks.h"
#include "app/tasks.h"
#include "app/wire_upload.h"
#include "app/wire_console.h"
#include "app/wire_inference.h"
#include "app/wire_tuning.h"
#include "app/wire_telemetry.h"
#include "app/wire_platform.h"
#include "auditbus/bus.h"
#include "blobmigrate/migrate.h"
#include "cameraconn/service.h"
#include "chaos/chaos.h"
#include "circuitbreaker/breaker.h"
#include "crashdump/crashdump.h"
#include "eventupload/aging.h"
#include "eventupload/orphans.h"
#include "httptransport/transport.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/store_adapters.h"
#include "memceiling/service.h"
#include "pprof/server.h"
#include "processmetrics/sampler.h"
#include "runtimeinfo/runtimeinfo.h"
#include "selfmonitor/watcher.h"
#include "taskleak/taskleak.h"
#include "timeskew/detector.h"
#include "capabilities/service.h"
#include "config/config.h"
#include "config/startup_settings.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/strings.h"
#include "events/types.h"
#include "logging/logger.h"
#include "runnersupervisor/supervisor.h"
#include "storage/batchwriter/batchwriter.h"
#include "storage/integrity/checker.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_health.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/entities.h"
#include "storage/repositories/masks.h"
#include "storage/repositories/tuning.h"
#include "storage/walcheckpoint/coordinator.h"
#include "storagewatch/change_auditor.h"
#include "storagewatch/trim.h"
#include "storagewatch/watch.h"
#include "storage/repositories/events.h"
#include "storage/repositories/health.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/connectivity.h"
#include "storage/storage.h"
#include "streamcapture/reconciler.h"
#include "streamcapture/regulators.h"
#include "streamcapture/service.h"
#include "version/version.h"

namespace fp::app {
namespace {

// Everything the start-up has built so far. Each later step adds the
// services it builds here, so the steps after it can hand them on.
struct Agent {
  // Agent start time: the liveness heartbeat's uptime, the sync task and
  // the console read it.
  SysTime StartedAt{};
  // Events skipped by the de-duplication window, shared by the inference
  // service and the metric catalogue.
  std::shared_ptr<std::atomic<int64_t>> DedupSkipped;
  config::Config Cfg;
  config::StartupSettings Settings;
  // Write deadline of the console's server-sent events.
  std::chrono::milliseconds SSEWriteTimeout{5000};
  std::string FFmpegPath;

  // Local store (steps 7 to 9, 14).
  std::shared_ptr<storage::SlowQueryLog> SlowLog;
  std::unique_ptr<storage::Storage> Store;
  std::optional<repositories::IdentityRepo> Identity;
  std::optional<repositories::DevicesRepo> Devices;
  std::optional<repositories::ConfigRepo> ConfigStore;
  std::optional<repositories::SyncStateRepo> SyncState;
  std::optional<repositories::HealthRepo> Health;
  std::optional<repositories::AuditRepo> AuditLog;
  std::optional<repositories::CameraMask> CameraMasks;
  std::optional<repositories::CameraMaskSuggestions> MaskSuggestions;
  std::optional<repositories::CameraTuningRepo> CameraTuning;
  std::optional<repositories::CameraStatsRepo> CameraStats;
  std::optional<repositories::CameraTuningHistoryRepo> TuningHistory;
  std::optional<repositories::CameraBanditPosteriorsRepo> BanditPosteriors;
  std::optional<repositories::CameraBanditRewardsRepo> BanditRewards;
  std::optional<repositories::CameraTuningServerRepo> TuningServer;
  std::optional<repositories::EntitiesRepo> Entities;
  std::optional<repositories::CameraHealthRepo> CameraHealth;
  std::optional<repositories::EventsRepo> Events;
  // Inserts into audit_log at once, for the entries that must not wait.
  AuditFunc DirectAudit;

  // Audit bus (step 10) and the process-wide audit function over it.
  std::shared_ptr<auditbus::Bus> AuditBus;
  AuditFunc Audit;

  std::optional<repositories::CapabilitiesRepo> Capabilities;
  std::optional<repositories::HostTagsRepo> HostTags;
  std::optional<repositories::SpeedtestRepo> Speedtest;

  // The platform link (steps 18 to 20): connectivity, enrolment, the
  // credential holder, and the bodies of "connectivity", "heartbeat", "sync".
  std::shared_ptr<PlatformLink> Platform;

  // Host capability service (step 16).
  std::shared_ptr<capabilities::Service> Caps;

  // Typed event buses (step 17).
  events::Buses Buses;

  // Crash files found at start (step 11), read by the metric catalogue.
  std::shared_ptr<std::atomic<int64_t>> CrashFilesAtStart = std::make_shared<std::atomic<int64_t>>(0);
  // Models whose run crashed an earlier process (step 11): inference
  // starts with them quarantined.
  std::vector<std::string> CrashedModels;

  // Chaos harness (step 13): its hook is empty while the harness is off.
  std::shared_ptr<chaos::Injector> Chaos;
  chaos::Hook ChaosHook;

  // Disk watch, trimming, WAL checkpoints and integrity checks (step 18).
  std::shared_ptr<storagewatch::Service> DiskWatch;
  std::shared_ptr<storagewatch::TrimScheduler> Trim;
  std::shared_ptr<walcheckpoint::Coordinator> WAL;
  std::shared_ptr<integrity::Checker> Integrity;
  std::shared_ptr<storagewatch::ChangeAuditor> StorageAuditor;

  // Batch writers of camera statistics and bandit rewards (step 23).
  std::shared_ptr<batchwriter::BatchWriter<repositories::CameraStatsRow>> StatsWriter;
  std::shared_ptr<batchwriter::BatchWriter<repositories::BanditRewardRow>> RewardsWriter;

  // Tuning store adapters, the cached tuning provider and the detection
  // statistics collector (steps 23 to 25). The adapters outlive the
  // provider, which reads through them.
  std::shared_ptr<tuning::CameraTuningAdapter> TuningStore;
  std::shared_ptr<tuning::CameraStatsAdapter> StatsStore;
  std::shared_ptr<tuning::CachedProvider> TuningProvider;
  std::shared_ptr<tuning::StatsCollector> Stats;
  std::shared_ptr<tuning::RewardCollector> Rewards;

  // Circuit breaker and the one HTTP transport (step 18).
  std::shared_ptr<circuitbreaker::Breaker> Breaker;
  std::shared_ptr<httptransport::Transport> HTTP;
  std::shared_ptr<circuitbreaker::Transport> GuardedHTTP;

  // Memory ceiling (step 21), process metrics and self-monitor (step 27).
  std::shared_ptr<memceiling::Service> MemCeiling;
  std::shared_ptr<processmetrics::Sampler> ProcMetrics;
  std::shared_ptr<selfmonitor::Watcher> SelfMon;

  // Event aging (step 34).
  std::shared_ptr<eventupload::Aging> Aging;

  // Task-leak sampler and clock-jump detector (step 34).
  std::shared_ptr<taskleak::Sampler> TaskLeaks;
  std::shared_ptr<timeskew::Detector> Skew;

  // Execution providers of the model sessions (step 28, inference on).
  std::vector<std::string> InferenceProviders;

  // CPU regulators (step 27).
  std::shared_ptr<streamcapture::Gate> AdmissionGate;
  std::shared_ptr<streamcapture::Throttle> FPSThrottle;

  // Capture (step 32), the inference branch (steps 22, 28 to 31) and camera
  // probing, destroyed in the reverse order before the store: probing
  // pauses and resumes capture, and inference's queues hold frames of
  // capture's pool, so both go before it.
  std::unique_ptr<streamcapture::Service> Capture;
  // Read by the statistics aggregator for the observed frame rates; set
  // once capture exists.
  std::shared_ptr<std::atomic<streamcapture::Service*>> CaptureForFPS =
      std::make_shared<std::atomic<streamcapture::Service*>>(nullptr);
  std::unique_ptr<InferenceParts> Inference;
  std::shared_ptr<cameraconn::Service> CameraConn;

  // The process's platform credential (step 33) and the speed test,
  // telemetry and auto-update (steps 34 and 35).
  std::shared_ptr<domain::CredentialHolder> Credentials;
  CloudTelemetry Cloud;

  // Event upload (step 34); its bandwidth budget reads the speed test
  // through this slot, filled when the speed test is built.
  std::shared_ptr<eventupload::Service> Upload;
  std::shared_ptr<std::shared_ptr<speedtest::Service>> UploadSpeedtest;
};

// Whether upload, telemetry and auto-update may do network work: not while
// connectivity reads offline. Before its first sample the state is unknown,
// which is not offline, so the first runs at start do not race the first
// ping (absent: always).
std::function<bool()> OnlineOf(const Agent& a) {
  if (!a.Platform || !a.Platform->Connectivity) return {};
  auto conn = a.Platform->Connectivity;
  return [conn] { return conn->State() != domain::StateOffline; };
}

// Step 34: event upload, before the catalogue that reads its figures.
void BuildEventUpload(Agent& a) {
  if (!a.Credentials) a.Credentials = LoadCredentials(*a.Identity);
  a.UploadSpeedtest = std::make_shared<std::shared_ptr<speedtest::Service>>();
  auto speed = a.UploadSpeedtest;
  auto breaker = a.Breaker;
  a.Upload = BuildUpload(UploadInputs{
      .Cfg = &a.Cfg,
      .Settings = &a.Settings,
      .Events = std::make_shared<repositories::EventsRepo>(*a.Events),
      .Credentials = a.Credentials,
      .Audit = a.Audit,
      .Transport = a.GuardedHTTP,
      .SkippedByBreaker = [breaker] { return breaker->Skipped(); },
      .IsOnline = OnlineOf(a),
      .BandwidthBudgetMbps = [speed] { return *speed ? (*speed)->UploadBudgetMbps() : 0.0; },
      .Chaos = a.ChaosHook,
  });
}

// Steps 33 to 35: the credential, then the speed test, the metric catalogue
// with telemetry, and auto-update.
void BuildTelemetryAndUpdates(Agent& a) {
  if (!a.Credentials) a.Credentials = LoadCredentials(*a.Identity);
  CloudTelemetryInputs in;
  in.Cfg = &a.Cfg;
  in.Settings = &a.Settings;
  in.DB = a.Store->DB();
  in.ConfigStore = a.ConfigStore;
  in.Audit = a.Audit;
  in.DirectAudit = a.DirectAudit;
  in.Credentials = a.Credentials;
  in.IsOnline = OnlineOf(a);
  CatalogueDeps& c = in.Catalogue;
  streamcapture::Service* capture = a.Capture.get();
  c.Capture = [capture] { return capture; };
  c.AdmissionGate = a.AdmissionGate;
  c.FPSThrottle = a.FPSThrottle;
  c.DiskWatch = a.DiskWatch;
  c.Events = a.Events;
  c.WAL = a.WAL;
  c.Integrity = a.Integrity;
  c.Aging = a.Aging;
  c.Upload = UploadFiguresOf(a.Upload);
  c.ProcMetrics = a.ProcMetrics;
  c.SelfMon = a.SelfMon;
  c.MemCeiling = a.MemCeiling;
  c.AuditBus = a.AuditBus;
  c.Skew = a.Skew;
  c.Chaos = a.Chaos;
  c.TaskLeaks = a.TaskLeaks;
  c.CrashFilesAtStart = a.CrashFilesAtStart;
  c.DedupSkipped = a.DedupSkipped;
  if (a.Platform && a.Platform->Connectivity) {
    auto conn = a.Platform->Connectivity;
    c.Connectivity.State = [conn] { return static_cast<int>(conn->State()); };
    c.Connectivity.LastPingRTTMs = [conn] { return static_cast<double>(conn->LastPingRTTMs()); };
  }
  if (a.Platform) c.NegotiatedH2 = a.Platform->NegotiatedH2;
  if (a.Inference) BindCatalogue(c, *a.Inference, a.Settings);
  a.Cloud = BuildCloudTelemetry(std::move(in));
  if (a.UploadSpeedtest) *a.UploadSpeedtest = a.Cloud.Speedtest;
}

// Search-path lookup of an executable. A name holding "/" is checked as
// given; relative PATH entries (including the empty one, meaning the
// current directory) are skipped so that nothing is run from wherever the
// agent happened to be started.
Result<std::string> LookPath(std::string_view file) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 &&
           ::access(p.c_str(), X_OK) == 0;
  };
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail("exec: " + Quote(name) + ": not an executable file");
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

// Steps 1 to 3: start time, shared counters, core settings and the logger.
Status LoadSettings(Agent& a) {
  a.StartedAt = std::chrono::system_clock::now();
  a.DedupSkipped = std::make_shared<std::atomic<int64_t>>(0);

  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  a.Cfg = std::move(*cfg);
  auto logger = logging::New(a.Cfg.LogLevel, a.Cfg.LogFormat);
  if (!logger) return Fail(logger.error());
  logging::SetDefault(*logger);

  logging::Default().Info("starting ferrand-pellworth", {{"info", version::Info()}});
  return Ok();
}

// Steps 4 to 6: start-up settings, ffmpeg and the data directory.
Status PrepareHost(Agent& a) {
  a.Settings = config::ReadStartupSettings();
  a.SSEWriteTimeout = a.Settings.SSEWriteTimeout();
  SetConsoleWriteDeadline(a.SSEWriteTimeout);

  auto ffmpeg = LookPath("ffmpeg");
  if (!ffmpeg) return FailWrap("ffmpeg not found on PATH; install ffmpeg (Docker image / ISO)", ffmpeg.error());
  a.FFmpegPath = *ffmpeg;

  if (auto st = MkdirAll(a.Cfg.DataDir, 0700); !st) return st;
  return Ok();
}

// Steps 7 to 9: open and migrate state.db, build the repositories and
// record the pragmas in force.
Status OpenStore(Agent& a) {
  const Context& ctx = Context::Background();
  a.SlowLog = storage::NewSlowQueryLog(50, a.Settings.SlowQueryThreshold());
  std::string path = (std::filesystem::path(a.Cfg.DataDir) / "state.db").string();
  auto opened = storage::OpenWith(ctx, path, {.SlowQueryLog = a.SlowLog});
  if (!opened) return Fail(opened.error());
  a.Store = std::move(*opened);
  storage::DB db = a.Store->DB();

  a.Identity.emplace(repositories::NewIdentity(db));
  a.Devices.emplace(repositories::NewDevices(db));
  a.ConfigStore.emplace(repositories::NewConfig(db));
  a.SyncState.emplace(repositories::NewSyncState(db));
  a.Health.emplace(repositories::NewHealth(db));
  a.AuditLog.emplace(repositories::NewAudit(db));
  a.CameraMasks.emplace(repositories::NewCameraMask(db));
  a.MaskSuggestions.emplace(repositories::NewCameraMaskSuggestions(db));
  a.DirectAudit = a.AuditLog->Direct();

  Audit(a.DirectAudit, "db.pragmas_applied", storage::AppliedPragmasJSON(a.Store->Pragmas()));
  return Ok();
}

// Step 10: the audit bus. From here on components get the bus's audit
// function, which never blocks.
void BuildAuditBus(Agent& a) {
  auto store = std::make_shared<AuditRepoStore>(a.Store->DB(), *a.AuditLog);
  a.AuditBus = std::make_shared<auditbus::Bus>(
      auditbus::Options{.Writer = store, .Logger = logging::Default().Component("auditbus")});
  a.Audit = auditbus::Bus::PublishFn(a.AuditBus);
  a.SlowLog->SetAudit(a.Audit);
  InstallConsoleAudits(a.Audit);
}

// Step 11: crash files of earlier runs are audited, this run's file is set
// up, and only the newest 10 are kept. None of it stops the start-up.
void SetUpCrashFiles(Agent& a) {
  std::string dir = (std::filesystem::path(a.Cfg.DataDir) / "crashes").string();
  auto log = logging::Default();
  if (auto n = crashdump::ScanAndAudit(dir, a.Audit); !n) {
    log.Warn("crashdump scan failed", {{"error", n.error()}});
  } else if (*n > 0) {
    log.Warn("recovered crash dumps from previous run", {{"count", *n}});
    a.CrashFilesAtStart->fetch_add(*n);
  }
  if (auto claimed = crashdump::ClaimCrashedModels(dir); !claimed) {
    log.Warn("crashdump model scan failed", {{"error", claimed.error()}});
  } else {
    for (auto& c : *claimed) {
      log.Warn("crash report names the model that was running", {{"file", c.File}, {"model", c.Model}});
      if (!c.MarkError.empty()) log.Warn("crash report could not be marked handled", {{"error", c.MarkError}});
      a.CrashedModels.push_back(std::move(c.Model));
    }
  }
  if (auto st = crashdump::Setup(dir); !st) log.Warn("crashdump setup failed", {{"error", st.error()}});
  if (auto st = crashdump::RotateOld(dir, 10); !st) log.Warn("crashdump rotate failed", {{"error", st.error()}});
}

// Step 13: the chaos harness, active only when switched on and its file
// holds scenarios.
void LoadChaos(Agent& a) {
  std::string path = (std::filesystem::path(a.Cfg.DataDir) / "chaos.yaml").string();
  auto loaded = chaos::Load(a.Settings.ChaosEnabled, path, a.Audit);
  if (loaded.Err) {
    logging::Default().Warn("chaos: load failed", {{"error", *loaded.Err}});
  } else if (loaded.Injector && loaded.Injector->Enabled()) {
    a.Chaos = loaded.Injector;
    auto n = a.Chaos->Scenarios().size();
    Audit(a.Audit, "chaos.enabled", JsonObject().Str("path", path).Int("scenarios", n).Text());
    logging::Default().Warn("chaos harness ACTIVE \u2014 failures are being injected per chaos.yaml",
                            {{"path", path}, {"scenarios", n}});
  }
  a.ChaosHook = chaos::HookOf(a.Chaos);
}

// Step 18 (the parts built so far): the disk watch and the trim scheduler,
// the WAL checkpoint coordinator and the integrity checker, the circuit
// breaker and the shared HTTP transport behind it.
void BuildTransport(Agent& a) {
  storage::DB db = a.Store->DB();
  storagewatch::Options wo;
  wo.Path = a.Cfg.DataDir;
  wo.PollEvery = std::chrono::seconds(60);
  wo.Bus = a.Buses.Storage;
  wo.Audit = a.Audit;
  if (a.Chaos) {
    auto inj = a.Chaos;
    wo.Chaos = [inj](std::string_view scenario, const std::function<void()>& fault) { inj->Maybe(scenario, fault); };
  }
  a.DiskWatch = storagewatch::New(std::move(wo));
  storagewatch::TrimOptions to;
  to.Health = storagewatch::TrimmerOf(*a.Health);
  to.HealthRetain = std::chrono::hours(24);
  to.HealthEvery = std::chrono::hours(1);
  to.Audit = storagewatch::TrimmerOf(*a.AuditLog);
  to.AuditRetain = std::chrono::hours(24 * 30);
  to.AuditEvery = std::chrono::hours(24);
  a.Trim = storagewatch::NewTrimScheduler(std::move(to));
  walcheckpoint::Options wc;
  wc.DB = db;
  wc.Interval = std::chrono::seconds(a.Settings.WALCheckpointIntervalSeconds);
  wc.WALPath = (std::filesystem::path(a.Cfg.DataDir) / "state.db-wal").string();
  wc.Audit = a.Audit;
  wc.Logger = logging::Default().Component("walcheckpoint");
  a.WAL = std::make_shared<walcheckpoint::Coordinator>(std::move(wc));
  integrity::Options io;
  io.DB = db;
  io.Interval = std::chrono::seconds(a.Settings.DBIntegrityIntervalSeconds);
  io.Audit = a.Audit;
  io.Logger = logging::Default().Component("db-integrity");
  io.QuickCheckAtStart = true;
  a.Integrity = std::make_shared<integrity::Checker>(std::move(io));
  a.StorageAuditor = std::make_shared<storagewatch::ChangeAuditor>(*a.Buses.Storage, a.Audit);

  circuitbreaker::Options bo;
  bo.MaxFailures = 5;
  bo.FailureWindow = std::chrono::seconds(30);
  bo.OpenDuration = std::chrono::seconds(30);
  bo.HalfOpenAllowance = 1;
  bo.Audit = a.Audit;
  a.Breaker = circuitbreaker::New(std::move(bo));
  a.HTTP = httptransport::New();
  a.GuardedHTTP = circuitbreaker::NewTransport(a.HTTP, a.Breaker);
  Audit(a.DirectAudit, "http.transport_configured", a.HTTP->Config().Summary().JSON());
}

// Steps 18 to 20, the platform link: connectivity probing, the client
// factories, the enrolment service and the enrolment at start.
Status WirePlatform(Agent& a) {
  PlatformInputs in;
  in.Cfg = &a.Cfg;
  in.Settings = &a.Settings;
  in.DB = a.Store->DB();
  in.Audit = a.Audit;
  in.DirectAudit = a.DirectAudit;
  in.Buses = a.Buses;
  in.Breaker = a.Breaker;
  in.Transport = a.GuardedHTTP;
  in.Chaos = a.ChaosHook;
  in.Caps = a.Caps;
  in.StartedAt = a.StartedAt;
  auto link = BuildPlatformLink(std::move(in));
  if (!link) return Fail(link.error());
  a.Platform = std::move(*link);
  // The one credential holder of the process: upload, telemetry and the
  // heartbeats read what enrolment, refresh and rotation write.
  a.Credentials = a.Platform->Credentials;
  return Ok();
}

// A batch writer of one repository's rows: batches go through its InsertTx,
// the rows of a failed batch one by one through its Insert.
template <typename Row, typename Repo>
std::shared_ptr<batchwriter::BatchWriter<Row>> RepoBatchWriter(const Agent& a, const std::string& name, Repo repo) {
  batchwriter::Options<Row> o;
  o.Name = name;
  o.DB = a.Store->DB();
  o.Insert = [repo](storage::Tx& tx, const Row& r) { return repo.InsertTx(tx, r); };
  o.Fallback = [repo](const Context& c, const Row& r) -> Status {
    auto id = repo.Insert(c, r);
    if (!id) return Fail(id.error());
    return Ok();
  };
  o.Audit = a.Audit;
  o.Logger = logging::Default().With({{"component", "batchwriter"}, {"writer", name}});
  return batchwriter::New(std::move(o));
}

// Step 23 (the parts built so far): the batch writers of camera statistics
// and bandit rewards. Step 26: the bandit posteriors decay once per start.
void BuildBatchWriters(Agent& a) {
  a.StatsWriter = RepoBatchWriter<repositories::CameraStatsRow>(a, "camera_stats", *a.CameraStats);
  a.RewardsWriter = RepoBatchWriter<repositories::BanditRewardRow>(a, "camera_bandit_rewards", *a.BanditRewards);

  a.TuningStore = std::make_shared<tuning::CameraTuningAdapter>(*a.CameraTuning);
  auto writer = a.StatsWriter;
  a.StatsStore = std::make_shared<tuning::CameraStatsAdapter>(
      *a.CameraStats, [writer](repositories::CameraStatsRow r) { return writer->Submit(std::move(r)); });
}

// Steps 24 to 26: the cached tuning provider (fatal when the stored
// tunings cannot be loaded), the statistics collector, and the bandit
// posteriors' decay once per start.
Status BuildTuning(Agent& a) {
  auto provider = tuning::NewCachedProvider(Context::Background(), *a.TuningStore);
  if (!provider) return FailWrap("tuning provider", provider.error());
  a.TuningProvider = std::move(*provider);
  a.Stats = tuning::NewStatsCollector(tuning::kStatsSampleLimit);
  a.Rewards = tuning::NewRewardCollector();

  if (a.Settings.BanditRebootDecayApplies()) {
    if (auto st = a.BanditPosteriors->DecayAll(Context::Background(), a.Settings.BanditRebootDecay, SystemClock()->Now());
        !st) {
      logging::Default().Warn("bandit posterior reboot decay failed", {{"error", st.error()}});
    }
  }
  return Ok();
}

// Step 21: the memory ceiling.
void BuildMemCeiling(Agent& a) {
  memceiling::Options mo;
  mo.MaxHeapPercent = a.Settings.MaxHeapPercent;
  mo.Audit = a.Audit;
  mo.Logger = logging::Default().Component("memceiling");
  a.MemCeiling = memceiling::New(std::move(mo));
}

// Step 34 (the parts built so far): the task-leak sampler and the
// clock-jump detector.
void BuildRuntimeWatchers(Agent& a) {
  // Pending events expire after their time-to-live, 24 h while the disk is
  // degraded.
  eventupload::AgingOptions ao;
  ao.Events = std::make_shared<repositories::EventsRepo>(*a.Events);
  ao.Logger = logging::Default();
  ao.Audit = a.Audit;
  ao.BlobGC = eventupload::BlobDirRemover((std::filesystem::path(a.Cfg.DataDir) / "blobs" / "events").string());
  ao.Every = a.Settings.EventAgingInterval();
  ao.PendingTTL = a.Settings.EventAgingTTL();
  auto disk = a.DiskWatch;
  ao.PendingTTLOverride = eventupload::DegradedTTLOverride([disk] { return disk->Degraded(); });
  a.Aging = eventupload::NewAging(std::move(ao));

  a.TaskLeaks = taskleak::NewSampler(std::chrono::minutes(5), 20);
  a.Skew = std::make_shared<timeskew::Detector>();
  a.Skew->Threshold = std::chrono::seconds(a.Settings.ClockSkewThresholdSeconds);
  a.Skew->Tick = std::chrono::seconds(60);
  a.Skew->Audit = a.Audit;
  a.Skew->Logger = logging::Default().Component("timeskew");
}

// Steps 14, 16 and 17: the remaining repositories, the host capabilities
// and the event buses.
void BuildSharedServices(Agent& a) {
  storage::DB db = a.Store->DB();
  a.Events.emplace(repositories::NewEvents(db, SystemClock()));
  a.Capabilities.emplace(repositories::NewCapabilities(db));
  a.HostTags.emplace(repositories::NewHostTags(db));
  a.Speedtest.emplace(repositories::NewSpeedtest(db));
  a.CameraTuning.emplace(repositories::NewCameraTuning(db));
  a.CameraStats.emplace(repositories::NewCameraStats(db));
  a.TuningHistory.emplace(repositories::NewCameraTuningHistory(db));
  a.BanditPosteriors.emplace(repositories::NewCameraBanditPosteriors(db));
  a.BanditRewards.emplace(repositories::NewCameraBanditRewards(db));
  a.TuningServer.emplace(repositories::NewCameraTuningServer(db));
  a.Entities.emplace(repositories::NewEntities(db));
  a.CameraHealth.emplace(repositories::NewCameraHealth(db));

  // Step 15: pending events written in the old blob layout move to the
  // current one before anything reads them.
  blobmigrate::EventsRepoOf<repositories::EventsRepo> mig(*a.Events);
  blobmigrate::RunAtStartup((std::filesystem::path(a.Cfg.DataDir) / "blobs" / "events").string(), mig, a.DirectAudit,
                            logging::Default());
  // Directories a killed run wrote without their row go before anything
  // emits again.
  {
    auto events = *a.Events;
    auto swept = eventupload::RemoveOrphanBlobDirs(
        (std::filesystem::path(a.Cfg.DataDir) / "blobs" / "events").string(),
        [events](std::string_view id) { return events.BlobDirFor(id); });
    if (swept.Removed > 0 || swept.Failed > 0) {
      logging::Default().Info("orphan blob directories removed", {{"removed", swept.Removed}, {"failed", swept.Failed}});
    }
  }

  capabilities::Options co;
  auto caps_repo = *a.Capabilities;
  co.Repo = std::make_shared<capabilities::FuncRepo>(
      [caps_repo](const Context& c) { return caps_repo.Get(c); },
      [caps_repo](const Context& c, std::string_view d) { return caps_repo.Set(c, d); });
  co.Audit = a.Audit;
  co.AgentVersion = version::Version();
  co.BuildCommit = version::Commit();
  co.BuildTime = version::BuildTime();
  a.Caps = capabilities::New(std::move(co));
  if (auto st = a.Caps->Detect(Context::Background()); !st) {
    logging::Default().Warn("initial capabilities detect failed", {{"error", st.error()}});
  }

  a.Buses = events::NewBuses();
}

// Step 27: the CPU regulators, the adaptive frame-rate throttle and the
// camera admission gate.
void BuildRegulators(Agent& a) {
  a.ProcMetrics = processmetrics::New();
  selfmonitor::Config sc;
  sc.CPUThresholdPct = static_cast<double>(a.Settings.SelfCPUPct);
  sc.RSSThresholdPct = static_cast<double>(a.Settings.SelfRSSPct);
  sc.Sustain = std::chrono::seconds(a.Settings.SelfSustainSeconds);
  a.SelfMon = selfmonitor::New(sc, selfmonitor::Hooks{.Audit = a.Audit});

  // Both regulators read the host CPU share of the process metrics
  // sampler, which reads /proc/stat once for everyone.
  auto pm = a.ProcMetrics;
  auto host_cpu = [pm] { return pm->SystemCPUPercent(); };
  a.AdmissionGate = streamcapture::NewGate(host_cpu, a.Audit);
  a.AdmissionGate->Enabled = a.Settings.CameraAdmissionEnabled;
  a.AdmissionGate->HighPct = static_cast<double>(a.Settings.CameraCapacityCPUHighPct);
  a.AdmissionGate->LowPct = static_cast<double>(a.Settings.CameraCapacityCPULowPct);
  a.AdmissionGate->Dwell = std::chrono::seconds(a.Settings.CameraCapacityDwellSeconds);
  a.FPSThrottle = streamcapture::NewThrottle(host_cpu, a.Audit);
  a.FPSThrottle->Enabled = a.Settings.AdaptiveFPS;
}

// The observed frame rate of a camera: frames its main captor delivered
// over the seconds since that captor started; 0 when unknown.
double ObservedFPS(const streamcapture::Service* capture, std::string_view device_id) {
  if (!capture) return 0;
  auto cams = capture->StatusSnapshot().ByDevice;
  auto it = cams.find(std::string(device_id));
  if (it == cams.end() || !it->second.Main) return 0;
  const auto& m = *it->second.Main;
  const double secs = std::chrono::duration<double>(SystemClock()->Now() - m.StartedAt).count();
  return secs > 0 ? static_cast<double>(m.FramesCaptured) / secs : 0;
}

// Steps 22 and 28 to 31: the heat map, then, unless inference is disabled,
// the tuning services, entities, inference, the detection cache, the motion
// gate and the frame-quality sampler.
void BuildInferenceBranch(Agent& a) {
  InferenceInputs in{
      .Settings = a.Settings,
      .DataDir = a.Cfg.DataDir,
      .DB = a.Store->DB(),
      .Devices = *a.Devices,
      .Events = *a.Events,
      .Entities = *a.Entities,
      .Masks = *a.CameraMasks,
      .Suggestions = *a.MaskSuggestions,
      .CameraHealth = *a.CameraHealth,
      .TuningHistory = *a.TuningHistory,
      .BanditPosteriors = *a.BanditPosteriors,
      .BanditRewards = *a.BanditRewards,
      .TuningServer = *a.TuningServer,
      .Audit = a.Audit,
      .DirectAudit = a.DirectAudit,
      .Provider = a.TuningProvider,
      .Stats = a.Stats,
      .Rewards = a.Rewards,
      .TuningStore = a.TuningStore,
      .StatsStore = a.StatsStore,
      .RewardsWriter = a.RewardsWriter,
      .CapacityThrottled = {},
      .BlobWritesAllowed = {},
      .Chaos = {},
      .DedupSkipped = a.DedupSkipped,
      .FPSMultiplier = {},
      .ObservedFPS = {},
      .Exchange = {},
      .TuningClock = nullptr,
      .CrashedModels = a.CrashedModels,
  };
  if (!a.Settings.InferenceDisabled) {
    // The service gets the providers resolved at start-up (the configured
    // list, else the automatic choice for the detected GPUs).
    in.Settings.InferenceProviders = a.InferenceProviders;
    auto breaker = a.Breaker;
    in.Exchange = ExchangeInputs(a.Settings, a.Cfg.CindralBaseURL, a.Cfg.DataDir, *a.Identity, a.Platform,
                                 [breaker] { return breaker && breaker->Skipped(); });
  }
  auto gate = a.AdmissionGate;
  auto mem = a.MemCeiling;
  in.CapacityThrottled = [gate, mem] { return memceiling::ShouldThrottle(mem.get()) || gate->ShouldRefuse(); };
  auto disk = a.DiskWatch;
  in.BlobWritesAllowed = [disk] { return !disk || !disk->Degraded(); };
  if (a.Chaos) {
    auto inj = a.Chaos;
    in.Chaos = [inj](std::string_view scenario, const std::function<void()>& fault) { inj->Maybe(scenario, fault); };
  }
  auto thr = a.FPSThrottle;
  in.FPSMultiplier = [thr] { return thr->Multiplier(); };
  auto capture = a.CaptureForFPS;
  in.ObservedFPS = [capture](std::string_view device_id) { return ObservedFPS(capture->load(), device_id); };
  a.Inference = BuildInference(in);
}

// Step 32: capture, whose frames go down the sink chain of the inference
// branch. Without inference the captors get no frame sink: frames are
// released unanalysed and snapshots are still written.
void BuildCapture(Agent& a) {
  streamcapture::Options so;
  so.BaseDir = (std::filesystem::path(a.Cfg.DataDir) / "blobs").string();
  auto devices = *a.Devices;
  so.DevicesRepo = std::make_shared<streamcapture::FuncLister>(
      [devices](const Context& c) { return devices.ListEnabled(c); });
  so.Logger = logging::Default();
  so.Audit = a.Audit;
  so.Every = std::chrono::seconds(30);
  so.Sink = a.Inference ? a.Inference->CaptureSink : nullptr;
  so.FramePoolMaxInFlight = FramePoolLimit(a.Settings.FramePoolMaxInflight, a.Inference.get(), a.Settings);
  so.DefaultStreamMaxWidth = static_cast<int>(a.Settings.CaptureMaxWidth);
  so.FFmpegStallTimeout = a.Settings.FFmpegStallTimeout();
  auto gate = a.AdmissionGate;
  auto thr = a.FPSThrottle;
  // The capacity test: the memory ceiling throttles, or the admission gate
  // refuses.
  auto mem = a.MemCeiling;
  so.CapacityThrottled = [gate, mem] { return memceiling::ShouldThrottle(mem.get()) || gate->ShouldRefuse(); };
  so.FPSThrottle = [thr] { return thr->Multiplier(); };
  a.Capture = streamcapture::New(std::move(so));
  a.CaptureForFPS->store(a.Capture.get());

  cameraconn::Options co;
  co.Devices = std::make_shared<cameraconn::FuncLister>([devices](const Context& c) { return devices.ListEnabled(c); });
  auto conn = std::make_shared<repositories::CameraConnectivityRepo>(a.Store->DB());
  co.Health = std::make_shared<cameraconn::FuncHealthStore>(
      [conn](const Context& c, const std::string& id, const std::string& st, int64_t n, SysTime t) {
        return conn->SetConnectivity(c, id, st, n, t);
      });
  co.Audit = a.Audit;
  co.Logger = logging::Default().Component("cameraconn");
  streamcapture::Service* cap = a.Capture.get();
  co.PauseDevice = [cap](const std::string& id) { cap->Pause(id); };
  co.ResumeDevice = [cap](const std::string& id) { cap->Resume(id); };
  co.FramesDelivered = [cap](const std::string& id) -> int64_t {
    auto all = cap->Registry().Snapshot();
    auto it = all.find(id);
    if (it == all.end()) return 0;
    return (it->second.Main ? it->second.Main->FramesCaptured : 0) + (it->second.Sub ? it->second.Sub->FramesCaptured : 0);
  };
  co.OnlineInterval = std::chrono::seconds(a.Settings.CameraProbeOnlineIntervalSeconds);
  co.DegradedInterval = std::chrono::seconds(60);
  co.OfflineInterval = std::chrono::seconds(a.Settings.CameraProbeOfflineIntervalSeconds);
  a.CameraConn = cameraconn::New(std::move(co));
}

// The console's enrolment route, mask push and platform flags, from the
// platform link.
void BindPlatformToConsole(const Agent& a, ConsoleDeps& d) {
  auto link = a.Platform;
  if (!link) return;
  if (auto conn = link->Connectivity) d.Online = [conn] { return conn->IsOnline(); };
  d.Revoked = [flag = link->AuthRevoked] { return flag->load(); };
  d.Paused = [flag = link->CollectionPaused] { return flag->load(); };
  d.Register.Register = [link](const Context& ctx, std::string_view name, std::string_view token) {
    return link->Enrol(ctx, name, token);
  };
  d.Register.IsInvalidToken = [](const Error& e) {
    return Is(e, cindralclient::ErrUnauthorized()) || Is(e, cindralclient::ErrRevoked());
  };
  auto identity = *a.Identity;
  d.Register.HoldsLiveIdentity = [identity, flag = link->AuthRevoked](const Context& ctx) {
    if (flag->load()) return false;
    auto row = identity.Get(ctx);
    return row && row->has_value();
  };
  d.PushMasks = [link](const Context& ctx, std::string_view device_id, std::string_view masks) {
    return link->PushMasks(ctx, device_id, masks);
  };
}

// What the console reads of the services built so far.
ConsoleDeps ConsoleDepsOf(Agent& a, runnersupervisor::Supervisor& sup) {
  ConsoleDeps d{
      .Cfg = a.Cfg, .StartedAt = a.StartedAt, .FFmpegPath = a.FFmpegPath,
      .AllowedHosts = a.Settings.HTTPAllowedHosts, .DB = a.Store->DB(),
      .SlowLog = a.SlowLog, .Identity = *a.Identity, .Devices = *a.Devices, .SyncState = *a.SyncState,
      .AuditLog = *a.AuditLog, .Masks = *a.CameraMasks, .Suggestions = *a.MaskSuggestions,
      .Tuning = *a.CameraTuning, .TuningServer = *a.TuningServer, .Posteriors = *a.BanditPosteriors,
      .Rewards = *a.BanditRewards, .Entities = *a.Entities, .CameraHealth = *a.CameraHealth, .Events = *a.Events,
      .Audit = a.Audit, .Caps = a.Caps, .DiskWatch = a.DiskWatch, .Breaker = a.Breaker,
      .MemCeiling = a.MemCeiling, .SelfMon = a.SelfMon, .Capture = a.Capture.get(),
      .TuningProvider = a.TuningProvider.get(), .Supervisor = &sup, .Cloud = a.Cloud,
      .UploadStatus = UploadStatusProvider(a.Upload)};
  if (auto integ = a.Integrity) {
    d.StoreDamaged = [integ] { return integ->Status() == integrity::Status::StatusFailed; };
  }
  BindPlatformToConsole(a, d);
  return d;
}

// Steps 37 and 38: register the tasks of the services that exist, start
// them and wait for SIGINT or SIGTERM; then the bounded drain.
Status RunTasks(Agent& a, bool& tasks_stuck) {
  runnersupervisor::Supervisor sup(runnersupervisor::Options{.Logger = logging::Default(), .Audit = a.Audit});
  TaskBodies bodies;
  // Steps 36 and 37: the live-probe registry and the console server.
  ConsoleDeps console_deps = ConsoleDepsOf(a, sup);
  BindConsole(a.Cloud, a.Store->DB(), console_deps);
  if (a.Inference) BindConsole(console_deps, *a.Inference);
  Console console = BuildConsole(std::move(console_deps));
  bodies.emplace("httpserver", [console](const Context& c) { return console.Run(c); });
  auto bus = a.AuditBus;
  bodies.emplace("audit-bus", [bus](const Context& c) { return bus->Run(c); });
  auto stats_writer = a.StatsWriter;
  bodies.emplace("batchwriter-camera-stats", [stats_writer](const Context& c) { return stats_writer->Run(c); });
  auto rewards_writer = a.RewardsWriter;
  bodies.emplace("batchwriter-camera-bandit-rewards",
                 [rewards_writer](const Context& c) { return rewards_writer->Run(c); });
  auto disk = a.DiskWatch;
  bodies.emplace("storagewatch", [disk](const Context& c) { return disk->Run(c); });
  auto trim = a.Trim;
  bodies.emplace("trim-scheduler", [trim](const Context& c) { return trim->Run(c); });
  auto wal = a.WAL;
  bodies.emplace("walcheckpoint", [wal](const Context& c) { return wal->Run(c); });
  auto integrity = a.Integrity;
  bodies.emplace("db-integrity", [integrity](const Context& c) { return integrity->Run(c); });
  auto caps = a.Caps;
  bodies.emplace("capabilities-refresh", [caps](const Context& c) { return caps->RunPeriodicRefresh(c); });
  streamcapture::Service* capture = a.Capture.get();
  bodies.emplace("streamcapture", [capture](const Context& c) { return capture->Run(c); });
  auto thr = a.FPSThrottle;
  bodies.emplace("adaptive-fps", [thr](const Context& c) { return thr->Run(c); });
  auto gate = a.AdmissionGate;
  bodies.emplace("camera-admission-gate", [gate](const Context& c) { return gate->Run(c); });
  auto conn = a.CameraConn;
  bodies.emplace("cameraconn", [conn](const Context& c) { return conn->Run(c); });
  if (a.Inference) AddInferenceTasks(bodies, *a.Inference);
  auto mem = a.MemCeiling;
  bodies.emplace("memceiling", [mem](const Context& c) { return mem->Run(c); });
  if (!a.Settings.PprofListen.empty()) {
    std::string addr = a.Settings.PprofListen;
    bodies.emplace("pprof", [addr](const Context& c) { return pprof::Run(c, addr, logging::Default()); });
  }
  auto aging = a.Aging;
  bodies.emplace("aging", [aging](const Context& c) { return aging->Run(c); });
  AddUploadTask(a.Upload, bodies);
  auto skew = a.Skew;
  bodies.emplace("timeskew", [skew](const Context& c) { return skew->Run(c); });
  auto pm = a.ProcMetrics;
  auto sm = a.SelfMon;
  bodies.emplace("process-metrics-sampler", [pm, sm](const Context& c) -> Status {
    // Every 2 s, and once at once: one sample, then one observation of the
    // self-monitor.
    Ticker t(SystemClock(), std::chrono::seconds(2));
    do {
      pm->Tick(c);
      sm->Observe(pm->ProcessRSSMB(), runtimeinfo::NumCPU(), runtimeinfo::MachineMemoryBytes(),
                  pm->ProcessCPUPercent());
    } while (t.Wait(c));
    return c.Err();
  });
  // The two audit listeners subscribe once, when they are built.
  auto conn_sub = a.Buses.Connectivity->Subscribe();
  auto audit = a.Audit;
  bodies.emplace("audit-connectivity", [conn_sub, audit](const Context& c) -> Status {
    while (auto ev = conn_sub.Receive(c)) {
      Audit(audit, "connectivity.changed", JsonObject().Bool("online", ev->Online).Text());
    }
    return c.Err();
  });
  AddCloudTelemetryTasks(a.Cloud, bodies);
  auto storage_auditor = a.StorageAuditor;
  bodies.emplace("audit-storage", [storage_auditor](const Context& c) { return storage_auditor->Run(c); });

  PlatformTasks platform = BuildPlatformTasks(a.Platform, PlatformReaders{.DiskWatch = a.DiskWatch,
                                                                         .Capture = a.Capture.get(),
                                                                         .AdmissionGate = a.AdmissionGate,
                                                                         .SelfMon = a.SelfMon});
  bodies.emplace("connectivity", platform.Connectivity);
  bodies.emplace("heartbeat", platform.Heartbeat);
  bodies.emplace("sync", platform.Sync);

  TaskFeatures features{
      .InferenceEnabled = !a.Settings.InferenceDisabled,
      .PprofListen = !a.Settings.PprofListen.empty(),
      .MotionHeatmap = a.Settings.MotionHeatmapEnabled,
  };
  // RegisterTasks logs the registered list, and every task left out.
  (void)RegisterTasks(sup, features, bodies, [&](std::string_view name) {
    if (name == "pprof") {
      Audit(a.DirectAudit, "pprof.listening", JsonObject().Str("addr", a.Settings.PprofListen).Text());
    }
  });

  auto report = RunAndShutdown(sup, ShutdownOptions{.StopProbeStreams = [console] { console.StopProbes(); }});
  if (!report) return Fail(report.error());
  tasks_stuck = report->TasksStillRunning;
  if (tasks_stuck) {
    // A stuck task may still use the database and every service: leave
    // without closing or destroying anything under it.
    a.AuditBus->Flush();
    std::_Exit(0);
  }
  report->WaitDrained();
  return Ok();
}

}  // namespace

Status Run() {
  Agent a;
  if (auto st = LoadSettings(a); !st) return st;
  if (auto st = PrepareHost(a); !st) return st;
  if (auto st = OpenStore(a); !st) return st;
  // From here on the database is closed whenever Run returns, after the
  // audit entries still queued are written.
  struct CloseOnReturn {
    Agent& a;
    ~CloseOnReturn() {
      if (a.AuditBus) a.AuditBus->Flush();
      // The slow-query log holds the bus's audit function, and the bus
      // holds the database: let go of the function so neither outlives
      // the store.
      a.Cloud = {};
      a.Upload.reset();
      // Probing points into capture, and inference holds frames of
      // capture's pool: both go first.
      a.CameraConn.reset();
      a.Inference.reset();
      a.CaptureForFPS->store(nullptr);
      a.Capture.reset();
      a.TuningProvider.reset();
      if (a.SlowLog) a.SlowLog->SetAudit(nullptr);
      if (a.Store) a.Store->Close();
    }
  } closer{a};
  BuildAuditBus(a);
  SetUpCrashFiles(a);
  SelfCheckProgram(logging::Default());
  LoadChaos(a);
  BuildSharedServices(a);
  BuildTransport(a);
  if (auto st = WirePlatform(a); !st) return st;
  BuildMemCeiling(a);
  BuildBatchWriters(a);
  if (auto st = BuildTuning(a); !st) return st;
  BuildRegulators(a);
  if (!a.Settings.InferenceDisabled) {
    a.InferenceProviders = ResolveProviders(a.Settings.InferenceProviders, a.Caps.get());
    std::string names;
    for (const auto& p : a.InferenceProviders) names += (names.empty() ? "" : ",") + p;
    logging::Default().Debug("inference execution providers", {{"providers", names}});
  }
  BuildInferenceBranch(a);
  BuildCapture(a);
  BuildRuntimeWatchers(a);
  BuildEventUpload(a);
  BuildTelemetryAndUpdates(a);
  bool stuck = false;
  return RunTasks(a, stuck);
}

int Main() {
  // Files the agent creates under the data directory (the database, blobs,
  // crash files, config.env) are created owner-only: they hold credentials
  // and camera pictures.
  ::umask(077);
  Status st = Run();
  if (st || Is(st.error(), ErrCanceled())) return 0;
  logging::Default().Error("agent exited", {{"error", st.error()}});
  return 1;
}

}  // namespace fp::app
