#pragma once
// The listen address form the agent's HTTP endpoints share, and serving an
// HTTP server until a context ends: bind first (so a busy port is reported
// with its reason before anything serves), then serve on a thread of our
// own, then stop and wait for the requests in progress.
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/listen_addr.h"

namespace httplib {
class Server;
}

namespace fp::httplisten {

using fp::ListenAddr;
using fp::ParseListenAddr;

class Listener {
 public:
  // name prefixes the serve errors ("pprof: serve: ..."); the server must
  // outlive the listener.
  Listener(httplib::Server& http, std::string name) : http_(http), name_(std::move(name)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listener; returns the bound port (useful with port 0).
  Result<int> Bind(const std::string& addr);
  // Serves until the context ends, then calls before_stop (which must make
  // every long-running response end), stops accepting, waits for the
  // requests in progress and returns the context's error. When serving
  // ends by itself first, that is returned.
  Status Serve(const Context& ctx, const std::function<void()>& before_stop = {});

 private:
  httplib::Server& http_;
  std::string name_;
  bool bound_ = false;
};

}  // namespace fp::httplisten
