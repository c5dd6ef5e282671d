#include "app/run.h"

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "app/adapters.h"
#include "app/metric_catalogue.h"
#include "app/startup_checks.h"
#include "app/tasks.h"
#include "app/wire_upload.h"
#include "app/wire_console.h"
#include "app/wire_inference.h"
#include "app/wire_tuning.h"
#include "app/wire_telemetry.h"
#include "app/wire_platform.h"
#include "auditbus/bus.h"
#include "auditbus/metrics.h"
#include "blobmigrate/migrate.h"
#include "cameraconn/service.h"
#include "chaos/chaos.h"
#include "chaos/metrics.h"
#include "circuitbreaker/breaker.h"
#include "connectivity/metrics.h"
#include "crashdump/crashdump.h"
#include "eventupload/aging.h"
#include "eventupload/metrics.h"
#include "eventupload/orphans.h"
#include "httptransport/transport.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/store_adapters.h"
#include "memceiling/metrics.h"
#include "memceiling/service.h"
#include "pprof/server.h"
#include "processmetrics/metrics.h"
#include "processmetrics/sampler.h"
#include "runtimeinfo/runtimeinfo.h"
#include "speedtest/metrics.h"
#include "selfmonitor/metrics.h"
#include "selfmonitor/watcher.h"
#include "taskleak/metrics.h"
#include "taskleak/taskleak.h"
#include "timeskew/detector.h"
#include "timeskew/metrics.h"
#include "capabilities/service.h"
#include "config/config.h"
#include "config/startup_settings.h"
#include "core/clock.h"
#include "core/data_paths.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/system.h"
#include "events/types.h"
#include "logging/logger.h"
#include "runnersupervisor/supervisor.h"
#include "storage/batchwriter/batchwriter.h"
#include "storage/integrity/checker.h"
#include "storage/integrity/metrics.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_health.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/entities.h"
#include "storage/repositories/masks.h"
#include "storage/repositories/tuning.h"
#include "storage/walcheckpoint/coordinator.h"
#include "storage/walcheckpoint/metrics.h"
#include "storagewatch/change_auditor.h"
#include "storagewatch/trim.h"
#include "storagewatch/metrics.h"
#include "storagewatch/watch.h"
#include "storage/repositories/events.h"
#include "storage/repositories/metrics.h"
#include "storage/repositories/health.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/connectivity.h"
#include "storage/storage.h"
#include "streamcapture/reconciler.h"
#include "streamcapture/regulators.h"
#include "streamcapture/metrics.h"
#include "streamcapture/service.h"
#include "version/version.h"

namespace fp::app {
namespace {

// The repositories over the one database; each holds only its handle.
struct Repos {
  repositories::IdentityRepo Identity;
  repositories::DevicesRepo Devices;
  repositories::ConfigRepo ConfigStore;
  repositories::SyncStateRepo SyncState;
  repositories::HealthRepo Health;
  repositories::AuditRepo AuditLog;
  repositories::CameraMask CameraMasks;
  repositories::CameraMaskSuggestions MaskSuggestions;
  repositories::EventsRepo Events;
  repositories::CapabilitiesRepo Capabilities;
  repositories::CameraTuningRepo CameraTuning;
  repositories::CameraStatsRepo CameraStats;
  repositories::CameraTuningHistoryRepo TuningHistory;
  repositories::CameraBanditPosteriorsRepo BanditPosteriors;
  repositories::CameraBanditRewardsRepo BanditRewards;
  repositories::CameraTuningServerRepo TuningServer;
  repositories::EntitiesRepo Entities;
  repositories::CameraHealthRepo CameraHealth;
};

Repos ReposOf(const storage::DB& db) {
  return Repos{
      .Identity = repositories::NewIdentity(db),
      .Devices = repositories::NewDevices(db),
      .ConfigStore = repositories::NewConfig(db),
      .SyncState = repositories::NewSyncState(db),
      .Health = repositories::NewHealth(db),
      .AuditLog = repositories::NewAudit(db),
      .CameraMasks = repositories::NewCameraMask(db),
      .MaskSuggestions = repositories::NewCameraMaskSuggestions(db),
      .Events = repositories::NewEvents(db, SystemClock()),
      .Capabilities = repositories::NewCapabilities(db),
      .CameraTuning = repositories::NewCameraTuning(db),
      .CameraStats = repositories::NewCameraStats(db),
      .TuningHistory = repositories::NewCameraTuningHistory(db),
      .BanditPosteriors = repositories::NewCameraBanditPosteriors(db),
      .BanditRewards = repositories::NewCameraBanditRewards(db),
      .TuningServer = repositories::NewCameraTuningServer(db),
      .Entities = repositories::NewEntities(db),
      .CameraHealth = repositories::NewCameraHealth(db),
  };
}

// The core settings and the process logger, which says the start.
Result<config::Config> LoadSettings() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  auto logger = logging::New(cfg->LogLevel, cfg->LogFormat);
  if (!logger) return Fail(logger.error());
  logging::SetDefault(*logger);

  logging::Default().Info("starting ferrand-pellworth", {{"info", version::Info()}});
  return std::move(*cfg);
}

// The console's write deadline, ffmpeg on the search path (its path is
// returned) and the data directory.
Result<std::string> PrepareHost(const config::Config& cfg, const config::StartupSettings& settings) {
  SetConsoleWriteDeadline(settings.SSEWriteTimeout());

  auto ffmpeg = LookPath("ffmpeg");
  if (!ffmpeg) return FailWrap("ffmpeg not found on PATH; install ffmpeg (Docker image / ISO)", ffmpeg.error());

  if (auto st = MkdirAll(cfg.DataDir, 0700); !st) return Fail(st.error());
  return std::move(*ffmpeg);
}

// state.db opened and migrated, with its slow statements logged.
Result<std::unique_ptr<storage::Storage>> OpenStore(const config::Config& cfg,
                                                   const std::shared_ptr<storage::SlowQueryLog>& slow_log) {
  std::string path = (std::filesystem::path(cfg.DataDir) / "state.db").string();
  auto opened = storage::OpenWith(Context::Background(), path, {.SlowQueryLog = slow_log});
  if (!opened) return Fail(opened.error());
  return std::move(*opened);
}

// The audit bus over audit_log. From it on components get the bus's audit
// function, which never blocks.
Result<std::shared_ptr<auditbus::Bus>> BuildAuditBus(const storage::DB& db, const repositories::AuditRepo& audit_log) {
  auto store = std::make_shared<AuditRepoStore>(db, audit_log);
  return auditbus::New(auditbus::Options{.Writer = store, .Logger = logging::Default().Component("auditbus")});
}

// Gives the slow-query log the bus's audit function for as long as it
// lives: the log is held by the store and the bus holds the database, so
// the log lets go of the function before the store closes.
class SlowLogAudit {
 public:
  SlowLogAudit(std::shared_ptr<storage::SlowQueryLog> log, AuditFunc audit) : log_(std::move(log)) {
    log_->SetAudit(std::move(audit));
  }
  ~SlowLogAudit() { log_->SetAudit(nullptr); }
  SlowLogAudit(const SlowLogAudit&) = delete;
  SlowLogAudit& operator=(const SlowLogAudit&) = delete;

 private:
  std::shared_ptr<storage::SlowQueryLog> log_;
};

// What the crash files of earlier runs left for this one.
struct CrashRecovery {
  int64_t FilesFound = 0;
  // Models whose run crashed an earlier process: inference starts with
  // them quarantined.
  std::vector<std::string> CrashedModels;
};

// The process leaves without a fatal error (a clean stop, or a start-up
// that failed and said why): its empty crash file goes, so that the next
// start counts only the runs that did not end this way.
void EndRunCleanly() {
  if (auto st = crashdump::EndCleanly(); !st) logging::Default().Warn("crashdump cleanup failed", {{"error", st.error()}});
}

// Crash files of earlier runs are audited, this run's file is set up, and
// only the newest 10 are kept. None of it stops the start-up.
CrashRecovery SetUpCrashFiles(const config::Config& cfg, const AuditFunc& audit) {
  CrashRecovery out;
  std::string dir = (std::filesystem::path(cfg.DataDir) / "crashes").string();
  auto log = logging::Default();
  if (auto scan = crashdump::ScanAndAudit(dir, audit); !scan) {
    log.Warn("crashdump scan failed", {{"error", scan.error()}});
  } else {
    if (scan->Found > 0) {
      log.Warn("recovered crash dumps from previous run", {{"count", scan->Found}});
      out.FilesFound = scan->Found;
    }
    if (!scan->MarkError.empty()) log.Warn("crash file could not be marked audited", {{"error", scan->MarkError}});
  }
  if (auto claimed = crashdump::ClaimCrashedModels(dir); !claimed) {
    log.Warn("crashdump model scan failed", {{"error", claimed.error()}});
  } else {
    for (auto& c : *claimed) {
      log.Warn("crash report names the model that was running", {{"file", c.File}, {"model", c.Model}});
      if (!c.MarkError.empty()) log.Warn("crash report could not be marked handled", {{"error", c.MarkError}});
      out.CrashedModels.push_back(std::move(c.Model));
    }
  }
  if (auto st = crashdump::Setup(dir); !st) log.Warn("crashdump setup failed", {{"error", st.error()}});
  if (auto st = crashdump::RotateOld(dir, crashdump::kKeptCrashFiles); !st) log.Warn("crashdump rotate failed", {{"error", st.error()}});
  return out;
}

// The chaos harness, present only when switched on and its file holds
// scenarios.
std::shared_ptr<chaos::Injector> LoadChaos(const config::Config& cfg, const config::StartupSettings& settings,
                                           const AuditFunc& audit) {
  std::string path = (std::filesystem::path(cfg.DataDir) / "chaos.yaml").string();
  auto loaded = chaos::Load(settings.ChaosEnabled, path, audit);
  if (loaded.Err) {
    logging::Default().Warn("chaos: load failed", {{"error", *loaded.Err}});
    return nullptr;
  }
  if (!loaded.Injector || !loaded.Injector->Enabled()) return nullptr;
  auto n = loaded.Injector->Scenarios().size();
  Audit(audit, "chaos.enabled", JsonObject().Str("path", path).Int("scenarios", n).Text());
  logging::Default().Warn("chaos harness ACTIVE \u2014 failures are being injected per chaos.yaml",
                          {{"path", path}, {"scenarios", n}});
  return loaded.Injector;
}

// Pending events written in the old blob layout move to the current one,
// and directories a killed run wrote without their row go, before anything
// reads or emits events.
void TidyEventBlobs(const config::Config& cfg, const repositories::EventsRepo& events, const AuditFunc& direct_audit) {
  blobmigrate::EventsRepoOf<repositories::EventsRepo> mig(events);
  blobmigrate::RunAtStartup(EventBlobDir(cfg.DataDir), mig, direct_audit, logging::Default());
  auto swept = eventupload::RemoveOrphanBlobDirs(EventBlobDir(cfg.DataDir),
                                                 [events](std::string_view id) { return events.BlobDirFor(id); });
  if (swept.Removed > 0 || swept.Failed > 0) {
    logging::Default().Info("orphan blob directories removed", {{"removed", swept.Removed}, {"failed", swept.Failed}});
  }
}

// The host capability service, with its first detection done.
std::shared_ptr<capabilities::Service> BuildCapabilities(const repositories::CapabilitiesRepo& repo,
                                                         const AuditFunc& audit) {
  capabilities::Options co;
  co.Repo = std::make_shared<capabilities::FuncRepo>(
      [repo](const Context& c) { return repo.Get(c); },
      [repo](const Context& c, std::string_view d) { return repo.Set(c, d); });
  co.Audit = audit;
  co.AgentVersion = version::Version();
  co.BuildCommit = version::Commit();
  co.BuildTime = version::BuildTime();
  auto caps = capabilities::New(std::move(co));
  if (auto st = caps->Detect(Context::Background()); !st) {
    logging::Default().Warn("initial capabilities detect failed", {{"error", st.error()}});
  }
  return caps;
}

// The disk watch and the trim scheduler, the WAL checkpoint coordinator,
// the integrity checker and the auditor of storage changes.
struct StorageUpkeep {
  std::shared_ptr<storagewatch::Service> DiskWatch;
  std::shared_ptr<storagewatch::TrimScheduler> Trim;
  std::shared_ptr<walcheckpoint::Coordinator> WAL;
  std::shared_ptr<integrity::Checker> Integrity;
  std::shared_ptr<storagewatch::ChangeAuditor> Auditor;
};

Result<StorageUpkeep> BuildStorageUpkeep(const config::Config& cfg, const config::StartupSettings& settings,
                                 const storage::DB& db, const Repos& repos, const events::Buses& buses,
                                 const AuditFunc& audit, const std::shared_ptr<chaos::Injector>& chaos) {
  StorageUpkeep out;
  storagewatch::Options wo;
  wo.Path = cfg.DataDir;
  wo.Bus = buses.Storage;
  wo.Audit = audit;
  if (chaos) {
    wo.Chaos = [chaos](std::string_view scenario, const std::function<void()>& fault) { chaos->Maybe(scenario, fault); };
  }
  auto watch = storagewatch::New(std::move(wo));
  if (!watch) return Fail(watch.error());
  out.DiskWatch = std::move(*watch);
  storagewatch::TrimOptions to;
  to.Health = storagewatch::TrimmerOf(repos.Health);
  to.Audit = storagewatch::TrimmerOf(repos.AuditLog);
  out.Trim = storagewatch::NewTrimScheduler(std::move(to));
  walcheckpoint::Options wc;
  wc.DB = db;
  wc.Interval = std::chrono::seconds(settings.WALCheckpointIntervalSeconds);
  wc.WALPath = (std::filesystem::path(cfg.DataDir) / "state.db-wal").string();
  wc.Audit = audit;
  wc.Logger = logging::Default().Component("walcheckpoint");
  auto wal = walcheckpoint::New(std::move(wc));
  if (!wal) return Fail(wal.error());
  out.WAL = std::move(*wal);
  integrity::Options io;
  io.DB = db;
  io.Interval = std::chrono::seconds(settings.DBIntegrityIntervalSeconds);
  io.Audit = audit;
  io.Logger = logging::Default().Component("db-integrity");
  io.QuickCheckAtStart = true;
  auto integrity = integrity::New(std::move(io));
  if (!integrity) return Fail(integrity.error());
  out.Integrity = std::move(*integrity);
  out.Auditor = std::make_shared<storagewatch::ChangeAuditor>(*buses.Storage, audit);
  return out;
}

// The circuit breaker and the one HTTP transport behind it.
struct Network {
  std::shared_ptr<circuitbreaker::Breaker> Breaker;
  std::shared_ptr<httptransport::Transport> HTTP;
  std::shared_ptr<circuitbreaker::Transport> GuardedHTTP;
};

Result<Network> BuildNetwork(const AuditFunc& audit, const AuditFunc& direct_audit) {
  Network out;
  circuitbreaker::Options bo;
  bo.Audit = audit;
  auto breaker = circuitbreaker::New(std::move(bo));
  if (!breaker) return Fail(breaker.error());
  out.Breaker = std::move(*breaker);
  out.HTTP = httptransport::New();
  out.GuardedHTTP = circuitbreaker::NewTransport(out.HTTP, out.Breaker);
  Audit(direct_audit, "http.transport_configured", out.HTTP->Config().Summary().JSON());
  return out;
}

// The memory ceiling.
Result<std::unique_ptr<memceiling::Service>> BuildMemCeiling(const config::StartupSettings& settings,
                                                             const AuditFunc& audit) {
  memceiling::Options mo;
  mo.MaxHeapPercent = settings.MaxHeapPercent;
  mo.Audit = audit;
  mo.Logger = logging::Default().Component("memceiling");
  return memceiling::New(std::move(mo));
}

// A batch writer of one repository's rows: batches go through its InsertTx,
// the rows of a failed batch one by one through its Insert.
template <typename Row, typename Repo>
std::shared_ptr<batchwriter::BatchWriter<Row>> RepoBatchWriter(const storage::DB& db, const AuditFunc& audit,
                                                               const std::string& name, Repo repo) {
  batchwriter::Options<Row> o;
  o.Name = name;
  o.DB = db;
  o.Insert = [repo](storage::Tx& tx, const Row& r) { return repo.InsertTx(tx, r); };
  o.Fallback = [repo](const Context& c, const Row& r) -> Status {
    auto id = repo.Insert(c, r);
    if (!id) return Fail(id.error());
    return Ok();
  };
  o.Audit = audit;
  o.Logger = logging::Default().With({{"component", "batchwriter"}, {"writer", name}});
  return batchwriter::New(std::move(o));
}

// The batch writers of camera statistics and bandit rewards, and the
// tuning store adapters over them.
struct TuningStores {
  std::shared_ptr<batchwriter::BatchWriter<repositories::CameraStatsRow>> StatsWriter;
  std::shared_ptr<batchwriter::BatchWriter<repositories::BanditRewardRow>> RewardsWriter;
  std::shared_ptr<tuning::CameraTuningAdapter> Tuning;
  std::shared_ptr<tuning::CameraStatsAdapter> Stats;
};

TuningStores BuildTuningStores(const storage::DB& db, const Repos& repos, const AuditFunc& audit) {
  TuningStores out;
  out.StatsWriter = RepoBatchWriter<repositories::CameraStatsRow>(db, audit, "camera_stats", repos.CameraStats);
  out.RewardsWriter =
      RepoBatchWriter<repositories::BanditRewardRow>(db, audit, "camera_bandit_rewards", repos.BanditRewards);
  out.Tuning = std::make_shared<tuning::CameraTuningAdapter>(repos.CameraTuning);
  auto writer = out.StatsWriter;
  out.Stats = std::make_shared<tuning::CameraStatsAdapter>(
      repos.CameraStats, [writer](repositories::CameraStatsRow r) { return writer->Submit(std::move(r)); });
  return out;
}

// The cached tuning provider, the statistics and reward collectors.
struct TuningState {
  std::shared_ptr<tuning::CachedProvider> Provider;
  std::shared_ptr<tuning::StatsCollector> Stats;
  std::shared_ptr<tuning::RewardCollector> Rewards;
};

// Fatal when the stored tunings cannot be loaded. The bandit posteriors
// decay once per start.
Result<TuningState> BuildTuning(const config::StartupSettings& settings, const Repos& repos,
                                const TuningStores& stores) {
  auto provider = tuning::NewCachedProvider(Context::Background(), *stores.Tuning);
  if (!provider) return FailWrap("tuning provider", provider.error());
  TuningState out;
  out.Provider = std::move(*provider);
  out.Stats = tuning::NewStatsCollector(tuning::kStatsSampleLimit);
  out.Rewards = tuning::NewRewardCollector();

  if (settings.BanditRebootDecayApplies()) {
    if (auto st = repos.BanditPosteriors.DecayAll(Context::Background(), settings.BanditRebootDecay, SystemClock()->Now());
        !st) {
      logging::Default().Warn("bandit posterior reboot decay failed", {{"error", st.error()}});
    }
  }
  return out;
}

// The process metrics sampler, the self-monitor and the CPU regulators over
// them: the adaptive frame-rate throttle and the camera admission gate.
struct Regulators {
  std::shared_ptr<processmetrics::Sampler> ProcMetrics;
  std::shared_ptr<selfmonitor::Watcher> SelfMon;
  std::shared_ptr<streamcapture::Gate> AdmissionGate;
  std::shared_ptr<streamcapture::Throttle> FPSThrottle;
};

Regulators BuildRegulators(const config::StartupSettings& settings, const AuditFunc& audit) {
  Regulators out;
  out.ProcMetrics = processmetrics::New();
  selfmonitor::Config sc;
  sc.CPUThresholdPct = static_cast<double>(settings.SelfCPUPct);
  sc.RSSThresholdPct = static_cast<double>(settings.SelfRSSPct);
  sc.Sustain = std::chrono::seconds(settings.SelfSustainSeconds);
  out.SelfMon = selfmonitor::New(sc, selfmonitor::Hooks{.Audit = audit});

  // Both regulators read the host CPU share of the process metrics
  // sampler, which reads /proc/stat once for everyone.
  auto pm = out.ProcMetrics;
  auto host_cpu = [pm] { return pm->SystemCPUPercent(); };
  out.AdmissionGate = streamcapture::NewGate(host_cpu, audit);
  out.AdmissionGate->Enabled = settings.CameraAdmissionEnabled;
  out.AdmissionGate->HighPct = static_cast<double>(settings.CameraCapacityCPUHighPct);
  out.AdmissionGate->LowPct = static_cast<double>(settings.CameraCapacityCPULowPct);
  out.AdmissionGate->Dwell = std::chrono::seconds(settings.CameraCapacityDwellSeconds);
  out.FPSThrottle = streamcapture::NewThrottle(host_cpu, audit);
  out.FPSThrottle->Enabled = settings.AdaptiveFPS;
  return out;
}

// The execution providers of the model sessions: the configured list, else
// the automatic choice for the detected GPUs; none with inference off.
std::vector<std::string> InferenceProvidersOf(const config::StartupSettings& settings,
                                              const capabilities::Service* caps) {
  if (settings.InferenceDisabled) return {};
  auto providers = ResolveProviders(settings.InferenceProviders, caps);
  std::string names;
  for (const auto& p : providers) names += (names.empty() ? "" : ",") + p;
  logging::Default().Debug("inference execution providers", {{"providers", names}});
  return providers;
}

// The capacity test shared by capture and inference: the memory ceiling
// throttles, or the admission gate refuses.
std::function<bool()> CapacityThrottled(const std::shared_ptr<memceiling::Service>& mem,
                                        const std::shared_ptr<streamcapture::Gate>& gate) {
  return [gate, mem] { return memceiling::ShouldThrottle(mem.get()) || gate->ShouldRefuse(); };
}

// Pending events expire after their time-to-live, 24 h while the disk is
// degraded.
std::shared_ptr<eventupload::Aging> BuildAging(const config::Config& cfg, const config::StartupSettings& settings,
                                               const repositories::EventsRepo& events, const AuditFunc& audit,
                                               const std::shared_ptr<storagewatch::Service>& disk) {
  eventupload::AgingOptions ao;
  ao.Events = std::make_shared<repositories::EventsRepo>(events);
  ao.Logger = logging::Default();
  ao.Audit = audit;
  ao.BlobGC = eventupload::BlobDirRemover(EventBlobDir(cfg.DataDir));
  ao.Every = settings.EventAgingInterval();
  ao.PendingTTL = settings.EventAgingTTL();
  ao.PendingTTLOverride = eventupload::DegradedTTLOverride([disk] { return disk->Degraded(); });
  return eventupload::NewAging(std::move(ao));
}

// The clock-jump detector.
Result<std::shared_ptr<timeskew::Detector>> BuildClockJumpDetector(const config::StartupSettings& settings,
                                                                   const AuditFunc& audit) {
  auto skew = std::make_shared<timeskew::Detector>();
  skew->Threshold = std::chrono::seconds(settings.ClockSkewThresholdSeconds);
  skew->Audit = audit;
  skew->Logger = logging::Default().Component("timeskew");
  if (auto st = timeskew::Validate(*skew); !st) return Fail(st.error());
  return skew;
}

// Whether upload, telemetry and auto-update may do network work: not while
// connectivity reads offline. Before its first sample the state is unknown,
// which is not offline, so the first runs at start do not race the first
// ping (absent: always).
std::function<bool()> OnlineOf(const PlatformLink& link) {
  if (!link.Connectivity) return {};
  auto conn = link.Connectivity;
  return [conn] { return conn->State() != domain::StateOffline; };
}

// The console's enrolment route, mask push and platform flags, from the
// platform link.
PlatformConsole PlatformConsoleOf(const std::shared_ptr<PlatformLink>& link,
                                  const repositories::IdentityRepo& identity) {
  PlatformConsole d;
  if (auto conn = link->Connectivity) d.Online = [conn] { return conn->IsOnline(); };
  d.Revoked = [flag = link->AuthRevoked] { return flag->load(); };
  d.Paused = [flag = link->CollectionPaused] { return flag->load(); };
  d.Register.Register = [link](const Context& ctx, std::string_view name, std::string_view token) {
    return link->Enrol(ctx, name, token);
  };
  d.Register.IsInvalidToken = [](const Error& e) {
    return Is(e, cindralclient::ErrUnauthorized()) || Is(e, cindralclient::ErrRevoked());
  };
  d.Register.HoldsLiveIdentity = [identity, flag = link->AuthRevoked](const Context& ctx) {
    if (flag->load()) return false;
    auto row = identity.Get(ctx);
    return row && row->has_value();
  };
  d.PushMasks = [link](const Context& ctx, std::string_view device_id, std::string_view masks) {
    return link->PushMasks(ctx, device_id, masks);
  };
  return d;
}

// The agent: every service of the process, built in the order its members
// are declared (each from what was built before it) and destroyed in the
// reverse order.
class Agent {
 public:
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Audit entries still queued are written before anything goes.
  ~Agent() {
    if (audit_bus_) audit_bus_->Flush();
  }

  // Builds everything; the first failure ends the start-up.
  Status Build();
  // Registers the tasks of the services that exist, starts them and waits
  // for SIGINT or SIGTERM; then the bounded drain.
  Status Run();

 private:
  Console ConsoleOf(runnersupervisor::Supervisor& sup) const;
  std::vector<MetricRegistrar> MetricRegistrars() const;
  TaskBodies Bodies(const Console& console) const;

  // The liveness heartbeat's uptime, the sync task and the console read it.
  SysTime started_at_ = std::chrono::system_clock::now();
  // Events skipped by the de-duplication window, counted by inference and
  // reported among the agent's own metrics.
  std::shared_ptr<std::atomic<int64_t>> dedup_skipped_ = std::make_shared<std::atomic<int64_t>>(0);
  config::Config cfg_;
  config::StartupSettings settings_;
  std::string ffmpeg_path_;

  // The local store and its repositories.
  std::shared_ptr<storage::SlowQueryLog> slow_log_;
  std::unique_ptr<storage::Storage> store_;
  std::optional<Repos> repos_;
  // Inserts into audit_log at once, for the entries that must not wait.
  AuditFunc direct_audit_;

  // The audit bus and the process-wide audit function over it.
  std::shared_ptr<auditbus::Bus> audit_bus_;
  AuditFunc audit_;
  std::optional<SlowLogAudit> slow_log_audit_;

  CrashRecovery crashes_;
  // Empty hook while the harness is off.
  std::shared_ptr<chaos::Injector> chaos_;
  fp::ChaosHook chaos_hook_;

  std::shared_ptr<capabilities::Service> caps_;
  events::Buses buses_;
  StorageUpkeep upkeep_;
  Network net_;

  // Connectivity, enrolment, the process's one credential holder, and the
  // bodies of "connectivity", "heartbeat", "sync".
  std::shared_ptr<PlatformLink> platform_;

  std::shared_ptr<memceiling::Service> mem_ceiling_;
  TuningStores tuning_stores_;
  TuningState tuning_;
  Regulators regulators_;
  std::vector<std::string> inference_providers_;

  // Capture is declared before the inference branch although it is built
  // after it (its frames go down the branch's sink chain): inference's
  // queues hold frames of capture's pool, so the branch must go first.
  std::unique_ptr<streamcapture::Service> capture_;
  std::unique_ptr<InferenceParts> inference_;
  // The captors' registry, made before inference so that the tuning loops
  // read the observed frame rates through it, is declared after both: its
  // captors feed frames of capture's pool into inference's queues, so it
  // must let them go before capture does.
  std::shared_ptr<streamcapture::Registry> captors_ = streamcapture::NewRegistry();
  // Probing pauses and resumes capture: it goes before capture.
  std::shared_ptr<cameraconn::Service> camera_conn_;

  std::shared_ptr<eventupload::Aging> aging_;
  std::shared_ptr<taskleak::Sampler> task_leaks_;
  std::shared_ptr<timeskew::Detector> skew_;

  std::shared_ptr<speedtest::Service> speedtest_;
  std::shared_ptr<eventupload::Service> upload_;
  // Telemetry with the metric catalogue, and auto-update.
  CloudTelemetry cloud_;
};

Status Agent::Build() {
  auto cfg = LoadSettings();
  if (!cfg) return Fail(cfg.error());
  cfg_ = std::move(*cfg);
  settings_ = config::ReadStartupSettings(cfg_);
  auto ffmpeg = PrepareHost(cfg_, settings_);
  if (!ffmpeg) return Fail(ffmpeg.error());
  ffmpeg_path_ = std::move(*ffmpeg);

  slow_log_ = storage::NewSlowQueryLog(50, settings_.SlowQueryThreshold());
  auto store = OpenStore(cfg_, slow_log_);
  if (!store) return Fail(store.error());
  store_ = std::move(*store);
  const storage::DB db = store_->DB();
  repos_.emplace(ReposOf(db));
  direct_audit_ = repos_->AuditLog.Direct();
  Audit(direct_audit_, "db.pragmas_applied", storage::AppliedPragmasJSON(store_->Pragmas()));

  auto bus = BuildAuditBus(db, repos_->AuditLog);
  if (!bus) return Fail(bus.error());
  audit_bus_ = std::move(*bus);
  audit_ = auditbus::Bus::PublishFn(audit_bus_);
  slow_log_audit_.emplace(slow_log_, audit_);
  InstallConsoleAudits(audit_);

  crashes_ = SetUpCrashFiles(cfg_, audit_);
  SelfCheckProgram(logging::Default());
  chaos_ = LoadChaos(cfg_, settings_, audit_);
  chaos_hook_ = chaos::HookOf(chaos_);

  TidyEventBlobs(cfg_, repos_->Events, direct_audit_);
  caps_ = BuildCapabilities(repos_->Capabilities, audit_);
  buses_ = events::NewBuses();
  auto upkeep = BuildStorageUpkeep(cfg_, settings_, db, *repos_, buses_, audit_, chaos_);
  if (!upkeep) return Fail(upkeep.error());
  upkeep_ = std::move(*upkeep);
  auto net = BuildNetwork(audit_, direct_audit_);
  if (!net) return Fail(net.error());
  net_ = std::move(*net);

  PlatformInputs pin;
  pin.Cfg = &cfg_;
  pin.Settings = &settings_;
  pin.DB = db;
  pin.Audit = audit_;
  pin.DirectAudit = direct_audit_;
  pin.Buses = buses_;
  pin.Breaker = net_.Breaker;
  pin.Transport = net_.GuardedHTTP;
  pin.Chaos = chaos_hook_;
  pin.Caps = caps_;
  pin.StartedAt = started_at_;
  auto link = BuildPlatformLink(std::move(pin));
  if (!link) return Fail(link.error());
  platform_ = std::move(*link);

  auto ceiling = BuildMemCeiling(settings_, audit_);
  if (!ceiling) return Fail(ceiling.error());
  mem_ceiling_ = std::move(*ceiling);
  tuning_stores_ = BuildTuningStores(db, *repos_, audit_);
  auto tuning = BuildTuning(settings_, *repos_, tuning_stores_);
  if (!tuning) return Fail(tuning.error());
  tuning_ = std::move(*tuning);
  regulators_ = BuildRegulators(settings_, audit_);
  inference_providers_ = InferenceProvidersOf(settings_, caps_.get());

  // The heat map, then, unless inference is disabled, the tuning services,
  // entities, inference, the detection cache, the motion gate and the
  // frame-quality sampler.
  const Repos& r = *repos_;
  InferenceInputs in{
      .Settings = settings_,
      .DataDir = cfg_.DataDir,
      .DB = db,
      .Devices = r.Devices,
      .Events = r.Events,
      .Entities = r.Entities,
      .Masks = r.CameraMasks,
      .Suggestions = r.MaskSuggestions,
      .CameraHealth = r.CameraHealth,
      .TuningHistory = r.TuningHistory,
      .BanditPosteriors = r.BanditPosteriors,
      .BanditRewards = r.BanditRewards,
      .TuningServer = r.TuningServer,
      .Audit = audit_,
      .DirectAudit = direct_audit_,
      .Provider = tuning_.Provider,
      .Stats = tuning_.Stats,
      .Rewards = tuning_.Rewards,
      .TuningStore = tuning_stores_.Tuning,
      .StatsStore = tuning_stores_.Stats,
      .RewardsWriter = tuning_stores_.RewardsWriter,
      .CapacityThrottled = CapacityThrottled(mem_ceiling_, regulators_.AdmissionGate),
      .BlobWritesAllowed = {},
      .Chaos = {},
      .DedupSkipped = dedup_skipped_,
      .FPSMultiplier = {},
      .ObservedFPS = {},
      .Exchange = {},
      .TuningClock = nullptr,
      .CrashedModels = crashes_.CrashedModels,
  };
  if (!settings_.InferenceDisabled) {
    // The service gets the providers resolved at start-up.
    in.Settings.InferenceProviders = inference_providers_;
    auto breaker = net_.Breaker;
    in.Exchange = ExchangeInputs(settings_, cfg_.CindralBaseURL, cfg_.DataDir, platform_,
                                 [breaker] { return breaker && breaker->Skipped(); });
  }
  auto disk = upkeep_.DiskWatch;
  in.BlobWritesAllowed = [disk] { return !disk || !disk->Degraded(); };
  if (auto inj = chaos_) {
    in.Chaos = [inj](std::string_view scenario, const std::function<void()>& fault) { inj->Maybe(scenario, fault); };
  }
  auto thr = regulators_.FPSThrottle;
  in.FPSMultiplier = [thr] { return thr->Multiplier(); };
  auto captors = captors_;
  in.ObservedFPS = [captors](std::string_view device_id) {
    auto cams = captors->Snapshot();
    auto it = cams.find(std::string(device_id));
    return it == cams.end() ? 0.0 : streamcapture::ObservedFPS(it->second, SystemClock()->Now());
  };
  inference_ = BuildInference(in);

  // Capture, whose frames go down the sink chain of the inference branch.
  // Without inference the captors get no frame sink: frames are released
  // unanalysed and snapshots are still written.
  streamcapture::Options so;
  so.BaseDir = (std::filesystem::path(cfg_.DataDir) / "blobs").string();
  auto devices = r.Devices;
  so.DevicesRepo = std::make_shared<streamcapture::FuncLister>(
      [devices](const Context& c) { return devices.ListEnabled(c); });
  so.Logger = logging::Default();
  so.Audit = audit_;
  so.CaptorRegistry = captors_;
  so.Sink = inference_ ? inference_->CaptureSink : nullptr;
  so.FramePoolMaxInFlight = FramePoolLimit(settings_.FramePoolMaxInflight, inference_.get());
  if (so.FramePoolMaxInFlight != settings_.FramePoolMaxInflight) {
    // Said once, as the configured value no longer holds.
    logging::Default().Info("frame pool limit raised to hold what inference may keep",
                            {{"configured", settings_.FramePoolMaxInflight}, {"effective", so.FramePoolMaxInFlight}});
  }
  so.DefaultStreamMaxWidth = static_cast<int>(settings_.CaptureMaxWidth);
  so.FFmpegStallTimeout = settings_.FFmpegStallTimeout();
  so.CapacityThrottled = CapacityThrottled(mem_ceiling_, regulators_.AdmissionGate);
  so.FPSThrottle = [thr] { return thr->Multiplier(); };
  capture_ = streamcapture::New(std::move(so));

  cameraconn::Options co;
  co.Devices = std::make_shared<cameraconn::FuncLister>([devices](const Context& c) { return devices.ListEnabled(c); });
  auto conn = std::make_shared<repositories::CameraConnectivityRepo>(db);
  co.Health = std::make_shared<cameraconn::FuncHealthStore>(
      [conn](const Context& c, const std::string& id, const std::string& st, int64_t n, SysTime t) {
        return conn->SetConnectivity(c, id, st, n, t);
      });
  co.Audit = audit_;
  co.Logger = logging::Default().Component("cameraconn");
  streamcapture::Service* cap = capture_.get();
  co.PauseDevice = [cap](const std::string& id) { cap->Pause(id); };
  co.ResumeDevice = [cap](const std::string& id) { cap->Resume(id); };
  co.FramesDelivered = [cap](const std::string& id) -> int64_t {
    auto all = cap->Registry().Snapshot();
    auto it = all.find(id);
    if (it == all.end()) return 0;
    return (it->second.Main ? it->second.Main->FramesCaptured : 0) + (it->second.Sub ? it->second.Sub->FramesCaptured : 0);
  };
  co.OnlineInterval = std::chrono::seconds(settings_.CameraProbeOnlineIntervalSeconds);
  co.OfflineInterval = std::chrono::seconds(settings_.CameraProbeOfflineIntervalSeconds);
  camera_conn_ = cameraconn::New(std::move(co));

  aging_ = BuildAging(cfg_, settings_, r.Events, audit_, upkeep_.DiskWatch);
  task_leaks_ = taskleak::NewSampler(std::chrono::minutes(5), 20);
  auto skew = BuildClockJumpDetector(settings_, audit_);
  if (!skew) return Fail(skew.error());
  skew_ = std::move(*skew);

  // The speed test before event upload, whose bandwidth budget reads it.
  speedtest_ = BuildSpeedtest(settings_, audit_, db);
  auto breaker = net_.Breaker;
  upload_ = BuildUpload(UploadInputs{
      .Cfg = &cfg_,
      .Settings = &settings_,
      .Events = std::make_shared<repositories::EventsRepo>(r.Events),
      .Credentials = platform_->Credentials,
      .Audit = audit_,
      .Transport = net_.GuardedHTTP,
      .SkippedByBreaker = [breaker] { return breaker->Skipped(); },
      .IsOnline = OnlineOf(*platform_),
      .BandwidthBudgetMbps = UploadBudgetMbps(speedtest_),
      .Chaos = chaos_hook_,
  });

  // Telemetry with the metrics of everything above, and auto-update.
  CloudTelemetryInputs tin;
  tin.Cfg = &cfg_;
  tin.Settings = &settings_;
  tin.ConfigStore = r.ConfigStore;
  tin.Audit = audit_;
  tin.DirectAudit = direct_audit_;
  tin.Credentials = platform_->Credentials;
  tin.IsOnline = OnlineOf(*platform_);
  tin.Speedtest = speedtest_;
  tin.MetricOwners = MetricRegistrars();
  cloud_ = BuildCloudTelemetry(std::move(tin));
  return Ok();
}

// The registrars of the metrics of every service built: the chaos harness
// only while switched on, the inference branch only while enabled.
std::vector<MetricRegistrar> Agent::MetricRegistrars() const {
  std::vector<MetricRegistrar> owners = {
      AgentMetrics(crashes_.FilesFound, platform_->NegotiatedH2, dedup_skipped_),
      RegistrarOf(std::cref(*capture_)),
      RegistrarOf(regulators_.AdmissionGate),
      RegistrarOf(regulators_.FPSThrottle),
      RegistrarOf(upkeep_.DiskWatch),
      RegistrarOf(repos_->Events),
      RegistrarOf(upkeep_.WAL),
      RegistrarOf(upkeep_.Integrity),
      RegistrarOf(upload_),
      RegistrarOf(aging_),
      RegistrarOf(platform_->Connectivity),
      RegistrarOf(speedtest_),
      RegistrarOf(regulators_.ProcMetrics),
      RegistrarOf(regulators_.SelfMon),
      RegistrarOf(mem_ceiling_),
      RegistrarOf(audit_bus_),
      RegistrarOf(skew_),
      RegistrarOf(task_leaks_),
  };
  if (chaos_) owners.push_back(RegistrarOf(chaos_));
  if (inference_) std::ranges::move(MetricOwners(*inference_), std::back_inserter(owners));
  return owners;
}

// The live-probe registry and the console server, over the services.
Console Agent::ConsoleOf(runnersupervisor::Supervisor& sup) const {
  const Repos& r = *repos_;
  PlatformConsole platform = PlatformConsoleOf(platform_, r.Identity);
  TelemetryConsole telemetry = TelemetryConsoleOf(cloud_);
  std::optional<InferenceConsole> inference = InferenceConsoleOf(inference_.get());

  httpserver::Options o;
  o.StatusProvider = [src = StatusSourcesOf(r.Identity, r.SyncState, r.Devices,
                                            StatusServices{.DiskWatch = *upkeep_.DiskWatch, .Capture = *capture_},
                                            platform, UploadStatusProvider(upload_), telemetry, inference,
                                            settings_.FrameWidthMeters)](
                         const Context& ctx) { return httpserver::AssembleStatus(src, ctx); };
  o.AllowedHosts = settings_.HTTPAllowedHosts;
  o.Register = platform.Register;
  o.CapsProvider = CapsProviderOf(*caps_);
  o.MetricsProvider = telemetry.Metrics;
  o.StartedAt = started_at_;
  o.Speedtest = telemetry.Speedtest;
  o.SpeedtestHistory = SpeedtestHistoryOf(store_->DB());
  o.BlobBaseDir = EventBlobDir(cfg_.DataDir);
  o.BlobResolver = BlobResolverOf(r.Events);
  o.EventLocator = EventLocatorOf(r.Events);
  TuningRoutes tuning =
      TuningRoutesOf(r.CameraTuning, r.TuningServer, r.BanditPosteriors, r.BanditRewards, *tuning_.Provider);
  o.CameraTuning = std::move(tuning.Tuning);
  o.CameraBandit = std::move(tuning.Bandit);
  o.Config = ConfigRouteOf(cfg_.DataDir, r.AuditLog);
  o.CameraHealthReader = CameraHealthReaderOf(r.CameraHealth);
  o.SlowQueries = SlowQueriesOf(*slow_log_);
  o.Health = HealthOptionsOf(store_->DB(),
                             HealthServices{.DiskWatch = *upkeep_.DiskWatch,
                                            .Integrity = *upkeep_.Integrity,
                                            .Breaker = *net_.Breaker,
                                            .MemCeiling = *mem_ceiling_,
                                            .SelfMon = *regulators_.SelfMon,
                                            .Supervisor = sup,
                                            .Capture = *capture_},
                             inference);
  o.EntitiesReader = r.Entities;
  o.Cameras = r.Devices;
  o.SnapshotBaseDir = (std::filesystem::path(cfg_.DataDir) / "blobs" / "snapshots").string();
  MaskRoutes masks = MaskRoutesOf(r.CameraMasks, r.MaskSuggestions, audit_, platform.PushMasks);
  o.CameraMasks = std::move(masks.Masks);
  o.CameraMaskSuggestions = std::move(masks.Suggestions);
  return BuildConsole(std::move(o), inference ? inference->ProbeInferer : nullptr, cfg_.HTTPListen);
}

// The bodies of every task of the services built.
TaskBodies Agent::Bodies(const Console& console) const {
  TaskBodies bodies;
  bodies.emplace("httpserver", [console](const Context& c) { return console.Run(c); });
  auto bus = audit_bus_;
  bodies.emplace("audit-bus", [bus](const Context& c) { return bus->Run(c); });
  auto stats_writer = tuning_stores_.StatsWriter;
  bodies.emplace("batchwriter-camera-stats", [stats_writer](const Context& c) { return stats_writer->Run(c); });
  auto rewards_writer = tuning_stores_.RewardsWriter;
  bodies.emplace("batchwriter-camera-bandit-rewards",
                 [rewards_writer](const Context& c) { return rewards_writer->Run(c); });
  auto disk = upkeep_.DiskWatch;
  bodies.emplace("storagewatch", [disk](const Context& c) { return disk->Run(c); });
  auto trim = upkeep_.Trim;
  bodies.emplace("trim-scheduler", [trim](const Context& c) { return trim->Run(c); });
  auto wal = upkeep_.WAL;
  bodies.emplace("walcheckpoint", [wal](const Context& c) { return wal->Run(c); });
  auto integrity = upkeep_.Integrity;
  bodies.emplace("db-integrity", [integrity](const Context& c) { return integrity->Run(c); });
  auto caps = caps_;
  bodies.emplace("capabilities-refresh", [caps](const Context& c) { return caps->RunPeriodicRefresh(c); });
  streamcapture::Service* capture = capture_.get();
  bodies.emplace("streamcapture", [capture](const Context& c) { return capture->Run(c); });
  auto thr = regulators_.FPSThrottle;
  bodies.emplace("adaptive-fps", [thr](const Context& c) { return thr->Run(c); });
  auto gate = regulators_.AdmissionGate;
  bodies.emplace("camera-admission-gate", [gate](const Context& c) { return gate->Run(c); });
  auto conn = camera_conn_;
  bodies.emplace("cameraconn", [conn](const Context& c) { return conn->Run(c); });
  if (inference_) AddInferenceTasks(bodies, *inference_);
  auto mem = mem_ceiling_;
  bodies.emplace("memceiling", [mem](const Context& c) { return mem->Run(c); });
  if (!settings_.PprofListen.empty()) {
    std::string addr = settings_.PprofListen;
    bodies.emplace("pprof", [addr](const Context& c) { return pprof::Run(c, addr, logging::Default()); });
  }
  auto aging = aging_;
  bodies.emplace("aging", [aging](const Context& c) { return aging->Run(c); });
  AddUploadTask(upload_, bodies);
  auto skew = skew_;
  bodies.emplace("timeskew", [skew](const Context& c) { return skew->Run(c); });
  auto pm = regulators_.ProcMetrics;
  auto sm = regulators_.SelfMon;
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
  auto conn_sub = buses_.Connectivity->Subscribe();
  auto audit = audit_;
  bodies.emplace("audit-connectivity", [conn_sub, audit](const Context& c) -> Status {
    while (auto ev = conn_sub.Receive(c)) {
      Audit(audit, "connectivity.changed", JsonObject().Bool("online", ev->Online).Text());
    }
    return c.Err();
  });
  AddCloudTelemetryTasks(cloud_, bodies);
  auto storage_auditor = upkeep_.Auditor;
  bodies.emplace("audit-storage", [storage_auditor](const Context& c) { return storage_auditor->Run(c); });

  PlatformTasks platform = BuildPlatformTasks(platform_, PlatformReaders{.DiskWatch = upkeep_.DiskWatch,
                                                                         .Capture = capture_.get(),
                                                                         .AdmissionGate = regulators_.AdmissionGate,
                                                                         .SelfMon = regulators_.SelfMon,
                                                                         .Autoupdate = cloud_.Autoupdate});
  bodies.emplace("connectivity", platform.Connectivity);
  bodies.emplace("heartbeat", platform.Heartbeat);
  bodies.emplace("sync", platform.Sync);
  return bodies;
}

Status Agent::Run() {
  runnersupervisor::Supervisor sup(runnersupervisor::Options{.Logger = logging::Default(), .Audit = audit_});
  // The live-probe registry and the console server.
  Console console = ConsoleOf(sup);
  TaskBodies bodies = Bodies(console);

  TaskFeatures features{
      .InferenceEnabled = !settings_.InferenceDisabled,
      .PprofListen = !settings_.PprofListen.empty(),
      .MotionHeatmap = settings_.MotionHeatmapEnabled,
  };
  // RegisterTasks logs the registered list, and every task left out.
  (void)RegisterTasks(sup, features, bodies, [&](std::string_view name) {
    if (name == "pprof") {
      Audit(direct_audit_, "pprof.listening", JsonObject().Str("addr", settings_.PprofListen).Text());
    }
  });

  auto report = RunAndShutdown(sup, ShutdownOptions{.StopProbeStreams = [console] { console.StopProbes(); }});
  if (!report) return Fail(report.error());
  if (report->TasksStillRunning) {
    // A stuck task may still use the database and every service: leave
    // without closing or destroying anything under it.
    audit_bus_->Flush();
    EndRunCleanly();
    std::_Exit(0);
  }
  report->WaitDrained();
  return Ok();
}

}  // namespace

Status Run() {
  Agent agent;
  if (auto st = agent.Build(); !st) return st;
  return agent.Run();
}

int Main() {
  // Files the agent creates under the data directory (the database, blobs,
  // crash files, config.env) are created owner-only: they hold credentials
  // and camera pictures.
  ::umask(077);
  Status st = Run();
  EndRunCleanly();
  if (st || Is(st.error(), ErrCanceled())) return 0;
  logging::Default().Error("agent exited", {{"error", st.error()}});
  return 1;
}

}  // namespace fp::app
