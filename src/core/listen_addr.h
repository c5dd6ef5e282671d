#pragma once
// The "host:port" listen address form the agent's HTTP endpoints share
// ("[::1]:6060", ":6060" for every interface). The listeners and the check
// of a saved setting read it with the one function below, so a value the
// console saves is one the next start can listen on.
#include <string>

#include "core/error.h"

namespace fp {

struct ListenAddr {
  std::string Host;
  int Port = 0;
};

// The host (an IP literal, "[v6 literal]" or a host name; empty for every
// interface) and the port (0 to 65535). Errors read "listen tcp <addr>: ...".
Result<ListenAddr> ParseListenAddr(const std::string& addr);

// Whether a listener could bind host and port: a throw-away socket is bound
// to each address the host resolves to until one takes it (the HTTP library
// reports only success or failure). Errors read "lookup <host>: <reason>"
// when the host does not resolve, else "bind: <reason>" (or "socket: ...").
Status ProbeBind(const std::string& host, int port);

}  // namespace fp
