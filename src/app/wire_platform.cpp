/*
 * Connects the agent to its platform: it makes the platform clients, enrols the agent and supplies
 * the bodies of the connectivity, liveness and sync tasks. BuildPlatformLink comes first and
 * yields the link, which BuildPlatformTasks then turns into task bodies. The credential holder is
 * the state they share: the identity row fills it at start, clients and enrolment work with it,
 * and a rotated refresh token is written from it back to the row. The sync task runs four loops
 * over one client for as long as the agent is enrolled.
 */
#include "app/wire_platform.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "capabilities/detectors/detectors.h"
#include "core/strings.h"
#include "core/system.h"
#include "heartbeat/heartbeat.h"
#include "logging/logger.h"
#include "storage/repositories/camera_health.h"
#include "storage/repositories/events.h"
#include "storage/repositories/health.h"
#include "storage/repositories/masks.h"
#include "storage/repositories/platform_state.h"
#include "sync/enrolled.h"
#include "sync/heartbeat_document.h"
#include "sync/sync.h"
#include "version/version.h"

namespace fp::app {

namespace {

// Both kinds of client go over the same transport and differ only in how long a request may take.
constexpr auto kPlatformClientTimeout = std::chrono::seconds(30);
constexpr auto kLivenessClientTimeout = std::chrono::seconds(10);

// Everything a client of the platform shares, however it was made.
cindralclient::Options BaseClientOptions(const PlatformLink& l) {
  cindralclient::Options o;
  o.BaseURL = l.In.Cfg->CindralBaseURL;
  o.HTTPClient = std::make_shared<httptransport::Client>(l.In.Transport, kPlatformClientTimeout);
  o.Logger = logging::Default();
  // The callback keeps copies of these two handles and not a reference to the link, since a client
  // can be used after the reference passed in here has ended.
  auto h2 = l.NegotiatedH2;
  auto audit = l.In.Audit;
  o.OnFirstProto = [h2, audit](const std::string& proto) {
    // Only the exact text HTTP/2.0 stores 1; HTTP/1.1 or anything else stores 0.
    h2->store(proto == "HTTP/2.0" ? 1 : 0);
    Audit(audit, "http.transport_negotiated", JsonObject().Str("proto", proto).Text());
  };
  o.Chaos = l.In.Chaos;
  return o;
}

// A platform client as the enrolment service calls it: for the
// registration and for the handshake.
class ClientLink final : public bootstrap::CindralRegister, public bootstrap::CindralHandshake {
 public:
  explicit ClientLink(std::unique_ptr<cindralclient::Client> c) : c_(std::move(c)) {}
  Result<cindralclient::RegisterResponse> Register(const Context& ctx,
                                                   const cindralclient::RegisterRequest& r) override {
    return c_->Register(ctx, r);
  }
  Result<cindralclient::HandshakeResponse> Handshake(const Context& ctx,
                                                     const cindralclient::HandshakeRequest& r) override {
    return c_->Handshake(ctx, r);
  }

 private:
  std::unique_ptr<cindralclient::Client> c_;
};

}  // namespace

// Makes a new client on each call, with the shared credential holder and a write-back for rotated
// tokens. An empty id falls back to the one in the holder, so a caller that must not act under
// that identity has to check for an empty id first, as PushMasks does.
std::unique_ptr<cindralclient::Client> PlatformLink::ClientFor(const std::string& edge_server_id) const {
  cindralclient::Options o = BaseClientOptions(*this);
  o.InstanceID = edge_server_id.empty() ? Credentials->Get().EdgeServerID : edge_server_id;
  o.Credentials = Credentials;
  // The credential write-back: a rotated refresh token replaces the one
  // in the identity row (the holder itself is updated by the client).
  auto ids = repositories::NewIdentity(In.DB);
  // Several clients refresh side by side: each write-back stores the
  // holder's newest token under one lock, so an older rotation finishing
  // last cannot leave the row with a token the platform already replaced.
  // A failed read or write keeps the new token in the holder (the platform
  // already retired the old one) and is logged and audited: after a restart
  // the agent would present the stored, stale token. The next rotation
  // writes the holder's newest token again.
  o.OnTokensRotated = [ids, creds = Credentials, mu = TokenWriteBack, audit = In.Audit](
                          const std::string&, const std::string& rotated, SysTime) {
    std::lock_guard lk(*mu);
    // Say one client rotates to T1 and another then to T2, and the second stores first. The first
    // now reads T2 from the holder, finds it in the row already and writes nothing. Writing its
    // own argument would have put T1 back.
    const std::string refresh = creds ? creds->Get().RefreshToken : rotated;
    if (refresh.empty()) return;
    Status st = [&]() -> Status {
      // Runs on a background context, so cancelling the request that caused the rotation does not
      // stop the new token from being stored.
      auto row = ids.Get(Context::Background());
      if (!row) return FailWrap("identity read", row.error());
      // Without an identity row there is nothing to update, and a token alone must not create one.
      if (!row->has_value()) return Ok();
      // Upsert takes the whole record, so the row is copied and only its token changed; the other
      // fields go back as they were read.
      domain::EdgeServer e = **row;
      if (e.RefreshToken == refresh) return Ok();
      e.RefreshToken = refresh;
      return ids.Upsert(Context::Background(), e);
    }();
    if (st) return;
    logging::Default().Error("rotated refresh token not stored; kept in memory only", {{"error", st.error()}});
    Audit(audit, "auth.token_store_failed", JsonObject().Str("error", st.error().Text()).Text());
  };
  return cindralclient::New(std::move(o));
}

// Sets no instance id, credentials or write-back, because a registration is what first produces
// them.
std::unique_ptr<cindralclient::Client> PlatformLink::RegisterClient() const {
  return cindralclient::New(BaseClientOptions(*this));
}

Status PlatformLink::Enrol(const Context& ctx, std::string_view display_name, std::string_view token) const {
  return Enrolment->RegisterWithToken(ctx, display_name, token, HostName(), version::Version());
}

// Takes the server id from the stored row and not from the holder. A failed read, a missing row
// and an empty id all give the same error, before any client is made.
Status PlatformLink::PushMasks(const Context& ctx, std::string_view device_id, std::string_view masks_json) const {
  auto row = repositories::NewIdentity(In.DB).Get(ctx);
  if (!row || !row->has_value() || (*row)->EdgeServerID.empty()) return Fail("agent not enrolled");
  return ClientFor((*row)->EdgeServerID)->UpdateDeviceMasks(ctx, device_id, masks_json);
}

// Fails only when enrolment with the configured token fails. An unreadable identity or a missing
// token is logged and still gives a usable link, so that enrolment can follow later from the local
// UI.
Result<std::shared_ptr<PlatformLink>> BuildPlatformLink(PlatformInputs in) {
  auto link = std::make_shared<PlatformLink>();
  link->In = std::move(in);
  // Refers to the link's own copy; the parameter has been moved from and must not be read below.
  const PlatformInputs& p = link->In;
  auto log = logging::Default();

  // Connectivity probing; every ping lands in health_samples.
  connectivity::Options co;
  co.Pinger = connectivity::NewFallbackPinger(std::chrono::seconds(2), 443, std::chrono::seconds(2));
  co.Targets = p.Cfg->PingTargets;
  co.Bus = p.Buses.Connectivity;
  auto health = repositories::NewHealth(p.DB);
  co.SampleSink = [health](const std::string& target, bool ok, int64_t ms) {
    (void)health.Insert(Context::Background(), repositories::HealthSample{target, ok, ms});
  };
  link->Connectivity = connectivity::New(std::move(co));

  // The enrolment service over the enrolment-client factory.
  bootstrap::Options bo;
  // The link owns the enrolment service, which is given these factories. A shared pointer in them
  // would form a cycle and the link would never be freed. Once the link is gone they return null.
  std::weak_ptr<PlatformLink> weak = link;
  bo.RegisterFactory = [weak]() -> std::unique_ptr<bootstrap::CindralRegister> {
    auto l = weak.lock();
    if (!l) return nullptr;
    return std::make_unique<ClientLink>(l->RegisterClient());
  };
  auto ids = repositories::NewIdentity(p.DB);
  // Ignores its argument and reads the row at each call, so an identity stored after start-up is
  // picked up. If the row is missing or unreadable the id is empty and ClientFor uses the
  // holder's.
  bo.CindralFactory = [weak, ids](const std::string&) -> std::unique_ptr<bootstrap::CindralHandshake> {
    auto l = weak.lock();
    if (!l) return nullptr;
    auto row = ids.Get(Context::Background());
    std::string id = row && row->has_value() ? (*row)->EdgeServerID : std::string();
    return std::make_unique<ClientLink>(l->ClientFor(id));
  };
  bo.Identity = domain::IdentityStoreOf(ids);
  auto caps = p.Caps;
  class CapsSource final : public bootstrap::Capabilities {
   public:
    explicit CapsSource(std::shared_ptr<capabilities::Service> s) : s_(std::move(s)) {}
    Result<domain::CapabilityPayload> Snapshot(const Context& ctx) const override { return s_->Snapshot(ctx); }

   private:
    std::shared_ptr<capabilities::Service> s_;
  };
  if (caps) bo.Capabilities = std::make_shared<CapsSource>(caps);
  bo.Audit = p.Audit;
  bo.CindralBaseURL = p.Cfg->CindralBaseURL;
  bo.Bus = p.Buses.Identity;
  auto breaker = p.Breaker;
  // With no breaker configured, nothing is ever skipped.
  bo.SkippedByBreaker = [breaker] { return breaker && breaker->Skipped(); };
  bo.Credentials = link->Credentials;
  link->Enrolment = bootstrap::New(std::move(bo));

  // Enrolment at start, only when the store holds no identity. A
  // row that cannot be read may well hold one: enrolling over it would
  // replace a working credential because of a damaged page.
  auto row = ids.Get(Context::Background());
  if (!row) {
    log.Error("identity unreadable; enrolment at start skipped", {{"error", row.error()}});
  } else if (!row->has_value()) {
    if (!p.Cfg->EnrollmentToken.empty()) {
      auto st = link->Enrolment->RegisterWithToken(Context::Background(), "", p.Cfg->EnrollmentToken, HostName(),
                                                   version::Version());
      if (!st) {
        log.Error("bootstrap via enrollment token failed", {{"error", st.error()}});
        // Returning here drops the link with everything built so far; the caller gets only the
        // error.
        return FailWrap("bootstrap", st.error());
      }
      log.Info("bootstrap via enrollment token succeeded");
    } else {
      log.Warn("agent has no identity and no PELLWORTH_ENROLLMENT_TOKEN \u2014 local UI flow required",
               {{"hint", "set PELLWORTH_ENROLLMENT_TOKEN or paste an api key via the local config UI"}});
    }
  } else {
    link->Credentials->Set(domain::CredentialOf(**row));
  }
  return link;
}

namespace {

// The platform heartbeat's sources over the store and the services.
sync::HeartbeatSources HeartbeatSourcesOf(const PlatformLink& l, const PlatformReaders& r) {
  // Each source is a closure that is evaluated when a heartbeat is put together, so the figures
  // are current. Where an optional service is absent its source stays unset instead of reporting
  // made-up values.
  sync::HeartbeatSources src;
  src.StartedAt = l.In.StartedAt;
  src.AgentVersion = version::Version();
  src.Arch = detectors::BuildArch();
  const storage::DB db = l.In.DB;
  src.OnlineRatio24h = [db](const Context& c) { return repositories::NewHealth(db).OnlineRatio24h(c); };
  if (auto caps = l.In.Caps) src.Capabilities = [caps](const Context& c) { return caps->Snapshot(c); };
  if (auto watch = r.DiskWatch) {
    src.Disk = [watch] { return watch->Sample(); };
  }
  auto events = repositories::NewEvents(db, SystemClock());
  src.Events = [events](const Context& c) { return events.Stats(c); };
  // A plain pointer, unlike the shared services around it: the capture service has to outlive the
  // sources.
  if (auto* capture = r.Capture) {
    auto gate = r.AdmissionGate;
    src.Cameras = [capture, gate]() -> std::optional<cindralclient::HeartbeatCameras> {
      auto cs = capture->StatusSnapshot();
      cindralclient::HeartbeatCameras c;
      c.Total = cs.Total;
      c.Running = cs.Running;
      c.CapacityLimited = gate && gate->Enabled && gate->ShouldRefuse();
      return c;
    };
  }
  src.Plates24h = [events](const Context& c) { return events.SentByKindLastWindow(c, "plate", std::chrono::hours(24)); };
  if (auto mon = r.SelfMon) {
    src.Process = [mon]() -> std::optional<cindralclient::HeartbeatProcess> {
      auto s = mon->Snapshot();
      return cindralclient::HeartbeatProcess{s.CPUHostPct, s.RSSMB, s.RSSHostPct, s.AnyHigh};
    };
  }
  src.DevicesKnown = [db](const Context& c) -> Result<int> {
    auto devs = repositories::NewDevices(db).List(c);
    // The error is passed on, so a failed read is not reported as zero devices.
    if (!devs) return Fail(devs.error());
    return static_cast<int>(devs->size());
  };
  if (auto up = r.Autoupdate) {
    src.Update = [up] { return std::optional(up->Extras()); };
  }
  return src;
}

// One run of the four sync loops over one platform client.
Status RunSync(const Context& ctx, const PlatformLink& l, const PlatformReaders& r, const std::string& edge_server_id) {
  // Shared by the closures of all four loops, and freed when the last of them goes at the end of
  // the run.
  std::shared_ptr<cindralclient::Client> client = l.ClientFor(edge_server_id);
  const storage::DB db = l.In.DB;
  const AuditFunc audit = l.In.Audit;
  auto state = sync::StateStoreOf(repositories::NewSyncState(db));

  sync::DevicesDeps dd;
  dd.Cindral = [client](const Context& c, std::string_view e) { return client->GetDevices(c, e); };
  auto devices = repositories::NewDevices(db);
  dd.Repo = [devices](const Context& c, const std::vector<domain::Device>& v) { return devices.Replace(c, v); };
  dd.State = state;
  dd.Audit = audit;
  auto masks = repositories::NewCameraMask(db);
  dd.Masks = [masks](const Context& c, std::string_view id, std::string_view st, std::string_view m, std::string_view src,
                     int64_t at) { return masks.Upsert(c, id, st, m, src, at); };

  sync::ConfigDeps cd;
  cd.Cindral = [client](const Context& c, std::string_view e) { return client->GetConfig(c, e); };
  auto cfg = repositories::NewConfig(db);
  cd.ConfigRepo = [cfg](const Context& c, const std::map<std::string, std::string>& m) { return cfg.Replace(c, m); };
  auto tags = repositories::NewHostTags(db);
  cd.TagsRepo = [tags](const Context& c, const std::map<std::string, std::string>& m, std::string_view s) {
    return tags.Replace(c, m, s);
  };
  cd.State = state;
  cd.Audit = audit;
  auto paused = l.CollectionPaused;
  cd.OnPausedChanged = [paused, audit](bool p) {
    // The flag belongs to the link and not to this run, so a pause stays in force when the loops
    // stop and start again.
    paused->store(p);
    Audit(audit, p ? "collection.paused" : "collection.resumed");
  };

  sync::HeartbeatDeps hd;
  hd.Cindral = [client](const Context& c, const cindralclient::HeartbeatRequest& h) { return client->PostHeartbeat(c, h); };
  hd.Snapshot = [src = HeartbeatSourcesOf(l, r)](const Context& c) { return sync::BuildHeartbeatRequest(src, c); };
  hd.State = state;
  hd.Audit = audit;

  sync::HandshakeDeps hs;
  hs.Cindral = [client](const Context& c, const cindralclient::HandshakeRequest& h) { return client->Handshake(c, h); };
  auto ids = repositories::NewIdentity(db);
  hs.Identity = domain::IdentityStoreOf(ids);
  auto caps = l.In.Caps;
  hs.Capabilities = [caps](const Context& c) -> Result<domain::CapabilityPayload> {
    // An error instead of an empty payload, which would look like an agent without capabilities.
    if (!caps) return Fail("no capability service");
    return caps->Snapshot(c);
  };
  hs.Audit = audit;
  hs.Credentials = l.Credentials;

  sync::SupervisorOptions so;
  so.Devices = std::make_shared<sync::Devices>(std::move(dd));
  so.Config = std::make_shared<sync::Config>(std::move(cd));
  so.Heartbeat = std::make_shared<sync::Heartbeat>(std::move(hd));
  so.HandshakeLoop = std::make_shared<sync::Handshake>(std::move(hs));
  auto conn = l.Connectivity;
  so.IsOnline = [conn] { return conn->IsOnline(); };
  // Reads the row afresh each time; a failed read counts as having no identity.
  so.HasIdentity = [ids] {
    auto row = ids.Get(Context::Background());
    return row && row->has_value();
  };
  return sync::Supervisor(std::move(so)).Run(ctx);
}

}  // namespace

// Only prepares the bodies; no loop runs until the caller invokes them. Each body holds what it
// needs, so the returned value does not depend on this call's locals.
PlatformTasks BuildPlatformTasks(const std::shared_ptr<PlatformLink>& link, PlatformReaders readers) {
  PlatformTasks t;
  auto conn = link->Connectivity;
  t.Connectivity = [conn](const Context& c) { return conn->Run(c); };

  // The liveness heartbeat: the edge server id of the holder (filled from
  // the identity row at start and by every enrolment).
  heartbeat::Options ho;
  ho.BaseURL = link->In.Cfg->CindralBaseURL;
  ho.Credentials = link->Credentials;
  auto camera_health = repositories::NewCameraHealth(link->In.DB);
  auto creds = link->Credentials;
  const SysTime started = link->In.StartedAt;
  // The server id is read from the holder at each beat, so a new enrolment shows without a
  // restart. If the camera list cannot be read, the beat is built with no statuses instead of
  // being dropped.
  ho.SnapshotFn = [camera_health, creds, started](const Context& c) {
    std::vector<std::string> statuses;
    if (auto list = camera_health.ListConnectivity(c)) {
      for (const auto& d : *list) statuses.push_back(d.Status);
    }
    return heartbeat::LivenessSnapshot(creds->Get().EdgeServerID, started, std::chrono::system_clock::now(), statuses);
  };
  ho.HTTPClient = std::make_shared<httptransport::Client>(link->In.Transport, kLivenessClientTimeout);
  ho.Period = link->In.Settings->HeartbeatInterval();
  ho.Audit = link->In.Audit;
  ho.Logger = logging::Default().Component("heartbeat");
  auto breaker = link->In.Breaker;
  ho.SkippedByBreaker = [breaker] { return breaker && breaker->Skipped(); };
  auto hb = heartbeat::New(std::move(ho));
  t.Heartbeat = [hb](const Context& c) { return hb->Run(c); };

  // The sync task: the loops run while an identity exists, over the
  // platform link (the console may re-enrol a running agent).
  auto ready = link->In.Buses.Identity->Subscribe();
  // Until it runs, the sync body does not keep the link alive. Once started, the locked pointer
  // holds the link for the whole run; if the link has already gone, the task ends with the
  // context's own status.
  std::weak_ptr<PlatformLink> weak = link;
  t.Sync = [weak, readers, ready](const Context& ctx) -> Status {
    auto l = weak.lock();
    if (!l) return ctx.Err();
    auto ids = repositories::NewIdentity(l->In.DB);
    sync::EnrolledOptions o;
    // Keeps three outcomes apart: a read error, no identity (an empty optional) and an id. A
    // damaged store is thus not mistaken for an agent that was never enrolled.
    o.EdgeServerID = [ids](const Context& c) -> Result<std::optional<std::string>> {
      auto row = ids.Get(c);
      if (!row) return Fail(row.error());
      if (!row->has_value()) return std::optional<std::string>{};
      return std::optional<std::string>((*row)->EdgeServerID);
    };
    // The loops borrow the link and the readers by reference. That holds because l and this
    // closure last until RunWhileEnrolled returns, so RunLoops must not be kept or called beyond
    // that.
    const PlatformLink& link_ref = *l;
    o.RunLoops = [&link_ref, &readers](const Context& c, const std::string& edge_server_id) {
      return RunSync(c, link_ref, readers, edge_server_id);
    };
    o.Revoked = l->AuthRevoked;
    o.DirectAudit = l->In.DirectAudit;
    o.Logger = logging::Default().Component("sync");
    return sync::RunWhileEnrolled(ctx, o, ready);
  };
  return t;
}

}  // namespace fp::app
