/*
 * Turns a host and port into socket addresses and sorts local addresses from the rest. ResolveHost
 * first tries the numeric reading, which needs no thread; failing that, a detached thread runs
 * getaddrinfo and hands its result back through a shared Lookup, while the caller waits for the
 * result, the deadline or the end of its context. Both paths copy the resolver's list into plain
 * values, so the list is freed at once.
 */
#include "core/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/thread_name.h"

namespace fp {

namespace {

// Owned jointly by the caller and the helper thread, so whichever lets go last frees it. mu guards
// the other fields; rc and addrs may be read once done is true.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  std::vector<ResolvedAddress> addrs;
};

std::vector<ResolvedAddress> CopyAddresses(const addrinfo* res) {
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  return out;
}

bool LoopbackOrLinkLocalV4(uint32_t ip) {
  return (ip >> 24) == 127 || (ip >> 24) == 0 || (ip >> 16) == 0xA9FE;
}

}  // namespace

std::vector<ResolvedAddress> NumericHostAddresses(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return {};
  auto out = CopyAddresses(res);
  ::freeaddrinfo(res);
  return out;
}

Result<std::vector<ResolvedAddress>> ResolveHost(const Context& ctx, const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline) {
  if (auto numeric = NumericHostAddresses(host, port); !numeric.empty()) return numeric;
  auto l = std::make_shared<Lookup>();
  // Everything is captured by value, because after a timeout the caller's strings may be gone
  // while getaddrinfo still runs.
  std::thread([l, host, port] {
    NameThread("resolve");
    addrinfo h{};
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV;
    addrinfo* r = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &r);
    std::vector<ResolvedAddress> addrs;
    if (rc == 0) {
      addrs = CopyAddresses(r);
      ::freeaddrinfo(r);
    }
    std::lock_guard lock(l->mu);
    l->rc = rc;
    l->addrs = std::move(addrs);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  std::unique_lock lock(l->mu);
  ctx.WaitUntil(l->cv, lock, deadline, [&] { return l->done; });
  // Testing done, not the clock, keeps a result that arrived just as the deadline passed.
  if (!l->done) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(fmt::format("lookup {}: i/o timeout", host));
  }
  if (l->rc != 0) return Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(l->rc)));
  if (l->addrs.empty()) return Fail(fmt::format("lookup {}: no addresses", host));
  return l->addrs;
}

bool IsLoopbackOrLinkLocal(const ResolvedAddress& a) {
  if (a.addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    return LoopbackOrLinkLocalV4(ntohl(in->sin_addr.s_addr));
  }
  if (a.addr.ss_family != AF_INET6) return false;
  const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
  // "::ffff:a.b.c.d" reaches the IPv4 address; "::a.b.c.d" is read as it
  // by some stacks.
  const uint8_t* b = a6.s6_addr;
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&a6);
  // For "::7f00:1" the first twelve bytes are zero and the last four are 127, 0, 0, 1, so ip is
  // 0x7F000001 and counts as loopback.
  const bool compatible = std::all_of(b, b + 12, [](uint8_t x) { return x == 0; });
  if (!mapped && !compatible) return false;
  const uint32_t ip = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  return LoopbackOrLinkLocalV4(ip);
}

}  // namespace fp
