/*
 * Exercises the counters, the dialer and the socket meter, using real TCP connections over
 * loopback. The totals are process-wide and have no reset, so tests note Read() and Written()
 * beforehand and check the difference. This also means that other traffic through the counters
 * during a test would upset its sums.
 */
#include "iocounters/iocounters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace fp::iocounters {
namespace {

// A loopback listener on an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    // The port was left at 0 in bind, so the kernel picked one; getsockname is how the test learns
    // it.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Loops because TCP may deliver the bytes in several pieces. A failed ASSERT_TRUE leaves only this
// helper, and the calling test continues.
void ReadExactly(Conn& c, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf.data() + got, n - got);
    ASSERT_TRUE(r) << r.error().Text();
    got += *r;
  }
}

TEST(Counters, AddIgnoresNonPositive) {
  struct Case {
    int64_t n;
    uint64_t want;
  };
  for (auto c : {Case{-5, 0}, Case{0, 0}, Case{1500, 1500}}) {
    uint64_t r0 = Read(), w0 = Written();
    AddRead(c.n);
    AddWritten(c.n);
    EXPECT_EQ(Read() - r0, c.want) << c.n;
    EXPECT_EQ(Written() - w0, c.want) << c.n;
  }
}

TEST(DialContext, CountsBytesReadAndWritten) {
  Listener l;
  // The listener already queues connections, so the dial can succeed before this thread reaches
  // accept.
  std::thread server([&] {
    int c = accept(l.fd, nullptr, nullptr);
    std::string out(1500, 'x');
    ASSERT_EQ(send(c, out.data(), out.size(), MSG_NOSIGNAL), 1500);
    char in[700];
    std::size_t got = 0;
    while (got < sizeof in) {
      ssize_t r = recv(c, in + got, sizeof in - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    close(c);
  });
  uint64_t r0 = Read(), w0 = Written();
  auto conn = DialContext(Context::Background(), "tcp", l.Address());
  ASSERT_TRUE(conn) << conn.error().Text();
  ReadExactly(**conn, 1500);
  EXPECT_EQ(Read() - r0, 1500u);
  std::string payload(700, 'y');
  auto w = (*conn)->Write(payload.data(), payload.size());
  ASSERT_TRUE(w);
  EXPECT_EQ(Written() - w0, 700u);
  // The server closes after taking all 700 bytes, so the client sees a plain end of stream.
  // Closing with unread data could reset the connection, and Read would then return a different
  // error from ErrEOF.
  server.join();
  // The peer has closed: a read of 0 bytes with an error counts nothing.
  char b[16];
  auto eof = (*conn)->Read(b, sizeof b);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), ErrEOF()));
  EXPECT_EQ(Read() - r0, 1500u);
  EXPECT_EQ(Written() - w0, 700u);
}

TEST(DialContext, FailedDialReturnsDialerErrorAndCountsNothing) {
  std::string addr;
  {
    Listener l;
    addr = l.Address();
  }  // closed: nothing listens there now
  uint64_t r0 = Read(), w0 = Written();
  auto conn = DialContext(Context::Background(), "tcp", addr);
  ASSERT_FALSE(conn);
  // The system's error text must survive the wrapping done by DialContext.
  EXPECT_NE(conn.error().Text().find("connection refused"), std::string::npos) << conn.error().Text();
  EXPECT_EQ(Read(), r0);
  EXPECT_EQ(Written(), w0);
}

TEST(DialContext, RejectsBadInput) {
  // In order: no port, an unclosed bracket, and several colons without brackets.
  for (const char* addr : {"127.0.0.1", "[::1", "a:b:c"}) {
    EXPECT_FALSE(DialContext(Context::Background(), "tcp", addr)) << addr;
  }
  EXPECT_FALSE(DialContext(Context::Background(), "udp", "127.0.0.1:1"));
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the dial, so DialContext returns at its first check, and Is must still find
  // the cause inside the wrapped error.
  cancel();
  auto c = DialContext(ctx, "tcp", "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled()));
}

TEST(SocketMeter, AddsKernelTotalsOfTrackedSockets) {
  Listener l;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(l.port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // One thread is enough here: the kernel completes the handshake through the listen queue, so
  // connect returns before accept is called.
  int peer = accept(l.fd, nullptr, nullptr);
  SocketMeter m;
  m.Track(fd);
  uint64_t r0 = Read(), w0 = Written();
  std::string out(4000, 'a');
  ASSERT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), 4000);
  std::string back(2500, 'b');
  ASSERT_EQ(send(peer, back.data(), back.size(), MSG_NOSIGNAL), 2500);
  // Both directions are drained before sampling, which proves that all 2500 and 4000 bytes have
  // arrived and the kernel totals are complete.
  std::string in(2500, '\0');
  std::size_t got = 0;
  while (got < in.size()) got += static_cast<std::size_t>(recv(fd, in.data() + got, in.size() - got, 0));
  std::string sink(4000, '\0');
  got = 0;
  while (got < sink.size()) got += static_cast<std::size_t>(recv(peer, sink.data() + got, sink.size() - got, 0));
  m.SampleAll();
  m.SampleAll();  // a second sample adds only growth
  // Samples once more before forgetting the socket, so it must come before close(fd). The first
  // SampleAll adds 2500 and 4000; the second and this one find no growth.
  m.Untrack(fd);
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(Read() - r0, 2500u);
  EXPECT_EQ(Written() - w0, 4000u);
  close(peer);
  close(fd);
}

TEST(TransportConfigSummary, JSONOfTheSharedTransport) {
  // Compares the exact text, so a renamed key, a new order or a changed default fails here.
  EXPECT_EQ(TransportConfigSummary{}.JSON(),
            "{\"ForceAttemptHTTP2\":true,\"MaxIdleConns\":100,\"MaxIdleConnsPerHost\":16,\"MaxConnsPerHost\":32,"
            "\"IdleConnTimeoutS\":90,\"TLSHandshakeTimeoutS\":10,\"ExpectContinueTimeout\":1000}");
}

}  // namespace
}  // namespace fp::iocounters
