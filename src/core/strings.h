#pragma once
// Text helpers shared by logs, errors and audit payloads.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace fp {

// "%q": a double-quoted string with backslash escapes, as log and error
// texts print it. Invalid UTF-8 bytes come out as \xNN.
std::string Quote(std::string_view s);

// A JSON string literal (with the quotes) that is valid JSON whatever the
// input bytes: control characters escaped, invalid UTF-8 (including a
// multi-byte character cut in half) replaced by U+FFFD. Every audit payload
// built from a quoted format uses this for its "%q" slots.
std::string JsonQuote(std::string_view s);

// A JSON object written member by member, keys in the order they are added
// (audit payloads are compared as text, so the order is part of the
// format). Texts go through JsonQuote; a double that is not finite has no
// JSON form and is written as null. The caller adds each key once.
//   JsonObject().Str("device_id", id).Int("count", n).Bool("ok", ok).Text()
class JsonObject {
 public:
  JsonObject& Str(std::string_view key, std::string_view value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonObject& Int(std::string_view key, T value) {
    return Raw(key, fmt::format("{}", value));
  }
  JsonObject& Bool(std::string_view key, bool value);
  // Shortest text that reads back as the same double, as FormatFloat.
  JsonObject& Double(std::string_view key, double value);
  // A fixed number of decimals ("%.2f" for digits 2).
  JsonObject& Fixed(std::string_view key, double value, int digits);
  // At most digits significant digits ("%.4g" for digits 4).
  JsonObject& General(std::string_view key, double value, int digits);
  // value is JSON text already (a nested object or array); written as is.
  JsonObject& Raw(std::string_view key, std::string_view value);

  bool Empty() const { return body_.empty(); }
  std::string Text() const;

 private:
  std::string body_;
};

// A JSON array built the same way: JsonArray().Str("a").Int(2).Text().
class JsonArray {
 public:
  JsonArray& Str(std::string_view value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonArray& Int(T value) {
    return Raw(fmt::format("{}", value));
  }
  JsonArray& Raw(std::string_view value);

  bool Empty() const { return body_.empty(); }
  std::string Text() const;

 private:
  std::string body_;
};

// An array of JSON strings, in the given order.
template <typename Range>
std::string JsonStrings(const Range& values) {
  JsonArray a;
  for (const auto& v : values) a.Str(v);
  return a.Text();
}

// "%.4g" and "%.2f" as the quoted formats print them.
std::string FormatG4(double v);
std::string FormatF2(double v);
// Shortest text that reads back as the same double ("%v" of a float).
std::string FormatFloat(double v);

// Cuts s to at most max bytes without splitting a UTF-8 character.
std::string_view TruncateUTF8(std::string_view s, std::size_t max);
// Quote of at most the first max bytes (whole characters), with "..."
// after the quote when something was cut: error texts about a refused
// value name it without echoing all of it.
std::string QuotePrefix(std::string_view s, std::size_t max = 32);

// ASCII helpers.
std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);
bool ValidUTF8(std::string_view s);
// Whether b is a at most one byte inserted, deleted or replaced away from a
// (two readings of one plate, one character misread).
bool WithinOneEdit(std::string_view a, std::string_view b);

// Lower-case hex of bytes.
std::string HexEncode(const unsigned char* data, std::size_t n);

// 32 lower-case hex characters from 16 bytes of the system's cryptographic
// random source (ids of events and entities).
std::string NewID();

// One URL path segment: every byte outside the unreserved set
// percent-encoded, and "." and ".." encoded too, so no character of an
// identifier can change a path's structure.
std::string EscapePathSegment(std::string_view s);

}  // namespace fp
