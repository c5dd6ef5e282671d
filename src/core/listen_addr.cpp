/*
 * Splits a listen address into host and port, and tests whether a host and port can be bound.
 * ParseListenAddr works on the text alone, without resolver or socket; ProbeBind does the lookup
 * and the trial bind. The probe keeps no socket open, so its answer holds only for that moment and
 * the port can be taken once it returns.
 */
#include "core/listen_addr.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "core/files.h"

namespace fp {
namespace {

std::string ListenError(const std::string& addr, const std::string& what) { return "listen tcp " + addr + ": " + what; }

// What a host name or an IP literal may hold; anything else is no host the
// resolver would find.
bool HostChars(std::string_view host, std::string_view extra) {
  return std::all_of(host.begin(), host.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

Result<ListenAddr> ParseListenAddr(const std::string& addr) {
  // The last colon starts the port, so "[::1]:6060" gives "[::1]" and "6060", while "::1:6060"
  // leaves an unbracketed "::1" and is refused.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(ListenError(addr, "address " + addr + ": missing port in address"));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(ListenError(addr, "address " + addr + ": too many colons in address"));
  }
  // An empty host passes HostChars, which lets ":6060" through; "[]:6060" is refused by the
  // separate empty test.
  if (bracketed ? host.empty() || !HostChars(host, ":.%") : !HostChars(host, "-._")) {
    return Fail(ListenError(addr, "address " + addr + ": invalid host"));
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character it cannot use, so end must reach the end of port:
  // "80x" is refused. "-1" parses and falls to the range test.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return Fail(ListenError(addr, "address " + addr + ": invalid port"));
  }
  // An empty host listens on every interface.
  if (host.empty()) host = "0.0.0.0";
  return ListenAddr{host, p};
}

Status ProbeBind(const std::string& host, int port) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  std::string err = "bind: no usable address";
  bool ok = false;
  for (auto* rp = res; rp != nullptr && !ok; rp = rp->ai_next) {
    int fd = ::socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
    if (fd < 0) {
      err = "socket: " + ErrnoText(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // listen is tried too, as a port in use can show up there after a successful bind.
    if (::bind(fd, rp->ai_addr, rp->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      ok = true;
    } else {
      err = "bind: " + ErrnoText(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (!ok) return Fail(err);
  return Ok();
}

}  // namespace fp
