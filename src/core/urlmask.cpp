#include "core/urlmask.h"

#include <cctype>

namespace fp {

std::string MaskURL(std::string_view url) {
  auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto sch = url.find("://");
  std::size_t start = 0;
  if (sch != std::string_view::npos && sch < at) start = sch + 3;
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
    auto sch = text.find("://", i);
    if (sch == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // Back up over the scheme letters.
    std::size_t s = sch;
    while (s > i && (std::isalnum(static_cast<unsigned char>(text[s - 1])) || text[s - 1] == '+' || text[s - 1] == '-' ||
                     text[s - 1] == '.')) {
      --s;
    }
    // The token runs to the next blank or quote character.
    std::size_t e = sch + 3;
    while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e])) && text[e] != '"' && text[e] != '\'' &&
           text[e] != '<' && text[e] != '>') {
      ++e;
    }
    out.append(text.substr(i, s - i));
    std::string_view tok = text.substr(s, e - s);
    if (tok.find('@', sch + 3 - s) != std::string_view::npos) {
      out.append(MaskURL(tok));
    } else {
      out.append(tok);
    }
    i = e;
  }
  return out;
}

}  // namespace fp
