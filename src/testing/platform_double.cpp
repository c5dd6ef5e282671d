/*
 * Answers the agent's platform calls from state held in memory, so a test can steer the answers
 * and look at what was issued or uploaded. Start brings up the HTTP double and installs the
 * routes; register and refresh hand out tokens, and the authenticated routes compare a request's
 * bearer token with the latest access token. Setters, getters and handlers share the state under
 * one mutex. It is not recursive, so a handler calls Unauthorized, which locks it itself, before
 * taking the lock.
 */
#include "testing/platform_double.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace fp::testing {

namespace {

// The decoded value of one query parameter; empty when absent.
std::string QueryParam(std::string_view query, std::string_view key) {
  // A part without '=' counts as absent, and the first match wins. For the key device,
  // "a=1&device=cam%201+b" gives "cam 1 b".
  for (const auto& part : Split(query, '&')) {
    auto eq = part.find('=');
    if (part.substr(0, eq) != key || eq == std::string::npos) continue;
    std::string out;
    for (size_t i = eq + 1; i < part.size(); ++i) {
      if (part[i] == '+') {
        out += ' ';
      } else if (part[i] == '%' && i + 2 < part.size()) {
        // The two hex digits become one byte, so %41 gives A; a percent sign with fewer than two
        // characters after it is copied as it stands.
        out += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += part[i];
      }
    }
    return out;
  }
  return {};
}

std::string Envelope(const nlohmann::json& data) { return nlohmann::json{{"ok", true}, {"data", data}}.dump(); }

// ETag-aware answer: 304 when If-None-Match names the current tag.
Reply Tagged(const RecordedRequest& r, const std::string& etag, const std::string& body) {
  if (r.Header("If-None-Match") == etag) return Reply{.Status = 304, .Headers = {{"ETag", etag}}};
  return Reply{.Status = 200, .Headers = {{"ETag", etag}}, .Body = body};
}

}  // namespace

Reply PlatformDouble::Problem(int status, const std::string& title, const std::string& detail) {
  nlohmann::json j{{"type", "about:blank"}, {"title", title}, {"status", status}};
  if (!detail.empty()) j["detail"] = detail;
  Reply r = Reply::JSON(status, j.dump());
  r.ContentType = "application/problem+json";
  return r;
}

Result<std::unique_ptr<PlatformDouble>> PlatformDouble::Start(Options opts) {
  auto http = HttpDouble::Start(HttpDouble::Options{.TLS = opts.TLS});
  if (!http) return Fail(http.error());
  // The constructor is private, which rules out make_unique. The object must stay on the heap,
  // since the handlers keep its raw address.
  std::unique_ptr<PlatformDouble> d(new PlatformDouble(std::move(opts)));
  // Install dereferences http_, so it has to be in place first.
  d->http_ = std::move(*http);
  d->Install();
  return d;
}

// Access and refresh tokens draw on one counter, so no two are equal: the first register gives
// tokens starting acc-1- and ref-2-, and a rotating refresh then acc-3- and ref-4-.
std::string PlatformDouble::Issue(const char* prefix) {
  std::string t = std::string(prefix) + std::to_string(++token_seq_) + "-" + NewID().substr(0, 12);
  issued_.push_back(t);
  return t;
}

void PlatformDouble::Install() {
  auto& h = *http_;
  h.Handle("POST", kRegister, [this](const RecordedRequest& r) { return Register(r); });
  h.Handle("POST", kRefresh, [this](const RecordedRequest& r) { return Refresh(r); });
  h.Handle("POST", kHandshake, [this](const RecordedRequest& r) {
    if (auto u = Unauthorized(r)) return *u;
    std::lock_guard lk(mu_);
    nlohmann::json data{{"edge_server_id", opts_.InstanceID},
                        {"name", opts_.Name},
                        {"workspace_id", opts_.WorkspaceID},
                        {"ferrand_base_url", opts_.FerrandBaseURL},
                        {"registered_at", "2026-01-02T03:04:05Z"}};
    return Reply::JSON(200, Envelope(data));
  });
  h.Handle("GET", kConfig, [this](const RecordedRequest& r) {
    if (auto u = Unauthorized(r)) return *u;
    std::lock_guard lk(mu_);
    // The quotes belong to the tag. The generation starts at 1, so the first tag is "cfg-1";
    // ConfigETag must build the same text.
    return Tagged(r, "\"cfg-" + std::to_string(config_gen_) + "\"", config_);
  });
  h.Handle("GET", kDevices, [this](const RecordedRequest& r) {
    if (auto u = Unauthorized(r)) return *u;
    std::lock_guard lk(mu_);
    return Tagged(r, "\"dev-" + std::to_string(devices_gen_) + "\"", "{\"devices\":" + devices_ + "}");
  });
  h.Handle("POST", kHeartbeat, [this](const RecordedRequest& r) {
    if (auto u = Unauthorized(r)) return *u;
    return Reply::JSON(200, R"({"ok":true})");
  });
  h.Handle("PUT", kMasks, [this](const RecordedRequest& r) {
    if (auto u = Unauthorized(r)) return *u;
    return Reply::JSON(200, R"({"ok":true})");
  });
  h.Handle("GET", kRecommend, [this](const RecordedRequest& r) {
    if (auto u = Unauthorized(r)) return *u;
    std::lock_guard lk(mu_);
    // The outage is tested before the lookup, so a camera without a recommendation also gets 503
    // then, not 404.
    if (tuning_down_) return Problem(503, "tuning service unavailable");
    auto it = recommendations_.find(QueryParam(r.Query, "device"));
    if (it == recommendations_.end()) return Problem(404, "no recommendation");
    return Reply::JSON(200, it->second);
  });
  h.Handle("POST", kTuningUpload, [this](const RecordedRequest& r) {
    if (auto u = Unauthorized(r)) return *u;
    std::lock_guard lk(mu_);
    if (tuning_down_) return Problem(503, "tuning service unavailable");
    uploads_.push_back(r.Body);
    return Reply::JSON(200, R"({"ok":true})");
  });
  // The liveness heartbeat carries no credential.
  h.Handle("POST", kLiveness, [](const RecordedRequest&) { return Reply::JSON(200, R"({"ok":true})"); });
}

Reply PlatformDouble::Register(const RecordedRequest& r) {
  auto j = nlohmann::json::parse(r.Body, nullptr, false);
  std::lock_guard lk(mu_);
  // The order of the tests matters: a body that is not JSON, or not an object with the key, ends
  // in the 401 before the token is read from it.
  if (refuse_ || j.is_discarded() || !j.contains("enrollment_token") ||
      j["enrollment_token"] != opts_.EnrollmentToken) {
    return Problem(401, "invalid enrollment token");
  }
  // Overwriting the stored pair ends the old tokens at once, since only the latest are compared.
  access_ = Issue("acc-");
  refresh_ = Issue("ref-");
  nlohmann::json data{{"instance_id", opts_.InstanceID}, {"name", opts_.Name},         {"workspace_id", opts_.WorkspaceID},
                      {"access_token", access_},         {"refresh_token", refresh_}, {"expires_in", 3600},
                      {"registered_at", "2026-01-02T03:04:05Z"}};
  return Reply::JSON(200, Envelope(data));
}

Reply PlatformDouble::Refresh(const RecordedRequest& r) {
  auto j = nlohmann::json::parse(r.Body, nullptr, false);
  std::lock_guard lk(mu_);
  // An empty refresh_ means no token was issued or set yet; without that test a request carrying
  // an empty token would match it.
  if (refuse_ || j.is_discarded() || !j.contains("refresh_token") || refresh_.empty() ||
      j["refresh_token"] != refresh_) {
    return Problem(401, "invalid refresh token");
  }
  access_ = Issue("acc-");
  // Without rotation the answer repeats the token just used, which stays valid.
  if (opts_.RotateRefreshToken) refresh_ = Issue("ref-");
  nlohmann::json data{{"access_token", access_}, {"refresh_token", refresh_}, {"expires_in", 3600}};
  return Reply::JSON(200, Envelope(data));
}

std::unique_ptr<Reply> PlatformDouble::Unauthorized(const RecordedRequest& r) const {
  std::lock_guard lk(mu_);
  // Before the first register access_ is empty, and the test for that keeps a bare "Bearer " from
  // matching.
  if (!refuse_ && !access_.empty() && r.Header("Authorization") == "Bearer " + access_) return nullptr;
  return std::make_unique<Reply>(Problem(401, "unauthorized"));
}

void PlatformDouble::SetDevicesJSON(std::string devices_array) {
  std::lock_guard lk(mu_);
  devices_ = std::move(devices_array);
  // The tag moves even when the new list equals the old one, so the next conditional request gets
  // a full answer.
  ++devices_gen_;
}

void PlatformDouble::SetConfigBody(std::string body) {
  std::lock_guard lk(mu_);
  config_ = std::move(body);
  ++config_gen_;
}

void PlatformDouble::SetRefreshToken(std::string t) {
  std::lock_guard lk(mu_);
  // Replaces the current token but is not added to issued_, so IssuedTokens does not list it.
  refresh_ = std::move(t);
}

void PlatformDouble::SetEnrolment(std::string token, std::string instance_id) {
  std::lock_guard lk(mu_);
  // Tokens already handed out keep working.
  opts_.EnrollmentToken = std::move(token);
  opts_.InstanceID = std::move(instance_id);
}

void PlatformDouble::SetFerrandBaseURL(std::string url) {
  std::lock_guard lk(mu_);
  opts_.FerrandBaseURL = std::move(url);
}

void PlatformDouble::SetRefuseAll(bool on) {
  std::lock_guard lk(mu_);
  // The tokens are kept, so those valid before are accepted again once this is turned off.
  refuse_ = on;
}

void PlatformDouble::SetRecommendation(std::string device_id, std::string body) {
  std::lock_guard lk(mu_);
  recommendations_[std::move(device_id)] = std::move(body);
}

void PlatformDouble::SetTuningDown(bool on) {
  std::lock_guard lk(mu_);
  tuning_down_ = on;
}

std::vector<std::string> PlatformDouble::TuningUploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

std::string PlatformDouble::RefreshToken() const {
  std::lock_guard lk(mu_);
  return refresh_;
}

std::string PlatformDouble::AccessToken() const {
  std::lock_guard lk(mu_);
  return access_;
}

std::string PlatformDouble::DevicesETag() const {
  std::lock_guard lk(mu_);
  return "\"dev-" + std::to_string(devices_gen_) + "\"";
}

std::string PlatformDouble::ConfigETag() const {
  std::lock_guard lk(mu_);
  return "\"cfg-" + std::to_string(config_gen_) + "\"";
}

std::vector<std::string> PlatformDouble::IssuedTokens() const {
  std::lock_guard lk(mu_);
  return issued_;
}

}  // namespace fp::testing
