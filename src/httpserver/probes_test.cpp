// Live probes through the console against the loopback RTSP camera.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "httpserver/test_console.h"
#include "testing/cameras.h"
#include "testing/http_double.h"
#include "testing/processes.h"

namespace fp::httpserver {
namespace {

using namespace std::chrono_literals;

int FFmpegChildren() { return testing::ChildrenNamed("ffmpeg"); }

class ProbeTest : public ConsoleTest {
 protected:
  void StartWithProbes() {
    Options o = DefaultOptions();
    handlers::ProbeRegistryOptions po;
    registry_ = std::make_shared<handlers::ProbeRegistry>(po);
    o.ProbeRegistry = registry_;
    Start(std::move(o));
  }
  void TearDown() override {
    StopServer();
    if (registry_) registry_->StopAll();
  }
  std::string StartProbe(const std::string& url) {
    auto r = Post("/api/debug/probe", nlohmann::json{{"url", url}}.dump());
    EXPECT_TRUE(r);
    if (!r || r->status != 200) {
      ADD_FAILURE() << (r ? r->body : "no answer");
      return {};
    }
    return JSON(r)["id"];
  }
  // Waits until the probe has stopped; its last status in *st.
  bool WaitStopped(const std::string& id, nlohmann::json* st) {
    return testing::Eventually([&] {
      *st = JSON(Client().Get("/api/debug/probe/" + id + "/status"));
      return (*st)["running"] == false;
    }, 20s);
  }
  std::shared_ptr<handlers::ProbeRegistry> registry_;
};

TEST_F(ProbeTest, StartRefusals) {
  StartWithProbes();
  struct Case {
    std::string name, body;
    int status;
    std::string slug;
  };
  const Case cases[] = {
      {"not JSON", "nope", 400, "/edge/bad-request"},
      {"blank url", R"({"url":"   "})", 400, "/edge/missing-url"},
      {"file url", R"({"url":"file:///etc/passwd"})", 400, "/edge/bad-request"},
      {"concat url", R"({"url":"concat:a|b"})", 400, "/edge/bad-request"},
      {"url with a line break", R"({"url":"rtsp://a/b\nc"})", 400, "/edge/bad-request"},
      {"tcp listener", R"({"url":"tcp://0.0.0.0:9000?listen=1"})", 400, "/edge/bad-request"},
      {"udp listener", R"({"url":"udp://0.0.0.0:9000"})", 400, "/edge/bad-request"},
      {"rtmp is no probe scheme", R"({"url":"rtmp://cam/live"})", 400, "/edge/bad-request"},
      {"leading dash", R"({"url":"-report"})", 400, "/edge/bad-request"},
      {"http listen", R"({"url":"http://0.0.0.0:8080/?listen=1"})", 400, "/edge/bad-request"},
      {"control byte", R"({"url":"http://cam/a\u0001b"})", 400, "/edge/bad-request"},
      {"url not a text", R"({"url":5})", 400, "/edge/bad-request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/api/debug/probe", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(JSON(r)["type"].get<std::string>().ends_with(c.slug)) << r->body;
  }
  EXPECT_EQ(registry_->Size(), 0u);
  auto c = Client();
  EXPECT_EQ(c.Get("/api/debug/probe/0123456789abcdef/status")->status, 404);
  EXPECT_EQ(c.Get("/api/debug/probe/0123456789abcdef/video")->status, 404);
  EXPECT_EQ(Post("/api/debug/probe/0123456789abcdef/stop")->status, 404);
  EXPECT_EQ(c.Get("/api/events?probe=0123456789abcdef")->status, 404);
  // The stop route needs the CSRF pair like every state-changing route.
  EXPECT_EQ(c.Post("/api/debug/probe/0123456789abcdef/stop")->status, 403);
}

TEST_F(ProbeTest, VideoStatusEventsAndStop) {
  auto cam = testing::Camera::Start(testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  StartWithProbes();
  std::string id = StartProbe((*cam)->URL("admin:hunter2"));
  ASSERT_EQ(id.size(), 16u);

  // MJPEG parts arrive on the video route, uncompressed.
  std::string video, ctype, cenc;
  std::atomic<bool> two_parts{false};
  std::jthread viewer([&] {
    auto c = Client();
    // The first part waits for ffmpeg to start and decode a frame: on a
    // loaded machine that is slower than any one read of a page, so the
    // time-out here only catches a probe that never sends one.
    c.set_read_timeout(std::chrono::seconds(60));
    c.Get("/api/debug/probe/" + id + "/video", {{"Accept-Encoding", "gzip"}},
          [&](const httplib::Response& r) {
            ctype = r.get_header_value("Content-Type");
            cenc = r.get_header_value("Content-Encoding");
            return true;
          },
          [&](const char* d, size_t n) {
            video.append(d, n);
            std::size_t first = video.find("--frame\r\n");
            if (first != std::string::npos && video.find("--frame\r\n", first + 1) != std::string::npos) {
              two_parts = true;
              return false;
            }
            return true;
          });
  });
  viewer.join();
  ASSERT_TRUE(two_parts.load()) << video.size();
  EXPECT_EQ(ctype, "multipart/x-mixed-replace; boundary=frame");
  EXPECT_EQ(cenc, "");
  EXPECT_NE(video.find("Content-Type: image/jpeg\r\nContent-Length: "), std::string::npos);
  EXPECT_NE(video.find("\xFF\xD8"), std::string::npos);

  auto st = JSON(Client().Get("/api/debug/probe/" + id + "/status"));
  EXPECT_EQ(st["id"], id);
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["last_error"], "");
  EXPECT_GT(st["frames"].get<int64_t>(), 0);
  EXPECT_TRUE(st.contains("started_at"));

  // The probe's event stream: ": ok", then a status message.
  std::string events;
  std::jthread sse([&] {
    auto c = Client();
    c.Get("/api/events?probe=" + id, [&](const char* d, size_t n) {
      events.append(d, n);
      return events.find("\"kind\":\"status\"") == std::string::npos;
    });
  });
  sse.join();
  EXPECT_TRUE(events.starts_with(": ok\n\ndata: {\"kind\":\"status\",\"running\":true,\"frames\":")) << events;

  auto stop = Post("/api/debug/probe/" + id + "/stop");
  EXPECT_EQ(stop->status, 204);
  EXPECT_EQ(Post("/api/debug/probe/" + id + "/stop")->status, 404);
  EXPECT_EQ(FFmpegChildren(), 0);
}

TEST_F(ProbeTest, AtMostFourRunAtOnceAndShutdownEndsTheViews) {
  auto cam = testing::Camera::Start(testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  StartWithProbes();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(StartProbe((*cam)->URL()));
  auto fifth = Post("/api/debug/probe", nlohmann::json{{"url", (*cam)->URL()}}.dump());
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->status, 503);
  EXPECT_TRUE(JSON(fifth)["type"].get<std::string>().ends_with("/edge/too-many-probes"));

  // An open MJPEG view and an open probe event stream end with the server.
  std::atomic<int> bytes{0};
  std::jthread viewer([&] {
    auto c = Client();
    c.set_read_timeout(std::chrono::seconds(60));  // ffmpeg's first frame, as above
    c.Get("/api/debug/probe/" + ids[0] + "/video", [&](const char*, size_t n) {
      bytes += static_cast<int>(n);
      return true;
    });
  });
  std::jthread sse([&] {
    Client().Get("/api/events?probe=" + ids[1], [&](const char*, size_t n) {
      bytes += static_cast<int>(n);
      return true;
    });
  });
  ASSERT_TRUE(testing::Eventually([&] { return bytes.load() > 1000; }, 20s));
  auto t0 = std::chrono::steady_clock::now();
  StopServer();
  viewer.join();
  sse.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  registry_->StopAll();
  EXPECT_EQ(registry_->Size(), 0u);
  EXPECT_EQ(FFmpegChildren(), 0);
}

TEST_F(ProbeTest, UnreachableURLShowsTheExitInItsStatus) {
  StartWithProbes();
  std::string id = StartProbe("rtsp://viewer:pw@127.0.0.1:1/none");
  ASSERT_FALSE(id.empty());
  nlohmann::json st;
  ASSERT_TRUE(WaitStopped(id, &st));
  EXPECT_TRUE(st["last_error"].get<std::string>().starts_with("ffmpeg exited: ")) << st;
  EXPECT_EQ(st["last_error"].get<std::string>().find(":pw@"), std::string::npos) << st;
  // A stopped probe does not count against the limit.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(StartProbe("rtsp://127.0.0.1:1/none").empty());
}

// Probes of LAN cameras keep working from anywhere; probes of the loopback
// and link-local addresses (local services, the cloud metadata endpoint),
// over any scheme a probe takes, only from this machine. (The LAN cameras
// are documentation addresses: no host answers there.)
TEST_F(ProbeTest, LoopbackProbesOnlyFromThisMachine) {
  StartWithProbes();
  auto start = [&](const std::string& url, const std::string& peer) {
    httplib::Request req;
    req.method = "POST";
    req.remote_addr = peer;
    req.body = nlohmann::json{{"url", url}}.dump();
    req.set_header("Content-Type", "application/json");
    httplib::Response res;
    registry_->Start(req, res);
    return res;
  };
  const struct {
    const char* name;
    std::string url, peer;
    bool refused;
  } cases[] = {
      {"loopback http from the LAN", "http://127.0.0.1:1/secret.txt", "192.0.2.7", true},
      {"localhost https from the LAN", "https://localhost:1/", "192.0.2.7", true},
      {"ipv6 loopback from the LAN", "http://[::1]:1/", "192.0.2.7", true},
      {"metadata endpoint from the LAN", "http://169.254.169.254/latest/meta-data/", "192.0.2.7", true},
      {"link-local v6 from the LAN", "http://[fe80::1]:1/", "2001:db8::7", true},
      {"two-part loopback from the LAN", "http://127.1:1/secret.txt", "192.0.2.7", true},
      {"decimal loopback from the LAN", "http://2130706433:1/", "192.0.2.7", true},
      {"hex loopback from the LAN", "https://0x7f.1:1/", "192.0.2.7", true},
      {"octal loopback from the LAN", "http://017700000001:1/", "192.0.2.7", true},
      {"mapped v6 loopback from the LAN", "http://[::ffff:7f00:1]:1/", "192.0.2.7", true},
      {"localhost with a final dot from the LAN", "http://localhost.:1/", "192.0.2.7", true},
      {"zero from the LAN", "http://0:1/", "192.0.2.7", true},
      {"two-part metadata endpoint from the LAN", "http://169.254.43518/latest/", "192.0.2.7", true},
      {"loopback http from this machine", "http://127.0.0.1:1/secret.txt", "127.0.0.1", false},
      {"loopback http from this machine over v6", "http://127.0.0.1:1/x", "::ffff:127.0.0.1", false},
      {"LAN http camera from the LAN", "http://192.0.2.50:1/video.mjpg", "192.0.2.7", false},
      {"loopback rtsp from the LAN", "rtsp://127.0.0.1:1/none", "192.0.2.7", true},
      {"loopback rtsps from the LAN", "rtsps://127.0.0.1:1/none", "192.0.2.7", true},
      {"localhost rtsp from the LAN", "rtsp://localhost:1/none", "192.0.2.7", true},
      {"localhost rtsps with a final dot from the LAN", "rtsps://localhost.:1/none", "192.0.2.7", true},
      {"ipv6 loopback rtsp from the LAN", "rtsp://[::1]:1/none", "2001:db8::7", true},
      {"mapped v6 loopback rtsps from the LAN", "rtsps://[::ffff:127.0.0.1]:1/none", "192.0.2.7", true},
      {"zero rtsp from the LAN", "rtsp://0:1/none", "192.0.2.7", true},
      {"two-part loopback rtsp from the LAN", "rtsp://127.1:1/none", "192.0.2.7", true},
      {"decimal loopback rtsps from the LAN", "rtsps://2130706433:1/none", "192.0.2.7", true},
      {"loopback rtsp on its default port from the LAN", "rtsp://viewer:pw@127.0.0.1/none", "192.0.2.7", true},
      {"metadata endpoint over rtsp from the LAN", "rtsp://169.254.169.254/none", "192.0.2.7", true},
      {"link-local v6 rtsps from the LAN", "rtsps://[fe80::1]:1/none", "2001:db8::7", true},
      {"LAN rtsp camera from the LAN", "rtsp://192.0.2.50:1/none", "192.0.2.7", false},
      {"LAN rtsps camera from the LAN", "rtsps://viewer:pw@192.0.2.51:1/none", "192.0.2.7", false},
      {"loopback rtsp from this machine", "rtsp://127.0.0.1:1/none", "127.0.0.1", false},
      {"loopback rtsps from this machine over v6", "rtsps://[::1]:1/none", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = start(c.url, c.peer);
    if (c.refused) {
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_NE(res.body.find("loopback or link-local"), std::string::npos) << res.body;
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      // Stopped at once, so the cases never meet the limit of running probes.
      registry_->StopAll();
    }
  }
}

// A probe follows no redirect: the address checked is the one fetched, so
// a camera's answer cannot send ffmpeg on to this machine's services.
TEST_F(ProbeTest, RedirectsAreNotFollowed) {
  auto web = testing::HttpDouble::Start();
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Script("GET", "/video.mjpg",
                 {testing::Reply{.Status = 302}.With("Location", (*web)->BaseURL() + "/internal/secret.mjpg")});
  (*web)->Script("GET", "/internal/secret.mjpg", {testing::Reply{.Body = "--frame\r\n", .ContentType = "text/plain"}});
  StartWithProbes();
  std::string id = StartProbe((*web)->BaseURL() + "/video.mjpg");
  ASSERT_FALSE(id.empty());
  nlohmann::json st;
  ASSERT_TRUE(WaitStopped(id, &st));
  EXPECT_EQ((*web)->Count("GET", "/video\\.mjpg"), 1u);
  EXPECT_EQ((*web)->Count("GET", "/internal/.*"), 0u) << st;
  EXPECT_TRUE(st["last_error"].get<std::string>().starts_with("ffmpeg exited: ")) << st;
}

// A loopback web service's text, probed from this machine: the probe's
// ffmpeg reads only video, so the text never becomes a frame.
TEST_F(ProbeTest, TextOverHTTPNeverBecomesVideo) {
  auto web = testing::HttpDouble::Start();
  ASSERT_TRUE(web) << web.error().Text();
  // Enough lines that an unrestricted ffmpeg renders them as a video.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "api-token: 0123456789abcdef line " + std::to_string(i) + "\n";
  (*web)->Script("GET", "/secret.txt", {testing::Reply{.Body = text, .ContentType = "text/plain"}});
  StartWithProbes();
  std::string id = StartProbe((*web)->BaseURL() + "/secret.txt");
  ASSERT_FALSE(id.empty());
  nlohmann::json st;
  ASSERT_TRUE(WaitStopped(id, &st));
  EXPECT_EQ(st["frames"], 0) << st;
  EXPECT_TRUE(st["last_error"].get<std::string>().starts_with("ffmpeg exited: ")) << st;
}

// Passwords with blanks, "@" and ":" stay masked in the probe's status.
TEST_F(ProbeTest, AwkwardPasswordsStayMaskedInTheStatus) {
  StartWithProbes();
  for (const char* userinfo : {"viewer:pa ss", "viewer:p@ss w:rd", "viewer:p%20ss"}) {
    SCOPED_TRACE(userinfo);
    std::string id = StartProbe(std::string("rtsp://") + userinfo + "@127.0.0.1:1/none");
    ASSERT_FALSE(id.empty());
    nlohmann::json st;
    ASSERT_TRUE(WaitStopped(id, &st));
    const std::string err = st["last_error"].get<std::string>();
    const std::string password = std::string(userinfo).substr(7);
    EXPECT_EQ(err.find(password), std::string::npos) << err;
    EXPECT_EQ(err.find("ss@"), std::string::npos) << err;
    EXPECT_EQ(err.find("rd@"), std::string::npos) << err;
    EXPECT_EQ(Post("/api/debug/probe/" + id + "/stop")->status, 204);
  }
}

}  // namespace
}  // namespace fp::httpserver
