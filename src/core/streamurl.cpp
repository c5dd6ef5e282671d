/*
 * Checks a camera stream URL, splits it into the parts used for dialling and requests, and judges
 * whether its host is local. ParseStreamURL works from left to right over views of the input,
 * fills a StreamURL as parts are settled, and stops at the first failed check with a text built by
 * Refused. The port, address and ffmpeg whitelist functions then rely on the lower-case scheme and
 * bare host it stored. The local test has two stages: HostIsLoopbackOrLinkLocal needs no lookup,
 * and ReachesLoopbackOrLinkLocal adds one for other names.
 */
#include "core/streamurl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/resolve.h"
#include "core/strings.h"
#include "core/urlmask.h"

namespace fp {

namespace {

// Longer URLs are not camera addresses; the bound keeps every later copy
// (command lines, audit payloads) small.
constexpr std::size_t kMaxURLBytes = 2048;
// How much of a refused URL an error text may quote.
constexpr std::size_t kQuotedPrefix = 48;

struct SchemeInfo {
  std::string_view name;
  int defaultPort;
};

constexpr std::array<SchemeInfo, 6> kSchemes{{
    {"rtsp", 554},
    {"rtsps", 322},
    {"http", 80},
    {"https", 443},
    {"rtmp", 1935},
    {"rtmps", 443},
}};

// Compares exactly, so the caller must pass the scheme in lower case. The pointer refers to the
// static table and stays valid.
const SchemeInfo* FindScheme(std::string_view s) {
  for (const auto& k : kSchemes) {
    if (k.name == s) return &k;
  }
  return nullptr;
}

// Masks the whole text before cutting it, so that MaskURL sees the complete URL and not a
// fragment.
Error Refused(std::string_view text, std::string_view why) {
  std::string shown(TruncateUTF8(MaskURL(text), kQuotedPrefix));
  return Error(fmt::format("stream url {}: {}", Quote(shown), why));
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The cast matters: std::isalnum is undefined for negative values, which a plain char above 0x7f
// may have.
bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Five digits at most keep v at or below 99999, so the sum cannot overflow. "00080" reads as 80,
// "0" is refused, and out is written only on success.
bool ParsePort(std::string_view p, int* out) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *out = v;
  return true;
}

// Does the query name the parameter "listen" (any value, any letter case)?
bool QueryHasListen(std::string_view pathQuery) {
  auto q = pathQuery.find('?');
  if (q == std::string_view::npos) return false;
  for (const auto& part : Split(pathQuery.substr(q + 1), '&')) {
    std::string_view key(part);
    // Without a "=", find gives npos and the whole part is the key, so a bare "listen" matches as
    // "listen=1" does.
    key = key.substr(0, key.find('='));
    if (EqualFold(key, "listen")) return true;
  }
  return false;
}

// A host that is not an address literal parses as neither family and gives false.
bool IsUnspecified(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return a4.s_addr == 0;
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&a6);
  return false;
}

// Without a "%", find gives npos and the host comes back whole.
std::string HostWithoutZone(const std::string& host) { return host.substr(0, host.find('%')); }

}  // namespace

int StreamURL::PortOrDefault() const {
  if (Port > 0) return Port;
  const SchemeInfo* s = FindScheme(Scheme);
  return s ? s->defaultPort : 0;
}

std::string StreamURL::DialAddress() const {
  // ParseStreamURL cuts other hosts at their first colon, so a colon left in Host means an IPv6
  // literal. "::1" with scheme rtsp and no port gives "[::1]:554".
  const bool v6 = Host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", Host, v6 ? "]" : "", PortOrDefault());
}

bool StreamURL::HostIsLoopbackOrLinkLocal() const {
  // A final dot names the same host ("localhost." is localhost).
  std::string name = ToLower(Host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  // Literals only, in every numeric form; a zone index names the link only.
  const auto addrs = NumericHostAddresses(HostWithoutZone(Host));
  return std::any_of(addrs.begin(), addrs.end(), IsLoopbackOrLinkLocal);
}

Result<bool> ReachesLoopbackOrLinkLocal(const Context& ctx, const StreamURL& url,
                                        std::chrono::steady_clock::time_point deadline) {
  // Literals and localhost names are settled here, without waiting on a resolver.
  if (url.HostIsLoopbackOrLinkLocal()) return true;
  auto addrs = ResolveHost(ctx, HostWithoutZone(url.Host), std::to_string(url.PortOrDefault()), deadline);
  if (!addrs) return Fail(addrs.error());
  // One local address among several is enough, since a connection may use any of them. The list is
  // not empty here: ResolveHost reports that case as an error.
  return std::any_of(addrs->begin(), addrs->end(), IsLoopbackOrLinkLocal);
}

Result<StreamURL> ParseStreamURL(std::string_view text) {
  if (text.empty()) return Fail(Refused(text, "empty"));
  if (text.size() > kMaxURLBytes) return Fail(Refused(text, fmt::format("longer than {} bytes", kMaxURLBytes)));
  // Runs over the whole text, user information included, before any splitting.
  if (std::any_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }))
    return Fail(Refused(text, "control characters are not allowed"));
  if (text.front() == '-') return Fail(Refused(text, "must not start with \"-\""));
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(Refused(text, "not a URL (scheme://host/...)"));
  StreamURL u;
  u.Text = std::string(text);
  u.Scheme = ToLower(text.substr(0, sep));
  if (!FindScheme(u.Scheme)) return Fail(Refused(text, "scheme must be rtsp, rtsps, http, https, rtmp or rtmps"));

  std::string_view rest = text.substr(sep + 3);
  // The user information ends at the last "@" before the path: a password
  // may hold "@", ":" and blanks, but the host never does.
  auto pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view tail = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return Fail(Refused(text, "no host"));
  u.Authority = std::string(authority);

  std::string_view hostPart = authority, portPart;
  // Brackets mark an IPv6 literal, whose own colons must not be taken for the port separator.
  // "[fe80::1%eth0]:80" gives hostPart "fe80::1%eth0" and portPart "80".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Refused(text, "unclosed IPv6 address"));
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Refused(text, "invalid host"));
      portPart = after.substr(1);
      if (portPart.empty()) return Fail(Refused(text, "invalid port"));
    }
    // inet_pton does not accept a zone index, so the address is checked without it and the zone
    // separately. Host keeps both.
    std::string h(hostPart.substr(0, hostPart.find('%')));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return Fail(Refused(text, "invalid IPv6 address"));
    std::string_view zone = hostPart.find('%') == std::string_view::npos ? std::string_view()
                                                                         : hostPart.substr(hostPart.find('%') + 1);
    if (!std::all_of(zone.begin(), zone.end(), HostNameChar)) return Fail(Refused(text, "invalid IPv6 zone"));
  } else {
    // Splits at the first colon, so "cam:80:90" leaves "80:90" as the port, which ParsePort
    // refuses for its colon.
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
      if (portPart.empty()) return Fail(Refused(text, "invalid port"));
    }
    if (hostPart.empty() || !std::all_of(hostPart.begin(), hostPart.end(), HostNameChar))
      return Fail(Refused(text, "invalid host"));
  }
  // An empty portPart here means that no port was written, because a colon with nothing after it
  // was refused above. Port then stays 0 and PortOrDefault supplies the scheme's own.
  if (!portPart.empty() && !ParsePort(portPart, &u.Port)) return Fail(Refused(text, "invalid port"));
  u.Host = std::string(hostPart);
  if (IsUnspecified(u.Host)) return Fail(Refused(text, "the unspecified address is not a camera"));

  // ffmpeg sends a fragment along with the path, so it is held to the same rule.
  if (tail.find(' ') != std::string_view::npos) return Fail(Refused(text, "blanks must be percent-encoded"));
  // The fragment is dropped from the request target only; Text still holds it.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (!tail.empty() && tail.front() != '/') u.PathQuery.push_back('/');
  u.PathQuery.append(tail);
  if (u.PathQuery.empty()) u.PathQuery = "/";
  if (QueryHasListen(u.PathQuery)) return Fail(Refused(text, "listening URLs are not allowed"));
  return u;
}

std::string FFmpegProtocolWhitelist(const StreamURL& url) {
  // RTSP only controls the session; the media travels as RTP or SRTP, over UDP or inside the TCP
  // or TLS connection, so those must be open as well.
  if (url.IsRTSP()) return "rtsp,rtsps,rtp,srtp,udp,tcp,tls";
  if (url.IsHTTP()) return "http,https,tcp,tls,crypto";
  // Reached for the RTMP schemes, the only ones ParseStreamURL accepts besides the two pairs
  // above.
  return "rtmp,rtmps,tcp,tls";
}

std::string FFmpegFormatWhitelist(const StreamURL& url) {
  if (url.IsRTSP()) return "rtsp";
  if (url.IsRTMP()) return "flv,live_flv";
  // What HTTP cameras serve: multipart or bare Motion JPEG, transport and
  // program streams, fragmented MP4, FLV, HLS playlists of those, and raw
  // H.264/H.265.
  return "mpjpeg,mjpeg,jpeg_pipe,mpegts,mov,matroska,flv,live_flv,hls,h264,hevc,avi,asf";
}

}  // namespace fp
