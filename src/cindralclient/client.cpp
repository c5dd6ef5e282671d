#include "cindralclient/client.h"

#include <algorithm>

#include <openssl/rand.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/strings.h"
#include "core/platform_url.h"
#include "core/timefmt.h"
#include "core/urlmask.h"
#include "httptransport/transport.h"
#include "jsonpool/parse.h"
#include "version/version.h"

namespace fp::cindralclient {

FP_DEFINE_SENTINEL(ErrUnauthorized, "cindral: unauthorized (401)")
FP_DEFINE_SENTINEL(ErrRevoked, "cindral: revoked (403)")
FP_DEFINE_SENTINEL(ErrTransient, "cindral: transient")

std::string ProblemDetails::Text() const {
  std::string s = "cindral " + std::to_string(Status) + ": " + Title;
  if (!Detail.empty()) s += " \u2014 " + Detail;
  return s;
}

namespace {

std::string StringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Uniform in [0, n) from the cryptographic random source.
uint32_t RandomBelow(uint32_t n) {
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return n / 2;
    if (v < limit) return v % n;
  }
}

void SetHeader(httptransport::Headers& h, std::string_view name, std::string value) {
  for (auto& [k, v] : h) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  h.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string DecodeErrorText(const std::exception& e) { return jsonpool::ErrorText(e); }

ProblemDetails TryDecodeProblem(std::string_view body) {
  ProblemDetails p;
  auto parsed = jsonpool::Parse(body);
  if (parsed && parsed->is_object()) {
    const nlohmann::json& j = *parsed;
    p.Type = StringMember(j, "type");
    p.Title = StringMember(j, "title");
    p.Detail = StringMember(j, "detail");
    p.Instance = StringMember(j, "instance");
    if (p.Title.empty() || p.Detail.empty()) {
      auto err = j.find("error");
      if (err != j.end() && err->is_object()) {
        std::string code = StringMember(*err, "code");
        if (!code.empty()) {
          if (p.Title.empty()) p.Title = code;
          if (p.Detail.empty()) p.Detail = StringMember(*err, "message");
        }
      }
    }
  }
  if (p.Title.empty()) p.Title = "unknown server error";
  return p;
}

std::string NewRequestID() { return NewID(); }

std::string EscapeSegment(std::string_view s) { return EscapePathSegment(s); }

namespace {

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::shared_ptr<httptransport::Client> DefaultHTTP() {
  return std::make_shared<httptransport::Client>(httptransport::New(), kClientTimeout);
}

}  // namespace

Client::Client(Options o)
    : base_url_(TrimTrailingSlashes(std::move(o.BaseURL))),
      instance_id_(std::move(o.InstanceID)),
      access_(std::move(o.AccessToken)),
      expiry_(o.AccessExpiry),
      on_tokens_rotated_(std::move(o.OnTokensRotated)),
      http_(o.HTTPClient ? std::move(o.HTTPClient) : DefaultHTTP()),
      logger_(o.Logger ? *o.Logger : logging::Default()),
      user_agent_(o.UserAgent.empty() ? "ferrand-pellworth/" + version::Version() : std::move(o.UserAgent)),
      on_proto_(std::move(o.OnFirstProto)),
      chaos_(std::move(o.Chaos)),
      creds_(o.Credentials ? std::move(o.Credentials) : std::make_shared<domain::CredentialHolder>()),
      clock_(OrSystem(std::move(o.Clock))) {}

std::unique_ptr<Client> New(Options opts) { return std::make_unique<Client>(std::move(opts)); }

std::string Client::CurrentAccessToken() const {
  std::lock_guard lk(token_mu_);
  return access_;
}

SysTime Client::AccessExpiringAt() const {
  std::lock_guard lk(token_mu_);
  return expiry_;
}

std::string Client::NegotiatedProto() const {
  std::lock_guard lk(proto_mu_);
  return proto_;
}

std::string Client::AgentPath(std::string_view suffix) const {
  return PlatformAgentURL(base_url_, instance_id_, suffix);
}

std::string Client::RootPath(std::string_view name) const {
  return base_url_ + std::string(kPlatformAgentsPath) + std::string(name);
}

void Client::SetTokens(const std::string& access, const std::string& refresh, int64_t expires_in) {
  // The platform's lifetime, within what a time point holds: a huge
  // "expires_in" would overflow the nanoseconds and land in the past.
  constexpr int64_t kMaxExpiresIn = int64_t{10} * 366 * 24 * 3600;
  const SysTime expiry = clock_->Now() + std::chrono::seconds(std::clamp<int64_t>(expires_in, 0, kMaxExpiresIn));
  {
    std::lock_guard lk(token_mu_);
    access_ = access;
    expiry_ = expiry;
  }
  // An answer without a refresh token keeps the one we have (the holder
  // ignores an empty one): storing the empty text would leave no way to
  // refresh ever again.
  creds_->RotateRefreshToken(refresh);
  const std::string kept = refresh.empty() ? creds_->Get().RefreshToken : refresh;
  if (on_tokens_rotated_) on_tokens_rotated_(access, kept, expiry);
}

void Client::CaptureProto(const std::string& proto) {
  if (proto.empty()) return;
  {
    std::lock_guard lk(proto_mu_);
    if (!proto_.empty()) return;
    proto_ = proto;
  }
  if (on_proto_) on_proto_(proto);
}

bool Client::Wait(const Context& ctx, Duration d) const {
  if (d <= Duration::zero()) return !ctx.Done();
  return clock_->Sleep(ctx, d) && !ctx.Done();
}

bool Client::Outlasts(const Context& ctx, Duration d) const {
  auto dl = ctx.Deadline();
  return dl && Context::SaturatingAdd(clock_->Steady(), d) > *dl;
}

Duration Client::Backoff(int attempt) const {
  const auto base = std::chrono::seconds(1LL << (attempt - 1));
  const auto jitter = std::chrono::milliseconds(static_cast<int64_t>(RandomBelow(1000)) - 500);
  return base + jitter;
}

void Client::InjectChaos() const {
  if (!chaos_) return;
  chaos_("cindralclient.fail_network", [] { throw std::runtime_error("chaos: cindral network fail"); });
}

std::string Client::Redact(std::string text, std::string_view extra_secret) const {
  std::vector<std::string> secrets{CurrentAccessToken(), creds_->Get().RefreshToken, std::string(extra_secret)};
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 8)) text.replace(at, s.size(), "REDACTED");
  }
  return text;
}

ProblemDetails Client::ProblemOf(int status, std::string_view body, std::string_view extra_secret) const {
  ProblemDetails p = TryDecodeProblem(body);
  p.Status = status;
  // Redacted and masked before the cut, so a token or a camera's password
  // split by the cut leaves no prefix.
  auto clean = [&](std::string& s) {
    s = std::string(TruncateUTF8(MaskURLsInText(Redact(std::move(s), extra_secret)), kMaxProblemText));
  };
  clean(p.Type);
  clean(p.Title);
  clean(p.Detail);
  clean(p.Instance);
  return p;
}

namespace {

// A redirect is an error whatever its body; a 304 (which has none) is the
// answer "not modified".
bool IsRedirect(int status) { return status >= 300 && status < 400 && status != 304; }

}  // namespace

Error RedirectError(int status) {
  ProblemDetails p;
  p.Status = status;
  p.Title = "redirect not followed";
  return p.ToError();
}

Status Client::RefreshAfter401(const Context& ctx, const std::string& used) {
  {
    std::unique_lock lk(token_mu_);
    if (!ctx.Wait(refresh_cv_, lk, [&] { return !refreshing_; })) return Fail(ctx.Err().error());
    if (access_ != used && !access_.empty()) return Ok();  // another call refreshed meanwhile
    refreshing_ = true;
  }
  auto st = Refresh(ctx);
  {
    std::lock_guard lk(token_mu_);
    refreshing_ = false;
  }
  refresh_cv_.notify_all();
  return st;
}

Result<httptransport::Response> Client::Do(const Context& ctx, httptransport::Request req) {
  std::string bearer = CurrentAccessToken();
  SetHeader(req.Header, "Authorization", "Bearer " + bearer);
  SetHeader(req.Header, "User-Agent", user_agent_);
  SetHeader(req.Header, "X-Request-Id", NewRequestID());
  InjectChaos();

  std::optional<Error> last;
  // Set once a refresh of this call succeeded: a 401 after that means the
  // new access token is refused too. A refresh that failed for a passing
  // reason leaves it unset, so the next 401 of the call refreshes again.
  bool refreshed = false;
  int attempts = kMaxAttempts;
  for (int n = 0; n < attempts; ++n) {
    if (n > 0) {
      const Duration b = Backoff(n);
      // A back-off that would end past the caller's deadline leaves no
      // time for the attempt after it: the call ends now, as the deadline
      // would end it, with the failure that made it wait. (Not the marker
      // of a refresh just made: that one is no refusal of the credential.)
      if (Outlasts(ctx, b)) {
        if (!last || Is(*last, ErrUnauthorized())) return Fail(ErrDeadlineExceeded());
        return Fail(ErrDeadlineExceeded().With(*last));
      }
      if (!Wait(ctx, b)) return Fail(ctx.Err().error());
    }
    auto resp = http_->Do(ctx, req);
    if (!resp) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      // An answer over the caller's size limit stays too large on retry.
      if (Is(resp.error(), httptransport::ErrResponseTooLarge())) return Fail(resp.error());
      logger_.Warn("cindral request failed", {{"error", resp.error()}, {"attempt", n + 1}});
      last = resp.error();
      continue;
    }
    const int sc = resp->StatusCode;
    if (sc == 401) {
      if (refreshed) return Fail(ErrUnauthorized());
      auto st = RefreshAfter401(ctx, bearer);
      if (!st) {
        if (Is(st.error(), ErrUnauthorized())) return Fail(ErrUnauthorized());
        if (ctx.Done()) return Fail(ctx.Err().error());
        last = st.error();
        continue;
      }
      refreshed = true;
      bearer = CurrentAccessToken();
      SetHeader(req.Header, "Authorization", "Bearer " + bearer);
      // A refresh on the last attempt still gets its one try with the new
      // token, so a 401 late in the call never reads as a refused credential.
      if (n == attempts - 1) ++attempts;
      last = ErrUnauthorized();
      continue;
    }
    if (sc == 403) return Fail(ErrRevoked());
    if (sc == 429) {
      const Duration d = ParseRetryAfter(httptransport::HeaderValue(resp->Header, "Retry-After"), clock_->Now());
      // A wait that would outlast the caller's deadline only blocks it:
      // give up now and let the caller come back when the platform asks.
      if (Outlasts(ctx, d)) {
        return Fail(ErrTransient().With(Error::WithValue(
            "cindral 429: retry after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s",
            RateLimited{d})));
      }
      if (!Wait(ctx, d)) return Fail(ctx.Err().error());
      last = ErrTransient();
      continue;
    }
    if (IsRedirect(sc)) return Fail(RedirectError(sc));
    if (sc < 400) {
      CaptureProto(resp->Proto);
      return resp;
    }
    ProblemDetails p = ProblemOf(sc, resp->Body);
    if (sc < 500) return Fail(p.ToError());
    last = ErrTransient().With(p.ToError());
  }
  return Fail(last ? *last : ErrTransient());
}

Status Client::Refresh(const Context& ctx) {
  const domain::Credential used = creds_->Get();
  const std::string& token = used.RefreshToken;
  if (token.empty()) return Fail("cindral: refresh: no refresh token in client");
  auto st = RefreshOnce(ctx, token);
  if (!st && Is(st.error(), ErrUnauthorized())) {
    // Another client of the process may have rotated the token while this
    // refresh was on its way: the platform refused the old one. Try the
    // newer one once before calling the credential refused.
    auto c = creds_->Get();
    if (c.Version != used.Version && !c.RefreshToken.empty() && c.RefreshToken != token) {
      st = RefreshOnce(ctx, c.RefreshToken);
    }
  }
  return st;
}

// How long one refresh exchange may take, whatever its caller's context.
constexpr auto kRefreshBudget = std::chrono::seconds(10);

Status Client::RefreshOnce(const Context& ctx, const std::string& token) {
  std::string body;
  try {
    body = nlohmann::json{{"refresh_token", token}}.dump();
  } catch (const std::exception& e) {
    return FailWrap("refresh marshal", Error(e.what()));
  }
  httptransport::Request req;
  req.Method = "POST";
  req.URL = RootPath("refresh");
  req.Header = {{"Content-Type", "application/json"}, {"User-Agent", user_agent_}, {"X-Request-Id", NewRequestID()}};
  req.Body = std::move(body);
  // The platform rotates the refresh token as it answers: an answer dropped
  // because the caller was cancelled meanwhile (a stop in the middle) would
  // leave a stored token it no longer takes. The exchange runs to its end
  // on a bounded context of its own, whatever happens to the caller.
  (void)ctx;
  auto exchange = Context::Background().WithTimeout(kRefreshBudget);
  auto resp = http_->Do(exchange.ctx, req);
  if (!resp) return FailWrap("refresh http", ErrTransient().With(resp.error()));
  const int sc = resp->StatusCode;
  if (sc == 401 || sc == 403) return Fail(ErrUnauthorized());
  if (sc >= 300 && sc < 400) return Fail(RedirectError(sc));
  if (sc < 400) {
    auto env = jsonpool::ParseFirst(resp->Body);
    if (!env) return FailWrap("refresh decode", env.error());
    try {
      const auto& data = env->at("data");
      std::string access = data.value("access_token", std::string());
      std::string refresh = data.value("refresh_token", std::string());
      int64_t expires = data.value("expires_in", int64_t{0});
      SetTokens(access, refresh, expires);
    } catch (const std::exception& e) {
      return FailWrap("refresh decode", Error(DecodeErrorText(e)));
    }
    return Ok();
  }
  ProblemDetails p = ProblemOf(sc, resp->Body);
  if (sc == 429 || sc >= 500) return Fail(ErrTransient().With(p.ToError()));
  return Fail(p.ToError());
}

}  // namespace fp::cindralclient
