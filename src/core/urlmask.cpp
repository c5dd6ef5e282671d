#include "core/urlmask.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

namespace fp {

namespace {

// Where the user information of a URL starting at `from` (just after
// "://") ends: the last "@" of the authority, which runs to the first "/",
// "?" or "#" and may hold blanks, ":" and further "@" (passwords do); or,
// when the authority has none, the last "@" before `limit`, since a
// password holding "/", "?" or "#" ends the authority early. npos: no user
// information.
std::size_t UserInfoEnd(std::string_view s, std::size_t from, std::size_t limit) {
  // An "@" between blanks is ffmpeg's "[tcp @ 0x5581]", not a host's start.
  auto lastAt = [&](std::size_t end) {
    for (std::size_t p = end; p > from; --p) {
      const std::size_t at = p - 1;
      if (s[at] != '@') continue;
      if (at + 1 < s.size() && !std::isspace(static_cast<unsigned char>(s[at + 1]))) return at;
    }
    return std::string_view::npos;
  };
  std::string_view rest = s.substr(from, limit - from);
  const std::size_t authorityEnd = from + std::min(rest.size(), rest.find_first_of("/?#"));
  if (auto at = lastAt(authorityEnd); at != std::string_view::npos) return at;
  return lastAt(limit);
}

// The length of a "/" at p: 1 as written, 2 or 6 as JSON escapes it (a
// backslash before it, or the backslash-u escape of 002f), 0 when there is
// none. A URL quoted inside a JSON text that is itself carried as text (a
// platform's problem detail) keeps the escapes.
std::size_t SlashAt(std::string_view s, std::size_t p) {
  if (p >= s.size()) return 0;
  if (s[p] == '/') return 1;
  if (s[p] != '\\' || p + 1 >= s.size()) return 0;
  if (s[p + 1] == '/') return 2;
  if (p + 6 <= s.size() && s[p + 1] == 'u' && s.substr(p + 2, 3) == "002" && (s[p + 5] == 'f' || s[p + 5] == 'F')) {
    return 6;
  }
  return 0;
}

// The next scheme separator ("://", or its slashes JSON-escaped) at or
// after from: where it starts and how long it is; npos when there is none.
std::pair<std::size_t, std::size_t> FindSeparator(std::string_view s, std::size_t from) {
  for (auto c = s.find(':', from); c != std::string_view::npos; c = s.find(':', c + 1)) {
    const std::size_t first = SlashAt(s, c + 1);
    if (first == 0) continue;
    const std::size_t second = SlashAt(s, c + 1 + first);
    if (second == 0) continue;
    return {c, 1 + first + second};
  }
  return {std::string_view::npos, 0};
}

bool SchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Can the text before a scheme end a URL? Only a blank, a quote or a
// bracket starts a new URL token; a scheme that follows other characters
// ("pw:a://b@cam") is part of the current URL's user information.
bool StartsToken(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '(' || c == '[' ||
         c == '=' || c == ',';
}

// The end of a URL token in free text, for reading its user information:
// the end of the line or the start of the next URL. Quotes, brackets and
// blanks do not end it: a password may hold any of them, and ending the
// search there would leave the rest of the password in the clear (a
// search that runs too far masks too much, never too little).
std::size_t UserInfoLimit(std::string_view text, std::size_t from) {
  std::size_t end = text.find_first_of("\r\n", from);
  if (end == std::string_view::npos) end = text.size();
  for (auto [next, len] = FindSeparator(text, from); next != std::string_view::npos && next < end;
       std::tie(next, len) = FindSeparator(text, next + len)) {
    std::size_t s = next;
    while (s > from && SchemeChar(text[s - 1])) --s;
    if (s < next && StartsToken(text, s)) return s;
  }
  return end;
}

// The end of the rest of a URL token (host, path): the next blank or quote.
std::size_t TokenEnd(std::string_view text, std::size_t from) {
  std::size_t e = from;
  while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e])) && text[e] != '"' && text[e] != '\'' &&
         text[e] != '<' && text[e] != '>') {
    ++e;
  }
  return e;
}

}  // namespace

std::string MaskURL(std::string_view url) {
  auto sch = url.find("://");
  std::size_t start = 0;
  if (sch != std::string_view::npos) start = sch + 3;
  std::size_t at = UserInfoEnd(url, start, url.size());
  if (at == std::string_view::npos && start > 0) {
    // "user:pw@host" before any "://" (or no URL at all).
    at = url.rfind('@');
    if (at != std::string_view::npos) start = 0;
  }
  if (at == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start));
  out.append("***:***");
  out.append(url.substr(at));
  return out;
}

std::string MaskURLsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [sch, len] = FindSeparator(text, i);
    if (sch == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // Back up over the scheme letters.
    std::size_t s = sch;
    while (s > i && SchemeChar(text[s - 1])) --s;
    const std::size_t from = sch + len;
    out.append(text.substr(i, from - i));
    std::size_t at = UserInfoEnd(text, from, UserInfoLimit(text, from));
    std::size_t rest = from;
    if (at != std::string_view::npos) {
      out.append("***:***");
      rest = at;
    }
    const std::size_t e = TokenEnd(text, rest);
    out.append(text.substr(rest, e - rest));
    i = e;
  }
  return out;
}

}  // namespace fp
