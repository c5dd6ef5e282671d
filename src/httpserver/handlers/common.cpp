/*
 * Holds the plumbing that request handlers share: writing JSON, problem and plain status answers,
 * reading cookies, parameters and bodies, and turning times, floats and errors into text. The
 * error and problem writers end in WriteJSON, so encoding is settled in one place. CSRF tokens are
 * stateless: a token carries a nonce and a digest made with a key that lives as long as the
 * process, and checking it recomputes the digest instead of looking up a list.
 */
#include "httpserver/handlers/common.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/strings.h"
#include "core/timefmt.h"
#include "core/urlmask.h"
#include "jsonpool/parse.h"

namespace fp::handlers {

// The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw, and a
// stored name or error text with a stray byte would break the answer. Indent -1 gives compact
// output.
void WriteJSON(httplib::Response& res, int status, const OJSON& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJSONType);
}

void WriteJSON(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJSONType);
}

void WriteError(httplib::Response& res, int status, std::string_view text) {
  WriteError(res, status, text, OJSON::object());
}

void WriteError(httplib::Response& res, int status, std::string_view text, const OJSON& details) {
  OJSON j = OJSON::object();
  j["error"] = std::string(text);
  // A member of details named "error" is skipped, so it cannot overwrite the message set above.
  for (const auto& [key, value] : details.items()) {
    if (key != "error") j[key] = value;
  }
  WriteJSON(res, status, j);
}

void WriteProblem(httplib::Response& res, int status, std::string_view slug, std::string_view title,
                  std::optional<std::string_view> detail) {
  OJSON j = OJSON::object();
  j["type"] = std::string(kProblemTypeBase) + "/edge/" + std::string(slug);
  j["title"] = std::string(title);
  if (detail) j["detail"] = std::string(*detail);
  WriteJSON(res, status, j);
}

// An unlisted status gives an empty string, never null, so the result can be used as a body
// directly.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void WriteStatus(httplib::Response& res, int status) {
  res.status = status;
  // Clears what an earlier step may have put in the body and sets no content type.
  if (status == 204) {
    res.body.clear();
    return;
  }
  res.set_content(ReasonPhrase(status), "text/plain; charset=utf-8");
}

// The first cookie with the name wins, across headers in order. Names compare case-sensitively,
// and the value runs from the first '=', so later ones stay in it. One pair of surrounding quotes
// is dropped: csrf="ab" gives ab.
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  auto n = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    for (const auto& part : Split(header, ';')) {
      std::string kv = TrimSpace(part);
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      if (std::string_view(kv).substr(0, eq) != name) continue;
      std::string v = kv.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

namespace {

constexpr std::size_t kTokenNonce = 8;
constexpr std::size_t kTokenMac = 8;

// The key of this process's tokens: a restart makes every page load again.
const std::array<unsigned char, 32>& TokenKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    // Without random bytes the key would stay all zero and anyone could compute tokens, so the
    // process stops instead.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

// Reads kTokenNonce bytes and writes kTokenMac bytes, the first 8 of the 32 that SHA-256 yields;
// both buffers must be that large.
void TokenMac(const unsigned char* nonce, unsigned char* out) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& key = TokenKey();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), nonce, kTokenNonce, mac, &len);
  std::memcpy(out, mac, kTokenMac);
}

}  // namespace

std::string IssueCSRFToken() {
  unsigned char token[kTokenNonce + kTokenMac];
  if (RAND_bytes(token, kTokenNonce) != 1) return {};
  // The digest goes right behind its nonce: 8 + 8 bytes, or 32 hex digits.
  TokenMac(token, token + kTokenNonce);
  return HexEncode(token, sizeof token);
}

bool CSRFTokenIssued(std::string_view token) {
  // Fixing the length at 32 first keeps every two-digit read below inside the text.
  if (token.size() != 2 * (kTokenNonce + kTokenMac)) return false;
  unsigned char raw[kTokenNonce + kTokenMac];
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(token.data() + 2 * i, token.data() + 2 * i + 2, v, 16);
    // Both characters must be consumed: "4g" parses as 4 but stops after one digit, so it is
    // refused.
    if (ec != std::errc() || end != token.data() + 2 * i + 2) return false;
    raw[i] = static_cast<unsigned char>(v);
  }
  unsigned char want[kTokenMac];
  TokenMac(raw, want);
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return CRYPTO_memcmp(want, raw + kTokenNonce, kTokenMac) == 0;
}

bool CSRFValid(const httplib::Request& req) {
  std::string cookie = CookieValue(req, "csrf");
  std::string header = req.get_header_value("X-CSRF-Token");
  // The empty check keeps a request with neither cookie nor header from counting as a matching
  // pair.
  return !cookie.empty() && cookie == header && CSRFTokenIssued(cookie);
}

bool CheckCSRF(const httplib::Request& req, httplib::Response& res) {
  if (CSRFValid(req)) return true;
  WriteProblem(res, 403, "csrf", "CSRF token missing or invalid");
  return false;
}

bool PlausibleCameraID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || !ValidUTF8(id)) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20; the cast
    // lets non-ASCII letters through.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string PathParam(const httplib::Request& req, std::size_t n) {
  // Group 0 is the whole match, so the first parameter is n = 1.
  if (req.matches.size() <= n) return {};
  return req.matches[n].str();
}

std::string Query(const httplib::Request& req, const std::string& name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

std::string RequestPath(const httplib::Request& req) { return req.path; }

Result<nlohmann::json> ReadObject(const httplib::Request& req) {
  auto j = jsonpool::Parse(req.body);
  if (!j) return Fail("invalid JSON body: " + j.error().Text());
  if (!j->is_object()) return Fail("invalid JSON body: expected an object");
  return std::move(*j);
}

std::string PlatformFailure(const Error& err, Duration budget) {
  // The platform's own words (a problem's title and detail) may quote a
  // camera's URL with its password.
  std::string text = MaskURLsInText(err.Text());
  // Decided by the error's identity, not its wording. The masked text is kept in brackets after
  // the budget, which is cut to whole seconds.
  if (!Is(err, ErrDeadlineExceeded())) return text;
  return fmt::format("cindral did not answer within {}s ({})",
                     std::chrono::duration_cast<std::chrono::seconds>(budget).count(), text);
}

std::string ParseErrorText(std::string_view what) {
  constexpr std::size_t kMaxParseErrorBytes = 160;
  return std::string(TruncateUTF8(what, kMaxParseErrorBytes));
}

std::string TimeText(SysTime t) { return FormatRFC3339OrZero(t); }

std::string TimeTextSeconds(SysTime t) {
  // The clock's default value, the 1970 epoch, stands for a time never set.
  if (t == SysTime{}) return std::string(kNeverTime);
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

double Float32(float f) {
  // Room for any float's shortest form and the NUL that strtod needs.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

bool FromLoopback(const httplib::Request& req) {
  const std::string& a = req.remote_addr;
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 peer on a dual-stack listener.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  // Text that is neither an IPv4 nor an IPv6 address counts as remote.
  return false;
}

}  // namespace fp::handlers
