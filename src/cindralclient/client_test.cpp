/*
 * Drives the platform client against a local HTTP double and checks what it sends, how long it
 * waits and which error it hands back. A fixture joins the double, a credential holder, a
 * recording clock and a captured log, and builds clients that share them. A new client holds no
 * access token, so its first answered request normally meets a 401, after which it refreshes,
 * backs off and tries again; the expected request counts and waits below include that opening
 * exchange. Tests register replies before making the call, then read back the recorded requests,
 * sleeps, log text and rotated tokens.
 */
#include "cindralclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <set>

#include "circuitbreaker/breaker.h"
#include "httptransport/transport.h"
#include "testing/audit_recorder.h"
#include "testing/instant_clock.h"
#include "testing/platform_double.h"

namespace fp::cindralclient {
namespace {

using namespace std::chrono_literals;
using testing::PlatformDouble;
using testing::Reply;

// Fails the first `failures` round trips, then passes them on.
class FlakyTransport final : public httptransport::RoundTripper {
 public:
  FlakyTransport(std::shared_ptr<httptransport::RoundTripper> inner, int failures)
      : inner_(std::move(inner)), left_(failures) {}
  Result<httptransport::Response> RoundTrip(const Context& ctx, const httptransport::Request& req) override {
    // fetch_sub returns the value before the decrement: with failures = 2 the calls see 2, 1 and
    // 0, so two fail and the third passes. The count then runs on below zero, which still passes.
    // Being atomic, it hands each failure to one call even when calls overlap.
    if (left_.fetch_sub(1) > 0) return Fail("dial tcp 127.0.0.1: connection refused");
    return inner_->RoundTrip(ctx, req);
  }

 private:
  std::shared_ptr<httptransport::RoundTripper> inner_;
  std::atomic<int> left_;
};

// A client against the platform double, with its waits recorded.
struct Fixture {
  std::unique_ptr<PlatformDouble> platform;
  std::shared_ptr<httptransport::Transport> transport = httptransport::New();
  std::shared_ptr<testing::InstantClock> clock = std::make_shared<testing::InstantClock>();
  std::shared_ptr<domain::CredentialHolder> creds = std::make_shared<domain::CredentialHolder>();
  std::shared_ptr<logging::CaptureWriter> log = std::make_shared<logging::CaptureWriter>();
  std::vector<std::string> rotated;  // refresh tokens the hook saw
  // Guards the hook's writes to rotated, which happen on whichever thread is making the call;
  // tests read rotated only after the call has returned.
  std::mutex mu;

  explicit Fixture(PlatformDouble::Options o = {}) {
    auto p = PlatformDouble::Start(std::move(o));
    // A constructor has no result to return, so a double that fails to start is thrown, and the
    // test body ends before it can use a null platform.
    if (!p) throw std::runtime_error(p.error().Text());
    platform = std::move(*p);
    // The double and the holder must start with the same refresh token, or the first refresh would
    // not match what the double expects.
    platform->SetRefreshToken("ref-seed");
    domain::Credential cred;
    cred.EdgeServerID = "es-double-1";
    cred.RefreshToken = "ref-seed";
    creds->Set(cred);
  }

  Options ClientOptions(std::shared_ptr<httptransport::RoundTripper> rt = nullptr) {
    Options o;
    // The extra slash checks that the client joins paths cleanly: EscapesIdentifiersInPaths
    // expects BaseURL followed by a single slash before v1.
    o.BaseURL = platform->BaseURL() + "/";
    o.InstanceID = "es-double-1";
    // A null rt selects the fixture's own transport; tests pass another one to put failures, a
    // breaker or different certificate settings in the way.
    o.HTTPClient = std::make_shared<httptransport::Client>(rt ? rt : transport, 5s);
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, log);
    // The holder is shared by pointer, so a token rotated by one client is seen by the other
    // clients of the same fixture.
    o.Credentials = creds;
    o.Clock = clock;
    o.OnTokensRotated = [this](const std::string&, const std::string& refresh, SysTime) {
      std::lock_guard lk(mu);
      rotated.push_back(refresh);
    };
    return o;
  }
  std::unique_ptr<Client> NewClient(std::shared_ptr<httptransport::RoundTripper> rt = nullptr) {
    return New(ClientOptions(std::move(rt)));
  }
  testing::HttpDouble& http() { return platform->Http(); }
};

// Both bounds are inclusive. With the default tolerance 1s accepts 500ms to 1.5s and 4s accepts
// 3.5s to 4.5s, so jitter passes while a skipped or repeated doubling step does not.
bool Near(Duration got, Duration want, Duration tol = 500ms) { return got >= want - tol && got <= want + tol; }

TEST(Client, FreshClientRefreshesOnFirst401AndRetriesWithTheSameRequestID) {
  Fixture f;
  auto c = f.NewClient();
  auto r = c->GetDevices(Context::Background(), "");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r) << r.error().Text();

  auto devs = f.http().Requests("GET", PlatformDouble::kDevices);
  ASSERT_EQ(devs.size(), 2u);
  // "Bearer " with nothing after it; the server trims the blank.
  EXPECT_EQ(devs[0].Header("Authorization"), "Bearer");
  EXPECT_EQ(devs[1].Header("Authorization"), "Bearer " + f.platform->AccessToken());
  // The tries of one call share a request ID, so they can be matched up; the refresh in between is
  // a request of its own and carries a different one.
  EXPECT_EQ(devs[0].Header("X-Request-Id"), devs[1].Header("X-Request-Id"));
  EXPECT_EQ(devs[0].Header("X-Request-Id").size(), 32u);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the version part open.
  EXPECT_EQ(devs[0].Header("User-Agent").rfind("ferrand-pellworth/", 0), 0u);

  auto refresh = f.http().Requests("POST", PlatformDouble::kRefresh);
  ASSERT_EQ(refresh.size(), 1u);
  // The refresh token travels in the body alone, so the refresh does not depend on an access token
  // that is missing or already refused.
  EXPECT_FALSE(refresh[0].HasHeader("Authorization"));
  EXPECT_EQ(nlohmann::json::parse(refresh[0].Body), (nlohmann::json{{"refresh_token", "ref-seed"}}));
  EXPECT_NE(refresh[0].Header("X-Request-Id"), devs[0].Header("X-Request-Id"));

  // The rotated refresh token reached the process's holder and the hook.
  EXPECT_EQ(f.creds->Get().RefreshToken, f.platform->RefreshToken());
  EXPECT_NE(f.platform->RefreshToken(), "ref-seed");
  ASSERT_EQ(f.rotated.size(), 1u);
  EXPECT_EQ(f.rotated[0], f.platform->RefreshToken());

  // The single sleep is the back-off between the refresh and the retry: a successful refresh does
  // not make the retry immediate.
  ASSERT_EQ(f.clock->Sleeps().size(), 1u);
  EXPECT_TRUE(Near(f.clock->Sleeps()[0], 1s));
}

TEST(Client, StatusMapping) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // answers of GET devices after the refresh
    std::function<void(const Result<DevicesResponse>&)> check;
    // Counts the opening 401 too. The 503 row expects 5: the 401 and four 503s use up the five
    // attempts, and the fifth scripted 503 is never asked for.
    std::size_t requests;                 // GET devices requests in all
    // A 429 puts its Retry-After wait in front of the usual back-off. "3" gives 3s then 2s, and an
    // unreadable value gives 5s then 2s. A past date adds no wait, which leaves the 2s alone.
    std::vector<Duration> waits;          // after the first 401's backoff
  };
  // Gives null both for a success and for an error that carries no ProblemDetails, so a row's null
  // check covers the two at once.
  auto problem_of = [](const Result<DevicesResponse>& r) -> const ProblemDetails* {
    return r ? nullptr : As<ProblemDetails>(r.error());
  };
  const std::vector<Case> cases = {
      {"403 is revoked", {Reply::JSON(403, "{}")},
       [](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), ErrRevoked()));
         EXPECT_EQ(r.error().Text(), "cindral: revoked (403)");
       },
       2, {}},
      {"404 with only the error envelope", {Reply::JSON(404, R"({"ok":false,"error":{"code":"not_found","message":"no such agent"}})")},
       [&](const auto& r) {
         auto* p = problem_of(r);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->Status, 404);
         // Without a "title" member the envelope's code becomes the title and its message the
         // detail, and the error text joins the two with a dash.
         EXPECT_EQ(p->Title, "not_found");
         EXPECT_EQ(p->Detail, "no such agent");
         EXPECT_EQ(r.error().Text(), "cindral 404: not_found \u2014 no such agent");
       },
       2, {}},
      {"problem title kept, envelope message as detail",
       {Reply::JSON(409, R"({"title":"conflict","error":{"code":"dup","message":"already there"}})")},
       [&](const auto& r) {
         auto* p = problem_of(r);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->Title, "conflict");
         EXPECT_EQ(p->Detail, "already there");
       },
       2, {}},
      {"422 without a JSON body", {Reply{.Status = 422, .Body = "nope", .ContentType = "text/plain"}},
       [&](const auto& r) {
         auto* p = problem_of(r);
         ASSERT_NE(p, nullptr);
         // A body that is not JSON yields the fixed title and an empty detail. The raw "nope" is
         // not passed on, and the text drops the dash because nothing would follow it.
         EXPECT_EQ(p->Title, "unknown server error");
         EXPECT_EQ(p->Detail, "");
         EXPECT_EQ(r.error().Text(), "cindral 422: unknown server error");
       },
       2, {}},
      {"301 with a device list is no answer",
       {Reply::JSON(301, R"({"devices":[]})").With("Location", "http://127.0.0.1:9/elsewhere")},
       [&](const auto& r) {
         // The body would decode as a valid device list, so the status has to be judged before the
         // body. The error is not transient either, hence two requests and no further back-off.
         ASSERT_FALSE(r);
         auto* p = problem_of(r);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->Status, 301);
         EXPECT_FALSE(Is(r.error(), ErrTransient()));
         EXPECT_EQ(r.error().Text(), "cindral 301: redirect not followed");
       },
       2, {}},
      {"307 is no answer either", {Reply::JSON(307, R"({"devices":[]})").With("Location", "/v1/x")},
       [&](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "cindral 307: redirect not followed");
       },
       2, {}},
      {"304 is a success", {Reply{.Status = 304}},
       [](const auto& r) {
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_TRUE(r->NotModified);
       },
       2, {}},
      {"five 5xx wrap transient", testing::Times(5, Reply::JSON(503, R"({"title":"maintenance"})")),
       [](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), ErrTransient()));
         // The last answer's problem is kept behind the transient prefix, so the caller can test
         // for the error kind and still read the reason.
         EXPECT_EQ(r.error().Text(), "cindral: transient: cindral 503: maintenance");
       },
       5, {2s, 4s, 8s}},
      {"429 with seconds", {Reply::JSON(429, "{}").With("Retry-After", "3"), Reply::JSON(200, R"({"devices":[]})")},
       [](const auto& r) { ASSERT_TRUE(r) << r.error().Text(); }, 3, {3s, 2s}},
      {"429 with a past date",
       {Reply::JSON(429, "{}").With("Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"), Reply::JSON(200, R"({"devices":[]})")},
       [](const auto& r) { ASSERT_TRUE(r) << r.error().Text(); }, 3, {2s}},
      {"429 unreadable", {Reply::JSON(429, "{}").With("Retry-After", "soon"), Reply::JSON(200, R"({"devices":[]})")},
       [](const auto& r) { ASSERT_TRUE(r) << r.error().Text(); }, 3, {5s, 2s}},
      // A negative wait would mean retrying at once: it reads as no value.
      {"429 negative", {Reply::JSON(429, "{}").With("Retry-After", "-30"), Reply::JSON(200, R"({"devices":[]})")},
       [](const auto& r) { ASSERT_TRUE(r) << r.error().Text(); }, 3, {5s, 2s}},
      {"429 five times", testing::Times(5, Reply::JSON(429, "{}").With("Retry-After", "0")),
       [](const auto& r) {
         ASSERT_FALSE(r);
         // A Retry-After of 0 records no sleep of its own, which leaves the same 2s, 4s and 8s as
         // in the 503 row.
         EXPECT_EQ(r.error().Text(), "cindral: transient");
       },
       5, {2s, 4s, 8s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Routes are tried newest first: one 401 (the client has no access
    // token yet), then the case's answers.
    f.http().Script("GET", PlatformDouble::kDevices, c.replies);
    // Has to come after Script: registered earlier, it would be tried after the case's answers,
    // and a 403 would end the call before any 401. Once its one reply is used up, requests fall
    // through to the scripted route.
    f.http().Queue("GET", PlatformDouble::kDevices, {Reply::JSON(401, "{}")});
    auto c1 = f.NewClient();
    auto r = c1->GetDevices(Context::Background(), "");
    // A failed ASSERT inside the lambda leaves only the lambda, so the counts and waits below are
    // still checked for this row.
    c.check(r);
    EXPECT_EQ(f.http().Count("GET", PlatformDouble::kDevices), c.requests);
    auto sleeps = f.clock->Sleeps();
    // Taking begin() + 1 below needs at least one element, so this must stop the test instead of
    // merely noting the failure.
    ASSERT_GE(sleeps.size(), 1u);
    EXPECT_TRUE(Near(sleeps[0], 1s));
    std::vector<Duration> rest(sleeps.begin() + 1, sleeps.end());
    ASSERT_EQ(rest.size(), c.waits.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Retry-After waits are exact; back-offs carry their jitter.
      EXPECT_TRUE(Near(rest[i], c.waits[i])) << i << ": " << rest[i].count();
    }
  }
}

TEST(Client, RefreshesOnTheFirst401WhateverTheAttempt) {
  Fixture f;
  // The first two GETs fail before reaching the platform and cause no refresh. The third gets the
  // 401, so the refresh falls on a later attempt than in the other tests.
  auto flaky = std::make_shared<FlakyTransport>(f.transport, 2);
  auto c = f.NewClient(flaky);
  auto r = c->GetDevices(Context::Background(), "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(f.http().Count("POST", PlatformDouble::kRefresh), 1u);
  EXPECT_EQ(f.log->Count("cindral request failed"), 2);
  // A 401 on the last attempt still gets a try with the new token.
  Fixture g;
  // Four failures and then the 401 use up all five attempts. The retry with the new token is a
  // sixth try, and the double sees only the last two.
  auto flaky4 = std::make_shared<FlakyTransport>(g.transport, 4);
  auto c4 = g.NewClient(flaky4);
  auto r4 = c4->GetDevices(Context::Background(), "");
  ASSERT_TRUE(r4) << r4.error().Text();
  EXPECT_EQ(g.http().Count("GET", PlatformDouble::kDevices), 2u);
}

TEST(Client, RefreshFailuresOtherThanRefusalAreTransient) {
  struct Case {
    std::string name;
    std::vector<Reply> refresh;  // scripted answers of the refresh endpoint before the double's own
    bool ok;
    // Read only when the call fails: true for a refusal of the credential by 401 or 403, false for
    // trouble that may pass, which must then be transient.
    bool unauthorized;
  };
  const std::vector<Case> cases = {
      {"refresh 503 then fine", {Reply::JSON(503, "{}")}, true, false},
      {"refresh 429 then fine", {Reply::JSON(429, "{}")}, true, false},
      {"refresh refused 401", testing::Times(5, Reply::JSON(401, "{}")), false, true},
      {"refresh refused 403", testing::Times(5, Reply::JSON(403, "{}")), false, true},
      {"refresh 5xx throughout", testing::Times(5, Reply::JSON(502, "{}")), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The queued replies stand in front of the double's own refresh handling: one 503 lets a later
    // refresh succeed, while five refusals are enough to keep the call from succeeding.
    f.http().Queue("POST", PlatformDouble::kRefresh, c.refresh);
    auto cl = f.NewClient();
    auto r = cl->GetDevices(Context::Background(), "");
    // Unlike ASSERT_TRUE(r), this comparison can fail while r holds a value, so error() may be
    // read only behind the check.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!r) {
      EXPECT_EQ(Is(r.error(), ErrUnauthorized()), c.unauthorized) << r.error().Text();
      if (!c.unauthorized) {
        EXPECT_TRUE(Is(r.error(), ErrTransient())) << r.error().Text();
      }
    }
  }
}

// The access token's lifetime as the platform states it, held within what
// a time point can represent: no overflow into the past, no negative life.
TEST(Client, ExpiresInStaysWithinATimePoint) {
  struct Case {
    const char* name;
    // Kept as text and spliced into the JSON, so the largest 64-bit integer reaches the client
    // digit for digit.
    const char* expires_in;
    Duration want;
  };
  // 9223372036854775807 seconds counted in finer ticks would overflow, so the lifetime is held to
  // 24 * 366 * 10 = 87840 hours. A lifetime of -5 becomes 0, meaning the token expires at the
  // moment of the refresh.
  const Case cases[] = {
      {"an hour", "3600", 1h},
      {"the largest integer", "9223372036854775807", std::chrono::hours(24 * 366 * 10)},
      {"negative", "-5", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http().Queue("POST", PlatformDouble::kRefresh,
                   {Reply::JSON(200, std::string(R"({"data":{"access_token":"acc","refresh_token":"ref-2","expires_in":)") +
                                         c.expires_in + "}}")});
    auto cl = f.NewClient();
    // Taken from the clock the client was given. The exact comparison below depends on the client
    // computing the expiry from that same clock and not from system time.
    const SysTime before = f.clock->Now();
    auto st = cl->Refresh(Context::Background());
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(cl->AccessExpiringAt() - before, c.want);
  }
}

TEST(Client, RefreshThroughAnOpenBreakerIsTransient) {
  Fixture f;
  circuitbreaker::Options bo;
  // One failure is enough to open the breaker, so the single failing call below puts it in the
  // state the test needs.
  bo.MaxFailures = 1;
  std::shared_ptr<circuitbreaker::Breaker> breaker = *circuitbreaker::New(std::move(bo));
  (void)breaker->Do(Context::Background(), [] { return Status(Fail("boom")); });
  ASSERT_EQ(breaker->State(), circuitbreaker::kOpen);
  auto cl = f.NewClient(circuitbreaker::NewTransport(f.transport, breaker));
  auto st = cl->Refresh(Context::Background());
  ASSERT_FALSE(st);
  // The error answers to both kinds: transient for callers that decide on retries, and ErrOpen as
  // the cause. It must not read as unauthorized, because the platform never judged the credential.
  EXPECT_TRUE(Is(st.error(), ErrTransient())) << st.error().Text();
  EXPECT_TRUE(Is(st.error(), circuitbreaker::ErrOpen()));
  EXPECT_FALSE(Is(st.error(), ErrUnauthorized()));
  // The breaker sits in front of the real transport and refuses the round trip itself, so nothing
  // reaches the platform.
  EXPECT_EQ(f.http().Requests().size(), 0u);
}

TEST(Client, ClientsSharingTheHolderUseTheRotatedRefreshToken) {
  Fixture f;
  auto a = f.NewClient();
  auto b = f.NewClient();
  // This call uses up ref-seed and stores its successor in the holder. Client b still has no
  // access token, so its own call also meets a 401 and has to refresh.
  ASSERT_TRUE(a->GetDevices(Context::Background(), ""));
  // b never saw the rotation itself; it reads the holder's newest token.
  auto r = b->GetConfig(Context::Background(), "");
  ASSERT_TRUE(r) << r.error().Text();
  auto refreshes = f.http().Requests("POST", PlatformDouble::kRefresh);
  ASSERT_EQ(refreshes.size(), 2u);
  // The body holds only the refresh token, so differing bodies show that b did not send the one a
  // had already spent.
  EXPECT_NE(refreshes[0].Body, refreshes[1].Body);
  EXPECT_EQ(f.creds->Get().RefreshToken, f.platform->RefreshToken());
}

TEST(Client, CancelDuringBackoffReturnsAtOnce) {
  Fixture f;
  auto manual = std::make_shared<ManualClock>();
  auto o = f.ClientOptions();
  // Sleeps on this clock do not pass by themselves, so the call stays in its back-off until it is
  // cancelled.
  o.Clock = manual;
  auto cl = New(std::move(o));
  // The first answer is a 503 and not a 401, so the client goes straight into a back-off without
  // refreshing.
  f.http().Script("GET", PlatformDouble::kConfig, {Reply::JSON(503, "{}")});
  auto [ctx, cancel] = Context::Background().WithCancel();
  testing::CancelOnExit guard{cancel};
  std::optional<Result<ConfigResponse>> got;
  std::jthread t([&, ctx = ctx] { got = cl->GetConfig(ctx, ""); });
  // Waits until the call is really asleep; cancelling sooner could hit the request in flight and
  // test a different path.
  ASSERT_TRUE(manual->WaitForSleepers(1));
  cancel();
  // The join orders the thread's write to got before the reads below, so got needs no lock.
  t.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(Is(got->error(), ErrCanceled()));
  EXPECT_EQ(f.http().Count("GET", PlatformDouble::kConfig), 1u);
}

TEST(Client, BodyIsSentWholeOnEveryAttempt) {
  Fixture f;
  // The two replies cover both reasons for sending again: a retry after a refresh and one after a
  // server error. The third POST gets the double's own answer.
  f.http().Queue("POST", PlatformDouble::kHeartbeat, {Reply::JSON(401, "{}"), Reply::JSON(500, "{}")});
  auto cl = f.NewClient();
  HeartbeatRequest hb;
  hb.UptimeSeconds = 42;
  hb.AgentVersion = "v9";
  ASSERT_TRUE(cl->PostHeartbeat(Context::Background(), hb));
  auto posts = f.http().Requests("POST", PlatformDouble::kHeartbeat);
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.Body, posts[0].Body);
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(nlohmann::json::parse(posts[0].Body)["uptime_seconds"], 42);
}

TEST(Client, FirstProtocolHookRunsOncePerClient) {
  Fixture f;
  auto o = f.ClientOptions();
  std::vector<std::string> protos;
  o.OnFirstProto = [&](const std::string& p) { protos.push_back(p); };
  auto cl = New(std::move(o));
  // The first call takes three round trips (401, refresh, retry) and the other two one each, so
  // the hook stays at one run over five answers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cl->GetConfig(Context::Background(), ""));
  ASSERT_EQ(protos.size(), 1u);
  EXPECT_EQ(protos[0], "HTTP/1.1");
  EXPECT_EQ(cl->NegotiatedProto(), "HTTP/1.1");
}

TEST(Client, HTTPSWithCertificateChecking) {
  Fixture f(PlatformDouble::Options{.TLS = true});
  f.platform->SetRefreshToken("ref-seed");
  httptransport::Options to;
  to.CAFile = f.platform->Http().CA()->CACertFile();
  auto trusted = std::make_shared<httptransport::Transport>(to);
  auto cl = f.NewClient(trusted);
  auto r = cl->GetDevices(Context::Background(), "");
  ASSERT_TRUE(r) << r.error().Text();
  // Without the test CA the certificate is refused and nothing is sent.
  auto untrusted = f.NewClient(std::make_shared<httptransport::Transport>());
  // A refused certificate says nothing about the credential, so the failure is transient. The
  // count of 1 below is the trusted client's refresh.
  auto bad = untrusted->Refresh(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrTransient()));
  EXPECT_EQ(f.http().Count("POST", PlatformDouble::kRefresh), 1u);
}

TEST(Client, EscapesIdentifiersInPaths) {
  Fixture f;
  auto o = f.ClientOptions();
  // Encoding the slashes turns the whole id into one segment, es%2F..%2Fx, where the dots can stay
  // as they are because they no longer form a segment of their own.
  o.InstanceID = "es/../x";
  auto cl = New(std::move(o));
  EXPECT_EQ(cl->AgentPath("config"), f.platform->BaseURL() + "/v1/sensors/edge-servers/es%2F..%2Fx/config");
  (void)cl->UpdateDeviceMasks(Context::Background(), "..", "");
  auto reqs = f.http().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Method, "PUT");
  // Sent escaped, so no part of either id became a path separator or a
  // dot segment on the way.
  EXPECT_EQ(reqs[0].Target, "/v1/sensors/edge-servers/es%2F..%2Fx/devices/%2E%2E/masks");
  EXPECT_EQ(EscapeSegment("a b/c?d#e"), "a%20b%2Fc%3Fd%23e");
  // A segment made up only of dots would be resolved as a path step, so here the dots themselves
  // are encoded, as in the %2E%2E above.
  EXPECT_EQ(EscapeSegment("."), "%2E");
}

TEST(Client, NoTokenInLogsOrErrors) {
  Fixture f;
  f.http().Queue("GET", PlatformDouble::kConfig,
                 {Reply::JSON(401, "{}"), Reply{.Status = 200, .Body = R"({"data":{"tags":{"a":1}},"config":{}})"}});
  // One failed round trip comes before the queued replies, so the log also holds a transport
  // failure to search.
  auto flaky = std::make_shared<FlakyTransport>(f.transport, 1);
  auto cl = f.NewClient(flaky);
  auto r = cl->GetConfig(Context::Background(), "");
  // The 200 answer gives tag "a" the number 1 where Tags holds strings, so decoding fails after a
  // successful refresh, when the client holds live tokens that could leak into the message.
  ASSERT_FALSE(r);
  std::string texts = r.error().Text() + f.log->Text();
  // Brings in a second source of error text, a refresh that the platform refuses.
  f.platform->SetRefuseAll(true);
  auto refused = cl->Refresh(Context::Background());
  ASSERT_FALSE(refused);
  texts += refused.error().Text();
  for (const auto& t : f.platform->IssuedTokens()) EXPECT_EQ(texts.find(t), std::string::npos) << t;
  EXPECT_EQ(texts.find("ref-seed"), std::string::npos);
}

TEST(Client, PlatformBodiesInErrorsAreRedactedAndBounded) {
  Fixture f;
  auto cl = f.NewClient();
  // The first call refreshes, so the client holds an access token to echo.
  ASSERT_TRUE(cl->GetConfig(Context::Background(), ""));
  const std::string access = f.platform->AccessToken();
  const std::string refresh = f.creds->Get().RefreshToken;
  // Searching for an empty string finds it at position 0, so with an empty token the checks below
  // would fail for a misleading reason.
  ASSERT_FALSE(access.empty());
  // Puts the client's own tokens into the fields that end up in error text, with 4000 characters
  // of padding to exceed the length limit.
  nlohmann::json echo{{"title", "bad bearer " + access},
                      {"detail", "refresh " + refresh + " " + std::string(4000, 'x')}};
  f.http().Script("GET", PlatformDouble::kDevices, {Reply::JSON(400, echo.dump())});
  auto r = cl->GetDevices(Context::Background(), "");
  ASSERT_FALSE(r);
  const std::string text = r.error().Text() + f.log->Text();
  EXPECT_EQ(text.find(access), std::string::npos) << text;
  EXPECT_EQ(text.find(refresh), std::string::npos) << text;
  EXPECT_NE(text.find("bad bearer REDACTED"), std::string::npos) << text;
  auto* p = As<ProblemDetails>(r.error());
  ASSERT_NE(p, nullptr);
  EXPECT_LE(p->Detail.size(), kMaxProblemText);
  // The message joins a prefix, the title and the detail, so its bound is a multiple of the limit
  // for a single field.
  EXPECT_LE(r.error().Text().size(), 3 * kMaxProblemText);

  // A 5xx run keeps its (redacted) problem as the cause of the transient error.
  f.http().Script("GET", PlatformDouble::kDevices, testing::Times(5, Reply::JSON(503, echo.dump())));
  auto t = cl->GetDevices(Context::Background(), "");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().find(access), std::string::npos) << t.error().Text();
  // The captured log keeps growing, so this second search also covers the lines written during the
  // 503 run.
  EXPECT_EQ(f.log->Text().find(access), std::string::npos);
}

TEST(Client, RetryAfterPastTheDeadlineGivesUpAtOnceWithTheWait) {
  Fixture f;
  f.http().Script("GET", PlatformDouble::kDevices, {Reply::JSON(429, "{}").With("Retry-After", "600")});
  f.http().Queue("GET", PlatformDouble::kDevices, {Reply::JSON(401, "{}")});
  auto cl = f.NewClient();
  // Of these 60s the first back-off takes about 1s, so a 600s wait cannot fit and sleeping through
  // part of it would gain nothing.
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  auto r = cl->GetDevices(ctx, "");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTransient()));
  // The error keeps the requested wait, so the caller can schedule its own next try.
  auto* ra = As<RateLimited>(r.error());
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->RetryAfter, 600s);
  EXPECT_EQ(f.http().Count("GET", PlatformDouble::kDevices), 2u);
  // Only the back-off after the first 401: no wait for the Retry-After.
  EXPECT_EQ(f.clock->Sleeps().size(), 1u);
}

// A back-off that would end past the caller's deadline is not slept: the
// call ends at once with the failure that made it wait, never with a
// refused credential.
TEST(Client, BackoffPastTheDeadlineEndsTheCallWithTheLastFailure) {
  struct Case {
    std::string name;
    std::vector<Reply> first;  // the answer that makes the call wait
    std::string text;
    bool transient;
  };
  const std::vector<Case> cases = {
      // The refresh after a 401 succeeded: no refusal of the credential.
      {"after a refresh", {Reply::JSON(401, "{}")}, "context deadline exceeded", false},
      {"after a 503", {Reply::JSON(503, R"({"title":"maintenance"})")},
       "context deadline exceeded: cindral: transient: cindral 503: maintenance", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http().Queue("GET", PlatformDouble::kDevices, c.first);
    auto cl = f.NewClient();
    // The deadline is an hour off in real time, so the requests never meet
    // it; on the client's clock only 100 ms of it are left, where the first
    // back-off (at least 500 ms) fits nowhere.
    auto [ctx, cancel] = Context::Background().WithDeadline(f.clock->Steady() + 1h);
    f.clock->Advance(1h - 100ms);
    auto r = cl->GetDevices(ctx, "");
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
    EXPECT_EQ(Is(r.error(), ErrTransient()), c.transient);
    EXPECT_FALSE(Is(r.error(), ErrUnauthorized()));
    // In the 401 row the refresh did succeed, but the back-off comes before the retry, so the new
    // token is not tried within this call.
    EXPECT_EQ(f.http().Count("GET", PlatformDouble::kDevices), 1u);
    EXPECT_TRUE(f.clock->Sleeps().empty());
  }
}

TEST(Client, ConcurrentCallsAnswered401RefreshOnce) {
  Fixture f;
  auto cl = f.NewClient();
  // Both calls are sent before either refreshes: each is answered 401.
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::condition_variable cv;
  f.http().Handle("GET", PlatformDouble::kConfig, [&](const testing::RecordedRequest&) {
    std::unique_lock lk(mu);
    const int n = ++arrived;
    cv.notify_all();
    // The first two arrivals are the original calls. Later ones are their retries and get the
    // answer that ends the call.
    if (n > 2) return Reply::JSON(200, R"({"data":{},"config":{}})");
    // Waiting releases the lock, which lets the second request in to raise the count. The 10s
    // limit turns a missing second request into a failed test instead of a hang.
    cv.wait_for(lk, 10s, [&] { return arrived.load() >= 2; });
    return Reply::JSON(401, "{}");
  });
  auto call = [&] { return cl->GetConfig(Context::Background(), ""); };
  std::optional<Result<ConfigResponse>> a, b;
  {
    // The threads join at the end of this block, so a and b are fully written before they are
    // read.
    std::jthread t1([&] { a = call(); });
    std::jthread t2([&] { b = call(); });
  }
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(*a) << a->error().Text();
  EXPECT_TRUE(*b) << b->error().Text();
  // The second of the pair found the access token already new and retried
  // with it; a second refresh would have rotated the tokens under the first.
  EXPECT_EQ(f.http().Count("POST", PlatformDouble::kRefresh), 1u);
}

TEST(RetryAfter, Parses) {
  // A fixed moment, noon on 1 January 2026, so a date of 12:00:10 that day must come out as
  // exactly 10s.
  const SysTime now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 12h;
  struct Case {
    const char* value;
    Duration want;
  };
  // Empty and unreadable values fall back to 5s, and dates are read in three notations. A date in
  // the past comes out negative, which the client treats as no wait.
  const Case cases[] = {
      {"", 5s},
      {"3", 3s},
      {"1.5", 1500ms},
      {" 2 ", 2s},
      {"soon", 5s},
      {"Thu, 01 Jan 2026 12:00:10 GMT", 10s},
      {"Thursday, 01-Jan-26 12:00:20 GMT", 20s},
      {"Thu Jan  1 12:00:30 2026", 30s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", (std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + 8h + 49min + 37s) - now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
  // Waits are capped at one day, so a huge number can neither overflow nor park a call for years.
  EXPECT_EQ(ParseRetryAfter("99999999999999", now), std::chrono::hours(24));
  // A decimal point is accepted but exponent notation is not, so "1e3" falls back to 5s and does
  // not become 1000s.
  EXPECT_EQ(ParseRetryAfter("1e3", now), 5s);
}

TEST(Problem, DecodesAndFormats) {
  struct Case {
    const char* name;
    const char* body;
    const char* title;
    const char* detail;
  };
  // An envelope counts only with a code: without one its message is dropped too. Empty input and
  // JSON that is not an object give the same fixed title, so decoding always yields a usable
  // problem.
  const Case cases[] = {
      {"problem", R"({"type":"t","title":"bad","detail":"worse","instance":"/x"})", "bad", "worse"},
      {"envelope", R"({"ok":false,"error":{"code":"E1","message":"m"}})", "E1", "m"},
      {"envelope without code", R"({"ok":false,"error":{"message":"m"}})", "unknown server error", ""},
      {"empty", "", "unknown server error", ""},
      {"array", "[1]", "unknown server error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TryDecodeProblem(c.body);
    EXPECT_EQ(p.Title, c.title);
    EXPECT_EQ(p.Detail, c.detail);
  }
}

}  // namespace
}  // namespace fp::cindralclient
