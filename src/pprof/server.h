#pragma once
// The diagnostic endpoint on its own listen address: the figures this
// process can give about itself as plain text (allocator and memory
// figures, the threads with their names and states, the command line,
// symbol lookup). A native process has no built-in CPU profiler or
// execution tracer: those two routes answer 501.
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

  // Opens the listener; returns the bound port (useful with port 0).
  Result<int> Listen(const std::string& addr);
  // Serves until the context ends (then stops, letting open requests finish,
  // and returns the context's error) or serving fails.
  Status Serve(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on addr, logs "pprof endpoint listening" and serves until the
// context ends. A listener failure is returned at once.
Status Run(const Context& ctx, const std::string& addr, std::optional<logging::Logger> logger = std::nullopt);

}  // namespace fp::pprof
