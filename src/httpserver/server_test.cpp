/*
 * Drives the running console over HTTP and checks what a client sees. Each test starts the server
 * with the fixture's default options, in places adjusted beforehand, and then sends requests
 * through a client from the fixture. The first test edits the fixture's status_ between requests
 * and expects the next answer to show the change. The two decoders at the top turn compressed
 * bodies back into text, to be compared with the uncompressed answer.
 */
#include "httpserver/server.h"

#include <zlib.h>

#include <brotli/decode.h>

#include "httpserver/test_console.h"
#include "httpserver/ui/ui.h"

namespace fp::httpserver {
namespace {

using namespace std::chrono_literals;

// Decodes a whole body in one call; bits picks the wrapper, 15 for zlib and 15 + 16 for gzip.
// Output is capped at 1 MiB: a longer or truncated body does not reach Z_STREAM_END and gives an
// empty string.
std::string Inflate(const std::string& in, int bits) {
  z_stream zs{};
  if (inflateInit2(&zs, bits) != Z_OK) return {};
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string Unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  // n goes in as the buffer's capacity and comes back as the decoded size, which then trims the
  // zero padding.
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return {};
  }
  out.resize(n);
  return out;
}

TEST_F(ConsoleTest, HealthzReadyzAndStatus) {
  Start(DefaultOptions());
  auto c = Client();
  auto h = c.Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "OK");

  // Not enrolled: not ready.
  EXPECT_EQ(c.Get("/readyz")->status, 503);
  status_.Registered = true;
  // One second either side of kReadyMaxSyncAge (300 s): a sync 299 s old still counts as ready,
  // one 301 s old does not.
  status_.LastSyncAt = std::chrono::system_clock::now() - 299s;
  EXPECT_EQ(c.Get("/readyz")->status, 200);
  status_.LastSyncAt = std::chrono::system_clock::now() - 301s;
  EXPECT_EQ(c.Get("/readyz")->status, 503);

  status_.Name = "edge-1";
  status_.Revoked = true;
  auto a = c.Get("/api/status");
  auto b = c.Get("/status");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);
  auto j = nlohmann::ordered_json::parse(a->body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // revoked appears because it is true; paused, edge_server_id and frame_width_meters are left out
  // while false, empty or zero.
  EXPECT_EQ(keys, (std::vector<std::string>{"registered", "online", "revoked", "name", "last_sync_at", "devices_count",
                                            "storage_status", "cameras", "upload", "inference", "telemetry", "update"}));
  EXPECT_EQ(j["inference"], nlohmann::ordered_json::parse(R"({"models":null})"));
  EXPECT_EQ(j["last_sync_at"].get<std::string>().substr(0, 4), "2026");

  // A zero sync time is printed as year 1, not 1970, and a non-zero width brings its key into the
  // document.
  status_.LastSyncAt = SysTime{};
  status_.FrameWidthMeters = 10;
  j = nlohmann::ordered_json::parse(c.Get("/api/status")->body);
  EXPECT_EQ(j["last_sync_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["frame_width_meters"], 10.0);

  auto head = c.Head("/api/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(ConsoleTest, MethodsLimitsAndUnknownPaths) {
  Start(DefaultOptions());
  auto c = Client();
  struct Case {
    std::string name, method, path;
    int want;
  };
  // A known path with the wrong method gives 405, an unknown path 404. HEAD is answered on both an
  // API route and a page without a route of its own in the table.
  const Case cases[] = {
      {"unknown path", "GET", "/nope", 404},
      {"GET of a POST route", "GET", "/api/cameras/c1/tuning/lock", 405},
      {"DELETE of a GET route", "DELETE", "/api/status", 405},
      {"HEAD of a GET route", "HEAD", "/healthz", 200},
      {"HEAD of a page", "HEAD", "/settings", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.want);
  }
  // 5 MiB against the 4 MiB of kMaxBodyBytes. The CSRF pair is valid, so the token check does not
  // answer 403 first.
  std::string big(5 << 20, 'x');
  std::string t = LoadPage();
  auto r = c.Put("/api/config", CSRF(t), big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(ConsoleTest, StateChangingRoutesNeedTheCSRFPair) {
  Start(DefaultOptions());
  auto c = Client();
  std::string first = LoadPage();
  std::string second = LoadPage();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
  // Page script must be able to read this cookie to repeat it in the header, hence no HttpOnly.
  auto cookie = Client().Get("/")->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);

  struct Case {
    std::string name;
    httplib::Headers headers;
  };
  // The last case sends two tokens that both came from page loads: being issued is not enough,
  // cookie and header must be equal.
  const Case cases[] = {
      {"nothing", {}},
      {"cookie only", {{"Cookie", "csrf=" + second}}},
      {"header only", {{"X-CSRF-Token", second}}},
      {"newer cookie, older header", {{"Cookie", "csrf=" + second}, {"X-CSRF-Token", first}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Post("/api/cameras/c1/tuning/lock", k.headers, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    auto j = JSON(r);
    EXPECT_EQ(j["title"], "CSRF token missing or invalid");
    EXPECT_TRUE(j["type"].get<std::string>().ends_with("/edge/csrf"));
    auto p = c.Put("/api/config", k.headers, R"({"updates":{"PELLWORTH_LOG_LEVEL":"debug"}})", "application/json");
    EXPECT_EQ(p->status, 403);
  }
  // Nothing was changed by the refused requests.
  EXPECT_TRUE(JSON(c.Get("/api/cameras/c1/tuning"))["is_default"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("config.env")));
  // The same request with a matching pair goes through, so the 403 answers came from the token
  // check and not from the route.
  auto ok = c.Post("/api/cameras/c1/tuning/lock", CSRF(second), "{}", "application/json");
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ConsoleTest, CompressionFollowsAcceptEncodingExceptForStreams) {
  Options o = DefaultOptions();
  Start(std::move(o));
  auto c = Client();
  auto plain = c.Get("/api/config");
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->has_header("Content-Encoding"));
  struct Case {
    std::string accept, want;
  };
  // br wins over gzip and gzip over deflate when both are offered; q=0 rules gzip out, which
  // leaves deflate. With identity the response has no Content-Encoding, read back as an empty
  // string.
  const Case cases[] = {{"br, gzip", "br"}, {"gzip, deflate", "gzip"}, {"deflate", "deflate"},
                        {"gzip;q=0, deflate", "deflate"}, {"identity", ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.accept);
    auto r = c.Get("/api/config", {{"Accept-Encoding", k.accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), k.want);
    std::string body = r->body;
    if (k.want == "br") body = Unbrotli(body);
    if (k.want == "gzip") body = Inflate(body, 15 + 16);
    if (k.want == "deflate") body = Inflate(body, 15);
    EXPECT_EQ(body, plain->body);
  }
  EXPECT_EQ(ChooseEncoding(""), "");
  EXPECT_EQ(ChooseEncoding("BR"), "br");
}

TEST_F(ConsoleTest, EventStreamIsUncompressedAndEndsOnShutdown) {
  Start(DefaultOptions());
  // Shared with the reader thread under m. They are declared before the jthread, so they outlive
  // the join in its destructor.
  std::string got;
  std::mutex m;
  std::condition_variable cv;
  bool two = false;
  std::jthread reader([&] {
    auto c = Client();
    c.Get("/api/events?probe=", {{"Accept-Encoding", "gzip, br"}}, [&](const httplib::Response& r) {
      std::lock_guard lk(m);
      got += "HEADERS:" + r.get_header_value("Content-Type") + "|" + r.get_header_value("Content-Encoding") + "\n";
      return true;
    }, [&](const char* data, size_t n) {
      std::lock_guard lk(m);
      got.append(data, n);
      // Searches the whole text so far, since a chunk may end in the middle of the marker.
      if (got.find("\"kind\":\"status\"") != std::string::npos) {
        two = true;
        cv.notify_all();
      }
      return true;
    });
  });
  {
    // The lock is held only in this block: the reader's callbacks take m too, and joining the
    // thread with m held could deadlock.
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return two; })) << got;
    // Nothing between the bar and the line end means no Content-Encoding, although the request
    // offered gzip and br.
    EXPECT_NE(got.find("HEADERS:text/event-stream|\n"), std::string::npos) << got;
    auto ok = got.find(": ok\n\n");
    auto metrics = got.find("data: {\"kind\":\"metrics\",\"samples\":[],\"at\":\"");
    EXPECT_NE(ok, std::string::npos);
    EXPECT_NE(metrics, std::string::npos);
    EXPECT_LT(ok, metrics);
  }
  // The open stream does not hold up the shutdown.
  auto t0 = std::chrono::steady_clock::now();
  StopServer();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(Is(served_.error(), ErrCanceled()));
}

TEST_F(ConsoleTest, StaticFilesAndIcon) {
  Start(DefaultOptions());
  auto c = Client();
  auto icon = c.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
  // The icon is compared with the raw file set, the shell below with the minified one.
  EXPECT_EQ(icon->body, ui::FS().at("favicon.ico"));
  auto shell = c.Get("/ui/shell.html");
  EXPECT_EQ(shell->get_header_value("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(shell->body, ui::MinifiedFS().at("shell.html").Bytes);
  EXPECT_EQ(c.Get("/ui/missing.js")->status, 404);
  auto page = c.Get("/live");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ConsoleTest, DebugInfoHoldsAgentCapabilitiesAndStatus) {
  Options o = DefaultOptions();
  // 1765843200 s is 20438 whole days after 1970-01-01, which is 2025-12-16; the extra 250 ms must
  // not show in the printed time.
  o.StartedAt = SysTime{} + std::chrono::seconds(1765843200) + 250ms;
  o.CapsProvider = [](const Context&) {
    domain::CapabilityPayload p;
    p.Hostname = "box";
    return p;
  };
  Start(std::move(o));
  auto j = JSON(Client().Get("/api/debug/info"));
  EXPECT_EQ(j["agent"]["started_at"], "2025-12-16T00:00:00Z");
  EXPECT_EQ(j["agent"]["os"], "linux");
  EXPECT_EQ(j["capabilities"]["hostname"], "box");
  EXPECT_EQ(j["status"]["registered"], false);
}

}  // namespace
}  // namespace fp::httpserver
