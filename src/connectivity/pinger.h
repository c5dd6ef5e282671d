#pragma once
// Reachability of one ping target: an ICMP echo through an unprivileged
// datagram socket, a TCP connection, or ICMP falling back to TCP for good.
//
// A target is a host name or an IP literal, optionally with a port:
// "host:port" and "[v6]:port" name the TCP port to dial; a bare IPv6
// literal ("2001:db8::1") has none. ICMP pings only the host.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace fp::connectivity {

struct PingResult {
  bool OK = false;
  std::chrono::nanoseconds RTT{0};
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Never fails: an error of any kind is "no answer". Ends when ctx ends.
  virtual PingResult Ping(const Context& ctx, const std::string& target) = 0;
};

struct Target {
  std::string Host;
  std::optional<int> Port;
};
// Splits at the last ':' unless the text is a bare or bracketed IPv6
// literal without a port.
Target SplitTarget(std::string_view target);

class ICMPPinger final : public Pinger {
 public:
  explicit ICMPPinger(std::chrono::nanoseconds timeout) : Timeout(timeout) {}
  PingResult Ping(const Context& ctx, const std::string& target) override;
  std::chrono::nanoseconds Timeout;
};

class TCPPinger final : public Pinger {
 public:
  TCPPinger(int port, std::chrono::nanoseconds timeout) : Port(port), Timeout(timeout) {}
  // Dials the target's own port when it names one, else Port.
  PingResult Ping(const Context& ctx, const std::string& target) override;
  int Port;
  std::chrono::nanoseconds Timeout;
};

// ICMP first; once ICMP fails and TCP answers, TCP only, for every target,
// for the rest of the process.
class FallbackPinger final : public Pinger {
 public:
  FallbackPinger(std::shared_ptr<Pinger> icmp, std::shared_ptr<Pinger> tcp)
      : icmp_(std::move(icmp)), tcp_(std::move(tcp)) {}
  PingResult Ping(const Context& ctx, const std::string& target) override;
  bool UsingTCP() const { return use_tcp_.load(); }

 private:
  std::shared_ptr<Pinger> icmp_;
  std::shared_ptr<Pinger> tcp_;
  std::atomic<bool> use_tcp_{false};
};

// An ICMP pinger with icmp_timeout falling back to a TCP pinger on tcp_port.
std::shared_ptr<FallbackPinger> NewFallbackPinger(std::chrono::nanoseconds icmp_timeout, int tcp_port,
                                                  std::chrono::nanoseconds tcp_timeout);

}  // namespace fp::connectivity
