#pragma once
// The diagnostic endpoint on its own listen address: CPU and heap profiles
// in the gperftools format (profiles.h), the allocator's figures and the
// threads as plain text, the command line and symbol lookup. There is no
// execution tracer: that route answers 501. The endpoint has no login, so
// an address without a host (":6060") listens on loopback only; other
// interfaces only when the address names them ("0.0.0.0:6060").
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "httplisten/listener.h"
#include "logging/logger.h"

namespace fp::pprof {

using httplisten::ListenAddr;
using httplisten::ParseListenAddr;

class Server {
 public:
  // The proc root serves the thread list and command line (tests give a
  // fixture).
  explicit Server(std::string proc_root = "/proc");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener (loopback when addr names no host); returns the
  // bound port (useful with port 0).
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

// The address the endpoint binds for a setting: ":port" becomes
// "127.0.0.1:port"; anything else is kept.
std::string LoopbackUnlessNamed(const std::string& addr);

// Listens on addr, logs "pprof endpoint listening" and serves until the
// context ends. A listener failure is returned at once.
Status Run(const Context& ctx, const std::string& addr, std::optional<logging::Logger> logger = std::nullopt);

}  // namespace fp::pprof
