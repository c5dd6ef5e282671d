/*
 * Turns SysTime values into text and stored text back into SysTime. The UTC formatters split the
 * nanosecond count since 1970 with ToCivil and differ just in layout, while the local one takes
 * its fields and offset from localtime_r. The parser goes the other way: it checks fields at fixed
 * positions, reads an optional fraction and zone, and rebuilds the count with DaysFromCivil. No
 * state is kept between calls.
 */
#include "core/timefmt.h"

#include <fmt/format.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <limits>

namespace fp {
namespace {

struct Civil {
  int64_t year;
  int mon, day, hour, min, sec;
  int64_t nanos;
};

// Days from civil, after H. Hinnant's public-domain algorithm.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last, so
  // one formula gives every month's start.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date era is 4, yoe
  // 369 and doy 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil ToCivil(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the parts
  // non-negative: -1 ns becomes second -1 with 999999999 ns, and then day -1 at 23:59:59.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so far, so that dividing by 365 cannot overshoot: the era's last day,
  // 146096, gives 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
  return Civil{y, static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
               static_cast<int>(rem % 60), frac};
}

std::string Fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros: 1000 becomes "000001000" and ends as
  // ".000001".
  std::string f = fmt::format("{:09d}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// The bounds test comes before any read, so pos may lie past the end of a short text. On failure
// *out is left as it was.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// The instants a SysTime holds: signed 64-bit nanoseconds around 1970, so
// from 1677-09-21 to 2262-04-11. A text outside would wrap to another
// century instead of failing.
constexpr int64_t kMinUnixSeconds = std::numeric_limits<int64_t>::min() / 1000000000 + 1;
// The one-second margin at both ends leaves room for the fraction, which is added after the range
// check.
constexpr int64_t kMaxUnixSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;

}  // namespace

std::string FormatDBTime(SysTime t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", c.year, c.mon, c.day, c.hour, c.min, c.sec,
                     Fraction(c.nanos));
}

std::string FormatSQLiteTime(SysTime t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.mon, c.day, c.hour, c.min, c.sec);
}

std::string FormatRFC3339(SysTime t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.year, c.mon, c.day, c.hour, c.min, c.sec,
                     Fraction(c.nanos));
}

std::string FormatRFC3339OrZero(SysTime t) {
  if (t == SysTime{}) return std::string(kNeverTime);
  return FormatRFC3339(t);
}

std::string FormatRFC3339Local(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm lt;
  localtime_r(&secs, &lt);
  long off = lt.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is printed on its own, so the division works on a positive number: -12600 gives
    // "-03:30".
    long a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                     lt.tm_hour, lt.tm_min, lt.tm_sec, Fraction(frac), zone);
}

std::optional<SysTime> ParseDBTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test must stand before s[4], since the plain indexing after it relies on 19
  // characters.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  // The month is checked before DaysInMonth uses it as an index. Second 60 is accepted, as in a
  // leap second, and runs into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are read but dropped, so a finer fraction is cut, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  std::string_view rest = s.substr(pos);
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  if (!rest.empty()) {
    if (rest[0] == 'Z') {
      rest.remove_prefix(1);
    } else if (rest[0] == '+' || rest[0] == '-') {
      int oh, om;
      int sign = rest[0] == '-' ? -1 : 1;
      // "+0530" is tried first; "+05:30" fails here at the colon and matches the next branch.
      if (Digits(rest, 1, 2, &oh) && rest.size() >= 5 && Digits(rest, 3, 2, &om)) {
        rest.remove_prefix(5);
      } else if (Digits(rest, 1, 2, &oh) && rest.size() >= 6 && rest[3] == ':' && Digits(rest, 4, 2, &om)) {
        rest.remove_prefix(6);
      } else {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
    // A zone name may follow (" UTC", " CET"): it adds nothing to the offset.
    if (!rest.empty()) {
      if (rest[0] != ' ') return std::nullopt;
      for (char c : rest.substr(1)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '_' && c != '/') return std::nullopt;
      }
    }
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local to the offset, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  if (secs < kMinUnixSeconds || secs > kMaxUnixSeconds) return std::nullopt;
  return SysTime{} + std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

}  // namespace fp
