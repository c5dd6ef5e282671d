/*
 * Measures nesting with a linear scan before nlohmann's parser sees the text, and turns the
 * parser's exceptions into failed Results. Parse, ParseOrdered and ParseFirst share that path
 * through Bounded; ParseShallow skips the measurement and drops deep containers through a parser
 * callback instead.
 */
#include "jsonpool/parse.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>

namespace fp::jsonpool {

FP_DEFINE_SENTINEL(ErrTooDeep, "JSON nested deeper than 64 levels")
static_assert(kMaxDepth == 64, "the text of ErrTooDeep names the bound");

int NestingDepth(std::string_view text, int max_depth) {
  int depth = 0, deepest = 0;
  StringTracker strings;
  for (char c : text) {
    if (strings.InString(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // With max_depth 2, "[[[[" returns 3 at the third bracket and the fourth is never read.
      if (deepest > max_depth) return max_depth + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth 0 is ignored, so "]][" measures 1 instead of going negative.
      --depth;
    }
  }
  return deepest;
}

std::string ErrorText(const std::exception& e) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return "invalid JSON at byte " + std::to_string(pe->byte);
  }
  return e.what();
}

namespace {

template <typename J, typename ParseFn>
Result<J> Bounded(std::string_view text, ParseFn parse) {
  // The scan covers the whole text, so ParseFirst also refuses when the excess depth lies after
  // the first value.
  if (NestingDepth(text) > kMaxDepth) return Fail(ErrTooDeep());
  try {
    return parse(text);
  } catch (const std::exception& e) {
    return Fail(Error(ErrorText(e)));
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  return Bounded<nlohmann::json>(text, [](std::string_view t) { return nlohmann::json::parse(t); });
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return Bounded<nlohmann::ordered_json>(text, [](std::string_view t) { return nlohmann::ordered_json::parse(t); });
}

Result<nlohmann::json> ParseFirst(std::string_view text) {
  return Bounded<nlohmann::json>(text, [](std::string_view t) {
    // A stream read stops after the first complete value.
    std::istringstream in{std::string(t)};
    nlohmann::json j;
    in >> j;
    return j;
  });
}

Result<nlohmann::json> ParseShallow(std::string_view text, int keep_depth) {
  const int keep = std::min(keep_depth, kMaxDepth);
  // depth: the containers open around the event.
  auto shallow = [keep](int depth, nlohmann::json::parse_event_t ev, nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    // The depth passed in leaves out the container being opened: with keep 3, the outermost
    // arrives as 0 and the fourth as 3, which is dropped.
    return !((ev == E::object_start || ev == E::array_start) && depth >= keep);
  };
  try {
    return nlohmann::json::parse(text, shallow);
  } catch (const std::exception& e) {
    return Fail(Error(ErrorText(e)));
  }
}

}  // namespace fp::jsonpool
