// The platform API operations against the platform double.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cindralclient/client.h"
#include "httptransport/transport.h"
#include "testing/instant_clock.h"
#include "testing/platform_double.h"

namespace fp::cindralclient {
namespace {

using namespace std::chrono_literals;
using testing::PlatformDouble;
using testing::Reply;

// Each test calls an operation of the client against an HTTP double and then checks the result
// together with the traces the call left behind. A test builds an Api, whose constructor starts
// the double, gets a client from NewClient, puts any special replies in place and only then makes
// the call. Fixture and client share the clock, the log and the transport, so waits and log
// records can be read back afterwards. With no special reply in place, the double answers by
// itself.
struct Api {
  std::unique_ptr<PlatformDouble> platform;
  // The client waits out its back-off on this clock, and the tests read the recorded waits through
  // Slept() and Sleeps().
  std::shared_ptr<testing::InstantClock> clock = std::make_shared<testing::InstantClock>();
  std::shared_ptr<logging::CaptureWriter> log = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<httptransport::Transport> transport = httptransport::New();

  Api() {
    auto p = PlatformDouble::Start();
    // A constructor has no result to return, so a failed start is thrown; going on would leave
    // platform null for NewClient and http() to dereference.
    if (!p) throw std::runtime_error(p.error().Text());
    platform = std::move(*p);
  }
  // An enrolment client (no identity) or, with `enrolled`, one holding a
  // refresh token the double accepts.
  std::unique_ptr<Client> NewClient(bool enrolled) {
    Options o;
    o.BaseURL = platform->BaseURL();
    // Five seconds per request instead of the client's default of 30.
    o.HTTPClient = std::make_shared<httptransport::Client>(transport, 5s);
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, log);
    o.Clock = clock;
    if (enrolled) {
      // The double and the holder must agree on this token. The client starts without an access
      // token, so its first authenticated call is answered 401 and refreshes with "ref-seed"; a
      // different value here would make that refresh fail.
      platform->SetRefreshToken("ref-seed");
      o.InstanceID = "es-double-1";
      o.Credentials = std::make_shared<domain::CredentialHolder>();
      o.Credentials->Set({.EdgeServerID = "es-double-1", .RefreshToken = "ref-seed"});
    }
    return New(std::move(o));
  }
  testing::HttpDouble& http() { return platform->Http(); }
};

// Only the token varies between tests. The other fields are fixed, which lets a test compare the
// whole request body as text.
RegisterRequest Enrol(std::string token) {
  RegisterRequest r;
  r.EnrollmentToken = std::move(token);
  r.Hostname = "edge-7";
  r.AgentVersion = "v1.2.0";
  r.OS = "linux";
  r.Arch = "amd64";
  return r;
}

TEST(Register, SucceedsAfterFour503AndGivesUpAfterFive) {
  struct Case {
    const char* name;
    int failures;
    bool ok;
  };
  // The two cases sit on either side of the limit of five attempts: after four failures the fifth
  // attempt succeeds, while a fifth failure leaves none.
  const Case cases[] = {{"four 503 then 200", 4, true}, {"five 503", 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api a;
    // Once the queued replies are used up the double answers for itself, which is where the 200 of
    // the first case comes from.
    a.http().Queue("POST", PlatformDouble::kRegister,
                   testing::Times(c.failures, Reply::JSON(503, R"({"title":"busy","detail":"later"})")));
    auto cl = a.NewClient(false);
    auto r = cl->Register(Context::Background(), Enrol("good"));
    EXPECT_EQ(r.has_value(), c.ok);
    // Four in both cases, since five attempts have four gaps between them and the last failure is
    // not followed by a retry.
    EXPECT_EQ(a.log->Count("retrying /register"), 4);
    auto reqs = a.http().Requests("POST", PlatformDouble::kRegister);
    ASSERT_EQ(reqs.size(), 5u);
    // A set drops duplicates, so its size matches the number of requests only when no id repeats.
    // Do differs: it sets one id before its loop and keeps it for all attempts.
    std::set<std::string> ids;
    for (const auto& q : reqs) {
      ids.insert(q.Header("X-Request-Id"));
      EXPECT_FALSE(q.HasHeader("Authorization"));
    }
    EXPECT_EQ(ids.size(), 5u);  // a new id for every attempt
    // Back-offs of 1, 2, 4 and 8 s add up to 15 s. Jitter shifts each of the four by up to half a
    // second, so the sum moves by at most 2 s either way.
    EXPECT_TRUE(a.clock->Slept() > 13s && a.clock->Slept() < 17s) << a.clock->Slept().count();
    if (r) {
      EXPECT_EQ(r->InstanceID, "es-double-1");
      EXPECT_EQ(r->RefreshToken, a.platform->RefreshToken());
      // Registration also stores the access token in the client, so a later call need not begin
      // with a refresh.
      EXPECT_EQ(cl->CurrentAccessToken(), a.platform->AccessToken());
    } else {
      // The part from "cindral 503" on is ProblemDetails::Text(): status, title, then the detail
      // after a dash.
      EXPECT_EQ(r.error().Text(), "register: gave up after 5 attempts: cindral 503: busy \u2014 later");
    }
    // Comparing text rather than parsed JSON also pins the order of the members.
    EXPECT_EQ(reqs[0].Body,
              R"({"enrollment_token":"good","hostname":"edge-7","agent_version":"v1.2.0","os":"linux","arch":"amd64"})");
    // The token never reaches the log.
    EXPECT_EQ(a.log->Text().find("\"good\""), std::string::npos);
  }
}

// Registration maps statuses differently from Do, which turns a 403 into ErrRevoked and waits out
// the Retry-After of a 429. Here both come back at once as problem details.
TEST(Register, RefusalsEndAtOnce) {
  struct Case {
    const char* name;
    Reply reply;
    bool unauthorized;
    int status;  // of the problem details, when not unauthorized
  };
  const Case cases[] = {
      {"401", Reply::JSON(401, "{}"), true, 0},
      {"403 is a problem, not revoked", Reply::JSON(403, R"({"title":"forbidden"})"), false, 403},
      {"429", Reply::JSON(429, "{}").With("Retry-After", "1"), false, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api a;
    a.http().Script("POST", PlatformDouble::kRegister, {c.reply});
    auto r = a.NewClient(false)->Register(Context::Background(), Enrol("good"));
    ASSERT_FALSE(r);
    EXPECT_EQ(Is(r.error(), ErrUnauthorized()), c.unauthorized);
    EXPECT_FALSE(Is(r.error(), ErrRevoked()));
    if (!c.unauthorized) {
      // The status comes from the HTTP answer, as the bodies carry none. The pointer is null when
      // the error holds no ProblemDetails, hence the assertion before it is used.
      auto* p = As<ProblemDetails>(r.error());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->Status, c.status);
    }
    EXPECT_EQ(a.http().Count("POST", PlatformDouble::kRegister), 1u);
    // Not even the one second asked for by the 429 case is waited.
    EXPECT_TRUE(a.clock->Sleeps().empty());
  }
  // No reply is scripted here, so the double itself judges the token and refuses it.
  Api bad;
  auto r = bad.NewClient(false)->Register(Context::Background(), Enrol("wrong"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnauthorized()));
}

TEST(Register, AnswersThatAreNoEnrolmentFail) {
  // Wraps data in the platform's success envelope, so each case fails for what its data lacks and
  // not for a missing envelope.
  auto ok_body = [](nlohmann::json data) { return nlohmann::json{{"ok", true}, {"data", data}}.dump(); };
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // the error text
  };
  const Case cases[] = {
      {"301 with an identity in its body",
       Reply::JSON(301, ok_body({{"instance_id", "es-x"}, {"refresh_token", "ref-x"}})).With("Location", "/elsewhere"),
       "register: cindral 301: redirect not followed"},
      {"no instance id", Reply::JSON(200, ok_body({{"access_token", "acc-x"}, {"refresh_token", "ref-x"}})),
       "register decode: answer has no instance_id"},
      {"empty refresh token",
       Reply::JSON(200, ok_body({{"instance_id", "es-x"}, {"access_token", "acc-x"}, {"refresh_token", ""}})),
       "register decode: answer has no refresh_token"},
      {"an error that echoes the enrolment token",
       Reply::JSON(400, nlohmann::json{{"title", "token enrol-secret-99 is malformed"}}.dump()),
       "cindral 400: token REDACTED is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api a;
    a.http().Script("POST", PlatformDouble::kRegister, {c.reply});
    // Redaction looks for the exact text of the secret, so this token must be the one that the
    // last case echoes in its title.
    auto r = a.NewClient(false)->Register(Context::Background(), Enrol("enrol-secret-99"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // A broken answer says nothing about the token, so it must not read as a refused credential.
    EXPECT_FALSE(Is(r.error(), ErrUnauthorized()));
    EXPECT_EQ(a.http().Count("POST", PlatformDouble::kRegister), 1u);
    EXPECT_EQ(a.log->Text().find("enrol-secret-99"), std::string::npos);
  }
}

TEST(GetConfig, ETagsAndBodies) {
  Api a;
  auto cl = a.NewClient(true);
  // Paused and Tags are read from "data", while "config" is only checked through RawJSON, which
  // keeps the body's text.
  a.platform->SetConfigBody(R"({"data":{"paused":true,"tags":{"site":"north"}},"config":{"update.enabled":true}})");
  auto full = cl->GetConfig(Context::Background(), "");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_FALSE(full->NotModified);
  EXPECT_TRUE(full->Paused);
  EXPECT_EQ(full->Tags, (std::map<std::string, std::string>{{"site", "north"}}));
  EXPECT_EQ(full->ETag, a.platform->ConfigETag());
  EXPECT_NE(full->RawJSON.find("update.enabled"), std::string::npos);
  // The loop covers each GET of the call, including the one answered 401 before the refresh, as Do
  // resends the same request.
  for (const auto& q : a.http().Requests("GET", PlatformDouble::kConfig)) EXPECT_FALSE(q.HasHeader("If-None-Match"));

  auto same = cl->GetConfig(Context::Background(), full->ETag);
  ASSERT_TRUE(same);
  // Do lets a 304 through as an answer, although it fails the other 3xx statuses as redirects.
  EXPECT_TRUE(same->NotModified);
  EXPECT_EQ(same->ETag, full->ETag);
  EXPECT_EQ(a.http().Requests("GET", PlatformDouble::kConfig).back().Header("If-None-Match"), full->ETag);

  // A 304 returns the tag that was sent, whatever the answer's header says.
  a.http().Script("GET", PlatformDouble::kConfig, {Reply{.Status = 304, .Headers = {{"ETag", "\"other\""}}}});
  auto sent = cl->GetConfig(Context::Background(), "\"mine\"");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ETag, "\"mine\"");

  // Without "data" the call still succeeds with default values, and the tag is empty because this
  // reply has no ETag header.
  a.http().Script("GET", PlatformDouble::kConfig, {Reply::JSON(200, R"({"config":{"a":"b"}})")});
  auto nodata = cl->GetConfig(Context::Background(), "");
  ASSERT_TRUE(nodata);
  EXPECT_FALSE(nodata->Paused);
  EXPECT_TRUE(nodata->Tags.empty());
  EXPECT_EQ(nodata->RawJSON, R"({"config":{"a":"b"}})");
  EXPECT_EQ(nodata->ETag, "");

  // The JSON value is complete, but the text after it makes the whole body invalid.
  a.http().Script("GET", PlatformDouble::kConfig, {Reply::JSON(200, R"({"config":{}} trailing)")});
  auto bad = cl->GetConfig(Context::Background(), "");
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().Text().rfind("decode config: ", 0), 0u) << bad.error().Text();
}

TEST(GetDevices, DecodesTheList) {
  Api a;
  auto cl = a.NewClient(true);
  // The second device has only an id and a flag, to show what absent members become: empty config
  // text and a zero time.
  a.platform->SetDevicesJSON(R"([
    {"id":"cam-1","name":"Gate","kind":"camera","stream_url":"rtsp://u:p@10.0.0.1/s","enabled":true,
     "geolocation":{"lat":-23.5,"lng":-46.6,"meta":{"street":"Main"}},"config":{"motion_ignore_masks":[]},
     "updated_at":"2026-03-04T05:06:07.5Z"},
    {"id":"cam-2","enabled":false}
  ])");
  auto r = cl->GetDevices(Context::Background(), "");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Devices.size(), 2u);
  const auto& d = r->Devices[0];
  EXPECT_EQ(d.ID, "cam-1");
  EXPECT_EQ(d.StreamURL, "rtsp://u:p@10.0.0.1/s");
  EXPECT_DOUBLE_EQ(d.Lat, -23.5);
  EXPECT_EQ(d.MetaJSON, R"({"street":"Main"})");
  EXPECT_EQ(d.ConfigJSON, R"({"motion_ignore_masks":[]})");
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(WireTime(d.UpdatedAt), "2026-03-04T05:06:07.5Z");
  EXPECT_EQ(r->Devices[1].ConfigJSON, "");
  EXPECT_EQ(r->Devices[1].UpdatedAt, SysTime{});
  EXPECT_EQ(r->ETag, a.platform->DevicesETag());

  // A body that does not decode is an error, never a partial list; its
  // text quotes nothing of the body (stream URLs carry passwords).
  a.http().Script("GET", PlatformDouble::kDevices,
                  {Reply::JSON(200, R"({"devices":[{"id":"x","stream_url":"rtsp://u:secret@h/s","enabled":"yes"}]})")});
  auto bad = cl->GetDevices(Context::Background(), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("secret"), std::string::npos);
  // The body ends inside a string. The JSON library's parse errors quote the last text read, which
  // here holds the password, so its message cannot be passed on as it is.
  a.http().Script("GET", PlatformDouble::kDevices, {Reply::JSON(200, R"({"devices":[{"id":"rtsp://u:secret@h)")});
  auto cut = cl->GetDevices(Context::Background(), "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text().find("secret"), std::string::npos) << cut.error().Text();
}

TEST(Handshake, ReadsTheIdentityAndSaysWhenThereIsNone) {
  Api a;
  auto cl = a.NewClient(true);
  HandshakeRequest req;
  req.Agent.Version = "v1";
  req.Host.Hostname = "edge-7";
  // Copied after Version is set, so the host part repeats the same agent data.
  req.Host.Agent = req.Agent;
  auto r = cl->Handshake(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->HasIdentity);
  EXPECT_EQ(r->EdgeServerID, "es-double-1");
  EXPECT_EQ(r->FerrandBaseURL, "");
  auto sent = nlohmann::json::parse(a.http().Requests("POST", PlatformDouble::kHandshake).back().Body);
  EXPECT_EQ(sent["agent"]["version"], "v1");
  EXPECT_EQ(sent["host"]["hostname"], "edge-7");

  struct Case {
    const char* name;
    const char* body;
  };
  // Both answers are successes without an identity, reported through HasIdentity and not as an
  // error.
  const Case none[] = {{"no data", R"({"ok":true})"}, {"no edge_server_id", R"({"ok":true,"data":{"name":"x"}})"}};
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    a.http().Script("POST", PlatformDouble::kHandshake, {Reply::JSON(200, c.body)});
    auto h = cl->Handshake(Context::Background(), req);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_FALSE(h->HasIdentity);
  }
}

TEST(PostHeartbeat, WritesMembersInOrderAndLeavesOutTheEmptyOnes) {
  Api a;
  auto cl = a.NewClient(true);
  HeartbeatRequest hb;
  hb.UptimeSeconds = 7;
  hb.OnlineRatio24h = 0.5;
  hb.AgentVersion = "v1";
  hb.OS = "linux";
  // Healthy is zero and is left out of the expected body, whereas the false CapacityLimited is
  // still written.
  hb.Cameras = HeartbeatCameras{.Total = 2, .Running = 1, .Healthy = 0, .CapacityLimited = false};
  hb.DevicesKnown = 2;
  hb.LastSyncAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
  ASSERT_TRUE(cl->PostHeartbeat(Context::Background(), hb));
  auto body = a.http().Requests("POST", PlatformDouble::kHeartbeat).back().Body;
  // LastUpdateAttemptAt was never set, yet it is written as year 1 and not left out like the empty
  // members.
  EXPECT_EQ(body,
            R"({"uptime_seconds":7,"online_ratio_24h":0.5,"agent_version":"v1","os":"linux",)"
            R"("cameras":{"total":2,"running":1,"capacity_limited":false},"devices_known":2,)"
            R"("last_sync_at":"2026-01-02T00:00:00Z","last_update_attempt_at":"0001-01-01T00:00:00Z"})");
}

TEST(UpdateDeviceMasks, SendsTheMasksOrNothing) {
  struct Case {
    const char* name;
    const char* masks;
    const char* body;  // null: nothing sent
  };
  const Case cases[] = {
      {"empty", "", R"({"motion_ignore_masks":[]})"},
      {"compacted", "[ {\"x\": 1} ]", R"({"motion_ignore_masks":[{"x":1}]})"},
      {"invalid", "[{", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api a;
    auto cl = a.NewClient(true);
    auto st = cl->UpdateDeviceMasks(Context::Background(), "cam 1", c.masks);
    // The pattern matches any path, so a PUT sent to a wrong address is counted too.
    auto puts = a.http().Requests("PUT", ".*");
    if (c.body == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text().rfind("masks marshal: ", 0), 0u);
      // The masks are parsed before anything is sent, so invalid ones do not even cause the 401
      // and the refresh of a fresh client.
      EXPECT_TRUE(a.http().Requests().empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(puts.size(), 2u);  // the 401 of the fresh client, then the real one
    EXPECT_EQ(puts[1].Body, c.body);
    // The space in "cam 1" arrives as %20, so the id stays a single path segment.
    EXPECT_EQ(puts[1].Target, "/v1/sensors/edge-servers/es-double-1/devices/cam%201/masks");
  }
}

}  // namespace
}  // namespace fp::cindralclient
