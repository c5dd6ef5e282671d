#pragma once
// The management platform as a loopback double: every endpoint the agent
// calls (register, refresh, handshake, config, devices, heartbeat, device
// masks, and the liveness heartbeat), answered from a small state of its
// own over an HttpDouble. Tokens are checked: an authenticated call needs
// the last access token issued, a refresh the current refresh token.
// Config and device answers carry ETags and honour If-None-Match.
//
// Tests override any endpoint by adding routes on Http() (newest first), for
// example 503 runs, 429 with Retry-After or 401 for everything.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_double.h"

namespace fp::testing {

class PlatformDouble {
 public:
  // Path patterns of the endpoints (for Http().Script/Count/Requests).
  static constexpr const char* kRegister = "/v1/sensors/edge-servers/register";
  static constexpr const char* kRefresh = "/v1/sensors/edge-servers/refresh";
  static constexpr const char* kHandshake = "/v1/sensors/edge-servers/[^/]+/handshake";
  static constexpr const char* kConfig = "/v1/sensors/edge-servers/[^/]+/config";
  static constexpr const char* kDevices = "/v1/sensors/edge-servers/[^/]+/devices";
  static constexpr const char* kHeartbeat = "/v1/sensors/edge-servers/[^/]+/heartbeat";
  static constexpr const char* kMasks = "/v1/sensors/edge-servers/[^/]+/devices/[^/]+/masks";
  static constexpr const char* kLiveness = "/v1/agents/[^/]+/heartbeat";
  static constexpr const char* kRecommend = "/v1/sensors/edge-servers/[^/]+/tuning/recommend";
  static constexpr const char* kTuningUpload = "/v1/sensors/edge-servers/[^/]+/tuning/upload";

  struct Options {
    bool TLS = false;
    std::string EnrollmentToken = "good";  // the one token register accepts
    std::string InstanceID = "es-double-1";
    std::string Name = "double edge";
    std::string WorkspaceID = "ws-double";
    std::string FerrandBaseURL{};  // handshake's "ferrand_base_url"
    bool RotateRefreshToken = true;  // every refresh issues a new refresh token
  };
  static Result<std::unique_ptr<PlatformDouble>> Start(Options opts);
  static Result<std::unique_ptr<PlatformDouble>> Start() { return Start(Options{}); }

  // A problem answer as the platform words one: {"type","title","status"}
  // and "detail" when given (texts JSON-escaped as they are).
  static Reply Problem(int status, const std::string& title, const std::string& detail = "");

  HttpDouble& Http() { return *http_; }
  std::string BaseURL() const { return http_->BaseURL(); }

  // The "devices" list of the devices answer (a JSON array); a new ETag.
  void SetDevicesJSON(std::string devices_array);
  // The whole config answer body ({"data":{...},"config":{...}}); a new ETag.
  void SetConfigBody(std::string body);
  // Makes the refresh token `t` valid (an identity stored before the test).
  void SetRefreshToken(std::string t);
  // From now on register accepts only `token` and answers (as the handshake
  // does) with `instance_id`: the platform enrolling the agent anew as
  // another edge server.
  void SetEnrolment(std::string token, std::string instance_id);
  // The handshake's "ferrand_base_url" from now on (the platform moving the
  // agent to another ingest service).
  void SetFerrandBaseURL(std::string url);
  // Refuses every register, refresh and authenticated call with 401 while on.
  void SetRefuseAll(bool on);
  // The recommend answer for a camera (the "device" query parameter);
  // cameras without one get 404.
  void SetRecommendation(std::string device_id, std::string body);
  // Both tuning routes answer 503 while on (authentication still checked).
  void SetTuningDown(bool on);
  // The bodies of the tuning uploads accepted, in arrival order.
  std::vector<std::string> TuningUploads() const;

  std::string RefreshToken() const;
  std::string AccessToken() const;
  std::string DevicesETag() const;
  std::string ConfigETag() const;
  // Every access and refresh token handed out so far.
  std::vector<std::string> IssuedTokens() const;

 private:
  explicit PlatformDouble(Options o) : opts_(std::move(o)) {}
  void Install();
  Reply Register(const RecordedRequest& r);
  Reply Refresh(const RecordedRequest& r);
  // Null when the request carries the current access token, else the 401.
  std::unique_ptr<Reply> Unauthorized(const RecordedRequest& r) const;
  std::string Issue(const char* prefix);  // mu_ held

  std::unique_ptr<HttpDouble> http_;
  mutable std::mutex mu_;  // guards everything below
  Options opts_;
  std::string access_;
  std::string refresh_;
  std::vector<std::string> issued_;
  std::string devices_ = "[]";
  std::string config_ = R"({"ok":true,"data":{"paused":false,"tags":{}},"config":{}})";
  int devices_gen_ = 1;
  int config_gen_ = 1;
  int token_seq_ = 0;
  bool refuse_ = false;
  std::map<std::string, std::string> recommendations_;
  bool tuning_down_ = false;
  std::vector<std::string> uploads_;
};

}  // namespace fp::testing
