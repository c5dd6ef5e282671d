/*
 * Turns a message and its attributes into one line of JSON or key=value text and hands it to a
 * Writer. Log filters by level, Emit builds the whole line in a local string and calls Write once,
 * and the writers here take their own lock around each line, so threads may share one. Copies of a
 * Logger share its writer and attribute list; With gives the copy a new list instead of changing
 * the shared one. The default logger sits behind its own mutex and is handed out by copy.
 */
#include "logging/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/clock.h"
#include "core/fd.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace fp::logging {
namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

// Below one second a single unit is used, chosen by size; from one second on, hours, minutes and
// seconds are joined, so 3723.5 seconds reads "1h2m3.5s".
std::string HumanDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  std::string s;
  if (u < 1000) {
    s = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    s = FormatFloat(static_cast<double>(u) / 1e3) + "µs";
  } else if (u < 1000000000) {
    s = FormatFloat(static_cast<double>(u) / 1e6) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t h = secs / 3600, m = secs % 3600 / 60;
    // The remainder of a minute is taken in nanoseconds, so the fraction stays with the seconds:
    // 90.5 seconds leaves 30.5 here.
    double sec = static_cast<double>(u % 60000000000ULL) / 1e9;
    if (h > 0) s += fmt::format("{}h", h);
    // Once hours are written, minutes follow even when zero, as in "1h0m" before the seconds.
    if (h > 0 || m > 0) s += fmt::format("{}m", m);
    s += FormatFloat(sec) + "s";
  }
  return neg ? "-" + s : s;
}

void AppendJSONValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += JsonQuote(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            out += FormatFloat(x);
          } else {
            // JSON has no number for infinity or NaN, so these go out as strings and the line
            // still parses.
            out += JsonQuote(FormatFloat(x));
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // JSON carries the raw nanosecond count, 2000000 for 2 ms, where the text form uses
          // HumanDuration.
          out += fmt::format("{}", x.count());
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

// Empty text is quoted so that a key is not left without a visible value. Spaces, control bytes,
// '=', '"', DEL and non-ASCII bytes also call for quotes: a=b is quoted, a-b stays bare.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += NeedsQuote(x) ? Quote(x) : x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatFloat(x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += HumanDuration(x);
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

// The text form's time: local RFC 3339 with exactly three digits of
// milliseconds ("2006-01-02T15:04:05.000+02:00").
std::string TextTime(SysTime now) {
  // Rounding down rather than toward zero keeps the milliseconds within 0 to 999, even for a time
  // before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::string s = FormatRFC3339Local(secs);
  auto t = s.find('T');
  // The 'T' and the eight characters of hh:mm:ss make nine, so the fraction lands right after the
  // seconds and before the zone.
  std::size_t at = t == std::string::npos ? s.size() : std::min(s.size(), t + 9);
  s.insert(at, fmt::format(".{:03d}", ms));
  return s;
}

// Guards both the pointer and the Logger behind it. That Logger is made on first use and not
// deleted, so it outlasts static destructors.
std::mutex g_default_mu;
Logger* g_default = nullptr;

}  // namespace

void FdWriter::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  // A log line that cannot be written has nowhere else to go.
  (void)WriteAll(fd_, line);
}

void CaptureWriter::Write(std::string_view line) {
  {
    std::lock_guard lk(mu_);
    std::string l(line);
    // Lines are stored without their line feed, and Text puts it back.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines_.push_back(std::move(l));
  }
  // Notifying after the lock is released lets a woken waiter take it without blocking on this
  // thread.
  cv_.notify_all();
}

std::vector<std::string> CaptureWriter::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string CaptureWriter::Text() const {
  std::lock_guard lk(mu_);
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

// The predicate runs before the first sleep, so a line already captured returns at once, and again
// on each wake, with mu_ held. The result is false if the time runs out without a match.
bool CaptureWriter::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

// Counts lines, not occurrences: a line holding needle twice adds one.
int CaptureWriter::Count(std::string_view needle) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

Logger::Logger() : out_(std::make_shared<FdWriter>(2)), attrs_(std::make_shared<std::vector<Attr>>()) {}

// A null out selects standard error, and the attribute list starts empty rather than null, because
// Emit and With dereference both without a check.
Logger::Logger(Level level, Format format, std::shared_ptr<Writer> out)
    : level_(level), format_(format), out_(out ? std::move(out) : std::make_shared<FdWriter>(2)),
      attrs_(std::make_shared<std::vector<Attr>>()) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const { return With(std::vector<Attr>(attrs)); }

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  // The list may be shared with other loggers, so it is copied before it grows. Inherited
  // attributes stay ahead of the new ones, and a repeated key is kept twice.
  auto merged = std::make_shared<std::vector<Attr>>(*attrs_);
  for (auto& a : attrs) merged->push_back(std::move(a));
  l.attrs_ = std::move(merged);
  return l;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  Emit(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  Emit(level, msg, attrs.data(), attrs.size());
}

// Does not filter by level: both Log overloads check Enabled first, which spares a dropped record
// the formatting.
void Logger::Emit(Level level, std::string_view msg, const Attr* a, std::size_t n) const {
  SysTime now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(128);
  if (format_ == Format::JSON) {
    line += "{\"time\":";
    line += JsonQuote(FormatRFC3339Local(now));
    line += ",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    line += JsonQuote(msg);
    auto add = [&](const Attr& at) {
      line += ',';
      line += JsonQuote(at.key);
      line += ':';
      AppendJSONValue(line, at.value);
    };
    for (const auto& at : *attrs_) add(at);
    for (std::size_t i = 0; i < n; ++i) add(a[i]);
    line += "}\n";
  } else {
    line += "time=";
    line += TextTime(now);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    line += NeedsQuote(msg) ? Quote(msg) : std::string(msg);
    auto add = [&](const Attr& at) {
      line += ' ';
      line += at.key;
      line += '=';
      AppendTextValue(line, at.value);
    };
    for (const auto& at : *attrs_) add(at);
    for (std::size_t i = 0; i < n; ++i) add(a[i]);
    line += '\n';
  }
  out_->Write(line);
}

// Names match exactly and in lower case. The level is checked first, so when both names are wrong
// the error speaks of the level.
Result<Logger> New(std::string_view level, std::string_view format, std::shared_ptr<Writer> out) {
  Level l;
  if (level == "debug") {
    l = Level::Debug;
  } else if (level == "info") {
    l = Level::Info;
  } else if (level == "warn") {
    l = Level::Warn;
  } else if (level == "error") {
    l = Level::Error;
  } else {
    return Fail(fmt::format("invalid log level {}", Quote(level)));
  }
  Format f;
  if (format == "json") {
    f = Format::JSON;
  } else if (format == "text") {
    f = Format::Text;
  } else {
    return Fail(fmt::format("invalid log format {}", Quote(format)));
  }
  return Logger(l, f, std::move(out));
}

// The copy is made under the lock, and a later SetDefault does not change loggers already handed
// out.
Logger Default() {
  std::lock_guard lk(g_default_mu);
  if (g_default == nullptr) g_default = new Logger(Level::Info, Format::Text, nullptr);
  return *g_default;
}

void SetDefault(Logger l) {
  std::lock_guard lk(g_default_mu);
  if (g_default == nullptr) {
    g_default = new Logger(std::move(l));
  } else {
    *g_default = std::move(l);
  }
}

}  // namespace fp::logging
