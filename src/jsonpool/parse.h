#pragma once
// The one reading of JSON that comes from outside the agent: platform and
// ingest answers, console request bodies, files an operator or another
// program wrote. nlohmann's parser is iterative, but copying, comparing and
// writing a value recurse once per level: a document nested a few hundred
// thousand levels deep parses fine and then overflows the stack of the
// first thread that dumps it. Every outside document is therefore measured
// before it is parsed, and one nested deeper than kMaxDepth is refused
// whole, so nothing that recurses over a parsed value ever meets one.
//
// Errors never quote the input: "invalid JSON at byte N" or "JSON nested
// deeper than 64 levels".
#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fp::jsonpool {

// Far deeper than any document the agent reads (a device's settings, a
// mask set, a configuration answer nest a handful of levels), far
// shallower than what a worker thread's stack holds in recursion.
inline constexpr int kMaxDepth = 64;

// Follows JSON text byte by byte and tells which bytes belong to a string
// literal (its quotes included), so a scan of the structure can skip them.
class StringTracker {
 public:
  bool InString(char c) {
    if (in_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_ = false;
      }
      return true;
    }
    in_ = c == '"';
    return in_;
  }

 private:
  bool in_ = false;
  bool escaped_ = false;
};

// The deepest nesting of arrays and objects in text (brackets inside
// strings do not count), or max_depth + 1 as soon as it passes max_depth.
// Linear in the text and allocation-free; malformed text is measured as
// far as it goes.
int NestingDepth(std::string_view text, int max_depth = kMaxDepth);

// "JSON nested deeper than 64 levels": the error of a document refused for
// its depth (found with Is).
const Error& ErrTooDeep();

// The text of an exception from reading JSON: a parse error names only the
// byte where it failed (its own message quotes the bytes it last read,
// which may be a token); any other, its message.
std::string ErrorText(const std::exception& e);

// text as one JSON value (white space around it allowed).
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);
// The first JSON value of text; whatever follows it is ignored.
Result<nlohmann::json> ParseFirst(std::string_view text);

// text as one JSON value of which only the outer keep_depth levels are
// built: an array or object that opens deeper is read past and dropped,
// never built (a member it was the value of reads as discarded: neither
// null nor any other type), so the text may nest to any depth and nothing
// recurses over what was dropped. For the parts a reader knows of a
// document written before documents were bounded (a row an older build
// stored). keep_depth is at most kMaxDepth.
Result<nlohmann::json> ParseShallow(std::string_view text, int keep_depth);

}  // namespace fp::jsonpool
