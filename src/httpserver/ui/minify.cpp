#include <re2/re2.h>

#include <algorithm>

#include "core/strings.h"
#include "httpserver/ui/ui.h"

namespace fp::ui {
namespace {

// Compiled once; shared read-only by every call.
struct Patterns {
  RE2 html_comment{R"((?s)<!--[^\[].*?-->)"};
  RE2 html_between_tags{R"(>\s+<)"};
  RE2 html_runs_of_space{R"([ \t]{2,})"};
  RE2 html_line_edges{R"((?m)^[ \t]+|[ \t]+$)"};
  RE2 html_blank_lines{R"(\n{2,})"};
  RE2 css_comment{R"((?s)/\*.*?\*/)"};
  RE2 css_line_edges{R"((?m)^[ \t]+|[ \t]+$)"};
  RE2 css_space_around_punct{R"(\s*([{};:,>])\s*)"};
  RE2 css_blank_lines{R"(\n{2,})"};
  RE2 css_semi_before_brace{R"(;\})"};
  RE2 js_full_line_comment{R"((?m)^\s*//.*$)"};
  RE2 js_leading_space{R"((?m)^[ \t]+)"};
  RE2 js_trailing_space{R"((?m)[ \t]+$)"};
  RE2 js_blank_lines{R"(\n{2,})"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string Replace(std::string s, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&s, re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return s;
}

std::string Trim(const std::string& s) {
  auto isspace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && isspace(s[b])) ++b;
  while (e > b && isspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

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
    RE2 block(std::string("(?is)<") + name + R"(\b[^>]*>.*?</)" + name + R"(\s*>)");
    std::string out;
    re2::StringPiece rest(s);
    re2::StringPiece m;
    while (block.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
      out.append(rest.data(), static_cast<std::size_t>(m.data() - rest.data()));
      out += Sentinel(saved.size());
      saved.emplace_back(m.data(), m.size());
      rest.remove_prefix(static_cast<std::size_t>(m.data() - rest.data()) + m.size());
    }
    out.append(rest.data(), rest.size());
    s = std::move(out);
  }
  const auto& p = P();
  s = Replace(std::move(s), p.html_comment, "");
  s = Replace(std::move(s), p.html_line_edges, "");
  s = Replace(std::move(s), p.html_runs_of_space, " ");
  s = Replace(std::move(s), p.html_between_tags, "><");
  s = Replace(std::move(s), p.html_blank_lines, "\n");
  s = Trim(s);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    std::string sentinel = Sentinel(i);
    auto at = s.find(sentinel);
    if (at != std::string::npos) s.replace(at, sentinel.size(), saved[i]);
  }
  return s;
}

std::string MinifyCSS(std::string_view in) {
  const auto& p = P();
  std::string s(in);
  s = Replace(std::move(s), p.css_comment, "");
  s = Replace(std::move(s), p.css_line_edges, "");
  s = Replace(std::move(s), p.css_space_around_punct, "\\1");
  s = Replace(std::move(s), p.css_semi_before_brace, "}");
  s = Replace(std::move(s), p.css_blank_lines, "\n");
  return Trim(s);
}

std::string MinifyJS(std::string_view in) {
  const auto& p = P();
  std::string s(in);
  s = Replace(std::move(s), p.js_full_line_comment, "");
  s = Replace(std::move(s), p.js_leading_space, "");
  s = Replace(std::move(s), p.js_trailing_space, "");
  s = Replace(std::move(s), p.js_blank_lines, "\n");
  return Trim(s);
}

MinifiedSet BuildMinifiedFS(const FileSet& files) {
  MinifiedSet out;
  for (const auto& [path, bytes] : files) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    std::string ext;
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
