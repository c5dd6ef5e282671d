#include "core/listen_addr.h"

#include <algorithm>
#include <cctype>
#include <charconv>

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
  if (bracketed ? host.empty() || !HostChars(host, ":.%") : !HostChars(host, "-._")) {
    return Fail(ListenError(addr, "address " + addr + ": invalid host"));
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return Fail(ListenError(addr, "address " + addr + ": invalid port"));
  }
  // An empty host listens on every interface.
  if (host.empty()) host = "0.0.0.0";
  return ListenAddr{host, p};
}

}  // namespace fp
