#pragma once
// Moves the agent to the version the management platform wants. Once a
// tick the service reads the update keys of the synced configuration; when
// updates are enabled, a valid version other than the running one is
// wanted, the maintenance window (opened at a per-host minute) is open and
// the host is online, it runs the updater of the mechanism detected at
// start-up. A successful update replaces the process, so an updater that
// returns is an error and the next tick tries again. Nothing fails the
// task: every problem becomes the state "error" with an audit entry.
//
// Updaters run as argument vectors, never through a shell. An expanded
// template that starts with "-" or holds a control character is refused,
// artifact URLs must be https, and URLs reach logs and audits only with
// their user-info and query string replaced by "REDACTED".
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace fp::autoupdate {

// "docker", "apt", "iso" or "unknown".
using Mechanism = std::string;

inline constexpr std::string_view kDefaultDockerImageTemplate = "rurirar/ferrand-pellworth:{version}";
inline constexpr std::string_view kDefaultDockerScript = "/opt/tovik/updater/docker-pull-restart.sh";
inline constexpr std::string_view kDefaultMenderCmd = "mender";
// Installed by the Debian package: asks its root half (a path unit) to
// upgrade exactly the ferrand-pellworth package to the wanted version.
inline constexpr std::string_view kDefaultAptScript = "/usr/lib/ferrand-pellworth/apt-update";

// "mender" on the search path, then DetectIn("/", that path).
Mechanism Detect();
// "docker" when root/.dockerenv exists; "apt" when root/etc/tovik/channel
// holds "apt" (blanks trimmed); "iso" when mender_path names an existing
// file with the owner-execute bit; else "unknown".
Mechanism DetectIn(const std::string& root, const std::string& mender_path);

using ConfigLookup = std::function<std::pair<std::string, bool>(std::string_view key)>;

struct Config {
  bool Enabled = false;
  std::string DesiredAgentVersion;
  std::string DockerImageTemplate = std::string(kDefaultDockerImageTemplate);
  std::string ArtifactURLTemplate;
  int HealthCheckGraceSeconds = 300;  // read, not acted on
  std::string Window;
  std::string Timezone;
};
Config ParseConfig(const ConfigLookup& get);

// Versions compare after their surrounding blanks and one leading "v" are
// dropped: "v1.2.0" and "1.2.0" are the same version.
std::string NormalizeVersion(std::string_view v);
bool ValidVersion(std::string_view v);

// Replaces every "{name}" by its variable; fails with
// "autoupdate: template has unresolved variables: [a b]" naming those
// without a value.
Result<std::string> ExpandTemplate(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& vars);

// Minutes of the day; "invalid time %q (want HH:MM)", "invalid hour in %q",
// "invalid minute in %q".
Result<int> ParseHHMM(std::string_view text);
// Start and end minute; "invalid window %q (want HH:MM-HH:MM)",
// "invalid window %q (start == end)".
Result<std::pair<int, int>> ParseWindow(std::string_view text);
// FNV-1a of the key modulo span; 0 when span < 2.
int JitterMinutes(std::string_view key, int span);
// Whether now falls in the window (which may wrap past midnight) of the
// zone (the host's local zone when empty), opening jitter minutes late.
Result<bool> WindowAllows(SysTime now, std::string_view window, std::string_view timezone, std::string_view jitter_key);

// user-info and query string of every URL in text replaced by "REDACTED".
std::string RedactURLs(std::string_view text);

// What an updater left behind: its standard output and standard error
// together, and the failure (a non-zero exit, a signal, a start failure).
struct ExecResult {
  std::string Output;
  std::optional<Error> Err;
};
using ExecFunc =
    std::function<ExecResult(const Context& ctx, const std::string& name, const std::vector<std::string>& args)>;
// Runs the program (looked up on the search path) with the arguments as a
// child process, never through a shell, killed when the context ends.
ExecResult ExecCmd(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

struct ServiceOptions {
  Duration Tick = std::chrono::seconds(60);  // positive
  ConfigLookup GetConfig;
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  std::function<bool()> IsOnline;  // absent: always online
  std::string AgentVersion;
  Mechanism Mech = "unknown";
  std::string DockerScript;  // empty: the default script
  std::string MenderCmd;
  std::string AptScript;
  std::string Window;    // fallback when the configuration has none
  std::string Timezone;  // likewise
  std::string JitterKey;  // empty: the host name
  ExecFunc Exec;          // absent: ExecCmd
  std::shared_ptr<fp::Clock> Now;  // absent: the system clock
};

// "mechanism", "current_version", "desired_version" (left out when empty),
// "enabled", "state", "last_attempt_at" (zero time of year 1 before any),
// "last_error" (left out when empty).
struct UpdateStatus {
  std::string Mechanism;
  std::string CurrentVersion;
  std::string DesiredVersion;
  bool Enabled = false;
  std::string State;
  SysTime LastAttemptAt{};
  std::string LastError;
  nlohmann::ordered_json ToJSON() const;
};

struct HeartbeatExtras {
  std::string CurrentVersion;
  std::string UpdateMechanism;
  std::string DesiredVersion;
  std::string UpdateState;
  SysTime LastUpdateAttemptAt{};
  std::string LastUpdateError;
};

// Runs one updater command and audits its outcome with its output.
struct Trigger {
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  ExecFunc Exec;
  Status Run(const Context& ctx, const std::string& cmd, const std::vector<std::string>& args,
             const Mechanism& mech) const;
};

class Service {
 public:
  explicit Service(ServiceOptions opts);

  // Ticks at once, then every Tick, until the context ends.
  Status Run(const Context& ctx);
  // One evaluation (exposed for tests).
  void Tick(const Context& ctx);
  UpdateStatus StatusSnapshot() const;
  HeartbeatExtras Extras() const;
  const ServiceOptions& Options() const { return o_; }

 private:
  void SetState(std::string state, std::string err = "");
  // Refuses expanded values that an updater could read as an option or
  // that could split one argument into lines.
  bool RefuseUnsafe(const std::string& value, std::string_view template_name);
  // The configured template expanded with vars; absent (the state and the
  // audit say why) when it does not expand or expands to an unsafe value.
  std::optional<std::string> ExpandChecked(std::string_view tmpl,
                                           const std::vector<std::pair<std::string, std::string>>& vars,
                                           std::string_view template_name);

  ServiceOptions o_;
  logging::Logger log_;
  std::shared_ptr<fp::Clock> clock_;
  mutable std::mutex mu_;  // guards everything below
  UpdateStatus status_;    // the mechanism and running version set once, at construction
  bool disabled_audited_ = false;  // "autoupdate.disabled" once per change
};

std::unique_ptr<Service> New(ServiceOptions opts);

}  // namespace fp::autoupdate
