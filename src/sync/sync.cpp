#include "sync/sync.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "cindralclient/client.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "domain/masks.h"
#include "jsonpool/parse.h"

namespace fp::sync {

bool IsCredentialRefused(const Error& err) {
  return Is(err, cindralclient::ErrUnauthorized()) || Is(err, cindralclient::ErrRevoked());
}

namespace {

// A call cut short because the agent itself is stopping, not one that ran
// out of its turn: no failure of the platform's, so nothing is recorded or
// audited, and the next start asks again.
bool StoppedByCaller(const Context& ctx) {
  if (!ctx.Done()) return false;
  auto err = ctx.Err();
  return !err && Is(err.error(), ErrCanceled());
}

// The context of the bookkeeping after a failed call: a call that ran out
// of its turn left its own context past the deadline, and its failure must
// still reach the state row. The write is local and short; only the agent's
// stop ends it early.
Context ForTheRecord(const Context& ctx) { return Context::FromStopToken(ctx.StopToken()); }

// What a loop returns after a recorded failure: success, unless the
// platform asked for a wait longer than the call could give it; then the
// error, so the supervisor defers this loop's next turns.
Status Deferral(const Error& err) {
  if (As<cindralclient::RateLimited>(err)) return Fail(err);
  return Ok();
}

// An ETag-conditional fetch, the same for every endpoint that has one: the
// stored ETag goes with the request, and only a changed answer reaches
// apply. A failed fetch is recorded and audited for the next tick to retry
// (one cut short by the agent's stop is not a failure); an answer that says nothing changed refreshes the state row. The run ends
// with an error only when the state row is unreadable, the credential was
// refused, or apply fails.
template <typename Response, typename Apply>
Status FetchChanged(const Context& ctx, const SyncStateStore& state, std::string_view endpoint,
                    const std::function<Result<Response>(const Context&, std::string_view)>& fetch,
                    const AuditFunc& audit, std::string_view fail_kind, Apply apply) {
  auto row = state.Get(ctx, endpoint);
  if (!row) return FailWrap(std::string(endpoint) + " state", row.error());
  auto resp = fetch(ctx, row->ETag);
  if (!resp) {
    if (IsCredentialRefused(resp.error())) return Fail(resp.error());
    if (StoppedByCaller(ctx)) return ctx.Err();
    (void)state.RecordFailure(ForTheRecord(ctx), endpoint, resp.error());
    Audit(audit, fail_kind);
    return Deferral(resp.error());
  }
  if (resp->NotModified) {
    (void)state.RecordSuccess(ctx, endpoint, row->ETag);
    return Ok();
  }
  return apply(*resp);
}

}  // namespace

SyncStateStore StateStoreOf(repositories::SyncStateRepo repo) {
  SyncStateStore s;
  s.Get = [repo](const Context& c, std::string_view e) { return repo.Get(c, e); };
  s.RecordSuccess = [repo](const Context& c, std::string_view e, std::string_view t) { return repo.RecordSuccess(c, e, t); };
  s.RecordFailure = [repo](const Context& c, std::string_view e, const Error& err) { return repo.RecordFailure(c, e, err); };
  return s;
}

// ---------------------------------------------------------------- config

Result<std::map<std::string, std::string>> FlattenConfig(std::string_view raw) {
  std::map<std::string, std::string> out;
  auto doc = jsonpool::Parse(raw);
  if (!doc) return Fail(doc.error());
  try {
    const nlohmann::json& j = *doc;
    if (!j.is_object()) return Fail("not a JSON object");
    auto cfg = j.find("config");
    if (cfg == j.end() || cfg->is_null()) return out;
    if (!cfg->is_object()) return Fail("config: not a JSON object");
    for (const auto& [k, v] : cfg->items()) {
      if (k == "tags") continue;
      out[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
  } catch (const std::exception& e) {
    return Fail(cindralclient::DecodeErrorText(e));
  }
  return out;
}

Status Config::Run(const Context& ctx) {
  return FetchChanged(ctx, d_.State, kEndpointConfig, d_.Cindral, d_.Audit, "sync.config.fail",
                      [&](const ConfigResponse& resp) { return Apply(ctx, resp); });
}

Status Config::Apply(const Context& ctx, const ConfigResponse& resp) {
  auto flat = FlattenConfig(resp.RawJSON);
  if (!flat) {
    Audit(d_.Audit, "sync.config.tx_fail");
    return FailWrap("config flatten", flat.error());
  }
  if (auto st = d_.ConfigRepo(ctx, *flat); !st) {
    Audit(d_.Audit, "sync.config.tx_fail");
    return FailWrap("config replace", st.error());
  }
  if (auto st = d_.TagsRepo(ctx, resp.Tags, "cindral"); !st) {
    Audit(d_.Audit, "sync.config.tx_fail");
    return FailWrap("tags replace", st.error());
  }
  (void)d_.State.RecordSuccess(ctx, kEndpointConfig, resp.ETag);
  Audit(d_.Audit, "sync.config.success");
  if (d_.OnPausedChanged && (!last_paused_ || *last_paused_ != resp.Paused)) {
    d_.OnPausedChanged(resp.Paused);
    last_paused_ = resp.Paused;
  }
  return Ok();
}

// ---------------------------------------------------------------- devices

std::vector<domain::Device> MapDevices(const std::vector<DeviceDTO>& in) {
  std::vector<domain::Device> out;
  out.reserve(in.size());
  for (const auto& d : in) {
    domain::Device dev;
    dev.ID = d.ID;
    dev.Name = d.Name;
    dev.Kind = d.Kind;
    dev.StreamURL = d.StreamURL;
    dev.PublicStreamURL = d.PublicStreamURL;
    dev.Enabled = d.Enabled;
    dev.Geolocation.Lat = d.Lat;
    dev.Geolocation.Lng = d.Lng;
    dev.Geolocation.MetaJSON = d.MetaJSON.empty() ? "{}" : d.MetaJSON;
    dev.ConfigJSON = d.ConfigJSON.empty() ? "{}" : d.ConfigJSON;
    dev.UpdatedAt = d.UpdatedAt;
    out.push_back(std::move(dev));
  }
  return out;
}

void UpsertDeviceMasks(const Context& ctx, const MaskUpsertFn& masks, const AuditFunc& audit,
                       const std::string& device_id, int64_t now, const std::string& config_json) {
  if (config_json.empty()) return;
  auto invalid = [&](const char* why) {
    Audit(audit, "motiongate.mask_invalid",
          JsonObject().Str("device", device_id).Str("error", why).Text());
  };
  auto cfg = jsonpool::Parse(config_json);
  if (!cfg || !cfg->is_object()) return invalid("malformed config");
  auto it = cfg->find("motion_ignore_masks");
  if (it == cfg->end()) return;
  if (!it->is_array()) return invalid("invalid masks array");
  if (it->empty()) return;
  // Stored in the one form the console stores too: only polygons of
  // points, within the bounds, whatever else the platform sent with them.
  auto read = domain::MasksFromJSON(*it);
  if (!read) {
    return invalid(Is(read.error(), domain::ErrMasksTooLarge()) ? "masks too large" : "invalid masks array");
  }
  const std::string text = domain::MarshalMasks(*read);
  if (auto st = masks(ctx, device_id, "", text, "cindral", now); !st) return invalid("upsert failed");
  Audit(audit, "motiongate.masks_applied",
        JsonObject().Str("device", device_id).Int("count", read->size()).Text());
}

Status Devices::Run(const Context& ctx) {
  return FetchChanged(ctx, d_.State, kEndpointDevices, d_.Cindral, d_.Audit, "sync.devices.fail",
                      [&](const DevicesResponse& resp) { return Apply(ctx, resp); });
}

Status Devices::Apply(const Context& ctx, const DevicesResponse& resp) {
  auto devices = MapDevices(resp.Devices);
  if (auto st = d_.Repo(ctx, devices); !st) {
    Audit(d_.Audit, "sync.devices.tx_fail");
    return FailWrap("devices replace", st.error());
  }
  if (d_.Masks) {
    const int64_t now = UnixSeconds(OrSystem(d_.Clock)->Now());
    for (const auto& d : devices) UpsertDeviceMasks(ctx, d_.Masks, d_.Audit, d.ID, now, d.ConfigJSON);
  }
  (void)d_.State.RecordSuccess(ctx, kEndpointDevices, resp.ETag);
  Audit(d_.Audit, "sync.devices.success", JsonObject().Int("count", devices.size()).Text());
  return Ok();
}

// ---------------------------------------------------------------- handshake

Status Handshake::Run(const Context& ctx) {
  auto row = d_.Identity->Get(ctx);
  if (!row || !row->has_value()) return Fail("handshake: no identity");
  domain::CapabilityPayload payload;
  if (d_.Capabilities) {
    auto snap = d_.Capabilities(ctx);
    if (snap) {
      payload = std::move(*snap);
    } else {
      (d_.Logger ? *d_.Logger : logging::Default())
          .Warn("handshake: capabilities snapshot unavailable; continuing with empty payload", {{"error", snap.error()}});
    }
  }
  HandshakeRequest req;
  req.Agent = payload.Agent;
  req.Host = std::move(payload);
  auto resp = d_.Cindral(ctx, req);
  if (!resp) {
    if (IsCredentialRefused(resp.error())) return Fail(resp.error());
    if (StoppedByCaller(ctx)) return ctx.Err();
    Audit(d_.Audit, "sync.handshake.fail");
    return Deferral(resp.error());
  }
  // An answer that names no identity must not blank the stored one.
  if (!resp->HasIdentity) {
    Audit(d_.Audit, "sync.handshake.fail");
    return Ok();
  }
  // Read again right before writing: a refresh during this very handshake
  // may have stored a new refresh token, which must survive.
  auto now_row = d_.Identity->Get(ctx);
  if (!now_row || !now_row->has_value()) return Fail("handshake: no identity");
  domain::EdgeServer id = **now_row;
  id.EdgeServerID = resp->EdgeServerID;
  id.Name = resp->Name;
  id.WorkspaceID = resp->WorkspaceID;
  id.FerrandBaseURL = resp->FerrandBaseURL;
  id.RegisteredAt = resp->RegisteredAt;
  if (auto st = d_.Identity->Upsert(ctx, id); !st) return FailWrap("handshake upsert", st.error());
  if (d_.Credentials) {
    auto c = d_.Credentials->Get();
    if (c.EdgeServerID != id.EdgeServerID || c.WorkspaceID != id.WorkspaceID || c.FerrandBaseURL != id.FerrandBaseURL) {
      c.EdgeServerID = id.EdgeServerID;
      c.WorkspaceID = id.WorkspaceID;
      c.FerrandBaseURL = id.FerrandBaseURL;
      d_.Credentials->Set(std::move(c));
    }
  }
  Audit(d_.Audit, "sync.handshake.success");
  return Ok();
}

// ---------------------------------------------------------------- heartbeat

Status Heartbeat::Run(const Context& ctx) {
  HeartbeatRequest req = d_.Snapshot ? d_.Snapshot(ctx) : HeartbeatRequest{};
  req.LastSyncAt = OrSystem(d_.Clock)->Now();
  if (auto st = d_.Cindral(ctx, req); !st) {
    if (IsCredentialRefused(st.error())) return Fail(st.error());
    if (StoppedByCaller(ctx)) return ctx.Err();
    (void)d_.State.RecordFailure(ForTheRecord(ctx), kEndpointHeartbeat, st.error());
    Audit(d_.Audit, "heartbeat.fail");
    return Deferral(st.error());
  }
  if (auto st = d_.State.RecordSuccess(ctx, kEndpointHeartbeat, ""); !st) return FailWrap("heartbeat state", st.error());
  Audit(d_.Audit, "heartbeat.success");
  return Ok();
}

// ---------------------------------------------------------------- supervisor

namespace {

// One loop on its own schedule until the context ends or the credential is
// refused. Each call gets the loop's period as its deadline, so a call that
// hangs (a trickling answer, a long Retry-After) costs this loop one turn
// and never the others theirs.
Status RunOnSchedule(const Context& ctx, const Clock& clock, Loop& loop, Duration every, SteadyTime start,
                     const SupervisorOptions& o) {
  // Periods run on the monotonic clock: a stepped wall clock neither
  // freezes the loops nor fires them all at once.
  SteadyTime next = start + every;
  for (;;) {
    if (!clock.SleepUntilSteady(ctx, next) || ctx.Done()) return ctx.Err();
    // A tick that fell due while the loop ran is served once; the ones
    // missed meanwhile are not made up.
    const SteadyTime now = clock.Steady();
    while (next <= now) next += every;
    if (!(o.IsOnline && o.IsOnline()) || !(o.HasIdentity && o.HasIdentity())) continue;
    auto call = ctx.WithTimeout(every);
    auto st = loop.Run(call.ctx);
    call.cancel();
    if (ctx.Done()) return ctx.Err();
    if (st) continue;
    if (IsCredentialRefused(st.error())) return st;
    // The platform asked this endpoint to wait longer than its period:
    // skip its ticks until then; the other loops keep their own.
    if (const auto* ra = As<cindralclient::RateLimited>(st.error())) {
      const SteadyTime until = Context::SaturatingAdd(clock.Steady(), ra->RetryAfter);
      while (next < until) next += every;
    }
  }
}

}  // namespace

Status Supervisor::Run(const Context& ctx) {
  auto clock = OrSystem(o_.Clock);
  const SteadyTime start = clock->Steady();
  auto run = ctx.WithCancel();
  std::mutex mu;
  std::optional<Error> refused;  // guarded by mu: the first refusal of any loop
  {
    const std::pair<std::shared_ptr<Loop>, Duration> loops[] = {
        {o_.Heartbeat, o_.HeartbeatEvery},
        {o_.Devices, o_.DevicesEvery},
        {o_.Config, o_.ConfigEvery},
        {o_.HandshakeLoop, o_.HandshakeEvery},
    };
    std::vector<std::jthread> threads;
    for (const auto& [loop, every] : loops) {
      if (!loop || every <= Duration::zero()) continue;
      threads.emplace_back([&, loop = loop, every = every] {
        auto st = RunOnSchedule(run.ctx, *clock, *loop, every, start, o_);
        if (st || !IsCredentialRefused(st.error())) return;
        {
          std::lock_guard lk(mu);
          if (!refused) refused = st.error();
        }
        // A refused credential ends every loop, not only the one that met it.
        run.cancel();
      });
    }
    if (threads.empty()) run.ctx.WaitDone();
  }  // every loop's thread joined here
  run.cancel();
  if (refused) return Fail(*refused);
  return ctx.Err();
}

}  // namespace fp::sync
