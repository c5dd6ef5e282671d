#pragma once
// The diagnostic endpoint on its own listen address: CPU and heap profiles
// in the gperftools format (profiles.h), the allocator's figures and the
// threads as plain text, the command line and symbol lookup. There is no
// execution tracer: that route answers 501. The endpoint has no login, so
// it listens on loopback unless the address names another host.
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace fp::pprof {

// Host and port of a "host:port" listen address ("[::1]:6060"; ":6060" is
// loopback, "0.0.0.0:6060" every interface).
struct ListenAddr {
  std::string Host;
  int Port = 0;
};
Result<ListenAddr> ParseListenAddr(const std::string& addr);

class Server {
 public:
  // The proc root serves the thread list and command line (tests give a
  // fixture).
  explicit Server(std::string proc_root = "/proc");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; returns the bound port (useful with port 0).
  Result<int> Listen(const std::string& addr);
  // Serves until the context ends (then stops, letting open requests finish,
  // and returns the context's error) or serving fails.
  Status Serve(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Longest profile a request may ask for.
inline constexpr int kMaxProfileSeconds = 300;

// Listens on addr, logs "pprof endpoint listening" and serves until the
// context ends. A listener failure is returned at once.
Status Run(const Context& ctx, const std::string& addr, std::optional<logging::Logger> logger = std::nullopt);

}  // namespace fp::pprof
