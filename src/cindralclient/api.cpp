// The operations of the platform API over the client's request path.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cindralclient/client.h"
#include "core/timefmt.h"
#include "domain/capability_json.h"
#include "jsonpool/parse.h"

namespace fp::cindralclient {

using ojson = nlohmann::ordered_json;

std::string WireTime(SysTime t) { return FormatRFC3339OrZero(t); }

namespace {

// A received time: RFC 3339 text, absent or null for none (the zero time,
// year 1, reads as none too).
SysTime ReadTime(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return SysTime{};
  const std::string s = it->get<std::string>();
  if (IsNeverTime(s)) return SysTime{};
  auto t = ParseDBTime(s);
  // The check for a T demands the RFC 3339 form: "2024-01-02 03:04:05" is refused here even where
  // ParseDBTime would take it. The throw ends in the caller's decode error, with the key in its
  // text.
  if (!t || s.find('T') == std::string::npos) throw std::invalid_argument(std::string(key) + ": not an RFC 3339 time");
  return *t;
}

// Absent, null and "" all come back empty, so callers cannot tell them apart. A value of another
// type throws, which the callers' catch blocks turn into a decode error.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// The JSON text of a member of any type; empty when absent or null.
std::string Raw(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Written anew from the parsed value: blanks between tokens are gone and object keys come out
  // sorted, so the text need not match the received bytes.
  return it->dump();
}

// The first JSON value of a body (what follows it is ignored).
nlohmann::json FirstValue(const std::string& body) {
  auto j = jsonpool::ParseFirst(body);
  // Thrown rather than returned, so that a malformed body and a member of the wrong type end in
  // the same catch block.
  if (!j) throw std::invalid_argument(j.error().Text());
  return std::move(*j);
}

httptransport::Request JSONRequest(std::string method, std::string url, std::string body) {
  httptransport::Request r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Header = {{"Content-Type", "application/json"}};
  r.Body = std::move(body);
  return r;
}

// Members appear in the order they are set here, as ordered_json keeps insertion order. Empty
// strings, empty lists and unset sections are left out, while the plain numbers and both times are
// sent even when zero.
ojson HeartbeatJSON(const HeartbeatRequest& h) {
  ojson j = ojson::object();
  j["uptime_seconds"] = h.UptimeSeconds;
  j["online_ratio_24h"] = h.OnlineRatio24h;
  j["agent_version"] = h.AgentVersion;
  if (!h.OS.empty()) j["os"] = h.OS;
  if (!h.Arch.empty()) j["arch"] = h.Arch;
  if (!h.Network.empty()) {
    ojson a = ojson::array();
    for (const auto& n : h.Network) a.push_back(ojson{{"name", n.Name}, {"ip", n.IP}, {"link_up", n.LinkUp}});
    j["network"] = std::move(a);
  }
  if (h.RAM) j["ram"] = ojson{{"free_mb", h.RAM->FreeMB}};
  if (!h.Disks.empty()) {
    ojson a = ojson::array();
    for (const auto& d : h.Disks) a.push_back(ojson{{"mount", d.Mount}, {"free_mb", d.FreeMB}});
    j["disks"] = std::move(a);
  }
  if (!h.GPUs.empty()) {
    ojson a = ojson::array();
    for (const auto& g : h.GPUs) {
      a.push_back(ojson{
          {"index", g.Index}, {"utilization_pct", g.UtilizationPct}, {"temp_c", g.TempC}, {"vram_used_mb", g.VRAMUsedMB}});
    }
    j["gpus"] = std::move(a);
  }
  if (h.Storage) {
    const auto& s = *h.Storage;
    j["storage"] = ojson{{"total_mb", s.TotalMB},         {"free_mb", s.FreeMB},
                         {"used_pct", s.UsedPct},         {"blobs_used_mb", s.BlobsUsedMB},
                         {"events_pending", s.EventsPending}, {"events_dead", s.EventsDead},
                         {"status", s.Status}};
  }
  if (h.Cameras) {
    ojson c = ojson::object();
    c["total"] = h.Cameras->Total;
    c["running"] = h.Cameras->Running;
    // The one count that is dropped at zero: 4 cameras with 2 running and 0 healthy give total,
    // running and capacity_limited, but no healthy member.
    if (h.Cameras->Healthy != 0) c["healthy"] = h.Cameras->Healthy;
    c["capacity_limited"] = h.Cameras->CapacityLimited;
    j["cameras"] = std::move(c);
  }
  if (h.LPR) j["lpr"] = ojson{{"plates_24h", h.LPR->Plates24h}};
  if (h.Process) {
    const auto& p = *h.Process;
    j["process"] =
        ojson{{"cpu_host_pct", p.CPUHostPct}, {"rss_mb", p.RSSMB}, {"rss_host_pct", p.RSSHostPct}, {"high", p.High}};
  }
  j["devices_known"] = h.DevicesKnown;
  j["last_sync_at"] = WireTime(h.LastSyncAt);
  if (!h.CurrentVersion.empty()) j["current_version"] = h.CurrentVersion;
  if (!h.UpdateMechanism.empty()) j["update_mechanism"] = h.UpdateMechanism;
  if (!h.DesiredVersion.empty()) j["desired_version"] = h.DesiredVersion;
  if (!h.UpdateState.empty()) j["update_state"] = h.UpdateState;
  j["last_update_attempt_at"] = WireTime(h.LastUpdateAttemptAt);
  if (!h.LastUpdateError.empty()) j["last_update_error"] = h.LastUpdateError;
  return j;
}

DeviceDTO ReadDevice(const nlohmann::json& d) {
  DeviceDTO out;
  out.ID = Text(d, "id");
  out.Name = Text(d, "name");
  out.Kind = Text(d, "kind");
  out.StreamURL = Text(d, "stream_url");
  out.PublicStreamURL = Text(d, "public_stream_url");
  auto geo = d.find("geolocation");
  if (geo != d.end() && !geo->is_null()) {
    // The fallback 0.0 covers only a missing key. A lat or lng that is present but null or text
    // throws, and so does a geolocation that is not an object.
    out.Lat = geo->value("lat", 0.0);
    out.Lng = geo->value("lng", 0.0);
    out.MetaJSON = Raw(*geo, "meta");
  }
  out.ConfigJSON = Raw(d, "config");
  auto en = d.find("enabled");
  // When the member is absent or null, Enabled keeps the value DeviceDTO starts with.
  if (en != d.end() && !en->is_null()) out.Enabled = en->get<bool>();
  out.UpdatedAt = ReadTime(d, "updated_at");
  return out;
}

}  // namespace

// Sends the enrolment token in up to kMaxAttempts tries. A transport failure or a 5xx leads to
// another try; a 401, a redirect, any other 4xx and an answer that cannot be decoded end it at
// once. It calls http_ itself, not the client's Do, and so sets its own headers.
Result<RegisterResponse> Client::Register(const Context& ctx, const RegisterRequest& req) {
  std::string payload;
  try {
    ojson j = ojson::object();
    j["enrollment_token"] = req.EnrollmentToken;
    if (!req.Hostname.empty()) j["hostname"] = req.Hostname;
    if (!req.AgentVersion.empty()) j["agent_version"] = req.AgentVersion;
    if (!req.OS.empty()) j["os"] = req.OS;
    if (!req.Arch.empty()) j["arch"] = req.Arch;
    // Built once and copied into each attempt, so every try sends the same body. dump throws on
    // text that is not valid UTF-8, a hostname for instance, hence the try block.
    payload = j.dump();
  } catch (const std::exception& e) {
    return FailWrap("register marshal", Error(DecodeErrorText(e)));
  }
  // Holds the latest failure for the log line and the final error. This first text would surface
  // only if the loop never ran.
  Error last("register: no attempt made");
  for (int n = 0; n < kMaxAttempts; ++n) {
    if (n > 0) {
      const Duration b = Backoff(n);
      // Gives up now instead of sleeping into a deadline that would pass first; the last failure
      // goes along in the error.
      if (Outlasts(ctx, b)) return Fail(ErrDeadlineExceeded().With(last));
      logger_.Warn("retrying /register", {{"attempt", n + 1}, {"max_attempts", kMaxAttempts}, {"last_error", last}});
      if (!Wait(ctx, b)) return Fail(ctx.Err().error());
    }
    auto r = JSONRequest("POST", RootPath("register"), payload);
    r.Header.emplace_back("User-Agent", user_agent_);
    // A new id for each attempt, so two tries of one registration can be told apart.
    r.Header.emplace_back("X-Request-Id", NewRequestID());
    InjectChaos();
    auto resp = http_->Do(ctx, r);
    if (!resp) {
      // Once the context has ended, its own error is the answer, and no further attempt is made.
      if (ctx.Done()) return Fail(ctx.Err().error());
      last = Wrap("register http", resp.error());
      continue;
    }
    const int sc = resp->StatusCode;
    if (sc == 401) return Fail(ErrUnauthorized());
    // A redirect's body is not the platform's answer, and the token must
    // not follow it to another host.
    if (sc >= 300 && sc < 400) return Fail(Wrap("register", RedirectError(sc)));
    if (sc < 400) {
      CaptureProto(resp->Proto);
      RegisterResponse out;
      try {
        auto env = FirstValue(resp->Body);
        // at throws when data is missing, so here it is required; Handshake accepts an answer
        // without it.
        const auto& d = env.at("data");
        out.InstanceID = Text(d, "instance_id");
        out.Name = Text(d, "name");
        out.WorkspaceID = Text(d, "workspace_id");
        out.AccessToken = Text(d, "access_token");
        out.RefreshToken = Text(d, "refresh_token");
        // A missing expires_in reads as 0 and is passed to SetTokens as such.
        out.ExpiresIn = d.value("expires_in", int64_t{0});
        out.RegisteredAt = ReadTime(d, "registered_at");
      } catch (const std::exception& e) {
        return FailWrap("register decode", Error(DecodeErrorText(e)));
      }
      // Without an id there is no identity to store, and without a
      // refresh token no way to authenticate ever: neither is an enrolment.
      if (out.InstanceID.empty()) return Fail("register decode: answer has no instance_id");
      if (out.RefreshToken.empty()) return Fail("register decode: answer has no refresh_token");
      // Comes after both checks, so a refused answer leaves the client's tokens as they were. An
      // empty access token is accepted: only the refresh token is required.
      SetTokens(out.AccessToken, out.RefreshToken, out.ExpiresIn);
      return out;
    }
    ProblemDetails p = ProblemOf(sc, resp->Body, req.EnrollmentToken);
    // A 400 is returned here at once, while a 503 is kept in last and the loop goes on.
    if (sc < 500) return Fail(p.ToError());
    last = p.ToError();
  }
  return FailWrap("register: gave up after " + std::to_string(kMaxAttempts) + " attempts", last);
}

Result<HandshakeResponse> Client::Handshake(const Context& ctx, const HandshakeRequest& req) {
  std::string payload;
  try {
    ojson j = ojson::object();
    j["agent"] = req.Agent;
    j["host"] = req.Host;
    payload = j.dump();
  } catch (const std::exception& e) {
    return FailWrap("handshake marshal", Error(DecodeErrorText(e)));
  }
  // The payload can be moved, unlike in Register, because this function sends it only once and
  // leaves the rest to Do.
  auto resp = Do(ctx, JSONRequest("POST", AgentPath("handshake"), std::move(payload)));
  if (!resp) return Fail(resp.error());
  HandshakeResponse out;
  try {
    auto env = FirstValue(resp->Body);
    auto d = env.find("data");
    // An answer whose data is absent or not an object is no error: it returns a response with
    // HasIdentity left at its default.
    if (d != env.end() && d->is_object()) {
      out.EdgeServerID = Text(*d, "edge_server_id");
      out.Name = Text(*d, "name");
      out.WorkspaceID = Text(*d, "workspace_id");
      out.FerrandBaseURL = Text(*d, "ferrand_base_url");
      out.RegisteredAt = ReadTime(*d, "registered_at");
      // The id alone decides: data with a name but no edge_server_id fills Name and leaves this
      // false.
      out.HasIdentity = !out.EdgeServerID.empty();
    }
  } catch (const std::exception& e) {
    return FailWrap("handshake decode", Error(DecodeErrorText(e)));
  }
  return out;
}

namespace {

// A GET that sends the last ETag. A 304 answers NotModified with that ETag
// and reads no body; otherwise decode fills the answer from the parsed body
// (a decode error is prefixed with what) and the new ETag is kept.
template <typename Out, typename Decode>
Result<Out> ConditionalGet(Client& c, const Context& ctx, std::string_view suffix, std::string_view etag,
                           const char* what, Decode decode) {
  httptransport::Request r;
  r.URL = c.AgentPath(suffix);
  // Without an ETag the header is left out, so the request is unconditional.
  if (!etag.empty()) r.Header.emplace_back("If-None-Match", std::string(etag));
  auto resp = c.Do(ctx, std::move(r));
  if (!resp) return Fail(resp.error());
  Out out;
  if (resp->StatusCode == 304) {
    out.NotModified = true;
    // Handing the old ETag back lets the caller store out.ETag after either outcome without losing
    // it.
    out.ETag = std::string(etag);
    return out;
  }
  try {
    // The answer is measured before it is parsed: a member nested deep
    // enough to overflow a stack when written again is refused whole.
    auto doc = jsonpool::Parse(resp->Body);
    if (!doc) return FailWrap(what, doc.error());
    decode(*doc, out);
  } catch (const std::exception& e) {
    return FailWrap(what, Error(DecodeErrorText(e)));
  }
  // Reached only after decode has succeeded, so a body that was refused never hands its ETag to
  // the caller, who would otherwise be told "not modified" about content it could not use.
  out.ETag = httptransport::HeaderValue(resp->Header, "ETag");
  // Compiled only for answer types that have a RawJSON member. The body is moved last, when
  // nothing reads it any more.
  if constexpr (requires { out.RawJSON; }) out.RawJSON = std::move(resp->Body);
  return out;
}

}  // namespace

Result<ConfigResponse> Client::GetConfig(const Context& ctx, std::string_view etag) {
  auto decode = [](const nlohmann::json& j, ConfigResponse& out) {
    auto d = j.find("data");
    if (d != j.end() && d->is_object()) {
      auto p = d->find("paused");
      if (p != d->end() && !p->is_null()) out.Paused = p->get<bool>();
      auto tags = d->find("tags");
      // Every tag has to be a string: {"site": 5} throws and the whole answer is refused, not just
      // that tag.
      if (tags != d->end() && !tags->is_null()) out.Tags = tags->get<std::map<std::string, std::string>>();
    } else if (d != j.end() && !d->is_null()) {
      // Absent or null data leaves the defaults in place; any other type that is not an object is
      // an error.
      throw std::invalid_argument("data: not an object");
    }
  };
  return ConditionalGet<ConfigResponse>(*this, ctx, "config", etag, "decode config", decode);
}

Result<DevicesResponse> Client::GetDevices(const Context& ctx, std::string_view etag) {
  auto decode = [](const nlohmann::json& j, DevicesResponse& out) {
    auto list = j.find("devices");
    if (list != j.end() && !list->is_null()) {
      // Needed because a range loop over a JSON object would walk its values and take each for a
      // device.
      if (!list->is_array()) throw std::invalid_argument("devices: not an array");
      // One device that cannot be read throws out of the loop, so the caller gets an error and
      // never a shortened list.
      for (const auto& d : *list) out.Devices.push_back(ReadDevice(d));
    }
  };
  return ConditionalGet<DevicesResponse>(*this, ctx, "devices", etag, "decode devices", decode);
}

Status Client::PostHeartbeat(const Context& ctx, const HeartbeatRequest& req) {
  std::string payload;
  try {
    payload = HeartbeatJSON(req).dump();
  } catch (const std::exception& e) {
    return FailWrap("heartbeat marshal", Error(DecodeErrorText(e)));
  }
  auto resp = Do(ctx, JSONRequest("POST", AgentPath("heartbeat"), std::move(payload)));
  if (!resp) return Fail(resp.error());
  // Success means that Do returned a response; its body is not looked at.
  return Ok();
}

Status Client::UpdateDeviceMasks(const Context& ctx, std::string_view device_id, std::string_view masks_json) {
  std::string payload;
  try {
    // Empty input sends an explicit empty list, so motion_ignore_masks is present in every
    // request.
    ojson masks = ojson::array();
    if (!masks_json.empty()) {
      // The ordered parser keeps the members of each mask in the order the caller wrote them,
      // where the plain one would sort them.
      auto parsed = jsonpool::ParseOrdered(masks_json);
      if (!parsed) return FailWrap("masks marshal", parsed.error());
      masks = std::move(*parsed);
    }
    ojson j = ojson::object();
    j["motion_ignore_masks"] = std::move(masks);
    payload = j.dump();
  } catch (const std::exception& e) {
    return FailWrap("masks marshal", Error(DecodeErrorText(e)));
  }
  // The id is escaped so that one holding a slash stays a single path segment and cannot change
  // which resource is addressed.
  auto resp =
      Do(ctx, JSONRequest("PUT", AgentPath("devices/" + EscapeSegment(device_id) + "/masks"), std::move(payload)));
  if (!resp) return Fail(resp.error());
  return Ok();
}

}  // namespace fp::cindralclient
