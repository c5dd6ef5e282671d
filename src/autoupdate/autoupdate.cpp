/*
 * Turns the current configuration into at most one updater run per tick. Service::Tick is a chain
 * of early exits, and each exit leaves a state for StatusSnapshot and Extras to report; only a
 * tick that passes them all builds a command and hands it to Trigger::Run. The parsing, window and
 * redaction helpers keep no state of their own. Status is shared between the ticking thread and
 * its readers under one mutex, which is released before audits are written and before the updater
 * runs.
 */
#include "autoupdate/autoupdate.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/detectors/detectors.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/timefmt.h"

namespace fp::autoupdate {

namespace {

// Any stat failure, not just a missing path, counts as absent.
bool FileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Guards from_chars, which by itself takes a leading minus and stops quietly at the first
// non-digit. Empty text is refused, so a missing hour or version part is never read as a number.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 0x7f.
bool IdentChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += v[i];
  }
  return out;
}

// Redacts each argument by itself, before joining, so a URL's end is found within its own
// argument.
std::vector<std::string> RedactAll(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(RedactURLs(s));
  return out;
}

}  // namespace

// Without "mender" on the search path the empty string is passed on, which rules out "iso".
Mechanism Detect() { return DetectIn("/", LookPath("mender").value_or("")); }

// The order decides when several signs are present: a container that also has the channel file or
// the mender program is still "docker". A channel file holding anything but "apt" falls through to
// the mender test. The mender path is used as given, not placed under root.
Mechanism DetectIn(const std::string& root, const std::string& mender_path) {
  std::string base = root.empty() || root.back() == '/' ? root : root + "/";
  if (FileExists(base + ".dockerenv")) return "docker";
  std::ifstream ch(base + "etc/tovik/channel");
  if (ch) {
    std::stringstream ss;
    ss << ch.rdbuf();
    if (TrimSpace(ss.str()) == "apt") return "apt";
  }
  if (!mender_path.empty()) {
    struct stat st;
    if (::stat(mender_path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0) return "iso";
  }
  return "unknown";
}

// Starts from the defaults and overwrites only what the lookup finds, so a missing lookup yields a
// disabled configuration. Enabling takes exactly "true" or "1"; another value that is found,
// "TRUE" included, disables.
Config ParseConfig(const ConfigLookup& get) {
  Config c;
  if (!get) return c;
  if (auto [v, ok] = get("update.enabled"); ok) c.Enabled = v == "true" || v == "1";
  if (auto [v, ok] = get("update.desired_agent_version"); ok) c.DesiredAgentVersion = v;
  // An empty value keeps the default image, unlike the plain string keys, where an empty value is
  // stored.
  if (auto [v, ok] = get("update.docker_image_template"); ok && !v.empty()) c.DockerImageTemplate = v;
  if (auto [v, ok] = get("update.artifact_url_template"); ok) c.ArtifactURLTemplate = v;
  // "600" gives 600, while "0", "-5", "10m" and a number too large for int leave the default of
  // 300.
  if (auto [v, ok] = get("update.health_check_grace_seconds"); ok && Digits(v)) {
    int n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec == std::errc() && n > 0) c.HealthCheckGraceSeconds = n;
  }
  if (auto [v, ok] = get("update.window"); ok) c.Window = v;
  if (auto [v, ok] = get("update.timezone"); ok) c.Timezone = v;
  return c;
}

// Blanks go first so that the "v" in " v1.2.0" is found at the front. A second "v" stays.
std::string NormalizeVersion(std::string_view v) {
  std::string t = TrimSpace(v);
  if (!t.empty() && t[0] == 'v') t.erase(0, 1);
  return t;
}

// ^v?N.N.N(-pre)?(+build)?$ with N decimal digits and pre/build made of
// letters, digits, "." and "-".
bool ValidVersion(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::string_view core = v;
  std::string_view pre, build;
  // The build part must come off first because it may itself contain "-". "1.2.3-rc.1+b-7" gives
  // build "b-7", then pre "rc.1", then core "1.2.3"; searching for the dash first would leave "+"
  // inside the other parts. A bare trailing "+" or "-" fails, as IdentChars refuses empty text.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!IdentChars(build)) return false;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!IdentChars(pre)) return false;
  }
  auto parts = Split(core, '.');
  if (parts.size() != 3) return false;
  for (const auto& p : parts)
    if (!Digits(p)) return false;
  return true;
}

// Works in one pass, so braces inside a substituted value are not expanded again. With version
// 1.2.0, "app:{version}-{os}" builds "app:1.2.0-{os}" and then fails naming os. All unresolved
// names are gathered before failing, and a name used twice is listed twice.
Result<std::string> ExpandTemplate(std::string_view tmpl,
                                   const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  std::vector<std::string> missing;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      std::size_t j = i + 1;
      // A name starts with a lowercase letter or "_" and may go on with digits. Anything else
      // after the brace, as in "{}" or "{Version}", is ordinary text and not an error.
      bool ok = j < tmpl.size() && (std::islower(static_cast<unsigned char>(tmpl[j])) || tmpl[j] == '_');
      while (ok && j < tmpl.size() && tmpl[j] != '}') {
        char c = tmpl[j];
        if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_') {
          ok = false;
        }
        ++j;
      }
      if (ok && j < tmpl.size()) {  // "{name}"
        std::string name(tmpl.substr(i + 1, j - i - 1));
        bool found = false;
        for (const auto& [k, v] : vars) {
          if (k == name) {
            out += v;
            found = true;
            break;
          }
        }
        if (!found) {
          out += tmpl.substr(i, j - i + 1);
          missing.push_back(name);
        }
        i = j + 1;
        continue;
      }
    }
    // A brace that opens no valid name is copied alone and the scan resumes right after it, so in
    // "{a{version}" the inner variable is still expanded.
    out.push_back(tmpl[i]);
    ++i;
  }
  if (!missing.empty()) return Fail("autoupdate: template has unresolved variables: [" + Join(missing) + "]");
  return out;
}

// The digit count is not fixed: "07:30" gives 450 and "7:5" gives 425. "24:00" is refused, and
// "07:30:00" fails on its minute because only the first colon splits.
Result<int> ParseHHMM(std::string_view text) {
  std::string t = TrimSpace(text);
  auto colon = t.find(':');
  if (colon == std::string::npos) return Fail("invalid time " + Quote(text) + " (want HH:MM)");
  std::string h = t.substr(0, colon), m = t.substr(colon + 1);
  auto num = [](const std::string& s, int& out) {
    if (!Digits(s)) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc();
  };
  int hh = 0, mm = 0;
  if (!num(h, hh) || hh < 0 || hh > 23) return Fail("invalid hour in " + Quote(text));
  if (!num(m, mm) || mm < 0 || mm > 59) return Fail("invalid minute in " + Quote(text));
  return hh * 60 + mm;
}

// "22:00-02:00" gives 1320 and 120; an end before the start is kept as it is, and WindowAllows
// resolves the wrap. Equal ends are refused since their length would come out as 0, a window that
// never opens.
Result<std::pair<int, int>> ParseWindow(std::string_view text) {
  std::string t = TrimSpace(text);
  auto dash = t.find('-');
  if (dash == std::string::npos) return Fail("invalid window " + Quote(text) + " (want HH:MM-HH:MM)");
  auto start = ParseHHMM(t.substr(0, dash));
  if (!start) return Fail(start.error());
  auto end = ParseHHMM(t.substr(dash + 1));
  if (!end) return Fail(end.error());
  if (*start == *end) return Fail("invalid window " + Quote(text) + " (start == end)");
  return std::pair{*start, *end};
}

// The result lies in 0 to span - 1 and depends on nothing but the arguments, so a host keeps its
// minute across restarts. The unsigned 32-bit product wraps by design, and the XOR has to come
// before the multiplication for this to be FNV-1a.
int JitterMinutes(std::string_view key, int span) {
  if (span < 2) return 0;
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % static_cast<uint32_t>(span));
}

Result<bool> WindowAllows(SysTime now, std::string_view window, std::string_view timezone,
                          std::string_view jitter_key) {
  auto w = ParseWindow(window);
  if (!w) return Fail(w.error());
  // Both branches set m to the minutes since midnight on the wall clock of the chosen zone.
  int m = 0;
  if (timezone.empty()) {
    time_t secs = std::chrono::system_clock::to_time_t(now);
    struct tm lt;
    localtime_r(&secs, &lt);
    m = lt.tm_hour * 60 + lt.tm_min;
  } else {
    try {
      const date::time_zone* tz = date::locate_zone(std::string(timezone));
      auto local = tz->to_local(std::chrono::time_point_cast<std::chrono::seconds>(now));
      auto day = date::floor<date::days>(local);
      auto mins = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
      m = static_cast<int>(mins);
    } catch (const std::exception& e) {
      return FailWrap("invalid timezone " + Quote(timezone), Error(e.what()));
    }
  }
  auto [start, end] = *w;
  // Adding 1440 before the modulo unwraps windows that cross midnight. For 22:00-02:00 the length
  // is 240; at 23:30 the offset is 90 and at 01:00 it is 180, both inside, while 21:59 gives 1439,
  // outside. With a jitter of 60, the window opens at 23:00. Jitter stays below the length, so at
  // least the last minute is open; the end minute itself is closed.
  int length = (end - start + 1440) % 1440;
  int offset = (m - start + 1440) % 1440;
  int jitter = JitterMinutes(jitter_key, length);
  return jitter <= offset && offset < length;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    // The URL runs from its scheme's first letter to the next blank.
    std::size_t start = scheme;
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.')) {
      --start;
    }
    std::size_t end = scheme + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'') {
      ++end;
    }
    out.append(text.substr(i, scheme + 3 - i));
    std::string_view rest = text.substr(scheme + 3, end - scheme - 3);
    std::string_view frag;
    // The fragment is split off before the query is looked for, because a "?" after "#" belongs to
    // the fragment.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
      frag = rest.substr(h);
      rest = rest.substr(0, h);
    }
    bool has_query = false;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      rest = rest.substr(0, q);
      has_query = true;
    }
    // Only an "@" before the first slash marks user-info; one in the path is kept. The last "@" is
    // taken, so a password that contains "@" is replaced whole.
    std::size_t path = rest.find('/');
    std::string_view authority = rest.substr(0, path);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += "REDACTED@";
      out.append(rest.substr(at + 1));
    } else {
      out.append(rest);
    }
    if (has_query) out += "?REDACTED";
    out.append(frag);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys in
// the output.
nlohmann::ordered_json UpdateStatus::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mechanism"] = Mechanism;
  j["current_version"] = CurrentVersion;
  if (!DesiredVersion.empty()) j["desired_version"] = DesiredVersion;
  j["enabled"] = Enabled;
  j["state"] = State;
  j["last_attempt_at"] = FormatRFC3339OrZero(LastAttemptAt);
  if (!LastError.empty()) j["last_error"] = LastError;
  return j;
}

// The updater receives the original command and arguments; logs, audits and the returned error use
// the redacted copies.
Status Trigger::Run(const Context& ctx, const std::string& cmd, const std::vector<std::string>& args,
                    const Mechanism& mech) const {
  ExecFunc exec = Exec ? Exec : ExecFunc(ExecCmd);
  std::string shown_cmd = RedactURLs(cmd);
  std::string shown_args = Join(RedactAll(args));
  if (Logger) {
    Logger->Info("autoupdate: exec start", {{"cmd", shown_cmd}, {"args", shown_args}, {"mechanism", mech}});
  }
  ExecResult out = exec(ctx, cmd, args);
  // Keys in byte order, as the platform's readers expect; the output is cut
  // to at most 4,096 bytes and invalid UTF-8 is replaced by U+FFFD.
  std::string output = RedactURLs(out.Output);
  auto payload = [&](const std::string* err) {
    JsonObject p;
    p.Str("args", shown_args).Str("cmd", shown_cmd);
    if (err != nullptr) p.Str("error", *err);
    return p.Str("mechanism", mech).Str("output", TruncateUTF8(output, 4096)).Text();
  };
  if (out.Err) {
    // The error text is redacted too, as it may repeat the arguments.
    std::string err = RedactURLs(out.Err->Text());
    // Qualified with fp:: because the member Audit hides the function of that name.
    fp::Audit(Audit, "autoupdate.failed", payload(&err));
    return Fail(fmt::format("autoupdate: {} {} failed: {}", shown_cmd, shown_args, err));
  }
  fp::Audit(Audit, "autoupdate.exec_completed", payload(nullptr));
  return Ok();
}

// The logger and clock are taken from o_, not from opts, which has been moved from by then. This
// relies on o_ being declared before them.
Service::Service(ServiceOptions opts)
    : o_(std::move(opts)), log_(o_.Logger ? *o_.Logger : logging::Default()), clock_(OrSystem(o_.Now)) {
  if (o_.DockerScript.empty()) o_.DockerScript = std::string(kDefaultDockerScript);
  if (o_.MenderCmd.empty()) o_.MenderCmd = std::string(kDefaultMenderCmd);
  if (o_.AptScript.empty()) o_.AptScript = std::string(kDefaultAptScript);
  if (o_.JitterKey.empty()) o_.JitterKey = HostName();
  if (o_.Mech.empty()) o_.Mech = "unknown";
  status_.Mechanism = o_.Mech;
  status_.CurrentVersion = o_.AgentVersion;
  status_.State = "idle";
}

Status Service::Run(const Context& ctx) {
  Ticker t(clock_, o_.Tick);
  do {
    Tick(ctx);
  } while (t.Wait(ctx));
  return ctx.Err();
}

// Sets both fields under one lock, so a reader never sees a new state beside an old error. Leaving
// err out clears the last error. The mutex is not recursive: call this without holding it.
void Service::SetState(std::string state, std::string err) {
  std::lock_guard lk(mu_);
  status_.State = std::move(state);
  status_.LastError = std::move(err);
}

// The state and the audit name the template and not the value.
bool Service::RefuseUnsafe(const std::string& value, std::string_view template_name) {
  bool unsafe = !value.empty() && value[0] == '-';
  // Reading bytes as unsigned lets UTF-8 text through; as signed chars, its bytes would compare
  // below 0x20. Spaces are allowed, since each value is passed as one argument.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) unsafe = true;
  }
  if (value.empty()) unsafe = true;
  if (!unsafe) return false;
  SetState("error", fmt::format("autoupdate: refused {}: expanded value is empty, starts with \"-\" or holds a "
                                "control character",
                                template_name));
  Audit(o_.Audit, "autoupdate.config_invalid",
        JsonObject().Str("reason", "unsafe expanded value").Str("template", template_name).Text());
  return true;
}

std::optional<std::string> Service::ExpandChecked(std::string_view tmpl,
                                                  const std::vector<std::pair<std::string, std::string>>& vars,
                                                  std::string_view template_name) {
  auto value = ExpandTemplate(tmpl, vars);
  if (!value) {
    SetState("error", value.error().Text());
    Audit(o_.Audit, "autoupdate.config_invalid", JsonObject().Str("template", template_name).Text());
    return std::nullopt;
  }
  // The check runs on the expanded text because that is what the updater receives.
  if (RefuseUnsafe(*value, template_name)) return std::nullopt;
  return std::move(*value);
}

void Service::Tick(const Context& ctx) {
  // Read afresh on each tick, so a configuration change takes effect without a restart.
  Config cfg = ParseConfig(o_.GetConfig);
  std::string desired = TrimSpace(cfg.DesiredAgentVersion);
  bool audit_disabled = false;
  {
    std::lock_guard lk(mu_);
    status_.Enabled = cfg.Enabled;
    status_.DesiredVersion = desired;
    if (!cfg.Enabled) {
      // The decision is made under the lock and the audit written after it is released. Enabling
      // updates rearms the flag, so switching them off again is audited again.
      audit_disabled = !disabled_audited_;
      disabled_audited_ = true;
    } else {
      disabled_audited_ = false;
    }
  }
  if (!cfg.Enabled) {
    SetState("idle");
    if (audit_disabled) Audit(o_.Audit, "autoupdate.disabled", "{}");
    return;
  }
  // Tests for difference, not order, so an older wanted version is installed too. It precedes the
  // validity check: a wanted version equal to the running one is idle even if it is not of the
  // N.N.N form.
  if (desired.empty() || NormalizeVersion(desired) == NormalizeVersion(o_.AgentVersion)) {
    SetState("idle");
    return;
  }
  if (!ValidVersion(desired)) {
    SetState("error", "invalid desired_agent_version");
    Audit(o_.Audit, "autoupdate.config_invalid", JsonObject().Str("reason", "invalid desired_agent_version").Text());
    return;
  }
  // Window and zone fall back separately, so a configured window can be paired with the zone from
  // the options. With no window at all, updates may run at any time.
  std::string window = !cfg.Window.empty() ? cfg.Window : o_.Window;
  std::string tz = !cfg.Timezone.empty() ? cfg.Timezone : o_.Timezone;
  if (!window.empty()) {
    auto ok = WindowAllows(clock_->Now(), window, tz, o_.JitterKey);
    if (!ok) {
      SetState("error", "invalid update.window: " + ok.error().Text());
      Audit(o_.Audit, "autoupdate.config_invalid", JsonObject().Str("reason", "invalid update.window").Text());
      return;
    }
    // A closed window ends the tick before IsOnline is called, so no offline entries are audited
    // outside it.
    if (!*ok) {
      SetState("waiting_window");
      return;
    }
  }
  if (o_.IsOnline && !o_.IsOnline()) {
    SetState("idle");
    Audit(o_.Audit, "autoupdate.skipped", JsonObject().Str("reason", "offline").Text());
    return;
  }
  // The version goes in as configured: "v1.2.0" expands {version} to "v1.2.0", not "1.2.0".
  std::vector<std::pair<std::string, std::string>> vars = {
      {"platform", "linux"}, {"arch", detectors::BuildArch()}, {"version", desired}};
  std::string cmd;
  std::vector<std::string> args;
  const Mechanism& mech = o_.Mech;
  if (mech == "apt") {
    cmd = o_.AptScript;
    // Goes without ExpandChecked: ValidVersion has already ensured that it starts with "v" or a
    // digit and holds no control character.
    args = {desired};
  } else if (mech == "iso") {
    if (cfg.ArtifactURLTemplate.empty()) {
      SetState("error", "artifact_url_template not configured for ISO mode");
      Audit(o_.Audit, "autoupdate.config_invalid", JsonObject().Str("reason", "missing artifact_url_template").Text());
      return;
    }
    auto url = ExpandChecked(cfg.ArtifactURLTemplate, vars, "artifact_url_template");
    if (!url) return;
    // The installer fetches and installs whatever the URL serves: only over
    // an authenticated, encrypted transport.
    if (!ToLower(*url).starts_with("https://")) {
      SetState("error", "artifact_url_template must expand to an https URL");
      Audit(o_.Audit, "autoupdate.config_invalid",
            JsonObject().Str("reason", "artifact URL is not https").Str("template", "artifact_url_template").Text());
      return;
    }
    cmd = o_.MenderCmd;
    args = {"install", *url};
  } else if (mech == "docker") {
    auto image = ExpandChecked(cfg.DockerImageTemplate, vars, "docker_image_template");
    if (!image) return;
    cmd = o_.DockerScript;
    args = {*image};
  } else {
    SetState("error", "no update mechanism (docker/iso) detected on this host");
    Audit(o_.Audit, "autoupdate.no_mechanism", JsonObject().Str("hint", "operator must upgrade manually").Text());
    return;
  }

  // Status readers can see this state while the updater runs, since the lock is not held during
  // the call.
  SetState("applying");
  // Audit and attempt time are recorded before the run because a successful update replaces the
  // process, and nothing after the call would then be reached.
  Audit(o_.Audit, "autoupdate.triggered",
        JsonObject()
            .Str("cmd", RedactURLs(cmd + " " + Join(args)))
            .Str("from", o_.AgentVersion)
            .Str("mechanism", mech)
            .Str("to", desired)
            .Text());
  {
    std::lock_guard lk(mu_);
    status_.LastAttemptAt = clock_->Now();
  }
  Trigger t{log_, o_.Audit, o_.Exec};
  if (auto st = t.Run(ctx, cmd, args, mech); !st) {
    SetState("error", st.error().Text());
    return;
  }
  // Reached when the updater reported success yet this process is still alive.
  Audit(o_.Audit, "autoupdate.no_restart", "{}");
  SetState("error", "exec returned without restart (expected process restart)");
}

UpdateStatus Service::StatusSnapshot() const {
  std::lock_guard lk(mu_);
  return status_;
}

// Filled by position, so the order must match the fields of HeartbeatExtras. Nearly all are
// strings, and swapping two of them would still compile.
HeartbeatExtras Service::Extras() const {
  std::lock_guard lk(mu_);
  const UpdateStatus& s = status_;
  return HeartbeatExtras{s.CurrentVersion, s.Mechanism, s.DesiredVersion, s.State, s.LastAttemptAt, s.LastError};
}

std::unique_ptr<Service> New(ServiceOptions opts) { return std::make_unique<Service>(std::move(opts)); }

}  // namespace fp::autoupdate
