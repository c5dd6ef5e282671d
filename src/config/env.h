#pragma once
// The process environment as the start-up reads it, and the reading rules of
// every setting outside the eight core settings. Readers take the
// environment as a value so tests hand in a map instead of calling setenv.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fp::config {

class Env {
 public:
  // Returns the value of a variable, or nullopt when it is not set.
  using LookupFunc = std::function<std::optional<std::string>(const std::string& key)>;

  explicit Env(LookupFunc lookup) : lookup_(std::move(lookup)) {}

  // The real process environment.
  static Env Process();
  // A fixed environment: exactly the given variables are set.
  static Env FromMap(std::map<std::string, std::string> vars);

  std::optional<std::string> Lookup(std::string_view key) const;
  // The value when set and non-empty.
  std::optional<std::string> NonEmpty(std::string_view key) const;

 private:
  LookupFunc lookup_;
};

// Parse helpers shared by the readers. Whole text only: no blanks around;
// a float is finite.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<double> ParseFloat(std::string_view s);

// Decimal integer with optional sign; unset, empty or unreadable gives def.
// Negative values are kept as read.
int64_t EnvInt(const Env& env, std::string_view key, int64_t def);
// Decimal floating-point number; unset, empty or unreadable gives def.
double EnvFloat(const Env& env, std::string_view key, double def);
// Unset or empty gives def; "1", or "true"/"yes" in any letter case, gives
// true; any other value gives false.
bool EnvBool(const Env& env, std::string_view key, bool def);
// Every duration setting, whatever its unit, lies within a year either
// side of zero: far beyond any interval or time-out worth waiting for, and
// far inside what a count of nanoseconds (the clocks' unit) holds, also
// added to a time point. A value beyond it reads as unreadable, and the
// console refuses it with the same check.
inline constexpr std::chrono::seconds kMaxSettingDuration{365LL * 24 * 3600};
enum class DurationUnit { kSeconds, kMilliseconds };
// The largest count of unit within kMaxSettingDuration.
int64_t MaxDurationCount(DurationUnit unit);
bool DurationCountFits(int64_t count, DurationUnit unit);
// envInt of a duration setting: a value further from 0 than the bound
// gives def too.
int64_t EnvDurationCount(const Env& env, std::string_view key, DurationUnit unit, int64_t def);
// Whole seconds; a value above 0 and within the bound gives that many
// seconds, anything else (unset, empty, unreadable, zero, negative, past
// the bound) gives def.
std::chrono::seconds EnvDuration(const Env& env, std::string_view key, std::chrono::seconds def);
// The value when set and non-empty, else def.
std::string EnvOr(const Env& env, std::string_view key, std::string_view def);

// On/off switches. Off by default: on for any value other than exactly
// "off". On by default: off only for exactly "off".
bool SwitchOffByDefault(const Env& env, std::string_view key);
bool SwitchOnByDefault(const Env& env, std::string_view key);
// The EnvOr text equals word in any letter case.
bool EnvWordIs(const Env& env, std::string_view key, std::string_view def, std::string_view word);

// The debug switch's rule: blanks around removed, then true for "1", "on",
// "yes" or "true" in any letter case.
bool ParseBool(std::string_view s);

// Execution-provider list: trimmed; empty gives no list; otherwise split at
// every ",", each item trimmed and lower-cased, empty items dropped.
std::vector<std::string> ParseProviders(std::string_view s);

}  // namespace fp::config
