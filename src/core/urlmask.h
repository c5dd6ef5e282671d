#pragma once
// The one place stream URLs lose their credentials before reaching a log,
// an error text, an audit payload or a console answer.
#include <string>
#include <string_view>

namespace fp {

// One URL: its user information (up to the last "@" of the authority, so
// a password may hold blanks, ":" and "@"; or, when the password holds
// "#", "?" or "/", up to the last "@" of the text) becomes "***:***".
// Text without "@" is returned unchanged.
std::string MaskURL(std::string_view url);

// Free text (ffmpeg's stderr, error texts): every URL in it is masked as
// MaskURL does. A URL's user information may hold any character but a line
// break (blanks, quotes, angle brackets included): it ends at the last "@"
// of the authority, searched up to the line's end or the next URL token.
// A URL whose slashes are JSON-escaped (a JSON text quoted as text) is a
// URL too.
std::string MaskURLsInText(std::string_view text);

}  // namespace fp
