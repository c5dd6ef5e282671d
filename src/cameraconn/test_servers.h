#pragma once
// Loopback stand-ins for cameras in the probing tests: a bare TCP listener,
// a recording web server (cpp-httplib) and a free-then-closed port. All on
// 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/ports.h"
#include "testing/cameras.h"

namespace fp::cameraconn::testsupport {

inline int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port nothing listens on: bound, then closed again.
inline int ClosedPort() { return fp::testing::UnusedLoopbackPort(); }

// A TCP listener. Silent: the kernel completes connections but nobody ever
// reads or answers. Otherwise every connection is accepted and closed at once.
class Listener {
 public:
  explicit Listener(bool silent) {
    fd_ = BindLoopback(port_);
    ::listen(fd_, 64);
    if (!silent)
      thread_ = std::thread([this] {
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          ::close(c);
        }
      });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Request {
  std::string method;
  std::string path;  // with the query
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// A web server that answers 404 to everything except GET/HEAD "/" and
// records every GET, HEAD and POST it sees.
class WebServer {
 public:
  WebServer() {
    // Recorded inside the handler, before the answer goes out, so a
    // probe that has seen the answer finds its request recorded.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Request r;
      r.method = req.method;
      r.path = req.target;
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      r.body = req.body;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(r));
      }
      if (req.path == "/") res.set_content("ok", "text/plain");
      else res.status = 404;
    };
    svr_.Get(".*", record);  // HEAD requests are served by the GET handlers
    svr_.Post(".*", record);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    fp::testing::Eventually([this] { return svr_.is_running(); });
  }
  ~WebServer() {
    svr_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace fp::cameraconn::testsupport
