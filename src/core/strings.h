#pragma once
// Text helpers shared by logs, errors and audit payloads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fp {

// "%q": a double-quoted string with backslash escapes, as log and error
// texts print it. Invalid UTF-8 bytes come out as \xNN.
std::string Quote(std::string_view s);

// A JSON string literal (with the quotes) that is valid JSON whatever the
// input bytes: control characters escaped, invalid UTF-8 (including a
// multi-byte character cut in half) replaced by U+FFFD. Every audit payload
// built from a quoted format uses this for its "%q" slots.
std::string JsonQuote(std::string_view s);

// "%.4g" and "%.2f" as the quoted formats print them.
std::string FormatG4(double v);
std::string FormatF2(double v);
// Shortest text that reads back as the same double ("%v" of a float).
std::string FormatFloat(double v);

// Cuts s to at most max bytes without splitting a UTF-8 character.
std::string_view TruncateUTF8(std::string_view s, std::size_t max);

// ASCII helpers.
std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);
bool ValidUTF8(std::string_view s);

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
