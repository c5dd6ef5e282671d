// The checks of a setting's value: one per type, and the rows' own, each
// by the rule the setting's reader applies, so whatever the console saves
// the next start can read and use.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "config/config.h"
#include "config/env.h"
#include "config/known_keys.h"
#include "core/listen_addr.h"
#include "core/strings.h"

namespace fp::config {
namespace {

std::string EnumList(const std::vector<std::string>& values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += " ";
    s += values[i];
  }
  return s + "]";
}

// An http(s) URL with a host, and no blank or control byte anywhere: the
// platform clients put the text before their paths as it is.
bool PlainURL(std::string_view v) {
  std::string_view rest;
  if (v.starts_with("http://")) {
    rest = v.substr(7);
  } else if (v.starts_with("https://")) {
    rest = v.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

Status CheckType(std::string_view value, const KnownKey& row) {
  if (row.Type == KeyTypeInt) {
    if (!ParseInt(value)) return Fail("expected integer, got " + QuotePrefix(value));
  } else if (row.Type == KeyTypeURL) {
    if (!PlainURL(value)) return Fail("expected http(s) URL, got " + QuotePrefix(value));
  } else if (row.Type == KeyTypeBool) {
    static constexpr std::array<std::string_view, 6> kBools{"1", "0", "yes", "no", "true", "false"};
    const std::string lower = ToLower(value);
    if (std::find(kBools.begin(), kBools.end(), lower) == kBools.end()) {
      return Fail("expected bool (true/false/1/0), got " + QuotePrefix(value));
    }
  } else if (row.Type == KeyTypeEnum) {
    if (std::find(row.Enum.begin(), row.Enum.end(), value) == row.Enum.end()) {
      return Fail("expected one of " + EnumList(row.Enum) + ", got " + QuotePrefix(value));
    }
  } else if (row.Type == KeyTypePath) {
    // The start-up creates the directory; a relative one would land
    // wherever the service manager started the agent.
    if (!value.starts_with('/')) return Fail("expected an absolute path, got " + QuotePrefix(value));
  }
  return Ok();
}

}  // namespace

Status ValidateValue(std::string_view value, const KnownKey& row) {
  if (value.empty()) return Ok();
  if (auto st = CheckType(value, row); !st) return st;
  if (row.Check != nullptr) return row.Check(value);
  return Ok();
}

Status CheckListenAddress(std::string_view value) {
  auto la = ParseListenAddr(std::string(value));
  if (!la || la->Port == 0) {
    // Port 0 would move the endpoint to another random port at every start.
    return Fail("expected a listen address host:port (port 1 to 65535), got " + QuotePrefix(value));
  }
  // The address must be one of this machine's, or nothing listens after
  // the next start. The port is left to the system: the agent itself may
  // listen on the one asked for.
  if (auto st = ProbeBind(la->Host, 0); !st) {
    const std::string& why = st.error().Text();
    if (why.starts_with("lookup ")) return Fail("expected a host this machine resolves, got " + QuotePrefix(value));
    return Fail("expected an address of this machine, got " + QuotePrefix(value) + " (" +
                std::string(TruncateUTF8(why, 60)) + ")");
  }
  return Ok();
}

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IPv4(std::string_view s) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

// An IPv6 literal, with an optional zone ("%eth0").
bool IPv6(std::string_view s) {
  auto pct = s.find('%');
  if (pct != std::string_view::npos) {
    std::string_view zone = s.substr(pct + 1);
    if (zone.empty() || zone.size() > 15 || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        })) {
      return false;
    }
    s = s.substr(0, pct);
  }
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// A host name (labels of letters, digits, "-" and "_", at most 63 bytes
// each and 253 in all, an optional final dot) or an IPv4 literal: a name
// whose last label is all digits is no name, so it must be an address.
bool HostOrIPv4(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  for (const auto& label : Split(s, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        })) {
      return false;
    }
  }
  const auto dot = s.rfind('.');
  return !AllDigits(dot == std::string_view::npos ? s : s.substr(dot + 1)) || IPv4(s);
}

bool Port(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return AllDigits(s) && ec == std::errc() && end == s.data() + s.size() && v >= 1 && v <= 65535;
}

// A ping target: a host name or address with an optional port, in the
// forms the pinger splits ("host", "host:53", "2001:db8::1", "[2001:db8::1]:53").
bool PingTarget(std::string_view t) {
  if (t.starts_with('[')) {
    auto close = t.find(']');
    if (close == std::string_view::npos || !IPv6(t.substr(1, close - 1))) return false;
    std::string_view rest = t.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && Port(rest.substr(1)));
  }
  const auto first = t.find(':');
  if (first == std::string_view::npos) return HostOrIPv4(t);
  if (t.find(':', first + 1) != std::string_view::npos) return IPv6(t);
  return HostOrIPv4(t.substr(0, first)) && Port(t.substr(first + 1));
}

}  // namespace

Status CheckPingTargets(std::string_view value) {
  const auto targets = ParsePingTargets(value);
  if (targets.empty()) return Fail("expected at least one target, got " + QuotePrefix(value));
  for (const auto& t : targets) {
    if (!PingTarget(t)) return Fail("expected host names or addresses with an optional port, got " + QuotePrefix(t));
  }
  return Ok();
}

Status CheckSeconds(std::string_view value) {
  auto n = ParseInt(value);
  if (n && DurationCountFits(*n, DurationUnit::kSeconds)) return Ok();
  return Fail(fmt::format("expected whole seconds from -{0} to {0}, got {1}", MaxDurationCount(DurationUnit::kSeconds),
                          QuotePrefix(value)));
}

Status CheckMilliseconds(std::string_view value) {
  auto n = ParseInt(value);
  if (n && DurationCountFits(*n, DurationUnit::kMilliseconds)) return Ok();
  return Fail(fmt::format("expected whole milliseconds from -{0} to {0}, got {1}",
                          MaxDurationCount(DurationUnit::kMilliseconds), QuotePrefix(value)));
}

Status CheckNumber(std::string_view value) {
  if (!ParseFloat(value)) return Fail("expected a number, got " + QuotePrefix(value));
  return Ok();
}

}  // namespace fp::config
