/*
 * Binds repositories and running services to the callbacks and option structs through which the
 * console's routes read and write. Most functions here do little work when called: they fill
 * structs with closures that run later, when the server asks for a value. Repositories are
 * generally captured by copy, while services are captured as plain pointers, so every such service
 * must outlive the server and its closures. A failed read is either passed on as an error or
 * turned into an explicit "no value", depending on what the callback's type can carry.
 * BuildConsole consumes the finished options and ties the probe registry to the server.
 */
#include "app/wire_console.h"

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
  // The reset goes to the posterior repository alone; rewards_ takes no part in it. The method can
  // be const because the adapter itself does not change.
  Status ResetPosteriors(const Context& ctx, std::string_view id) const override { return posts_.Reset(ctx, id); }

 private:
  repositories::CameraBanditPosteriorsRepo posts_;
  repositories::CameraBanditRewardsRepo rewards_;
};

// Forwards to its own copy of the repository, results and errors unchanged, so the reader does not
// depend on the lifetime of the repository it was made from.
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

// Expects at least one of CPUHigh and MemHigh to be set: the last return does not test MemHigh, so
// a state with neither flag would still be described as a RAM problem. HealthOptionsOf calls it
// only after checking AnyHigh. Figures are rounded to whole percents: a CPU share of 91.6 over a
// threshold of 80 reads "cpu 92% of host (>80)".
std::string SelfResourceReason(const selfmonitor::State& s) {
  if (s.CPUHigh && s.MemHigh) {
    return fmt::format("cpu {:.0f}% / ram {:.0f}% of host (>{:.0f} / >{:.0f})", s.CPUHostPct, s.RSSHostPct,
                       s.CPUThreshold, s.RSSThreshold);
  }
  if (s.CPUHigh) return fmt::format("cpu {:.0f}% of host (>{:.0f})", s.CPUHostPct, s.CPUThreshold);
  return fmt::format("ram {:.0f}% of host (>{:.0f})", s.RSSHostPct, s.RSSThreshold);
}

}  // namespace

// The deadline goes to a free function, not to a server object, which is why it can be set while
// no Console exists yet.
void SetConsoleWriteDeadline(Duration d) { handlers::SetSSEWriteTimeout(d); }

void InstallConsoleAudits(const AuditFunc& audit) {
  // Both hooks run after this function has returned, so each holds its own copy of the audit
  // function; capturing the reference would leave it dangling.
  handlers::SetSSEEvictionAudit([audit](std::string_view path, std::string_view reason) {
    Audit(audit, "sse.slow_client_evicted", JsonObject().Str("path", path).Str("reason", reason).Text());
  });
  debugstream::SetEventDropAudit([audit](std::string_view path, std::string_view kind) {
    Audit(audit, "sse.subscriber_buffer_dropped",
          JsonObject().Str("path", path).Str("kind", kind).Text());
  });
}

// The speed-test rows, newest first, as the history route writes them.
handlers::SpeedtestHistoryProvider SpeedtestHistoryOf(const storage::DB& db) {
  // Held by shared pointer so that copies of the returned closure use one repository object.
  auto repo = std::make_shared<repositories::SpeedtestRepo>(db);
  return [repo](const Context& ctx, int limit) -> Result<nlohmann::json> {
    auto rows = repo->List(ctx, limit);
    if (!rows) return Fail(rows.error());
    // Starting from an explicit array makes an empty history come out as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : *rows) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["id"] = r.ID;
      j["at"] = handlers::TimeText(r.At);
      j["download_mbps"] = r.DownloadMbps;
      j["upload_mbps"] = r.UploadMbps;
      j["latency_ms"] = r.LatencyMs;
      j["jitter_ms"] = r.JitterMs;
      // Server name, location and error are left out when empty, so a reader of the row must test
      // for the key and not expect an empty string.
      if (!r.ServerName.empty()) j["server_name"] = r.ServerName;
      if (!r.ServerLoc.empty()) j["server_location"] = r.ServerLoc;
      j["trigger"] = r.Trigger;
      if (!r.Err.empty()) j["error"] = r.Err;
      // The text round trip converts the ordered object to the plain json type of the result. That
      // type sorts its keys, so the insertion order above does not survive: "at" ends up before
      // "id".
      out.push_back(nlohmann::json::parse(j.dump()));
    }
    return out;
  };
}

httpserver::StatusSources StatusSourcesOf(const repositories::IdentityRepo& identity,
                                          const repositories::SyncStateRepo& sync_state,
                                          const repositories::DevicesRepo& devices, StatusServices services,
                                          const PlatformConsole& platform,
                                          std::function<nlohmann::ordered_json()> upload,
                                          const TelemetryConsole& telemetry,
                                          const std::optional<InferenceConsole>& inference,
                                          float frame_width_meters) {
  httpserver::StatusSources src;
  src.Identity = [identity](const Context& ctx) { return identity.Get(ctx); };
  src.Online = platform.Online;
  src.Revoked = platform.Revoked;
  src.Paused = platform.Paused;
  src.LastSyncAt = [sync_state](const Context& ctx) -> Result<SysTime> {
    // Only the "devices" row is consulted, so the time shown says nothing about other kinds of
    // sync.
    auto st = sync_state.Get(ctx, "devices");
    if (!st) return Fail(st.error());
    return st->LastSuccessAt;
  };
  src.DevicesCount = [devices](const Context& ctx) -> Result<int64_t> {
    auto devs = devices.List(ctx);
    if (!devs) return Fail(devs.error());
    return static_cast<int64_t>(devs->size());
  };
  // StatusServices arrives by value but its members are references, so this address is that of the
  // service itself and stays valid after the parameter is gone. The same holds for the pointers
  // taken from HealthServices below.
  src.StorageStatus = [watch = &services.DiskWatch]() -> std::optional<std::string> {
    auto sample = watch->Sample();
    if (!sample) return std::nullopt;
    return sample->Status;
  };
  src.Cameras = [capture = &services.Capture] {
    // Parsing the dumped text into the ordered type keeps the keys in the order in which they were
    // dumped.
    return nlohmann::ordered_json::parse(capture->StatusSnapshot().ToJSON().dump());
  };
  src.Upload = std::move(upload);
  // Without inference the source stays unset, as a default-constructed StatusSources has it.
  if (inference) src.Inference = inference->Status;
  src.Telemetry = telemetry.TelemetryStatus;
  src.Update = telemetry.UpdateStatus;
  // The value inference converts with, read once at start like every setting.
  src.FrameWidthMeters = [frame_width_meters] { return frame_width_meters; };
  return src;
}

handlers::HealthOptions HealthOptionsOf(const storage::DB& db, HealthServices services,
                                        const std::optional<InferenceConsole>& inference) {
  handlers::HealthOptions h;
  h.DB = db;
  h.FreeDiskPct = [watch = &services.DiskWatch]() -> std::pair<double, bool> {
    auto s = watch->Sample();
    // The zero is not a reading: the false flag marks it as unknown, so that a missing sample is
    // not taken for a full disk. With a sample at 93.5 percent used, the result is 6.5 and true.
    if (!s) return {0, false};
    return {100 - s->UsedPct, true};
  };
  if (inference) h.QuarantinedModels = inference->QuarantinedModels;
  // Only a failed check counts as damage; every other status yields false.
  h.StoreDamaged = [integ = &services.Integrity] { return integ->Status() == integrity::Status::StatusFailed; };
  h.CircuitOpenedAt = [breaker = &services.Breaker] { return breaker->OpenedAt(); };
  h.MemoryThrottled = [mem = &services.MemCeiling] { return memceiling::ShouldThrottle(mem); };
  h.SelfResource = [self = &services.SelfMon]() -> std::pair<bool, std::string> {
    // The decision and the reason text come from one snapshot, so the figures shown are those that
    // raised the flag.
    auto s = self->Snapshot();
    if (!s.AnyHigh) return {false, ""};
    return {true, SelfResourceReason(s)};
  };
  h.SupervisorStatus = [sup = &services.Supervisor] {
    std::map<std::string, handlers::TaskStatus> out;
    // The braces fill TaskStatus by position, so the order running, restarts, dead must follow its
    // field order.
    for (const auto& [name, st] : sup->Status()) out[name] = {st.Running, st.Restarts, st.Dead};
    return out;
  };
  h.CaptorStatus = [capture = &services.Capture] {
    std::map<std::string, bool> out;
    for (const auto& [id, cam] : capture->StatusSnapshot().ByDevice) {
      // A camera without a main stream is still listed, as false. Any state other than exactly
      // "running" also gives false.
      out[id] = cam.Main && cam.Main->State == "running";
    }
    return out;
  };
  return h;
}

TuningRoutes TuningRoutesOf(const repositories::CameraTuningRepo& tuning,
                            const repositories::CameraTuningServerRepo& server,
                            const repositories::CameraBanditPosteriorsRepo& posteriors,
                            const repositories::CameraBanditRewardsRepo& rewards, tuning::CachedProvider& provider) {
  // Both route groups receive this same lock object. With a lock each, a tuning write and a bandit
  // write would no longer exclude one another.
  auto write_lock = std::make_shared<handlers::TuningWriteLock>();
  // Holds the provider by pointer, and both route groups get a copy, so the provider must outlive
  // them.
  handlers::TuningInvalidator invalidate = [p = &provider](const Context& ctx, std::string_view id) {
    p->Invalidate(ctx, id);
  };
  TuningRoutes out;
  out.Tuning.Store = tuning;
  out.Tuning.Invalidator = invalidate;
  out.Tuning.ServerCache = server;
  out.Tuning.WriteLock = write_lock;
  out.Bandit.Bandit = std::make_shared<BanditHTTPStore>(posteriors, rewards);
  out.Bandit.Tuning = tuning;
  out.Bandit.Invalidator = invalidate;
  out.Bandit.WriteLock = write_lock;
  return out;
}

// Only the mask routes receive the pusher; the suggestion routes get the same mask repository and
// the audit function, but no push.
MaskRoutes MaskRoutesOf(const repositories::CameraMask& masks, const repositories::CameraMaskSuggestions& suggestions,
                        const AuditFunc& audit, handlers::MaskPusher push) {
  MaskRoutes out;
  out.Masks.Store = masks;
  out.Masks.Pusher = std::move(push);
  out.Suggestions.Suggestions = suggestions;
  out.Suggestions.Masks = masks;
  out.Suggestions.Audit = audit;
  return out;
}

handlers::ConfigDeps ConfigRouteOf(const std::string& data_dir, const repositories::AuditRepo& audit_log) {
  handlers::ConfigDeps cd;
  cd.EnvFilePath = config::EnvFilePath(data_dir);
  // Insert's result is returned, so the route can see when an audit entry could not be stored.
  cd.Audit = [audit_log](const Context& ctx, std::string_view kind, std::string_view payload) {
    return audit_log.Insert(ctx, kind, payload);
  };
  return cd;
}

handlers::BlobResolver BlobResolverOf(const repositories::EventsRepo& events) {
  return [events](std::string_view id) { return events.BlobDirFor(id); };
}

// Three outcomes are kept apart: a failed lookup is an error, no event within the search is a
// success holding an empty optional, and a match is a filled reference.
handlers::EventLocator EventLocatorOf(const repositories::EventsRepo& events) {
  return [events](const Context& ctx, std::string_view camera, std::string_view kind, SysTime at,
                  Duration tolerance) -> Result<std::optional<handlers::EventRef>> {
    auto found = events.FindNearest(ctx, camera, kind, at, tolerance);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<handlers::EventRef>{};
    handlers::EventRef ref;
    ref.ID = (*found)->ID;
    ref.CapturedAt = (*found)->CapturedAt;
    // A payload that yields no crop list gives an empty one, so the event is still found.
    ref.Crops = eventupload::CropsFromPayload((*found)->PayloadJSON).value_or(std::vector<std::string>{});
    return std::optional<handlers::EventRef>{std::move(ref)};
  };
}

std::shared_ptr<const handlers::CameraHealthReader> CameraHealthReaderOf(const repositories::CameraHealthRepo& repo) {
  return std::make_shared<CameraHealthAdapter>(repo);
}

handlers::SlowQueriesProvider SlowQueriesOf(const storage::SlowQueryLog& log) {
  return [log = &log](const Context&) -> std::optional<nlohmann::ordered_json> {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The cast drops fractions: a threshold of 1.5 ms is shown as 1.
    j["threshold_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(log->Threshold()).count();
    j["total"] = log->Total();
    j["entries"] = nlohmann::ordered_json::array();
    // SlowQueryJSON returns text; parsing it nests each entry as an object instead of a quoted
    // string.
    for (const auto& q : log->Snapshot()) j["entries"].push_back(nlohmann::ordered_json::parse(storage::SlowQueryJSON(q)));
    return j;
  };
}

httpserver::CapsProvider CapsProviderOf(capabilities::Service& caps) {
  return [caps = &caps](const Context& ctx) {
    auto snap = caps->Snapshot(ctx);
    // A failed snapshot becomes a default payload, which the caller cannot tell from a real one
    // with the same values.
    return snap ? *snap : domain::CapabilityPayload{};
  };
}

Console BuildConsole(httpserver::Options options, std::shared_ptr<debugstream::Inferer> probe_inferer,
                     std::string listen) {
  Console c;
  c.Listen = std::move(listen);
  handlers::ProbeRegistryOptions po;
  po.Inferer = std::move(probe_inferer);
  po.Logger = logging::Default();
  c.Probes = std::make_shared<handlers::ProbeRegistry>(std::move(po));
  // Must come before the options are moved into the server. Server and Console share this one
  // registry, so StopProbes reaches the probes registered through the routes.
  options.ProbeRegistry = c.Probes;
  // The server is built without the listen address; Console keeps that and passes it in when Run
  // is called.
  c.Server = httpserver::Server::New(std::move(options));
  return c;
}

}  // namespace fp::app
