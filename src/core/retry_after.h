#pragma once
// The one reading of a Retry-After header, shared by every client that
// honours it.
#include <chrono>
#include <string_view>

#include "core/clock.h"

namespace fp {

// What an empty or unreadable Retry-After means.
inline constexpr Duration kDefaultRetryAfter = std::chrono::seconds(5);
// The longest wait honoured: beyond it the wait could not even be
// represented; shutdown ends any wait earlier anyway.
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(24);

// Retry-After (surrounding white space allowed) as a wait: a decimal number
// of seconds (a sign and a fraction allowed), or an HTTP date (IMF-fixdate,
// RFC 850 or asctime form) as the time left from now, which is negative for
// a date already past. Never longer than kMaxRetryAfter; kDefaultRetryAfter
// when empty, unreadable or a negative number of seconds.
Duration ParseRetryAfter(std::string_view value, SysTime now);

}  // namespace fp
