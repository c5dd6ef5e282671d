#pragma once
// Host names resolved the way the programs the agent starts resolve them
// (getaddrinfo), within a deadline: numeric addresses in every form the
// resolver reads ("127.1", "2130706433", "0x7f.1", "::ffff:7f00:1") at once,
// names on a helper thread, so that a slow resolver never holds the caller
// past its deadline (the helper finishes on its own and frees what it used).
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace fp {

struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of a numeric host, in every form the resolver reads;
// empty when host is a name (nothing is looked up).
std::vector<ResolvedAddress> NumericHostAddresses(const std::string& host, const std::string& port = "0");

// Every address host:port resolves to, for a stream connection. Errors:
// "lookup <host>: i/o timeout" past the deadline, the context's error when it
// ends first, "lookup <host>: <resolver text>" or "... no addresses".
Result<std::vector<ResolvedAddress>> ResolveHost(const Context& ctx, const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline);

// Loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10) or
// unspecified (0.0.0.0/8, ::, which a connection reaches as this machine),
// also as an IPv4-mapped or IPv4-compatible IPv6 address.
bool IsLoopbackOrLinkLocal(const ResolvedAddress& a);

}  // namespace fp
