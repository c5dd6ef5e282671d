/*
 * Measures whether a target answers and how quickly, by an ICMP echo or a TCP connect. Each ping
 * splits the target text, resolves the host and waits on a non-blocking socket, with one deadline
 * for the lookup and the wait, and a cancelled context ends either early. The fallback pinger
 * starts with ICMP and moves to TCP once TCP has answered where ICMP did not. Failures come back
 * as an empty PingResult, without a reason.
 */
#include "connectivity/pinger.h"
#include "core/fd.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <vector>

namespace fp::connectivity {

using Steady = std::chrono::steady_clock;

// "host:53" gives the host and 53. With "host:99999" the port is out of range, so the whole text
// stays the host; after a closing bracket a bad port is dropped and the host is kept.
Target SplitTarget(std::string_view t) {
  auto port_of = [](std::string_view p) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The number must use up the whole text, so "53x" is no port.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) return std::nullopt;
    return v;
  };
  if (!t.empty() && t.front() == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos) return {std::string(t), std::nullopt};
    std::string host(t.substr(1, close - 1));
    auto rest = t.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') return {host, port_of(rest.substr(1))};
    return {host, std::nullopt};
  }
  const auto first = t.find(':');
  if (first == std::string_view::npos || t.find(':', first + 1) != std::string_view::npos) {
    return {std::string(t), std::nullopt};  // no port, or a bare IPv6 literal
  }
  auto port = port_of(t.substr(first + 1));
  if (!port) return {std::string(t), std::nullopt};
  return {std::string(t.substr(0, first)), port};
}

namespace {

// A descriptor that becomes readable when the context is cancelled, so a
// poll can wait on the socket and the cancellation together.
class CancelFd {
 public:
  // The descriptor must exist before the callback is registered: with a context already cancelled,
  // the callback runs inside emplace.
  explicit CancelFd(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    cb_.emplace(ctx.StopToken(), std::function<void()>([fd = fd_.get()] {
      uint64_t one = 1;
      // If eventfd failed, fd is -1: the write is skipped and poll ignores the entry, so
      // cancellation no longer wakes the wait but the deadline still ends it.
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    }));
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  // Destroyed first: its destructor waits for a callback in progress, so
  // the descriptor outlives it.
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Waits until fd shows one of events, the deadline passes, or ctx ends.
// True when fd is ready.
bool WaitFd(const Context& ctx, int fd, short events, Steady::time_point deadline) {
  // Registered before the check of ctx, so a cancellation arriving after the check still makes the
  // descriptor readable and ends the poll.
  CancelFd cancel(ctx);
  if (ctx.Done()) return false;
  for (;;) {
    // Worked out anew each round, so a poll interrupted by a signal cannot stretch the deadline.
    // Less than a full millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    // Cancellation wins when both descriptors are ready.
    if (p[1].revents != 0) return false;
    // An error or hang-up also counts as ready; the caller learns of it from its own call on the
    // socket.
    if (p[0].revents != 0) return true;
  }
}

// One asynchronous name lookup. The resolver's completion callback holds a
// reference, so a lookup abandoned at a deadline or a cancellation is freed
// by whichever side lets go last.
struct Lookup {
  // The request points into name and hints, so both must live as long as the lookup runs.
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  // One reference for Resolve and one for the completion callback.
  std::atomic<int> refs{2};
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;

  static void Release(Lookup* l) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder. The address
    // list goes with it, which is why Resolve copies the addresses before releasing.
    if (l->refs.fetch_sub(1) == 1) {
      if (l->cb.ar_result) ::freeaddrinfo(l->cb.ar_result);
      delete l;
    }
  }
  static void OnDone(sigval sv) {
    auto* l = static_cast<Lookup*>(sv.sival_ptr);
    {
      std::lock_guard lk(l->mu);
      l->done = true;
    }
    // The callback still holds its reference here, so the condition variable exists even if
    // Resolve has already given up.
    l->cv.notify_all();
    Release(l);
  }
};

std::vector<sockaddr_storage> Copy(const addrinfo* ai) {
  std::vector<sockaddr_storage> out;
  for (const addrinfo* p = ai; p != nullptr; p = p->ai_next) {
    // Other families are skipped, which lets AddrLen tell just two apart. The resolver's order is
    // kept, and the pingers use the first address.
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    out.push_back(ss);
  }
  return out;
}

// The addresses of host; empty when it does not resolve in time.
std::vector<sockaddr_storage> Resolve(const Context& ctx, const std::string& host, Steady::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With this flag getaddrinfo only parses the text and never asks a name server, so this
  // synchronous call does not block on the network.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // An IP literal needs no lookup.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    auto out = Copy(res);
    ::freeaddrinfo(res);
    return out;
  }
  auto* l = new Lookup();
  l->name = host;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->name.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = &Lookup::OnDone;
  sev.sigev_value.sival_ptr = l;
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev) != 0) {
    delete l;
    return {};
  }
  std::vector<sockaddr_storage> out;
  {
    std::unique_lock lk(l->mu);
    ctx.WaitUntil(l->cv, lk, deadline, [&] { return l->done; });
    // The result is read only once done is set, under the lock; after a deadline or cancellation
    // the resolver may still be writing it.
    if (l->done && ::gai_error(&l->cb) == 0) out = Copy(l->cb.ar_result);
  }
  // For an abandoned lookup this lowers the count from 2 to 1, and OnDone frees it later.
  Lookup::Release(l);
  return out;
}

socklen_t AddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The Internet checksum: big-endian 16-bit words summed, carries folded back in, then inverted. An
// odd last byte is the high half of a word. Folding repeats because it can carry again: 0x2ffff
// gives 0x10001, then 2. The packet's checksum field must be zero while this runs.
uint16_t Checksum(const unsigned char* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Shared by all ICMP pings in the process, so pings running together carry different numbers; it
// wraps from 65535 to 0.
std::atomic<uint16_t> g_seq{0};

}  // namespace

PingResult ICMPPinger::Ping(const Context& ctx, const std::string& target) {
  const auto start = Steady::now();
  const auto deadline = start + Timeout;
  // A port in the target is ignored, as ICMP has none. The lookup uses up part of the same
  // timeout.
  auto addrs = Resolve(ctx, SplitTarget(target).Host, deadline);
  if (addrs.empty()) return {};
  const sockaddr_storage& to = addrs.front();
  const bool v6 = to.ss_family == AF_INET6;
  // A datagram ICMP socket needs no raw-socket privilege, but the system may still refuse it; that
  // counts as a failed ping, which FallbackPinger answers with TCP.
  UniqueFd s(::socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP)));
  if (s.get() < 0) return {};

  const uint16_t seq = g_seq.fetch_add(1);
  // An 8-byte echo header and 16 bytes of payload.
  unsigned char pkt[24] = {};
  pkt[0] = v6 ? static_cast<unsigned char>(ICMP6_ECHO_REQUEST) : static_cast<unsigned char>(ICMP_ECHO);
  // High byte first: sequence 258 is sent as 1, 2.
  pkt[6] = static_cast<unsigned char>(seq >> 8);
  pkt[7] = static_cast<unsigned char>(seq & 0xff);
  std::memcpy(pkt + 8, "ferrand-pellwrth", 16);
  // The ICMPv6 checksum also covers the IP addresses, so it is left to the kernel.
  if (!v6) {
    // The kernel fills in the identifier of a ping socket and fixes the
    // checksum; computing it keeps the packet valid either way.
    const uint16_t sum = Checksum(pkt, sizeof pkt);
    pkt[2] = static_cast<unsigned char>(sum >> 8);
    pkt[3] = static_cast<unsigned char>(sum & 0xff);
  }
  // The round trip is timed from here, so the lookup is not part of it.
  const auto sent = Steady::now();
  if (::sendto(s.get(), pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), AddrLen(to)) < 0) return {};
  for (;;) {
    if (!WaitFd(ctx, s.get(), POLLIN, deadline)) return {};
    unsigned char buf[512];
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {};
    }
    const unsigned char reply = v6 ? static_cast<unsigned char>(ICMP6_ECHO_REPLY) : static_cast<unsigned char>(ICMP_ECHOREPLY);
    // Anything else that arrives is skipped and the wait goes on until the deadline. The
    // identifier is not compared, because the kernel chose it.
    if (n >= 8 && buf[0] == reply && buf[6] == pkt[6] && buf[7] == pkt[7]) {
      return {true, Steady::now() - sent};
    }
  }
}

PingResult TCPPinger::Ping(const Context& ctx, const std::string& target) {
  const auto start = Steady::now();
  const auto deadline = start + Timeout;
  Target t = SplitTarget(target);
  auto addrs = Resolve(ctx, t.Host, deadline);
  if (addrs.empty()) return {};
  sockaddr_storage to = addrs.front();
  // The target's own port wins over the pinger's. Resolve asks for no service, so the address has
  // no port until now.
  const auto port = htons(static_cast<uint16_t>(t.Port.value_or(Port)));
  if (to.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = port;
  } else {
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = port;
  }
  UniqueFd s(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return {};
  const auto began = Steady::now();
  int rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), AddrLen(to));
  if (rc != 0) {
    if (errno != EINPROGRESS) return {};
    // Becoming writable only means the attempt has ended; SO_ERROR below tells a connection from a
    // refusal.
    if (!WaitFd(ctx, s.get(), POLLOUT, deadline)) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  return {true, Steady::now() - began};
}

// A ping that tries both methods can take both timeouts, one after the other.
PingResult FallbackPinger::Ping(const Context& ctx, const std::string& target) {
  if (use_tcp_.load()) return tcp_->Ping(ctx, target);
  PingResult r = icmp_->Ping(ctx, target);
  if (r.OK) return r;
  // A cancelled ping says nothing about ICMP, so it must not lead to the switch.
  if (ctx.Done()) return {};
  PingResult t = tcp_->Ping(ctx, target);
  if (!t.OK) return {};
  // Set only after TCP has succeeded: when both fail, the network may simply be down, and the next
  // ping tries ICMP again.
  use_tcp_.store(true);
  return t;
}

std::shared_ptr<FallbackPinger> NewFallbackPinger(std::chrono::nanoseconds icmp_timeout, int tcp_port,
                                                  std::chrono::nanoseconds tcp_timeout) {
  return std::make_shared<FallbackPinger>(std::make_shared<ICMPPinger>(icmp_timeout),
                                          std::make_shared<TCPPinger>(tcp_port, tcp_timeout));
}

}  // namespace fp::connectivity
