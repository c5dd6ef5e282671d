#pragma once
// The one place stream URLs lose their credentials before reaching a log,
// an error text, an audit payload or a console answer.
#include <string>
#include <string_view>

namespace fp {

// One URL: everything between "://" (or the start, when there is none) and
// the last "@" becomes "***:***". Works however the password parses
// ("#", "?", "/" inside it). Text without "@" is returned unchanged.
std::string MaskURL(std::string_view url);

// Free text (ffmpeg's stderr, error texts): every URL-like token in it is
// masked as MaskURL does.
std::string MaskURLsInText(std::string_view text);

}  // namespace fp
