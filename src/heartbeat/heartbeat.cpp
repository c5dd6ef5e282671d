/*
 * Builds the liveness document and posts it on a timer. Run waits until the credential holder
 * names an agent, sleeps for the time ScheduleNext gives, then calls Tick, which sends one request
 * and records the outcome. failures_ ties these together: RecordFailure and RecordSuccess change
 * it, and ScheduleNext turns it into the next wait.
 */
#include "heartbeat/heartbeat.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/timefmt.h"
#include "httptransport/transport.h"
#include "version/version.h"

namespace fp::heartbeat {

Snapshot LivenessSnapshot(std::string agent_id, SysTime started, SysTime now,
                          const std::vector<std::string>& camera_statuses) {
  Snapshot s;
  s.AgentID = std::move(agent_id);
  s.Version = version::Version();
  // The cast drops fractions: 1.5 s counts as 1.
  s.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  s.DevicesTotal = static_cast<int>(camera_statuses.size());
  for (const auto& st : camera_statuses) {
    if (st == "online") ++s.DevicesOnline;
    if (st == "degraded") ++s.DevicesDegraded;
    if (st == "offline") ++s.DevicesOffline;
  }
  return s;
}

std::string SnapshotJSON(const Snapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["agent_id"] = s.AgentID;
  j["version"] = s.Version;
  j["uptime_seconds"] = s.UptimeSeconds;
  j["devices_total"] = s.DevicesTotal;
  j["devices_online"] = s.DevicesOnline;
  j["devices_degraded"] = s.DevicesDegraded;
  j["devices_offline"] = s.DevicesOffline;
  j["last_audit_at"] = FormatRFC3339OrZero(s.LastAuditAt);
  // Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
  // instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Heartbeat::Heartbeat(Options o) : opts_(std::move(o)), log_(opts_.Logger ? *opts_.Logger : logging::Default()) {
  // Derived from the caller's Period, so 60 s gives a cap of 480 s.
  if (!opts_.MaxBackoff) opts_.MaxBackoff = 8 * opts_.Period;
  if (!opts_.Credentials) opts_.Credentials = std::make_shared<domain::CredentialHolder>();
  if (!opts_.HTTPClient) opts_.HTTPClient = std::make_shared<httptransport::Client>(httptransport::New(), std::chrono::seconds(10));
  opts_.Clock = OrSystem(opts_.Clock);
  while (!opts_.BaseURL.empty() && opts_.BaseURL.back() == '/') opts_.BaseURL.pop_back();
}

std::shared_ptr<Heartbeat> New(Options opts) { return std::make_shared<Heartbeat>(std::move(opts)); }

std::string Heartbeat::AgentID() const { return opts_.Credentials->Get().EdgeServerID; }

Status Heartbeat::Run(const Context& ctx) {
  // With no address to post to, the task stays alive until ctx ends rather than returning early.
  if (opts_.BaseURL.empty()) {
    ctx.WaitDone();
    return ctx.Err();
  }
  while (!ctx.Done()) {
    if (AgentID().empty()) {
      // Nothing to report for until an identity exists.
      opts_.Credentials->WaitChanged(ctx, opts_.Credentials->Version());
      continue;
    }
    // The sleep comes before the post, so the first one goes out a full period after an id is
    // known.
    if (!opts_.Clock->Sleep(ctx, ScheduleNext())) break;
    Tick(ctx);
  }
  return ctx.Err();
}

Duration Heartbeat::ScheduleNext() const {
  if (failures_ == 0) return opts_.Period;
  Duration d = opts_.Period;
  const Duration most = *opts_.MaxBackoff;
  // Doubling stops once the cap is reached, so a long run of failures cannot overflow d. With 60 s
  // and a cap of 100 s, one failure gives 120 s, cut to 100 s.
  for (int i = 0; i < failures_ && d < most; ++i) d *= 2;
  return std::min(d, most);
}

void Heartbeat::Tick(const Context& ctx) {
  if (opts_.SkippedByBreaker && opts_.SkippedByBreaker()) {
    Audit(opts_.Audit, "agent.heartbeat.skipped_circuit_open");
    return;
  }
  const std::string id = AgentID();
  Snapshot snap = opts_.SnapshotFn ? opts_.SnapshotFn(ctx) : Snapshot{};
  // A snapshot without an id gets the same one the URL uses; an id set by SnapshotFn is kept.
  if (snap.AgentID.empty()) snap.AgentID = id;
  httptransport::Request req;
  req.Method = "POST";
  req.URL = opts_.BaseURL + "/v1/agents/" + EscapePathSegment(id) + "/heartbeat";
  req.Header = {{"Content-Type", "application/json"}};
  req.Body = SnapshotJSON(snap);
  auto resp = opts_.HTTPClient->Do(ctx, req);
  if (!resp) {
    // A request cut off by shutdown is not held against the endpoint: no failure count, no audit
    // entry.
    if (ctx.Done()) return;
    RecordFailure(resp.error());
    return;
  }
  // Any status below 400 counts as delivered, redirects included.
  if (resp->StatusCode >= 400) {
    RecordFailure(Error("heartbeat http " + std::to_string(resp->StatusCode)));
    return;
  }
  RecordSuccess();
}

void Heartbeat::RecordFailure(const Error& err) {
  ++failures_;
  log_.Warn("heartbeat failed", {{"consecutive", failures_}, {"error", err}});
  Audit(opts_.Audit, "agent.heartbeat.failed",
        JsonObject().Int("consecutive", failures_).Str("error", err.Text()).Text());
}

void Heartbeat::RecordSuccess() {
  // Tested before the reset, so only the first success after failures is audited.
  if (failures_ > 0) Audit(opts_.Audit, "agent.heartbeat.recovered");
  failures_ = 0;
}

}  // namespace fp::heartbeat
