#include "app/wire_console.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/adapters.h"
#include "config/env.h"
#include "core/data_paths.h"
#include "core/strings.h"
#include "eventupload/client.h"
#include "logging/logger.h"
#include "storage/repositories/health.h"

namespace fp::app {
namespace {

namespace fs = std::filesystem;

// The posterior and reward repositories as the bandit routes read them.
class BanditHTTPStore final : public handlers::CameraBanditStore {
 public:
  BanditHTTPStore(repositories::CameraBanditPosteriorsRepo posts, repositories::CameraBanditRewardsRepo rewards)
      : posts_(std::move(posts)), rewards_(std::move(rewards)) {}
  Result<std::vector<repositories::BanditPosteriorRow>> Posteriors(const Context& ctx,
                                                                  std::string_view id) const override {
    return posts_.GetAll(ctx, id);
  }
  Result<std::vector<repositories::BanditRewardRow>> RecentRewards(const Context& ctx, std::string_view id,
                                                                  int n) const override {
    return rewards_.RecentByDevice(ctx, id, n);
  }
  Status ResetPosteriors(const Context& ctx, std::string_view id) const override { return posts_.Reset(ctx, id); }

 private:
  repositories::CameraBanditPosteriorsRepo posts_;
  repositories::CameraBanditRewardsRepo rewards_;
};

class CameraHealthAdapter final : public handlers::CameraHealthReader {
 public:
  explicit CameraHealthAdapter(repositories::CameraHealthRepo repo) : repo_(std::move(repo)) {}
  Result<std::vector<repositories::CameraHealth>> ListConnectivity(const Context& ctx) const override {
    return repo_.ListConnectivity(ctx);
  }
  Result<std::vector<repositories::CameraQualityEvent>> RecentQualityEvents(const Context& ctx,
                                                                           std::string_view id,
                                                                           int n) const override {
    return repo_.RecentQualityEvents(ctx, id, n);
  }

 private:
  repositories::CameraHealthRepo repo_;
};

// The speed-test rows, newest first, as the history route writes them.
handlers::SpeedtestHistoryProvider SpeedtestHistory(storage::DB db) {
  auto repo = std::make_shared<repositories::SpeedtestRepo>(std::move(db));
  return [repo](const Context& ctx, int limit) -> Result<nlohmann::json> {
    auto rows = repo->List(ctx, limit);
    if (!rows) return Fail(rows.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : *rows) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["id"] = r.ID;
      j["at"] = handlers::TimeText(r.At);
      j["download_mbps"] = r.DownloadMbps;
      j["upload_mbps"] = r.UploadMbps;
      j["latency_ms"] = r.LatencyMs;
      j["jitter_ms"] = r.JitterMs;
      if (!r.ServerName.empty()) j["server_name"] = r.ServerName;
      if (!r.ServerLoc.empty()) j["server_location"] = r.ServerLoc;
      j["trigger"] = r.Trigger;
      if (!r.Err.empty()) j["error"] = r.Err;
      out.push_back(nlohmann::json::parse(j.dump()));
    }
    return out;
  };
}

std::string SelfResourceReason(const selfmonitor::State& s) {
  if (s.CPUHigh && s.MemHigh) {
    return fmt::format("cpu {:.0f}% / ram {:.0f}% of host (>{:.0f} / >{:.0f})", s.CPUHostPct, s.RSSHostPct,
                       s.CPUThreshold, s.RSSThreshold);
  }
  if (s.CPUHigh) return fmt::format("cpu {:.0f}% of host (>{:.0f})", s.CPUHostPct, s.CPUThreshold);
  return fmt::format("ram {:.0f}% of host (>{:.0f})", s.RSSHostPct, s.RSSThreshold);
}

}  // namespace

void SetConsoleWriteDeadline(Duration d) { handlers::SetSSEWriteTimeout(d); }

void InstallConsoleAudits(const AuditFunc& audit) {
  handlers::SetSSEEvictionAudit([audit](std::string_view path, std::string_view reason) {
    Audit(audit, "sse.slow_client_evicted", JsonObject().Str("path", path).Str("reason", reason).Text());
  });
  debugstream::SetEventDropAudit([audit](std::string_view path, std::string_view kind) {
    Audit(audit, "sse.subscriber_buffer_dropped",
          JsonObject().Str("path", path).Str("kind", kind).Text());
  });
}

httpserver::StatusSources StatusSourcesOf(const ConsoleDeps& d) {
  httpserver::StatusSources src;
  auto identity = d.Identity;
  src.Identity = [identity](const Context& ctx) { return identity.Get(ctx); };
  src.Online = d.Online;
  src.Revoked = d.Revoked;
  src.Paused = d.Paused;
  auto sync_state = d.SyncState;
  src.LastSyncAt = [sync_state](const Context& ctx) -> Result<SysTime> {
    auto st = sync_state.Get(ctx, "devices");
    if (!st) return Fail(st.error());
    return st->LastSuccessAt;
  };
  auto devices = d.Devices;
  src.DevicesCount = [devices](const Context& ctx) -> Result<int64_t> {
    auto devs = devices.List(ctx);
    if (!devs) return Fail(devs.error());
    return static_cast<int64_t>(devs->size());
  };
  if (auto watch = d.DiskWatch) {
    src.StorageStatus = [watch]() -> std::optional<std::string> {
      auto sample = watch->Sample();
      if (!sample) return std::nullopt;
      return sample->Status;
    };
  }
  if (auto* capture = d.Capture) {
    src.Cameras = [capture] { return nlohmann::ordered_json::parse(capture->StatusSnapshot().ToJSON().dump()); };
  }
  src.Upload = d.UploadStatus;
  src.Inference = d.InferenceStatus;
  src.Telemetry = d.TelemetryStatus;
  src.Update = d.UpdateStatus;
  src.FrameWidthMeters = httpserver::FrameWidthMetersFromEnv;
  return src;
}

Console BuildConsole(ConsoleDeps deps) {
  if (!deps.SpeedtestHistory) deps.SpeedtestHistory = SpeedtestHistory(deps.DB);
  auto d = std::make_shared<const ConsoleDeps>(std::move(deps));
  Console c;
  c.Listen = d->Cfg.HTTPListen;

  handlers::ProbeRegistryOptions po;
  po.Inferer = d->ProbeInferer;
  po.Logger = logging::Default();
  c.Probes = std::make_shared<handlers::ProbeRegistry>(std::move(po));

  fs::path blobs = fs::path(d->Cfg.DataDir) / "blobs";
  httpserver::Options o;
  o.StatusProvider = [src = StatusSourcesOf(*d)](const Context& ctx) { return httpserver::AssembleStatus(src, ctx); };
  o.AllowedHosts = d->AllowedHosts;
  o.Register = d->Register;
  o.CapsProvider = [d](const Context& ctx) {
    if (!d->Caps) return domain::CapabilityPayload{};
    auto snap = d->Caps->Snapshot(ctx);
    return snap ? *snap : domain::CapabilityPayload{};
  };
  o.MetricsProvider = d->Metrics;
  o.StartedAt = d->StartedAt;
  o.ProbeRegistry = c.Probes;
  o.Speedtest = d->Speedtest;
  o.SpeedtestHistory = d->SpeedtestHistory;
  o.BlobBaseDir = EventBlobDir(d->Cfg.DataDir);
  o.BlobResolver = [d](std::string_view id) { return d->Events.BlobDirFor(id); };
  o.EventLocator = [d](const Context& ctx, std::string_view camera, std::string_view kind, SysTime at,
                       Duration tolerance) -> Result<std::optional<handlers::EventRef>> {
    auto found = d->Events.FindNearest(ctx, camera, kind, at, tolerance);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<handlers::EventRef>{};
    handlers::EventRef ref;
    ref.ID = (*found)->ID;
    ref.CapturedAt = (*found)->CapturedAt;
    ref.Crops = eventupload::CropsFromPayload((*found)->PayloadJSON).value_or(std::vector<std::string>{});
    return std::optional<handlers::EventRef>{std::move(ref)};
  };

  auto write_lock = std::make_shared<handlers::TuningWriteLock>();
  handlers::TuningInvalidator invalidate;
  if (d->TuningProvider) {
    invalidate = [d](const Context& ctx, std::string_view id) { d->TuningProvider->Invalidate(ctx, id); };
  }
  handlers::CameraTuningDeps td;
  td.Store = d->Tuning;
  td.Invalidator = invalidate;
  td.ServerCache = d->TuningServer;
  td.WriteLock = write_lock;
  o.CameraTuning = td;
  handlers::CameraBanditDeps bd;
  bd.Bandit = std::make_shared<BanditHTTPStore>(d->Posteriors, d->Rewards);
  bd.Tuning = d->Tuning;
  bd.Invalidator = invalidate;
  bd.WriteLock = write_lock;
  o.CameraBandit = bd;

  handlers::ConfigDeps cd;
  cd.EnvFilePath = config::EnvFilePath(d->Cfg.DataDir);
  cd.Audit = [d](const Context& ctx, std::string_view kind, std::string_view payload) {
    return d->AuditLog.Insert(ctx, kind, payload);
  };
  o.Config = cd;
  o.CameraHealthReader = std::make_shared<CameraHealthAdapter>(d->CameraHealth);
  o.SlowQueries = [d](const Context&) -> std::optional<nlohmann::ordered_json> {
    if (!d->SlowLog) return std::nullopt;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["threshold_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(d->SlowLog->Threshold()).count();
    j["total"] = d->SlowLog->Total();
    j["entries"] = nlohmann::ordered_json::array();
    for (const auto& q : d->SlowLog->Snapshot()) j["entries"].push_back(nlohmann::ordered_json::parse(storage::SlowQueryJSON(q)));
    return j;
  };

  handlers::HealthOptions h;
  h.DB = d->DB;
  if (d->DiskWatch) {
    h.FreeDiskPct = [d]() -> std::pair<double, bool> {
      auto s = d->DiskWatch->Sample();
      if (!s) return {0, false};
      return {100 - s->UsedPct, true};
    };
  }
  h.QuarantinedModels = d->QuarantinedModels;
  h.StoreDamaged = d->StoreDamaged;
  if (d->Breaker) h.CircuitOpenedAt = [d] { return d->Breaker->OpenedAt(); };
  if (d->MemCeiling) h.MemoryThrottled = [d] { return memceiling::ShouldThrottle(d->MemCeiling.get()); };
  if (d->SelfMon) {
    h.SelfResource = [d]() -> std::pair<bool, std::string> {
      auto s = d->SelfMon->Snapshot();
      if (!s.AnyHigh) return {false, ""};
      return {true, SelfResourceReason(s)};
    };
  }
  if (d->Supervisor) {
    h.SupervisorStatus = [d] {
      std::map<std::string, handlers::TaskStatus> out;
      for (const auto& [name, st] : d->Supervisor->Status()) out[name] = {st.Running, st.Restarts, st.Dead};
      return out;
    };
  }
  if (d->Capture) {
    h.CaptorStatus = [d] {
      std::map<std::string, bool> out;
      for (const auto& [id, cam] : d->Capture->StatusSnapshot().ByDevice) {
        out[id] = cam.Main && cam.Main->State == "running";
      }
      return out;
    };
  }
  o.Health = h;
  o.EntitiesReader = d->Entities;
  o.Cameras = d->Devices;
  o.SnapshotBaseDir = (blobs / "snapshots").string();
  handlers::CameraMasksDeps md;
  md.Store = d->Masks;
  md.Pusher = d->PushMasks;
  o.CameraMasks = md;
  handlers::CameraMaskSuggestionsDeps sd;
  sd.Suggestions = d->Suggestions;
  sd.Masks = d->Masks;
  sd.Audit = d->Audit;
  o.CameraMaskSuggestions = sd;
  c.Server = httpserver::Server::New(std::move(o));
  return c;
}

}  // namespace fp::app
