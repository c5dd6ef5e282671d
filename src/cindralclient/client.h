#pragma once
// The agent's only client of the management platform's API under
// "/v1/sensors/edge-servers/". One Client serves one identity and lives as
// long as the operation or run that made it.
//
// Every authenticated call goes through Do: bearer token, one request id for
// all attempts of the call, at most five attempts with jittered doubling
// back-off, a token refresh on a 401, Retry-After on 429, and the mapping of
// statuses to the sentinel errors below. A fresh client has no access
// token, so its first call is answered 401 and refreshes. A redirect is
// never followed and never taken for an answer: a 3xx (other than the 304
// of a conditional request) fails the call, so a body that came with it is
// never applied.
//
// Credentials: the refresh token is always read from the CredentialHolder
// and a rotated one written back to it, so every client of the process uses
// the newest one. No token ever appears in a log record or an
// error text: texts taken from a platform body have every token the client
// knows (and the enrolment token of a registration) replaced by "REDACTED"
// and are cut to a short prefix.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chaos/chaos.h"
#include "cindralclient/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/retry_after.h"
#include "domain/credential_holder.h"
#include "httptransport/http.h"
#include "logging/logger.h"

namespace fp::cindralclient {

// "cindral: unauthorized (401)": the credential is refused.
const Error& ErrUnauthorized();
// "cindral: revoked (403)".
const Error& ErrRevoked();
// "cindral: transient": wrapped by failures worth retrying later.
const Error& ErrTransient();

// An RFC 7807 problem document, returned as the error of a refused call
// (find it with fp::As<ProblemDetails>).
struct ProblemDetails {
  std::string Type;
  std::string Title;
  int Status = 0;
  std::string Detail;
  std::string Instance;

  // "cindral 404: title — detail", or "cindral 404: title" without detail.
  std::string Text() const;
  Error ToError() const { return Error::WithValue(Text(), *this); }
};

// Reads a problem document (or the platform's {"ok","error":{code,message}}
// envelope) from a body; the title is "unknown server error" when neither
// gives one. Status is left for the caller to set.
ProblemDetails TryDecodeProblem(std::string_view body);

// The value carried by the error of a 429 whose Retry-After reaches past the
// caller's deadline: the call gives up at once instead of waiting, and the
// caller defers its next attempt by RetryAfter (find it with
// fp::As<RateLimited>).
struct RateLimited {
  Duration RetryAfter{};
};

// The most bytes of a platform body's title or detail kept in an error text.
inline constexpr std::size_t kMaxProblemText = 160;

// "cindral 301: redirect not followed": the error of every 3xx answer.
Error RedirectError(int status);

// The text of a JSON decoding failure, without any of the bytes decoded.
std::string DecodeErrorText(const std::exception& e);

// 32 lower-case hex characters from 16 random bytes.
std::string NewRequestID();

using TokensRotatedHook =
    std::function<void(const std::string& access, const std::string& refresh, SysTime expiry)>;
using ProtoHook = std::function<void(const std::string& proto)>;

struct Options {
  std::string BaseURL;
  std::string InstanceID;  // empty for an enrolment client
  std::string AccessToken;
  SysTime AccessExpiry{};
  TokensRotatedHook OnTokensRotated;
  std::shared_ptr<httptransport::Client> HTTPClient;  // 30 s over a transport of its own when absent
  std::optional<logging::Logger> Logger;              // the default logger when absent
  std::string UserAgent;                              // "ferrand-pellworth/<version>" when empty
  ProtoHook OnFirstProto;
  ChaosHook Chaos;
  // The process's credential: refreshes read the refresh token from it and
  // write a rotated one back. Absent: an empty one of the client's own (an
  // enrolment client, which has nothing to refresh).
  std::shared_ptr<domain::CredentialHolder> Credentials;
  std::shared_ptr<fp::Clock> Clock;  // back-off and Retry-After waits; the system clock when absent
};

inline constexpr int kMaxAttempts = 5;
inline constexpr std::chrono::seconds kClientTimeout{30};

class Client {
 public:
  explicit Client(Options opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The request path of every authenticated endpoint. Returns the response
  // of the first attempt answered below 400.
  Result<httptransport::Response> Do(const Context& ctx, httptransport::Request req);

  // One token refresh (no retry). Fails with ErrUnauthorized only when the
  // platform refused the refresh token itself (401 or 403); a transport
  // failure, an open breaker, a 429 or a 5xx wrap ErrTransient.
  Status Refresh(const Context& ctx);

  // The operations of the platform API.
  Result<RegisterResponse> Register(const Context& ctx, const RegisterRequest& req);
  Result<HandshakeResponse> Handshake(const Context& ctx, const HandshakeRequest& req);
  Result<ConfigResponse> GetConfig(const Context& ctx, std::string_view etag);
  Result<DevicesResponse> GetDevices(const Context& ctx, std::string_view etag);
  Status PostHeartbeat(const Context& ctx, const HeartbeatRequest& req);
  Status UpdateDeviceMasks(const Context& ctx, std::string_view device_id, std::string_view masks_json);

  std::string CurrentAccessToken() const;
  SysTime AccessExpiringAt() const;
  std::string NegotiatedProto() const;
  const std::string& BaseURL() const { return base_url_; }
  const std::string& InstanceID() const { return instance_id_; }
  // base URL + "/v1/sensors/edge-servers/" + instance id (escaped) + "/" + suffix.
  std::string AgentPath(std::string_view suffix) const;
  // base URL + "/v1/sensors/edge-servers/" + name.
  std::string RootPath(std::string_view name) const;

 private:
  void SetTokens(const std::string& access, const std::string& refresh, int64_t expires_in);
  void CaptureProto(const std::string& proto);
  // Waits d on the client's clock; false when the context ended first.
  bool Wait(const Context& ctx, Duration d) const;
  // True when a wait of d from now on the client's clock would end past
  // the context's deadline. The deadline is a reading of the monotonic
  // clock, as the clock's Steady() is; a wait's length is reasoned about on
  // the clock that waits it out.
  bool Outlasts(const Context& ctx, Duration d) const;
  Duration Backoff(int attempt) const;
  void InjectChaos() const;
  Status RefreshOnce(const Context& ctx, const std::string& token);
  // Refreshes unless another call of this client already did since the
  // access token `used` was sent.
  Status RefreshAfter401(const Context& ctx, const std::string& used);
  // The problem document of a refused answer, its texts redacted and cut.
  ProblemDetails ProblemOf(int status, std::string_view body, std::string_view extra_secret = {}) const;
  // text with every token the client knows (and extra_secret) replaced.
  std::string Redact(std::string text, std::string_view extra_secret) const;

  const std::string base_url_;
  const std::string instance_id_;
  mutable std::mutex token_mu_;  // guards access_, expiry_, refreshing_
  std::string access_;
  SysTime expiry_{};
  const TokensRotatedHook on_tokens_rotated_;
  const std::shared_ptr<httptransport::Client> http_;
  const logging::Logger logger_;
  const std::string user_agent_;
  const ProtoHook on_proto_;
  // Set (under token_mu_) while one call refreshes, so that calls answered
  // 401 at the same time refresh once: a second refresh would rotate the
  // tokens again under the first caller and make its retry fail as if the
  // credential were refused. Waiters wait on refresh_cv_ with their context.
  bool refreshing_ = false;
  std::condition_variable_any refresh_cv_;
  mutable std::mutex proto_mu_;  // guards proto_
  std::string proto_;
  const ChaosHook chaos_;
  const std::shared_ptr<domain::CredentialHolder> creds_;  // never null
  const std::shared_ptr<fp::Clock> clock_;
};

std::unique_ptr<Client> New(Options opts);

// One path segment: every byte outside the unreserved set percent-encoded,
// so no character can change the path's structure.
std::string EscapeSegment(std::string_view s);

}  // namespace fp::cindralclient
