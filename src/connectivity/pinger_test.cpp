/*
 * Exercises target splitting and the pingers against loopback sockets, so the results do not hang
 * on outside hosts. An open listener supplies a port that answers, and an unused port one where
 * the dial is expected to fail. The fallback test puts a stub that gives no answer in the ICMP
 * place, so the switch to TCP can be forced without ICMP rights.
 */
#include "connectivity/pinger.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "testing/ports.h"

namespace fp::connectivity {
namespace {

using namespace std::chrono_literals;

using fp::testing::LoopbackListener;
using fp::testing::UnusedLoopbackPort;

TEST(Targets, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    std::optional<int> port;
  };
  // A suffix that is no usable port, such as notaport or 0, stays part of the host, and the port
  // stays empty.
  const Case cases[] = {
      {"1.1.1.1", "1.1.1.1", std::nullopt},
      {"example.net:8443", "example.net", 8443},
      {"127.0.0.1:80", "127.0.0.1", 80},
      {"2001:db8::1", "2001:db8::1", std::nullopt},
      {"::1", "::1", std::nullopt},
      {"[::1]:8443", "::1", 8443},
      {"[2001:db8::1]", "2001:db8::1", std::nullopt},
      {"host:notaport", "host:notaport", std::nullopt},
      {"host:0", "host:0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = SplitTarget(c.in);
    EXPECT_EQ(t.Host, c.host);
    EXPECT_EQ(t.Port, c.port);
  }
}

TEST(TCPPinger, DialsTheTargetOrItsOwnPort) {
  LoopbackListener open;
  ASSERT_TRUE(open.Listening());
  const int closed = UnusedLoopbackPort();
  struct Case {
    std::string name;
    int default_port;
    std::string target;
    bool ok;
  };
  // The own-port case passes the closed port as the default, so it succeeds only if the port in
  // the target wins.
  const std::vector<Case> cases = {
      {"default port open", open.Port(), "127.0.0.1", true},
      {"default port closed", closed, "127.0.0.1", false},
      {"own port", closed, "127.0.0.1:" + std::to_string(open.Port()), true},
      {"name", open.Port(), "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPPinger p(c.default_port, 2s);
    auto r = p.Ping(Context::Background(), c.target);
    EXPECT_EQ(r.OK, c.ok);
    if (r.OK) {
      EXPECT_GT(r.RTT.count(), 0);
    }
  }
  // Runs only where an IPv6 loopback listener can be opened. The first ping must take the
  // bracketed port over the closed default; the second, a bare literal, must use the default.
  LoopbackListener v6(AF_INET6);
  if (v6.Listening()) {
    TCPPinger p(closed, 2s);
    EXPECT_TRUE(p.Ping(Context::Background(), "[::1]:" + std::to_string(v6.Port())).OK);
    TCPPinger d(v6.Port(), 2s);
    EXPECT_TRUE(d.Ping(Context::Background(), "::1").OK);
  }
}

// Counts its calls and never answers.
class DeadPinger final : public Pinger {
 public:
  std::atomic<int> calls{0};
  PingResult Ping(const Context&, const std::string&) override {
    ++calls;
    return {};
  }
};

TEST(FallbackPinger, SwitchesToTCPForGoodOnceICMPFails) {
  LoopbackListener open;
  ASSERT_TRUE(open.Listening());
  auto icmp = std::make_shared<DeadPinger>();
  FallbackPinger p(icmp, std::make_shared<TCPPinger>(open.Port(), 2s));
  EXPECT_FALSE(p.UsingTCP());
  EXPECT_TRUE(p.Ping(Context::Background(), "127.0.0.1").OK);
  EXPECT_TRUE(p.UsingTCP());
  // A different target, to show that the switch belongs to the pinger and not to one host.
  EXPECT_TRUE(p.Ping(Context::Background(), "localhost").OK);
  EXPECT_EQ(icmp->calls.load(), 1);  // no ICMP request after the switch

  // Neither answering: no switch.
  auto icmp2 = std::make_shared<DeadPinger>();
  FallbackPinger q(icmp2, std::make_shared<TCPPinger>(UnusedLoopbackPort(), 2s));
  EXPECT_FALSE(q.Ping(Context::Background(), "127.0.0.1").OK);
  EXPECT_FALSE(q.UsingTCP());
}

TEST(ICMPPinger, EchoesLoopbackWhereUnprivilegedPingIsAllowed) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  // Whether this socket opens depends on the host's settings and not on the pinger, so a refusal
  // skips the test.
  if (s < 0) GTEST_SKIP() << "unprivileged ICMP sockets are not permitted here (net.ipv4.ping_group_range)";
  ::close(s);
  ICMPPinger p(2s);
  auto r = p.Ping(Context::Background(), "127.0.0.1");
  EXPECT_TRUE(r.OK);
}

}  // namespace
}  // namespace fp::connectivity
