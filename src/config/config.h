#pragma once
// The eight core settings, resolved from the settings file config.env in the
// data directory, then the process environment, then built-in defaults; and
// the reading and writing of that file.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env.h"
#include "core/error.h"

namespace fp::config {

inline constexpr std::string_view kDefaultDataDir = "/var/lib/tovik-agent";
inline constexpr std::string_view kDefaultHTTPListen = "0.0.0.0:8088";
inline constexpr std::string_view kDefaultPingTargets = "1.1.1.1,1.0.0.1,8.8.8.8,8.8.4.4";
// Upstream base URLs; staging is chosen by PELLWORTH_DEBUG.
inline constexpr std::string_view kProductionBaseURL = "https://api.ferrand.example";
inline constexpr std::string_view kStagingBaseURL = "https://api.staging.ferrand.example";

// Key/value pairs of a settings file.
using EnvMap = std::map<std::string, std::string>;

struct Config {
  std::string DataDir;
  std::string HTTPListen;
  std::string CindralBaseURL;
  std::string EnrollmentToken;  // a secret: never logged
  std::string LogLevel;
  std::string LogFormat;
  std::vector<std::string> PingTargets;
  bool Debug = false;

  // The pairs read from the settings file at load; none when there was no file.
  const std::optional<EnvMap>& EnvFile() const { return env_file_; }

 private:
  friend Result<Config> Load(const Env& env);
  std::optional<EnvMap> env_file_;
};

// The connectivity targets of a PELLWORTH_PING_TARGETS value: split at
// ",", each trimmed, empty ones dropped.
std::vector<std::string> ParsePingTargets(std::string_view value);

// Resolves the core settings from the process environment.
Result<Config> Load();
// The same with an injected environment.
Result<Config> Load(const Env& env);

// dataDir joined with "config.env".
std::string EnvFilePath(std::string_view data_dir);

// The file's pairs; nullopt (and no error) when the file does not exist or
// its path runs through something that is not a directory.
Result<std::optional<EnvMap>> ReadEnvFile(const std::string& path);

// What the writer accepts, well below the reader's line limit (1 MiB), so
// no saved value can make the file unreadable at the next start. A value
// is quoted when blanks or quotes need it, which at most doubles it.
inline constexpr std::size_t kMaxEnvValueBytes = 64u << 10;
inline constexpr std::size_t kMaxEnvFileBytes = 256u << 10;

// Found in a refused write whose value or file is longer than the limits.
const Error& ErrEnvTooLarge();
// Whether a pair can be written and read back unchanged: a key without
// blanks, control bytes, "=" or a leading "#", a value without line
// breaks or NUL and no longer than kMaxEnvValueBytes. The reader refuses
// such lines too.
Status CheckEnvPair(std::string_view key, std::string_view value);

// Replaces the file atomically with these pairs, keys in byte order.
// Refuses a pair CheckEnvPair refuses and a file longer than
// kMaxEnvFileBytes.
Status WriteEnvFile(const std::string& path, const EnvMap& values);

// The environment the start-up reads every setting outside the core ones
// from: for a setting of the registry, the settings file's non-empty value
// over the environment's (the precedence of the core settings and of
// EffectiveValue), so that what the console saved and shows is what the
// next start uses however the agent is started; any other variable from
// env alone.
Env SettingsEnv(const std::optional<EnvMap>& file, Env env);

struct EffectiveSetting {
  std::string Value;
  std::string Source;  // "file", "os_env" or "default"
};

// The value in force for key: the file's non-empty value, else the
// environment's non-empty value, else the registry's default (empty for a key
// outside the registry).
EffectiveSetting EffectiveValue(const std::optional<EnvMap>& file, std::string_view key);
EffectiveSetting EffectiveValue(const std::optional<EnvMap>& file, std::string_view key, const Env& env);


}  // namespace fp::config
