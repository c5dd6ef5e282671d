// The console's front door against hostile clients: raw bytes over
// loopback to a running console, as a tester with a socket sends them.
#include "httpserver/front_door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <condition_variable>

#include "core/files.h"
#include "httplisten/listener.h"
#include "httpserver/test_console.h"
#include "testing/cameras.h"
#include "testing/platform_double.h"

namespace fp::httpserver {
namespace {

using namespace std::chrono_literals;

// Generous: each wait ends as soon as its answer comes.
constexpr auto kDeadline = 20s;

// One client connection that sends exactly the bytes it is given.
class Raw {
 public:
  // from: the loopback address to connect from; wait: how long a read or
  // a write may block before it fails.
  explicit Raw(int port, const char* from = nullptr, std::chrono::seconds wait = kDeadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One answer: its head and a body of its Content-Length; "" when the
  // connection ended first.
  std::string Answer() {
    for (;;) {
      auto end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t len = 0;
        auto cl = ToLower(got_.substr(0, end)).find("content-length: ");
        if (cl != std::string::npos) len = std::stoul(got_.substr(cl + 16));
        if (got_.size() >= end + 4 + len) {
          std::string a = got_.substr(0, end + 4 + len);
          got_.erase(0, a.size());
          return a;
        }
      }
      if (!Read()) return {};
    }
  }
  int Status() {
    std::string a = Answer();
    if (a.size() < 12) return 0;
    return std::stoi(a.substr(9, 3));
  }
  // True when the server closed the connection (reads until it does).
  bool Closed() {
    while (Read()) {
    }
    return end_;
  }

 private:
  bool Read() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      got_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    end_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool end_ = false;
  std::string got_;
};

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class FrontDoorTest : public ConsoleTest {
 protected:
  struct Exchange {
    std::string name, head, body;
    int want;  // the answer's status
  };
  // Each on a connection of its own, head and body in one piece, so a body
  // without framing arrives with its head. A refused body may meet a
  // closed connection half way.
  void ExpectStatuses(const std::vector<Exchange>& cases) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      Raw c(port_);
      ASSERT_TRUE(c.Connected());
      std::jthread sender([&] { c.Send(k.head + k.body); });
      EXPECT_EQ(c.Status(), k.want);
    }
  }
  std::string Head(const std::string& request_line, const std::string& token, const std::string& extra) {
    return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nCookie: csrf=" + token +
           "\r\nX-CSRF-Token: " + token + "\r\n" + extra + "\r\n";
  }
};

TEST_F(FrontDoorTest, BodiesAreCappedWhateverTheirFraming) {
  Start(DefaultOptions());
  const std::string token = LoadPage();
  const std::string settings = R"({"updates":{"PELLWORTH_LOG_LEVEL":"debug"}})";
  const std::string big(kMaxBodyBytes + (64u << 10), 'x');
  ExpectStatuses({
      {"chunked within the cap is served", Head("PUT /api/config HTTP/1.1", token, "Transfer-Encoding: chunked\r\n"),
       Chunked(settings, 7), 200},
      {"chunked beyond the cap in small chunks", Head("PUT /api/config HTTP/1.1", token, "Transfer-Encoding: chunked\r\n"),
       Chunked(big, 64u << 10), 413},
      {"one chunk announced beyond the cap", Head("PUT /api/config HTTP/1.1", token, "Transfer-Encoding: chunked\r\n"),
       "500000\r\n", 413},
      {"a gzip body", Head("PUT /api/config HTTP/1.1", token, "Content-Encoding: gzip\r\nContent-Length: " +
                                                                   std::to_string(Gzip(big).size()) + "\r\n"),
       Gzip(big), 415},
      {"a brotli body", Head("PUT /api/config HTTP/1.1", token, "Content-Encoding: br\r\nContent-Length: 4\r\n"), "abcd",
       415},
      {"a body without framing", Head("PUT /api/config HTTP/1.1", token, ""), settings, 411},
      {"a length beyond the cap", Head("PUT /api/config HTTP/1.1", token, "Content-Length: 5242880\r\n"), "", 413},
      {"both framings", Head("PUT /api/config HTTP/1.1", token, "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
       "", 400},
      {"another transfer coding", Head("PUT /api/config HTTP/1.1", token, "Transfer-Encoding: gzip\r\n"), "", 501},
      // Refused on the head: the body is never waited for.
      {"no CSRF pair before a large body", Head("PUT /api/config HTTP/1.1", "", "Content-Length: 4000000\r\n"), "", 403},
      {"a method the path lacks before a body", Head("PUT /api/status HTTP/1.1", token, "Content-Length: 4000000\r\n"), "",
       405},
      {"a body-less POST without a length", Head("POST /api/cameras/c1/tuning/reset HTTP/1.1", token, ""), "", 204},
  });
  // Only the served request changed anything.
  auto file = ReadFile(dir_.file("config.env"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("PELLWORTH_LOG_LEVEL=debug"), std::string::npos);
}

// A client may send its last request and close its sending side at once;
// on a busy machine the head and the close are read together, and the
// request must still be answered. Many rounds, so some land that way.
TEST_F(FrontDoorTest, AHeadSentWholeBeforeTheClientsCloseIsServed) {
  Start(DefaultOptions());
  for (int i = 0; i < 100; ++i) {
    Raw c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
    c.ShutdownWrite();
    ASSERT_EQ(c.Status(), 200) << "round " << i;
  }
  // A head cut short by the close is dropped, not waited for.
  Raw cut(port_);
  ASSERT_TRUE(cut.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1"));
  cut.ShutdownWrite();
  EXPECT_TRUE(cut.Closed());
}

TEST_F(FrontDoorTest, RefusalsQuoteNoMoreThanAShortPrefix) {
  Start(DefaultOptions());
  std::string huge(300000, 'Q');
  auto r = Put("/api/config", R"({"updates":{"PELLWORTH_LOG_LEVEL":")" + huge + R"("}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_LT(r->body.size(), 1024u) << r->body.substr(0, 200);
  r = Put("/api/config", R"({"updates":{")" + huge + R"(":"x"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_LT(r->body.size(), 1024u) << r->body.substr(0, 200);
}

TEST_F(FrontDoorTest, HostOriginAndIssuedTokens) {
  Options o = DefaultOptions();
  o.AllowedHosts = {"Console.Lan"};
  Start(std::move(o));
  const std::string port = std::to_string(port_);
  const std::string token = LoadPage();
  // Equal cookie and header, but no token this server issued.
  const std::string forged = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name, method, host, origin, token;
    int want;
  };
  const Case cases[] = {
      {"an IP literal", "GET", "127.0.0.1:" + port, "", "", 200},
      {"localhost", "GET", "localhost:" + port, "", "", 200},
      {"an IPv6 literal", "GET", "[::1]:" + port, "", "", 200},
      {"a listed name in another letter case", "GET", "console.lan:" + port, "", "", 200},
      {"a rebound foreign name", "GET", "attacker.example:" + port, "", "", 421},
      {"a rebound foreign name changing state", "POST", "attacker.example", "http://attacker.example", token, 421},
      {"same origin with the pair", "POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, token, 200},
      {"no origin (a tool) with the pair", "POST", "127.0.0.1:" + port, "", token, 200},
      {"a foreign origin with the pair", "POST", "127.0.0.1:" + port, "http://attacker.example", token, 403},
      {"an opaque origin with the pair", "POST", "127.0.0.1:" + port, "null", token, 403},
      {"a forged pair", "POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, forged, 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    httplib::Headers h{{"Host", k.host}};
    if (!k.origin.empty()) h.emplace("Origin", k.origin);
    if (!k.token.empty()) {
      h.emplace("Cookie", "csrf=" + k.token);
      h.emplace("X-CSRF-Token", k.token);
    }
    auto c = Client();
    auto r = k.method == "GET" ? c.Get("/api/status", h) : c.Post("/api/cameras/c1/tuning/lock", h, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.want) << r->body;
  }
}

TEST_F(FrontDoorTest, OpenStreamsAndSlowHeadsLeaveHealthAnswered) {
  Start(DefaultOptions());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::vector<std::unique_ptr<Raw>> streams;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<Raw>(port_);
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send("GET /api/events HTTP/1.1\r\n" + host + "\r\n"));
    streams.push_back(std::move(c));
  }
  // Every stream is either open (its head came) or refused with 503.
  for (auto& c : streams) {
    std::string head = c->Answer();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.1 503")) << head;
    if (head.starts_with("HTTP/1.1 503")) ++refused;
  }
  EXPECT_GE(refused, 40 - static_cast<int>(FrontDoorOptions{}.Streams));
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<Raw>(port_);
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send("G"));
    slow.push_back(std::move(c));
  }
  for (const char* path : {"/healthz", "/readyz", "/healthz"}) {
    SCOPED_TRACE(path);
    auto c = Client();
    c.set_connection_timeout(kDeadline);
    c.set_read_timeout(kDeadline);
    auto r = c.Get(path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_TRUE(r->status == 200 || r->status == 503);
  }
}

// No request target can take the console down, whatever route prefix it
// uses and whatever method it comes with, up to the longest head there is.
TEST_F(FrontDoorTest, LongTargetsAreRefusedUnderEveryRouteAndMethod) {
  Start(DefaultOptions());
  const std::string token = LoadPage();
  const std::size_t head_room = FrontDoorOptions{}.MaxHeadBytes - 512;
  struct Prefix {
    const char *before, *after;
  };
  const Prefix prefixes[] = {{"/api/cameras/", "/masks"},  {"/api/cameras/", "/tuning/lock"},
                             {"/api/debug/probe/", "/video"}, {"/api/events/", "/blob"},
                             {"/ui/", ""},                   {"/", ""}};
  for (std::size_t len : {std::size_t{3000}, std::size_t{30000}, head_room}) {
    for (const auto& p : prefixes) {
      for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        const std::string target = p.before + std::string(len, 'a') + p.after;
        SCOPED_TRACE(fmt::format("{} {}<{} bytes>{}", method, p.before, len, p.after));
        Raw c(port_);
        ASSERT_TRUE(c.Connected());
        ASSERT_TRUE(c.Send(Head(std::string(method) + " " + target + " HTTP/1.1", token, "Content-Length: 0\r\n")));
        EXPECT_EQ(c.Status(), 414);
      }
    }
    auto r = Client().Get("/healthz");
    ASSERT_TRUE(r) << "no answer after targets of " << len << " bytes";
    EXPECT_EQ(r->status, 200);
  }
  // Targets within the bound still reach their routes.
  const std::string id(1000, 'b');
  auto r = Post("/api/cameras/" + id + "/tuning/lock");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404) << r->body;
  r = Client().Get("/ui/" + std::string(1500, 'c') + ".js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Other outside text the HTTP library would hand to a regular expression
// is bounded or refused before it gets there.
TEST_F(FrontDoorTest, RangesAndMultipartBodiesNeverReachTheLibrarysParsers) {
  Start(DefaultOptions());
  const std::string token = LoadPage();
  std::string ranges = "bytes=0-0";
  while (ranges.size() < 50000) ranges += ",0-0";
  const std::string disposition = "Content-Disposition: form-data; name=\"" + std::string(200000, 'n') + "\"";
  const std::string multipart = "--b\r\n" + disposition + "\r\n\r\nx\r\n--b--\r\n";
  ExpectStatuses({
      {"a long range list", Head("GET /healthz HTTP/1.1", "", "Range: " + ranges + "\r\n"), "", 416},
      {"a short range list is the library's to answer",
       Head("GET /healthz HTTP/1.1", "", "Range: bytes=0-1\r\n"), "", 200},
      {"a multipart body with a long part head",
       Head("PUT /api/config HTTP/1.1", token,
            "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(multipart.size()) +
                "\r\n"),
       multipart, 415},
      {"the same in other letter case",
       Head("PUT /api/config HTTP/1.1", token,
            "Content-Type: Multipart/Form-Data; boundary=b\r\nContent-Length: " + std::to_string(multipart.size()) +
                "\r\n"),
       multipart, 415},
  });
  auto r = Client().Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Clients that announce a body and never send it hold no worker: with more
// of them than there are workers, health and readiness still answer (well
// before the body deadline would free anything), and each stalled request
// is still served once its body comes.
TEST_F(FrontDoorTest, StalledBodiesLeaveHealthAnswered) {
  Start(DefaultOptions());
  const std::string token = LoadPage();
  const std::string settings = R"({"updates":{"PELLWORTH_LOG_LEVEL":"warn"}})";
  const std::string length = "Content-Length: " + std::to_string(settings.size()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // A route that takes a body and reads none of it.
  const std::string lock = "POST /api/cameras/c1/tuning/lock HTTP/1.1";
  struct Case {
    std::string name, head, sent, rest;
    int want;
  };
  const Case cases[] = {
      {"a length and no body", Head(lock, token, "Content-Length: 100\r\n"), "", std::string(100, 'x'), 200},
      {"a length and part of the body", Head(lock, token, "Content-Length: 100\r\n"), std::string(60, 'x'),
       std::string(40, 'x'), 200},
      {"a settings change without its body", Head("PUT /api/config HTTP/1.1", token, length), "", settings, 200},
      {"a settings change half sent", Head("PUT /api/config HTTP/1.1", token, length), settings.substr(0, 10),
       settings.substr(10), 200},
      {"100-continue and no body", Head("PUT /api/config HTTP/1.1", token, length + "Expect: 100-continue\r\n"), "",
       settings, 200},
      {"chunked, within a size line", Head("PUT /api/config HTTP/1.1", token, chunked), "2",
       "a\r\n" + settings + "\r\n0\r\n\r\n", 200},
      {"chunked, within a chunk", Head("PUT /api/config HTTP/1.1", token, chunked),
       fmt::format("{:x}\r\n", settings.size()) + settings.substr(0, 5), settings.substr(5) + "\r\n0\r\n\r\n", 200},
      {"chunked, before the last chunk", Head(lock, token, chunked), "3\r\nabc\r\n", "0\r\n\r\n", 200},
      {"chunked, within the trailers", Head(lock, token, chunked), "0\r\nX-Trailer: 1\r\n", "\r\n", 200},
  };
  const std::size_t stalled_count = FrontDoorOptions{}.Workers + 4;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<Raw>> stalled;
    for (std::size_t i = 0; i < stalled_count; ++i) {
      auto c = std::make_unique<Raw>(port_);
      ASSERT_TRUE(c->Connected());
      ASSERT_TRUE(c->Send(k.head + k.sent));
      stalled.push_back(std::move(c));
    }
    for (const char* path : {"/healthz", "/readyz"}) {
      auto c = Client();
      c.set_connection_timeout(kDeadline);
      c.set_read_timeout(kDeadline);
      auto r = c.Get(path);
      ASSERT_TRUE(r) << path << ": " << httplib::to_string(r.error());
      EXPECT_TRUE(r->status == 200 || r->status == 503) << path;
    }
    for (auto& c : stalled) {
      ASSERT_TRUE(c->Send(k.rest));
      std::string answer = c->Answer();
      if (answer.starts_with("HTTP/1.1 100")) answer = c->Answer();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(k.want))) << answer.substr(0, 200);
    }
  }
}

// Bodies held in memory are bounded per client address: one address whose
// bodies come and stall just short of their end is refused beyond its
// share (whichever of its bodies crosses it), and another's requests go on.
TEST_F(FrontDoorTest, StalledBodiesOfOneAddressLeaveOthersTheirShare) {
  Start(DefaultOptions());
  const std::string token = LoadPage();
  const FrontDoorOptions o;
  const std::size_t length = o.MaxBodyBytes - 1;
  // One body more than the address's share takes, each a byte short.
  const std::size_t count = o.BodyBytesPerClient / length + 1;
  std::vector<std::unique_ptr<Raw>> held;
  std::vector<pollfd> fds;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<Raw>(port_, "127.0.0.2");
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send(Head("PUT /api/config HTTP/1.1", token, fmt::format("Content-Length: {}\r\n", length)) +
                        std::string(length - 1, 'x')));
    fds.push_back(pollfd{c->Fd(), POLLIN, 0});
    held.push_back(std::move(c));
  }
  // Exactly one is answered, with a refusal; the others wait for their
  // last byte.
  ASSERT_EQ(::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i].revents != 0) {
      EXPECT_EQ(held[i]->Status(), 503);
    }
  }
  auto r = Put("/api/config", R"({"updates":{"PELLWORTH_LOG_LEVEL":"warn"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

// A body holds of its address's share only the bytes that came: heads
// that announce the largest body and send none or a little of it, bodies
// on requests that take none (refused at once), and a chunked body that
// announces one large chunk leave a settings save answered, from another
// address and from the holders' own (clients behind one address).
TEST_F(FrontDoorTest, BodiesHoldOnlyWhatCameOfThem) {
  Start(DefaultOptions());
  const std::string token = LoadPage();
  const std::string largest = fmt::format("Content-Length: {}\r\n", kMaxBodyBytes);
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string large_chunk = fmt::format("{:x}\r\n", kMaxBodyBytes);
  const std::string part(64u << 10, 'x');
  struct Case {
    std::string name, request;
    int answer;  // to the holder at once; 0: none while it stalls
  };
  const Case cases[] = {
      {"a length and no body", Head("PUT /api/config HTTP/1.1", token, largest), 0},
      {"a length and part of the body", Head("PUT /api/config HTTP/1.1", token, largest) + part, 0},
      {"100-continue and no body", Head("PUT /api/config HTTP/1.1", token, largest + "Expect: 100-continue\r\n"), 100},
      {"one large chunk announced", Head("PUT /api/config HTTP/1.1", token, chunked) + large_chunk, 0},
      {"one large chunk partly sent", Head("PUT /api/config HTTP/1.1", token, chunked) + large_chunk + part, 0},
      {"a GET with a length", Head("GET /healthz HTTP/1.1", "", largest), 413},
      {"a GET with part of its body", Head("GET /api/status HTTP/1.1", "", largest) + part, 413},
      {"a chunked GET", Head("GET /api/status HTTP/1.1", "", chunked) + large_chunk, 413},
      {"a HEAD with a length", Head("HEAD /healthz HTTP/1.1", "", largest), 413},
      {"an event stream with a length", Head("GET /api/events HTTP/1.1", "", largest), 413},
      {"an event stream with a chunked body", Head("GET /api/events HTTP/1.1", "", chunked) + large_chunk, 413},
  };
  struct Holders {
    std::string name;
    std::vector<const char*> from;
  };
  // The victim's requests come from 127.0.0.1. Two sockets per address,
  // eight in all, held every body's full budget when announced lengths
  // counted.
  const Holders placements[] = {
      {"other addresses", {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5",
                           "127.0.0.5"}},
      {"the victim's own address", {"127.0.0.1", "127.0.0.1"}},
  };
  int round = 0;
  for (const auto& p : placements) {
    for (const auto& k : cases) {
      SCOPED_TRACE(p.name + ": " + k.name);
      std::vector<std::unique_ptr<Raw>> holders;
      for (const char* from : p.from) {
        auto c = std::make_unique<Raw>(port_, from);
        ASSERT_TRUE(c->Connected());
        ASSERT_TRUE(c->Send(k.request));
        holders.push_back(std::move(c));
      }
      if (k.answer != 0) {
        for (auto& c : holders) EXPECT_EQ(c->Status(), k.answer);
      }
      // Answered on a connection accepted after the holders': their heads
      // (and what came of their bodies) were read before it.
      auto health = Client().Get("/healthz");
      ASSERT_TRUE(health);
      EXPECT_EQ(health->status, 200);
      const std::string level = ++round % 2 == 0 ? "warn" : "info";
      auto r = Put("/api/config", R"({"updates":{"PELLWORTH_LOG_LEVEL":")" + level + R"("}})");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
    }
  }
}

// Idle connections of one address cannot fill the table of waiting
// connections for everyone: a client from another address is still
// answered.
TEST_F(FrontDoorTest, IdleConnectionsOfOneAddressLeaveOthersAnswered) {
  Start(DefaultOptions());
  std::vector<std::unique_ptr<Raw>> idle;
  for (std::size_t i = 0; i < FrontDoorOptions{}.Connections + 8; ++i) {
    auto c = std::make_unique<Raw>(port_, "127.0.0.2");
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send("G"));
    idle.push_back(std::move(c));
  }
  for (const char* path : {"/healthz", "/readyz"}) {
    Raw c(port_, "127.0.0.1");
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port_)));
    int status = c.Status();
    EXPECT_TRUE(status == 200 || status == 503) << path << ": " << status;
  }
}

// The stream slots are shared per client address: one address that opens
// as many streams as there are slots gets its share and no more, and a
// stream from another address is still accepted.
TEST_F(FrontDoorTest, OneAddressCannotTakeEveryStreamSlot) {
  Start(DefaultOptions());
  const FrontDoorOptions o;
  const std::string request = fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_);
  std::vector<std::unique_ptr<Raw>> streams;
  std::size_t open = 0, refused = 0;
  for (std::size_t i = 0; i < o.Streams; ++i) {
    auto c = std::make_unique<Raw>(port_, "127.0.0.2");
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send(request));
    // One at a time: each is open or refused before the next is sent.
    std::string head = c->Answer();
    if (head.starts_with("HTTP/1.1 200")) ++open;
    if (head.starts_with("HTTP/1.1 503")) ++refused;
    streams.push_back(std::move(c));
  }
  EXPECT_EQ(open, o.StreamsPerClient);
  EXPECT_EQ(refused, o.Streams - o.StreamsPerClient);
  for (const char* from : {"127.0.0.3", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    auto c = std::make_unique<Raw>(port_, from);
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send(request));
    EXPECT_TRUE(c->Answer().starts_with("HTTP/1.1 200"));
    streams.push_back(std::move(c));
  }
}

// Calls that wait on the platform (the mask push) hold only their share of
// the workers, in all and per client address, and a client beyond it is
// answered at once; a held call's body is not held with it. Eight clients of eight addresses send their pushes
// again as soon as they are answered, against a platform that holds every
// call until the test lets it answer: while the calls are held, health and
// the status document are answered, and no more calls than the share ever
// reach the platform.
TEST_F(FrontDoorTest, AStalledPlatformHoldsOnlyItsShareOfWorkers) {
  // Each call refreshes its access token with the same refresh token.
  auto started = testing::PlatformDouble::Start({.RotateRefreshToken = false});
  ASSERT_TRUE(started) << started.error().Text();
  testing::PlatformDouble& platform = **started;
  platform.SetRefreshToken("ref-seed");
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::size_t held = 0;
  platform.Http().Handle("PUT", testing::PlatformDouble::kMasks, [&](const testing::RecordedRequest&) {
    std::unique_lock lk(gate_mu);
    ++held;
    gate_cv.notify_all();
    gate_cv.wait(lk, [&] { return gate_open; });
    return testing::Reply::JSON(200, R"({"ok":true})");
  });
  auto open_gate = [&] {
    std::lock_guard lk(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  };
  auto wait_held = [&](std::size_t n) {
    std::unique_lock lk(gate_mu);
    return gate_cv.wait_for(lk, kDeadline, [&] { return held >= n; });
  };

  // Far beyond the test: the calls end when the gate opens.
  const PlatformClients platform_clients(platform.BaseURL(), 10min);
  Options opts = DefaultOptions();
  opts.CameraMasks->PlatformBudget = 10min;
  opts.CameraMasks->Pusher = [&](const Context& ctx, std::string_view id, std::string_view masks) {
    return platform_clients.New()->UpdateDeviceMasks(ctx, id, masks);
  };
  // The answers of the clients that send again.
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t refused = 0, pushed = 0, other = 0;
    void Add(int status) {
      std::lock_guard lk(mu);
      ++(status == 503 ? refused : status == 200 ? pushed : other);
      cv.notify_all();
    }
    std::size_t Refused() {
      std::lock_guard lk(mu);
      return refused;
    }
    std::size_t Pushed() {
      std::lock_guard lk(mu);
      return pushed;
    }
    bool WaitRefused(std::size_t n) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, kDeadline, [&] { return refused >= n; });
    }
  } tally;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  Start(std::move(opts));
  // Whatever happens: the clients stop, the platform answers, and the
  // console has stopped before what its calls use goes away.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    stop = true;
    open_gate();
    clients.clear();
    StopServer();
  }};
  const FrontDoorOptions o;
  const std::string token = LoadPage();
  const std::string push = Head("POST /api/cameras/c1/masks/push HTTP/1.1", token, "Content-Length: 0\r\n");
  constexpr auto kHeld = std::chrono::seconds(600);

  // One address: its share is held, and one more is refused at once. The
  // held calls came with the largest bodies, as many as the address's
  // body share takes; their bytes were given back once read, so the same
  // address can still save its settings.
  ASSERT_EQ(o.PlatformCallsPerClient * kMaxBodyBytes, o.BodyBytesPerClient);
  const std::string large_push =
      Head("POST /api/cameras/c1/masks/push HTTP/1.1", token, fmt::format("Content-Length: {}\r\n", kMaxBodyBytes)) +
      "{" + std::string(kMaxBodyBytes - 2, ' ') + "}";
  std::vector<std::unique_ptr<Raw>> first;
  for (std::size_t i = 0; i < o.PlatformCallsPerClient; ++i) {
    auto c = std::make_unique<Raw>(port_, "127.0.0.2", kHeld);
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send(large_push));
    first.push_back(std::move(c));
  }
  ASSERT_TRUE(wait_held(o.PlatformCallsPerClient));
  {
    Raw beyond(port_, "127.0.0.2");
    ASSERT_TRUE(beyond.Send(push));
    EXPECT_EQ(beyond.Status(), 503);
    const std::string settings = R"({"updates":{"PELLWORTH_LOG_LEVEL":"warn"}})";
    Raw save(port_, "127.0.0.2");
    ASSERT_TRUE(save.Send(Head("PUT /api/config HTTP/1.1", token,
                               fmt::format("Content-Length: {}\r\n", settings.size())) +
                          settings));
    EXPECT_EQ(save.Status(), 200);
  }

  // Eight more addresses, each sending again as soon as it is answered.
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, from = fmt::format("127.0.0.{}", 3 + i)] {
      while (!stop.load()) {
        Raw c(port_, from.c_str(), kHeld);
        tally.Add(c.Send(push) ? c.Status() : 0);
      }
    });
  }
  ASSERT_TRUE(wait_held(o.PlatformCalls));
  // Every client is answered while the platform holds the share: the
  // refusals go on coming, and so do health and status.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = tally.Refused();
    auto c = Client();
    c.set_read_timeout(kHeld);
    auto health = c.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto status = c.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    std::unique_lock lk(gate_mu);
    EXPECT_EQ(held, o.PlatformCalls);
    lk.unlock();
    EXPECT_TRUE(tally.WaitRefused(before + 1));
  }
  EXPECT_EQ(tally.Pushed(), 0u);
  EXPECT_EQ(platform.Http().Count("PUT", testing::PlatformDouble::kMasks), o.PlatformCalls);

  // Let the platform answer: the held calls end with it.
  stop = true;
  open_gate();
  for (auto& c : first) EXPECT_EQ(c->Status(), 200);
  clients.clear();
  EXPECT_EQ(tally.other, 0u);
  EXPECT_GE(tally.pushed, o.PlatformCalls - o.PlatformCallsPerClient);
}

// The head deadline counts from the first moment, not from the last byte.
TEST(FrontDoorDeadline, AHeadThatTricklesInIsDroppedAtItsDeadline) {
  FrontDoorOptions o;
  o.HeadDeadline = 300ms;
  auto http = NewFrontDoorServer(o, [](const RequestHead&) { return Admission{}; });
  http->Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  httplisten::Listener l(*http, "test");
  auto port = l.Bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  auto run = Context::Background().WithCancel();
  std::jthread serving([&] { (void)l.Serve(run.ctx); });

  Raw c(*port);
  ASSERT_TRUE(c.Connected());
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'a');
  auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  // One byte every 20 ms, each well within any per-byte timeout.
  for (char ch : head) {
    if (!c.Send(std::string(1, ch))) {
      cut = true;
      break;
    }
    ::poll(nullptr, 0, 20);
    if (std::chrono::steady_clock::now() - t0 > kDeadline) break;
  }
  EXPECT_TRUE(cut || c.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDeadline);
  // A prompt client is still served.
  httplib::Client ok("127.0.0.1", *port);
  auto r = ok.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  run.cancel();
}

}  // namespace
}  // namespace fp::httpserver
