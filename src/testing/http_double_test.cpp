/*
 * Exercises the loopback doubles with real HTTP round trips made through httptransport. The tests
 * start a double, give it routes or state, send requests through Send, and check both the answers
 * and the double's own account of them. The order of the requests matters, because queued and
 * scripted replies are used up as they are served and a refresh token is spent by its first use.
 */
#include "testing/http_double.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "httptransport/transport.h"
#include "testing/platform_double.h"

namespace fp::testing {
namespace {

using httptransport::Request;
using httptransport::Response;

Result<Response> Send(httptransport::Transport& t, Request r) { return t.RoundTrip(Context::Background(), r); }

TEST(HttpDouble, ScriptsQueuesAndRecords) {
  auto d = HttpDouble::Start();
  ASSERT_TRUE(d) << d.error().Text();
  auto& h = **d;
  // The older route for this path, so it answers only once the queue added below is used up. The
  // pattern is held against the path alone, so the "?x=1" sent later does not stop it matching.
  h.Handle("GET", "/thing/[^/]+", [](const RecordedRequest& r) { return Reply::JSON(200, "{\"path\":\"" + r.Path + "\"}"); });
  // Two 503 first, then the handler again.
  h.Queue("GET", "/thing/a", Times(2, Reply::JSON(503, "{}")));
  // Three POSTs will meet these two replies: 429, then 201, then 201 again because a script
  // repeats its last reply.
  h.Script("POST", "/seq", {Reply::JSON(429, "{}").With("Retry-After", "3"), Reply{.Status = 201, .Body = "done"}});

  httptransport::Transport t;
  auto url = h.BaseURL();
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    auto r = Send(t, {.Method = "GET", .URL = url + "/thing/a?x=1", .Header = {{"X-Probe", "p"}}});
    ASSERT_TRUE(r) << r.error().Text();
    got.push_back(r->StatusCode);
  }
  // This also pins one request per Send: a transport that retried a 503 by itself would use up the
  // queue and report 200 on the first turn.
  EXPECT_EQ(got, (std::vector<int>{503, 503, 200}));

  struct Case {
    const char* name;
    int want;
    std::string retry_after;
    std::string body;
  };
  // An empty body here means "not compared", not "expected empty": the first reply does carry
  // "{}".
  const Case seq[] = {{"first", 429, "3", ""}, {"second", 201, "", "done"}, {"last repeats", 201, "", "done"}};
  for (const auto& c : seq) {
    SCOPED_TRACE(c.name);
    auto r = Send(t, {.Method = "POST", .URL = url + "/seq", .Body = "payload"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, c.want);
    EXPECT_EQ(httptransport::HeaderValue(r->Header, "Retry-After"), c.retry_after);
    if (!c.body.empty()) {
      EXPECT_EQ(r->Body, c.body);
    }
  }

  auto missing = Send(t, {.Method = "DELETE", .URL = url + "/nowhere"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode, 404);

  auto gets = h.Requests("GET", "/thing/.*");
  // The two queued 503 answers are recorded like the handler's 200, so the log does not depend on
  // which route replied.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].Path, "/thing/a");
  EXPECT_EQ(gets[0].Query, "x=1");
  EXPECT_EQ(gets[0].Header("x-probe"), "p");
  auto posts = h.Requests("POST", "/seq");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].Body, "payload");
  // Three GETs, three POSTs and the DELETE that got 404: a request without a route is recorded
  // too.
  EXPECT_EQ(h.Requests().size(), 7u);
  // The three POSTs are already recorded, so the condition holds at once and the 1 ms limit cannot
  // make the test flaky.
  EXPECT_TRUE(h.WaitForCount("POST", "/seq", 3, std::chrono::milliseconds(1)));
  h.ClearRequests();
  EXPECT_EQ(h.Count("POST", "/seq"), 0u);
}

TEST(HttpDouble, StopEndsHeldReplies) {
  auto d = HttpDouble::Start();
  ASSERT_TRUE(d);
  (*d)->Script("GET", "/slow", {Reply{.Status = 200, .Body = "late", .Delay = std::chrono::minutes(5)}});
  httptransport::Transport t;
  // Uses d and t by reference, so it must be declared after them: locals are destroyed in reverse
  // order, and the jthread joins before either goes away. The result is dropped, since only the
  // return of Stop is under test.
  std::jthread client([&] { (void)Send(t, {.URL = (*d)->BaseURL() + "/slow"}); });
  // Without this wait Stop could run before the client had connected, and the test would pass with
  // no reply being held.
  ASSERT_TRUE((*d)->WaitForCount("GET", "/slow", 1));
  (*d)->Stop();  // returns although the reply was to be held for minutes
}

TEST(HttpDouble, ServesTLSWithItsOwnCA) {
  auto d = HttpDouble::Start(HttpDouble::Options{.TLS = true});
  ASSERT_TRUE(d) << d.error().Text();
  (*d)->Script("GET", "/secure", {Reply{.Status = 200, .Body = "ok", .ContentType = "text/plain"}});
  // Fatal on failure, because the first row of the table below dereferences the CA.
  ASSERT_NE((*d)->CA(), nullptr);
  EXPECT_EQ((*d)->BaseURL().rfind("https://127.0.0.1:", 0), 0u);

  struct Case {
    const char* name;
    bool trust_ca;
    bool ok;
  };
  const Case cases[] = {{"trusted CA", true, true}, {"system store only", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httptransport::Options o;
    if (c.trust_ca) o.CAFile = (*d)->CA()->CACertFile();
    // A new transport for each row, so neither trust settings nor an open connection from the
    // trusted row can help the untrusted one.
    httptransport::Transport t(o);
    auto r = Send(t, {.URL = (*d)->BaseURL() + "/secure"});
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("ok") : r.error().Text());
    if (r) {
      EXPECT_EQ(r->Body, "ok");
    }
  }
  // Only the verified connection got as far as a request.
  EXPECT_EQ((*d)->Count("GET", "/secure"), 1u);
}

TEST(PlatformDouble, EnrolsRefreshesAndChecksTokens) {
  auto p = PlatformDouble::Start();
  ASSERT_TRUE(p) << p.error().Text();
  auto& pd = **p;
  httptransport::Transport t;
  const std::string base = pd.BaseURL() + "/v1/sensors/edge-servers/";
  // The path is appended to the sensors prefix, and an empty bearer sends no Authorization header
  // at all, as register and refresh need here.
  auto post = [&](const std::string& path, const nlohmann::json& body, const std::string& bearer = "") {
    Request r{.Method = "POST", .URL = base + path, .Header = {{"Content-Type", "application/json"}}, .Body = body.dump()};
    if (!bearer.empty()) r.Header.emplace_back("Authorization", "Bearer " + bearer);
    return Send(t, r);
  };

  auto bad = post("register", {{"enrollment_token", "wrong"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->StatusCode, 401);
  auto good = post("register", {{"enrollment_token", "good"}});
  ASSERT_TRUE(good);
  ASSERT_EQ(good->StatusCode, 200);
  auto reg = nlohmann::json::parse(good->Body)["data"];
  EXPECT_EQ(reg["instance_id"], "es-double-1");
  std::string refresh = reg["refresh_token"];

  // "stale" was never issued, so the handshake must be refused even though the instance id in the
  // path is the registered one.
  auto hs = post("es-double-1/handshake", {{"agent", {}}}, "stale");
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->StatusCode, 401);

  auto ref = post("refresh", {{"refresh_token", refresh}});
  ASSERT_TRUE(ref);
  ASSERT_EQ(ref->StatusCode, 200);
  auto tokens = nlohmann::json::parse(ref->Body)["data"];
  EXPECT_NE(tokens["refresh_token"], refresh);  // rotated
  EXPECT_EQ(pd.RefreshToken(), tokens["refresh_token"]);
  // The first refresh spent this token, so sending it again must fail although it was valid one
  // call earlier.
  auto reuse = post("refresh", {{"refresh_token", refresh}});
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->StatusCode, 401);

  std::string access = tokens["access_token"];
  pd.SetDevicesJSON(R"([{"id":"cam-1","name":"one"}])");
  auto dev = Send(t, {.URL = base + "es-double-1/devices", .Header = {{"Authorization", "Bearer " + access}}});
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->StatusCode, 200);
  std::string etag = httptransport::HeaderValue(dev->Header, "ETag");
  EXPECT_EQ(etag, pd.DevicesETag());
  EXPECT_EQ(nlohmann::json::parse(dev->Body)["devices"][0]["id"], "cam-1");
  // Repeats the request with the ETag just received. The device list has not changed in between,
  // so the answer is 304.
  auto same = Send(t, {.URL = base + "es-double-1/devices",
                       .Header = {{"Authorization", "Bearer " + access}, {"If-None-Match", etag}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->StatusCode, 304);

  // The same access token was accepted for the device list, so the 401 below comes from this
  // switch and not from a bad token.
  pd.SetRefuseAll(true);
  auto refused = Send(t, {.URL = base + "es-double-1/config", .Header = {{"Authorization", "Bearer " + access}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StatusCode, 401);
  EXPECT_EQ(pd.IssuedTokens().size(), 4u);  // two from register, two from refresh
}

}  // namespace
}  // namespace fp::testing
