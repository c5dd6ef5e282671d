/*
 * Reads settings through a lookup function, so the same readers work on the live process
 * environment and on a fixed map. Most of them go through NonEmpty or EnvOr, which treat an empty
 * variable as unset, and then convert the text. A number that cannot be read gives the caller's
 * default without an error.
 */
#include "config/env.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/strings.h"

namespace fp::config {

Env Env::Process() {
  return Env([](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because the pointer from getenv may stop being valid when the environment
    // changes.
    return std::string(v);
  });
}

Env Env::FromMap(std::map<std::string, std::string> vars) {
  // A std::function must be copyable, so the map sits behind a shared pointer: copies of the Env
  // share one constant map, which lives as long as the last of them.
  auto m = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return Env([m](const std::string& key) -> std::optional<std::string> {
    auto it = m->find(key);
    if (it == m->end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> Env::Lookup(std::string_view key) const {
  // Calling an empty std::function would throw; an Env built from one reads as having nothing set.
  if (!lookup_) return std::nullopt;
  return lookup_(std::string(key));
}

std::optional<std::string> Env::NonEmpty(std::string_view key) const {
  auto v = Lookup(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

namespace {

// One leading "+" is allowed, as from_chars does not take it.
std::string_view StripPlus(std::string_view s) {
  // "+5" becomes "5", while "+-5", "++5" and a lone "+" keep their sign and are refused by
  // from_chars.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  s = StripPlus(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end pointer must reach the end of the text, or "12s" would read as 12. A number too large
  // for 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  s = StripPlus(s);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // "inf" and "nan" read as numbers, but no setting means them.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int64_t EnvInt(const Env& env, std::string_view key, int64_t def) {
  auto v = env.NonEmpty(key);
  if (!v) return def;
  return ParseInt(*v).value_or(def);
}

double EnvFloat(const Env& env, std::string_view key, double def) {
  auto v = env.NonEmpty(key);
  if (!v) return def;
  return ParseFloat(*v).value_or(def);
}

bool EnvBool(const Env& env, std::string_view key, bool def) {
  auto v = env.NonEmpty(key);
  if (!v) return def;
  // Not the rule of ParseBool: blanks are not removed, and "on" gives false here.
  return *v == "1" || EqualFold(*v, "true") || EqualFold(*v, "yes");
}

int64_t MaxDurationCount(DurationUnit unit) {
  // A year is 31536000 seconds or 31536000000 milliseconds.
  return unit == DurationUnit::kSeconds ? kMaxSettingDuration.count()
                                        : std::chrono::milliseconds(kMaxSettingDuration).count();
}

bool DurationCountFits(int64_t count, DurationUnit unit) {
  const int64_t max = MaxDurationCount(unit);
  return count >= -max && count <= max;
}

int64_t EnvDurationCount(const Env& env, std::string_view key, DurationUnit unit, int64_t def) {
  const int64_t v = EnvInt(env, key, def);
  // The default is returned as given, even when it lies outside the bound itself.
  return DurationCountFits(v, unit) ? v : def;
}

std::chrono::seconds EnvDuration(const Env& env, std::string_view key, std::chrono::seconds def) {
  auto v = env.NonEmpty(key);
  if (!v) return def;
  auto n = ParseInt(*v);
  if (!n || *n <= 0 || !DurationCountFits(*n, DurationUnit::kSeconds)) return def;
  return std::chrono::seconds(*n);
}

std::string EnvOr(const Env& env, std::string_view key, std::string_view def) {
  auto v = env.NonEmpty(key);
  return v ? *v : std::string(def);
}

// The comparison is exact, so "OFF", "0" and "false" all switch it on.
bool SwitchOffByDefault(const Env& env, std::string_view key) { return EnvOr(env, key, "off") != "off"; }

bool SwitchOnByDefault(const Env& env, std::string_view key) { return EnvOr(env, key, "on") != "off"; }

bool EnvWordIs(const Env& env, std::string_view key, std::string_view def, std::string_view word) {
  return EqualFold(EnvOr(env, key, def), word);
}

bool ParseBool(std::string_view s) {
  std::string v = ToLower(TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::vector<std::string> ParseProviders(std::string_view s) {
  std::vector<std::string> out;
  std::string t = TrimSpace(s);
  if (t.empty()) return out;
  // Order and repeats are kept: "B, ,a,b" gives b, a, b.
  for (const auto& item : Split(t, ',')) {
    std::string p = ToLower(TrimSpace(item));
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace fp::config
