#include "core/strings.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/random.h"

namespace fp {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i, uint32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n;
  uint32_t v;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// The escapes both quoting forms share: the quote, the backslash and the
// usual control characters; nullptr for any other character.
const char* SharedEscape(uint32_t cp) {
  switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

// s between double quotes, one UTF-8 character at a time: invalid(out,
// byte) writes a byte that starts no valid character, escape(out, cp)
// writes the escape of a character or returns false to copy it unchanged.
template <typename Invalid, typename Escape>
std::string QuoteWith(std::string_view s, Invalid invalid, Escape escape) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      invalid(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (const char* e = SharedEscape(cp)) {
      out += e;
    } else if (!escape(out, cp)) {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  return QuoteWith(
      s, [](std::string& out, unsigned char b) { out += fmt::format("\\x{:02x}", b); },
      [](std::string& out, uint32_t cp) {
        if (cp == '\a') {
          out += "\\a";
        } else if (cp == '\v') {
          out += "\\v";
        } else if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          return false;
        }
        return true;
      });
}

std::string JsonQuote(std::string_view s) {
  return QuoteWith(
      s, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; },
      [](std::string& out, uint32_t cp) {
        if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", cp);
          return true;
        }
        return false;
      });
}

namespace {

// Numbers JSON can carry; NaN and the infinities have no JSON form.
std::string JsonDouble(double v, const char* spec, int digits) {
  if (!std::isfinite(v)) return "null";
  return fmt::format(fmt::runtime(spec), v, digits);
}

void AppendMember(std::string& body, std::string_view key, std::string_view value) {
  if (!body.empty()) body.push_back(',');
  body += JsonQuote(key);
  body.push_back(':');
  body.append(value);
}

}  // namespace

JsonObject& JsonObject::Str(std::string_view key, std::string_view value) { return Raw(key, JsonQuote(value)); }

JsonObject& JsonObject::Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }

JsonObject& JsonObject::Double(std::string_view key, double value) {
  return Raw(key, std::isfinite(value) ? FormatFloat(value) : "null");
}

JsonObject& JsonObject::Fixed(std::string_view key, double value, int digits) {
  return Raw(key, JsonDouble(value, "{:.{}f}", digits));
}

JsonObject& JsonObject::General(std::string_view key, double value, int digits) {
  return Raw(key, JsonDouble(value, "{:.{}g}", digits));
}

JsonObject& JsonObject::Raw(std::string_view key, std::string_view value) {
  AppendMember(body_, key, value);
  return *this;
}

std::string JsonObject::Text() const { return "{" + body_ + "}"; }

JsonArray& JsonArray::Str(std::string_view value) { return Raw(JsonQuote(value)); }

JsonArray& JsonArray::Raw(std::string_view value) {
  if (!body_.empty()) body_.push_back(',');
  body_.append(value);
  return *this;
}

std::string JsonArray::Text() const { return "[" + body_ + "]"; }

std::string FormatG4(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.4g}", v);
}

std::string FormatF2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Go's %v of a float64: shortest representation, exponent form for very
  // large or small magnitudes.
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    std::string s = fmt::format("{:e}", v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    s.assign(buf, r.ptr);
    // Go writes e+06 style exponents with at least two digits.
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e);
      std::string ex = s.substr(e + 1);
      char sign = '+';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
        sign = ex[0];
        ex = ex.substr(1);
      }
      if (ex.size() < 2) ex = "0" + ex;
      s = mant + "e" + sign + ex;
    }
    return s;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string QuotePrefix(std::string_view s, std::size_t max) {
  std::string_view head = TruncateUTF8(s, max);
  return Quote(head) + (head.size() < s.size() ? "..." : "");
}

std::string_view TruncateUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  // Step back over continuation bytes so the cut lands on a boundary.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool WithinOneEdit(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  // Past the common prefix, the rest must match once the one edit is made:
  // a replaced byte when the lengths agree, else a byte b has in addition.
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (i == a.size()) return true;
  return a.size() == b.size() ? a.substr(i + 1) == b.substr(i + 1) : a.substr(i) == b.substr(i + 1);
}

std::string HexEncode(const unsigned char* data, std::size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

std::string NewID() {
  unsigned char b[16];
  if (!FillRandom(b, sizeof b)) throw std::runtime_error("getrandom failed");
  return HexEncode(b, sizeof b);
}

std::string EscapePathSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // "." and ".." would still name another level of the path.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

}  // namespace fp
