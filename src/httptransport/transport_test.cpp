#include "httptransport/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "iocounters/iocounters.h"
#include "testing/http_double.h"
#include "testing/ports.h"

namespace fp::httptransport {
namespace {

// A gate the server's handlers wait on until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::lock_guard lk(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A cpp-httplib server on 127.0.0.1; listening from construction on.
class TestServer {
 public:
  TestServer() {
    srv.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_header("X-Reply", "yes");
      res.set_content("hello world", "text/plain");
    });
    srv.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 201;
      res.set_content(req.body + "|" + req.get_header_value("X-Token") + "|" + req.get_header_value("Content-Type"),
                      "text/plain");
    });
    srv.Delete("/thing", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    srv.Put("/thing", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    srv.Post("/big", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(std::string(30000, 'r'), "application/octet-stream");
    });
    srv.Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content("status", "text/plain");
    });
    srv.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      gate.Arrive();
      gate.WaitOpen();
      res.set_content("late", "text/plain");
    });
    // Bodies around the response cap: with a declared length, and chunked
    // (no length known in advance).
    srv.Get("/sized/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    srv.Get("/chunked/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        const std::string chunk(std::min<std::size_t>(total - offset, 1 << 20), 'c');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // Enough handlers for every request a test holds open at once.
    srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
    srv.set_tcp_nodelay(true);
    srv.set_keep_alive_max_count(1000);
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; the socket already
    // listens, so only the shutdown needs this.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!srv.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~TestServer() {
    gate.Open();
    srv.stop();
    thread.join();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  int Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
  std::set<int> RemotePorts() {
    std::lock_guard lk(mu);
    return remote_ports;
  }

  httplib::Server srv;
  Gate gate;
  int port = 0;

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lk(mu);
    ++requests;
    remote_ports.insert(req.remote_port);
  }
  std::thread thread;
  std::mutex mu;
  int requests = 0;
  std::set<int> remote_ports;
};

TEST(Transport, GetAndPost) {
  TestServer s;
  auto t = New();
  auto r = t->RoundTrip(Context::Background(), Request{"GET", s.URL("/hello"), {}, ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Proto, "HTTP/1.1");
  EXPECT_EQ(r->Body, "hello world");
  EXPECT_EQ(HeaderValue(r->Header, "x-reply"), "yes");

  auto p = t->RoundTrip(Context::Background(), Request{"POST", s.URL("/echo"), {{"X-Token", "abc"}}, "payload"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->StatusCode, 201);
  // No content type is made up for the caller.
  EXPECT_EQ(p->Body, "payload|abc|");
}

TEST(Transport, MethodsAndExpectContinue) {
  TestServer s;
  auto t = New();
  struct Case {
    Request req;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {{"HEAD", s.URL("/hello"), {}, ""}, 200, ""},
      {{"DELETE", s.URL("/thing"), {}, ""}, 200, "DELETE:"},
      {{"PUT", s.URL("/thing"), {}, "v1"}, 200, "PUT:v1"},
      {{"POST", s.URL("/echo"), {{"Expect", "100-continue"}, {"Content-Type", "text/plain"}}, std::string(3000, 'e')},
       201, std::string(3000, 'e') + "||text/plain"},
  };
  for (const auto& c : cases) {
    auto r = t->RoundTrip(Context::Background(), c.req);
    ASSERT_TRUE(r) << c.req.Method << ": " << r.error().Text();
    EXPECT_EQ(r->StatusCode, c.status) << c.req.Method;
    EXPECT_EQ(r->Body, c.body) << c.req.Method;
    // Only the final answer's fields, not those of an interim "100 Continue".
    EXPECT_FALSE(HeaderValue(r->Header, "Content-Length").empty()) << c.req.Method;
  }
}

TEST(Transport, StatusCodesAreResponsesNotErrors) {
  TestServer s;
  auto t = New();
  for (int code : {404, 429, 503}) {
    auto r = t->RoundTrip(Context::Background(), Request{"GET", s.URL("/status/" + std::to_string(code)), {}, ""});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, code);
  }
}

TEST(Transport, ReusesConnectionsAcrossRequests) {
  TestServer s;
  auto t = New();
  for (int i = 0; i < 5; ++i) {
    auto r = t->RoundTrip(Context::Background(), Request{"GET", s.URL("/hello"), {}, ""});
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(s.RemotePorts().size(), 1u);
  EXPECT_EQ(t->OpenConnections(), 1u);
}

TEST(Transport, ConcurrentRequestsFromManyThreads) {
  TestServer s;
  auto t = New();
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 10; ++j) {
          auto body = std::to_string(i) + "-" + std::to_string(j);
          auto r = t->RoundTrip(Context::Background(), Request{"POST", s.URL("/echo"), {}, body});
          if (r && r->Body == body + "||") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 80);
  EXPECT_LE(t->OpenConnections(), 32u);
}

// Twenty requests held open at once need twenty connections; once they are
// answered only sixteen stay for the host, and those serve what follows.
TEST(Transport, KeepsAtMostSixteenIdleConnectionsPerHost) {
  TestServer s;
  auto t = New();
  constexpr int kHeld = 20;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kHeld; ++i) {
      threads.emplace_back([&] {
        auto r = t->RoundTrip(Context::Background(), Request{"GET", s.URL("/slow"), {}, ""});
        if (r && r->Body == "late") ++ok;
      });
    }
    EXPECT_TRUE(s.gate.WaitArrived(kHeld));
    EXPECT_EQ(t->OpenConnections(), static_cast<std::size_t>(kHeld));
    s.gate.Open();
  }
  EXPECT_EQ(ok.load(), kHeld);
  EXPECT_EQ(t->OpenConnections(), 16u);
  const std::size_t ports_before = s.RemotePorts().size();
  for (int i = 0; i < 3; ++i) {
    auto r = t->RoundTrip(Context::Background(), Request{"GET", s.URL("/hello"), {}, ""});
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(s.RemotePorts().size(), ports_before);  // no new connection
  EXPECT_EQ(t->OpenConnections(), 16u);
}

// A peer that takes the TCP connection and never answers the TLS
// handshake fails the request at the handshake time-out, long before the
// 30 s connect time-out.
TEST(Transport, TLSHandshakeThatNeverCompletesFailsAtItsTimeOut) {
  fp::testing::LoopbackListener silent;  // the kernel completes connections; nothing answers
  ASSERT_TRUE(silent.Listening());
  Options o;
  o.TLSHandshakeTimeout = std::chrono::seconds(1);
  Transport t(o);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/v1/x";
  const auto start = std::chrono::steady_clock::now();
  auto r = t.RoundTrip(Context::Background(), Request{"GET", url, {}, ""});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTLSHandshakeTimeout())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "GET \"" + url + "\": net/http: TLS handshake timeout");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(t.OpenConnections(), 0u);  // the half-open connection is dropped
}

// The time-out bounds the handshake alone: an answer that takes longer than
// it over an established TLS connection still arrives.
TEST(Transport, SlowAnswerAfterTheHandshakeIsNotCutByIt) {
  auto d = fp::testing::HttpDouble::Start({.TLS = true});
  ASSERT_TRUE(d) << d.error().Text();
  // The handshake, not the answer, must beat the time-out: a handshake
  // under a sanitizer on a loaded machine takes a good part of a second.
  (*d)->Script("GET", "/slow", {fp::testing::Reply{.Status = 200, .Body = "{}", .Delay = std::chrono::milliseconds(5500)}});
  Options o;
  o.TLSHandshakeTimeout = std::chrono::seconds(5);
  o.CAFile = (*d)->CA()->CACertFile();
  Transport t(o);
  auto r = t.RoundTrip(Context::Background(), Request{"GET", (*d)->BaseURL() + "/slow", {}, ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "{}");
}

TEST(Client, OverallTimeout) {
  TestServer s;
  Client c(New(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = c.Do(Context::Background(), Request{"GET", s.URL("/slow"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Transport, CancellationAbortsTheWait) {
  TestServer s;
  auto t = New();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread canceller([&, cancel = cancel] {
    s.gate.WaitArrived(1);
    cancel();
  });
  auto r = t->RoundTrip(ctx, Request{"GET", s.URL("/slow"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Text();
  s.gate.Open();
  // The transport stays usable.
  auto again = t->RoundTrip(Context::Background(), Request{"GET", s.URL("/hello"), {}, ""});
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(Transport, EndedContextSendsNothing) {
  TestServer s;
  auto t = New();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = t->RoundTrip(ctx, Request{"GET", s.URL("/hello"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_EQ(s.Requests(), 0);
}

TEST(Transport, CountsBytesOfItsConnections) {
  TestServer s;
  auto t = New();
  uint64_t r0 = iocounters::Read(), w0 = iocounters::Written();
  auto r = t->RoundTrip(Context::Background(), Request{"POST", s.URL("/big"), {}, std::string(20000, 'w')});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Body.size(), 30000u);
  EXPECT_GE(iocounters::Written() - w0, 20000u);
  EXPECT_LT(iocounters::Written() - w0, 22000u);
  EXPECT_GE(iocounters::Read() - r0, 30000u);
  EXPECT_LT(iocounters::Read() - r0, 32000u);
}

TEST(Transport, RejectsBadRequestsWithoutLeakingSecrets) {
  TestServer s;
  auto t = New();
  struct Case {
    Request req;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"GET", s.URL("/hello"), {{"Authorization", "Bearer s3cret\r\nX-Evil: 1"}}, ""}, "invalid header field value"},
      {{"GET", s.URL("/hello"), {{"Bad Name", "v"}}, ""}, "invalid header field name"},
      {{"GE T", s.URL("/hello"), {}, ""}, "invalid method"},
      {{"GET", "ftp://u:s3cret@127.0.0.1/x", {}, ""}, "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    auto r = t->RoundTrip(Context::Background(), c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(s.Requests(), 0);
}

TEST(Transport, ConnectionErrorMasksCredentials) {
  int port;
  {
    TestServer s;
    port = s.port;
  }
  auto t = New();
  auto r = t->RoundTrip(Context::Background(),
                        Request{"GET", "http://admin:s3cret@127.0.0.1:" + std::to_string(port) + "/x", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("***"), std::string::npos) << r.error().Text();
}

// Response bodies are capped at 16 MiB: one byte more fails the request with
// a clear error (and no partial body), whether the peer declared the length
// or streamed it; the transport keeps serving afterwards.
TEST(Transport, CapsResponseBodies) {
  TestServer s;
  auto t = New();
  struct Case {
    const char* name;
    std::string path;
    bool ok;
  };
  const std::string cap = std::to_string(kMaxResponseBody);
  const std::string over = std::to_string(kMaxResponseBody + 1);
  const Case cases[] = {
      {"declared, at the cap", "/sized/" + cap, true},
      {"declared, one byte over", "/sized/" + over, false},
      {"chunked, at the cap", "/chunked/" + cap, true},
      {"chunked, one byte over", "/chunked/" + over, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t->RoundTrip(Context::Background(), Request{"GET", s.URL(c.path), {}, ""});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Body.size(), kMaxResponseBody);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrResponseTooLarge()));
      EXPECT_EQ(r.error().Text(), "GET \"" + s.URL(c.path) + "\": http: response body exceeds 16 MiB");
    }
    auto after = t->RoundTrip(Context::Background(), Request{"GET", s.URL("/hello"), {}, ""});
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->Body, "hello world");
  }
}

TEST(Transport, SummaryOfTheSharedSettings) {
  EXPECT_EQ(New()->Config().Summary().JSON(), iocounters::TransportConfigSummary{}.JSON());
}

}  // namespace
}  // namespace fp::httptransport
