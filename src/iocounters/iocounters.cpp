/*
 * Keeps two process-wide byte totals and feeds them in two ways. DialContext splits and resolves
 * an address, tries the results in turn through ConnectOne under one shared deadline, and returns
 * a TCPConn wrapped in a CountingConn, which adds the size of successful reads and writes.
 * SocketMeter is for sockets that other code drives: it reads the kernel's own totals and adds
 * their growth since the last sample. A socket should use one of the two ways, because both
 * together would count its bytes twice.
 */
#include "iocounters/iocounters.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "core/files.h"
#include "core/strings.h"

namespace fp::iocounters {
namespace {

// Relaxed ordering is enough for both totals, since no other data is published through them. A
// reader may see one updated before the other.
std::atomic<uint64_t> g_read{0};
std::atomic<uint64_t> g_written{0};

// Splits "host:port" and "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // "[::1]:80" has its bracket at index 4, so the host is the 3 characters from index 1 and the
  // port starts at index 6. "[::1]" alone fails because nothing follows the bracket.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(fmt::format("address {}: missing port in address", address));
    }
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("address {}: missing port in address", address));
  // The last colon must also be the first: "a:b:c" is refused, and so is an IPv6 host without
  // brackets, whose port would be ambiguous.
  if (address.find(':') != colon) return Fail(fmt::format("address {}: too many colons in address", address));
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

void SetKeepAlive(int fd) {
  int on = 1;
  int secs = static_cast<int>(kKeepAlivePeriod.count());
  // The results are not checked, so a refused option does not fail the dial.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Connects one address without blocking past the deadline or the context;
// polls in short slices so that a cancellation ends the wait promptly.
Result<int> ConnectOne(const Context& ctx, const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so connect returns at once and the loop below does the waiting. The caller owns
  // the returned descriptor; the error paths after this point close it themselves.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(fmt::format("socket: {}", ErrnoText(errno)));
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return Fail(fmt::format("connect: {}", ErrnoText(e)));
  }
  for (;;) {
    // Tested before the deadline, so an ended context reports its own error instead of the
    // time-out.
    if (auto err = ctx.Err(); !err) {
      close(fd);
      return Fail(err.error());
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      close(fd);
      return Fail("i/o timeout");
    }
    // The cast truncates, so 0.4 ms left would become a zero wait and a busy loop; adding 1 makes
    // it 1 ms. The cap of 50 ms bounds how long a cancellation goes unnoticed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (r < 0 && errno != EINTR) {
      int e = errno;
      close(fd);
      return Fail(fmt::format("poll: {}", ErrnoText(e)));
    }
    if (r > 0) break;
  }
  // poll also wakes for a failed connect, so only SO_ERROR tells success from failure.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    close(fd);
    return Fail(fmt::format("connect: {}", ErrnoText(soerr)));
  }
  // Back to blocking mode for the connection's users.
  int flags = fcntl(fd, F_GETFL);
  // TCPConn retries only EINTR; on a non-blocking socket, a read with no data waiting would fail
  // with EAGAIN.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void AddRead(int64_t n) {
  // A negative n cast to unsigned would wrap and corrupt the total.
  if (n > 0) g_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}
void AddWritten(int64_t n) {
  if (n > 0) g_written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}
uint64_t Read() { return g_read.load(std::memory_order_relaxed); }
uint64_t Written() { return g_written.load(std::memory_order_relaxed); }

FP_DEFINE_SENTINEL(ErrEOF, "EOF")

Result<std::size_t> CountingConn::Read(char* buf, std::size_t n) {
  auto r = inner_->Read(buf, n);
  // An error, end of stream included, carries no byte count, so nothing is added.
  if (r) AddRead(static_cast<int64_t>(*r));
  return r;
}

Result<std::size_t> CountingConn::Write(const char* buf, std::size_t n) {
  auto r = inner_->Write(buf, n);
  if (r) AddWritten(static_cast<int64_t>(*r));
  return r;
}

Result<std::size_t> TCPConn::Read(char* buf, std::size_t n) {
  if (fd_ < 0) return Fail("read: use of closed network connection");
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    // The peer's orderly close becomes an error, which keeps a caller's read loop from spinning on
    // zero-byte successes.
    if (got == 0) return Fail(ErrEOF());
    if (errno == EINTR) continue;
    return Fail(fmt::format("read: {}", ErrnoText(errno)));
  }
}

Result<std::size_t> TCPConn::Write(const char* buf, std::size_t n) {
  if (fd_ < 0) return Fail("write: use of closed network connection");
  std::size_t done = 0;
  while (done < n) {
    // send may take only part of the data: of 700 bytes it may accept 400, and the next pass
    // offers the other 300. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
    // SIGPIPE, which by default ends the process.
    ssize_t put = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write: {}", ErrnoText(errno)));
    }
    done += static_cast<std::size_t>(put);
  }
  return done;
}

void TCPConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing; the number may by then belong to
    // another open file.
    fd_ = -1;
  }
}

Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  // Checked before the lookup, because getaddrinfo blocks and knows nothing of the context.
  if (auto err = ctx.Err(); !err) return Fail(Wrap(fmt::format("dial {} {}", network, address), err.error()));
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Fail(fmt::format("dial {}: unknown network {}", network, network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(fmt::format("dial {}", network), hp.error()));
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", is passed as null, which getaddrinfo resolves to the loopback
  // address.
  int rc = getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Fail(fmt::format("dial {} {}: lookup {}: {}", network, address, hp->first, gai_strerror(rc)));
  // The time starts after the lookup and is shared by all addresses: if the first uses 20 s, 10 s
  // remain for the others. An earlier context deadline wins.
  auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Error last("no addresses");
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto c = ConnectOne(ctx, ai, deadline);
    if (c) {
      fd = *c;
      break;
    }
    // If no address connects, the error of the last one tried is reported.
    last = c.error();
    if (ctx.Done()) break;
  }
  freeaddrinfo(res);
  if (fd < 0) return Fail(Wrap(fmt::format("dial {} {}", network, address), last));
  SetKeepAlive(fd);
  return std::unique_ptr<Conn>(std::make_unique<CountingConn>(std::make_unique<TCPConn>(fd)));
}

// Starting from zero makes the first sample count everything since the socket opened. Tracking a
// descriptor again resets its baseline, so bytes already sampled would be added once more.
void SocketMeter::Track(int fd) { last_[fd] = Totals{}; }

void SocketMeter::Sample(int fd, Totals& t) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
  // The kernel sets len to the bytes it filled in; an older one fills a shorter struct, so a field
  // counts only if it lies wholly within len.
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return;
  if (info.tcpi_bytes_received > t.read) {
    AddRead(static_cast<int64_t>(info.tcpi_bytes_received - t.read));
    t.read = info.tcpi_bytes_received;
  }
  // Data octets sent (kernels from 4.19); older ones only report the acked
  // octets, which also count the SYN.
  uint64_t sent = info.tcpi_bytes_acked;
  if (len >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) sent = info.tcpi_bytes_sent;
  // With a baseline of 1000 and 1500 sent, 500 is added and the baseline moves to 1500. The
  // comparison also keeps the unsigned subtraction from wrapping.
  if (sent > t.written) {
    AddWritten(static_cast<int64_t>(sent - t.written));
    t.written = sent;
  }
}

void SocketMeter::SampleAll() {
  for (auto& [fd, t] : last_) Sample(fd, t);
}

void SocketMeter::Untrack(int fd) {
  auto it = last_.find(fd);
  if (it == last_.end()) return;
  // Picks up bytes moved since the last SampleAll, which needs the socket still open. Erasing the
  // entry then stops a reused descriptor number from inheriting the old baseline.
  Sample(fd, it->second);
  last_.erase(it);
}

std::string TransportConfigSummary::JSON() const {
  return JsonObject()
      .Bool("ForceAttemptHTTP2", ForceAttemptHTTP2)
      .Int("MaxIdleConns", MaxIdleConns)
      .Int("MaxIdleConnsPerHost", MaxIdleConnsPerHost)
      .Int("MaxConnsPerHost", MaxConnsPerHost)
      .Int("IdleConnTimeoutS", IdleConnTimeoutS)
      .Int("TLSHandshakeTimeoutS", TLSHandshakeTimeoutS)
      .Int("ExpectContinueTimeout", ExpectContinueTimeout)
      .Text();
}

}  // namespace fp::iocounters
