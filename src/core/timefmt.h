#pragma once
// The agent's stored time text: "2006-01-02 15:04:05.999999999 +0000 UTC"
// (fraction without trailing zeros, left out when zero). The parser also
// reads the database's own "2006-01-02 15:04:05" as UTC.
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace fp {

std::string FormatDBTime(SysTime t);
// The database's own form, to the second: "2006-01-02 15:04:05".
std::string FormatSQLiteTime(SysTime t);
// RFC 3339 with nanoseconds in UTC ("2006-01-02T15:04:05.999999999Z").
std::string FormatRFC3339(SysTime t);
// The zero time of year 1, which the platform and the console read as
// "never"; it lies before anything a SysTime holds, so it stands for the
// unset time (SysTime{}) on the wire.
inline constexpr std::string_view kNeverTime = "0001-01-01T00:00:00Z";
// True for a received text of that time, whatever fraction or offset follows.
inline bool IsNeverTime(std::string_view text) { return text.starts_with(kNeverTime.substr(0, 19)); }
// FormatRFC3339, but an unset time (SysTime{}) is kNeverTime.
std::string FormatRFC3339OrZero(SysTime t);
// RFC 3339 in local time with the offset, as log records print it.
std::string FormatRFC3339Local(SysTime t);

// Reads the agent form (any offset and zone name), the database form,
// "T"-separated RFC 3339 (with "Z" or an offset). nullopt when none fits,
// for a date the calendar does not have, an offset beyond 23:59, and an
// instant a SysTime cannot hold (before 1677-09-22 or after 2262-04-10).
std::optional<SysTime> ParseDBTime(std::string_view s);

inline int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline SysTime FromUnixSeconds(int64_t s) { return SysTime{} + std::chrono::seconds(s); }

}  // namespace fp
