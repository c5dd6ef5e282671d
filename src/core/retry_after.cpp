#include "core/retry_after.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/strings.h"

namespace fp {

namespace {

std::optional<Duration> RetryAfterSeconds(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  bool digits = false, dot = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digits = true;
    } else if (v[i] == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  double secs = std::strtod(std::string(v).c_str(), nullptr);
  if (!std::isfinite(secs)) return std::nullopt;
  const double cap = std::chrono::duration<double>(kMaxRetryAfter).count();
  if (secs > cap) secs = cap;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

std::optional<SysTime> RetryAfterDate(std::string_view v) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850
      "%a %b %e %H:%M:%S %Y",       // ANSI C asctime
  };
  std::string s(v);
  for (const char* f : kForms) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), f, &tm);
    if (end == nullptr || *end != '\0') continue;
    time_t t = ::timegm(&tm);
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace

Duration ParseRetryAfter(std::string_view value, SysTime now) {
  std::string v = TrimSpace(value);
  if (v.empty()) return kDefaultRetryAfter;
  // A negative number of seconds asks for no wait at all; honoured, it
  // turns a rate limit into a burst of retries that opens the breaker every
  // platform call shares. It reads as an absent value.
  if (auto d = RetryAfterSeconds(v)) return *d < Duration::zero() ? kDefaultRetryAfter : *d;
  if (auto t = RetryAfterDate(v)) {
    Duration left = *t - now;
    return left > kMaxRetryAfter ? kMaxRetryAfter : left;
  }
  return kDefaultRetryAfter;
}

}  // namespace fp
