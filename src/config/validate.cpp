// The checks of a setting's value: one per type, and the rows' own, each
// by the rule the setting's reader applies, so whatever the console saves
// the next start can read and use.
#include <fmt/format.h>

#include <algorithm>
#include <array>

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
  if (!ParseListenAddr(std::string(value))) {
    return Fail("expected a listen address host:port (port 0 to 65535), got " + QuotePrefix(value));
  }
  return Ok();
}

Status CheckPingTargets(std::string_view value) {
  if (ParsePingTargets(value).empty()) return Fail("expected at least one target, got " + QuotePrefix(value));
  return Ok();
}

Status CheckNumber(std::string_view value) {
  if (!ParseFloat(value)) return Fail("expected a number, got " + QuotePrefix(value));
  return Ok();
}

}  // namespace fp::config
