/*
 * Shrinks HTML, CSS and JavaScript text with ordered regular-expression passes instead of parsers.
 * Each minifier hands its text to Rewrite, where a pass works on what the one before left, and
 * trims the result. The HTML minifier first swaps blocks whose whitespace matters for sentinels
 * and puts them back last. BuildMinifiedFS picks the minifier by file extension, and MinifiedFS
 * keeps one result for the process.
 */
#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>

#include "core/strings.h"
#include "httpserver/ui/ui.h"

namespace fp::ui {
namespace {

// Compiled once; shared read-only by every call.
struct Patterns {
  // Used by more than one of the minifiers.
  RE2 line_edges{R"((?m)^[ \t]+|[ \t]+$)"};
  RE2 blank_lines{R"(\n{2,})"};
  // Conditional comments, which have a bracket right after the opener, do not match and so stay.
  RE2 html_comment{R"((?s)<!--[^\[].*?-->)"};
  RE2 html_between_tags{R"(>\s+<)"};
  RE2 html_runs_of_space{R"([ \t]{2,})"};
  RE2 css_comment{R"((?s)/\*.*?\*/)"};
  RE2 css_space_around_punct{R"(\s*([{};:,>])\s*)"};
  RE2 css_semi_before_brace{R"(;\})"};
  // Matches only lines that hold nothing but a comment; two slashes after code could belong to a
  // string, such as a URL.
  RE2 js_full_line_comment{R"((?m)^\s*//.*$)"};
  RE2 js_leading_space{R"((?m)^[ \t]+)"};
  RE2 js_trailing_space{R"((?m)[ \t]+$)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// One pass of a minifier: every match of the pattern becomes the rewrite.
struct Pass {
  // A reference, so the pattern must outlive the pass; those from P() last as long as the process.
  const RE2& pattern;
  std::string_view rewrite;
};

// The passes in order, each over the whole text the one before left.
std::string Rewrite(std::string s, std::initializer_list<Pass> passes) {
  for (const auto& pass : passes) {
    RE2::GlobalReplace(&s, pass.pattern, re2::StringPiece(pass.rewrite.data(), pass.rewrite.size()));
  }
  return s;
}

std::string Trim(const std::string& s) {
  auto isspace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && isspace(s[b])) ++b;
  while (e > b && isspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The closing NUL keeps the sentinel of block 1 from matching inside that of block 21, whose
// reversed digits read 12.
std::string Sentinel(std::size_t i) {
  std::string digits = std::to_string(i);
  std::reverse(digits.begin(), digits.end());
  return std::string(1, '\0') + "HTMLPRES" + digits + std::string(1, '\0');
}

}  // namespace

std::string MinifyHTML(std::string_view in) {
  std::string s(in);
  std::vector<std::string> saved;
  for (const char* name : {"pre", "script", "style", "textarea"}) {
    // Tags match in any letter case and across lines. A block without its end tag does not match
    // and is minified as ordinary text.
    RE2 block(std::string("(?is)<") + name + R"(\b[^>]*>.*?</)" + name + R"(\s*>)");
    std::string out;
    re2::StringPiece rest(s);
    re2::StringPiece m;
    while (block.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
      out.append(rest.data(), static_cast<std::size_t>(m.data() - rest.data()));
      out += Sentinel(saved.size());
      // Copied, because m points into s, which is replaced after the loop.
      saved.emplace_back(m.data(), m.size());
      rest.remove_prefix(static_cast<std::size_t>(m.data() - rest.data()) + m.size());
    }
    out.append(rest.data(), rest.size());
    s = std::move(out);
  }
  const auto& p = P();
  // Comments go first, so tags that one stood between become neighbours and the space left there
  // can go too.
  s = Trim(Rewrite(std::move(s), {{p.html_comment, ""},
                                  {p.line_edges, ""},
                                  {p.html_runs_of_space, " "},
                                  {p.html_between_tags, "><"},
                                  {p.blank_lines, "\n"}}));
  for (std::size_t i = 0; i < saved.size(); ++i) {
    std::string sentinel = Sentinel(i);
    auto at = s.find(sentinel);
    if (at != std::string::npos) s.replace(at, sentinel.size(), saved[i]);
  }
  return s;
}

std::string MinifyCSS(std::string_view in) {
  const auto& p = P();
  // Punctuation is tightened before the semicolon pass: "red ; }" becomes "red;}", and only then
  // does the semicolon touch the brace and drop out.
  return Trim(Rewrite(std::string(in), {{p.css_comment, ""},
                                        {p.line_edges, ""},
                                        {p.css_space_around_punct, "\\1"},
                                        {p.css_semi_before_brace, "}"},
                                        {p.blank_lines, "\n"}}));
}

std::string MinifyJS(std::string_view in) {
  const auto& p = P();
  return Trim(Rewrite(std::string(in), {{p.js_full_line_comment, ""},
                                        {p.js_leading_space, ""},
                                        {p.js_trailing_space, ""},
                                        {p.blank_lines, "\n"}}));
}

MinifiedSet BuildMinifiedFS(const FileSet& files) {
  MinifiedSet out;
  for (const auto& [path, bytes] : files) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    std::string ext;
    // The dot must follow the last slash, so a dotted directory name gives no extension; "a.CSS"
    // gives ".css".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = ToLower(path.substr(dot));
    std::string min;
    if (ext == ".html") {
      min = MinifyHTML(bytes);
    } else if (ext == ".css") {
      min = MinifyCSS(bytes);
    } else if (ext == ".js") {
      min = MinifyJS(bytes);
    } else {
      min = bytes;
    }
    out.emplace(path, File{std::move(min), 0644});
  }
  return out;
}

const MinifiedSet& MinifiedFS() {
  static const MinifiedSet set = BuildMinifiedFS(FS());
  return set;
}

}  // namespace fp::ui
