#pragma once
// Loopback ports for tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fp::testing {

// A TCP socket listening on a free loopback port (127.0.0.1, or ::1 for
// AF_INET6), so the port is taken and connections to it complete; nothing
// accepts them. Closed on destruction.
class LoopbackListener {
 public:
  explicit LoopbackListener(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 16) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    if (listening_) {
      port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False when the family has no loopback here (no IPv6) or the socket
  // could not be set up; the port is 0 then.
  bool Listening() const { return listening_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool listening_ = false;
};

// A port on 127.0.0.1 that was free a moment ago and that nothing listens
// on: a connection to it is refused at once, and a server may bind it.
inline int UnusedLoopbackPort() { return LoopbackListener().Port(); }

}  // namespace fp::testing
