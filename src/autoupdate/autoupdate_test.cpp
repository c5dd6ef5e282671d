/*
 * Checks the update logic from its small helpers up to whole service ticks. The first tests feed
 * tables of inputs to detection, configuration, version, template, window and redaction functions.
 * The service tests build a Service over a settings map, a manual clock and an audit recorder,
 * with its updater commands pointing at one shell script. That script appends its arguments to a
 * file in the temporary directory, so the file shows what ran, while audit entries and the status
 * snapshot show what was reported. The last test runs real child processes through ExecCmd.
 */
#include "autoupdate/autoupdate.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "capabilities/detectors/detectors.h"
#include "testing/audit_recorder.h"
#include "testing/build_paths.h"
#include "testing/cameras.h"
#include "testing/tempdir.h"

namespace fp::autoupdate {
namespace {

using fp::testing::AuditRecorder;
using fp::testing::TempDir;

// A file that cannot be opened reads as empty text. Argv() depends on this to return an empty list
// when no updater has run.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
  // to execute a file that is still open for writing, and the scripts written here are run soon
  // afterwards.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// An updater stand-in: records each argument on its own line, prints some
// output and exits with the chosen code.
std::string WriteUpdater(const TempDir& dir, int exit_code, const std::string& extra = "") {
  std::string path = dir.file("updater.sh");
  // The path is the same for each call on one directory, so a later call replaces the script, even
  // for options that already name it. The argv file is appended to and not cleared, so it collects
  // the arguments of successive runs.
  WriteFile(path,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file("argv") + "'; done\n"
            "echo updating\n"
            "echo warn-on-stderr >&2\n" + extra + "exit " + std::to_string(exit_code) + "\n",
            0755);
  return path;
}

std::vector<std::string> Kinds(const AuditRecorder& a) {
  std::vector<std::string> out;
  for (auto& e : a.Entries()) out.push_back(e.Kind);
  return out;
}

// Takes the first entry of that kind, even if later ticks recorded more. With no such entry the
// result is JSON null, which a test should rule out before converting a member to a string, as
// that conversion throws.
nlohmann::json PayloadOf(const AuditRecorder& a, std::string_view kind) {
  for (auto& e : a.Entries())
    if (e.Kind == kind) return nlohmann::json::parse(e.Payload);
  return nullptr;
}

// The order of precedence is the point here: the Docker marker beats an apt channel, the channel
// counts only if it reads "apt" once blanks are trimmed, and an executable mender is the fallback
// that gives "iso".
TEST(Detect, Cases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool mender_exec;
    // When false, DetectIn receives an empty mender path; when true but mender_exec is false, it
    // receives the path of a file with mode 0644.
    bool mender;
    Mechanism want;
  } cases[] = {
      {"docker wins", {{".dockerenv", ""}, {"etc/tovik/channel", "apt"}}, true, true, "docker"},
      {"apt channel with blanks", {{"etc/tovik/channel", "  apt\n"}}, true, true, "apt"},
      {"other channel then mender", {{"etc/tovik/channel", "stable"}}, true, true, "iso"},
      {"mender not executable", {}, false, true, "unknown"},
      {"nothing", {}, false, false, "unknown"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (auto& [p, text] : c.files) WriteFile(root.file(p), text);
    std::string mender;
    if (c.mender) {
      mender = root.file("bin/mender");
      WriteFile(mender, "#!/bin/sh\n", c.mender_exec ? 0755 : 0644);
    }
    EXPECT_EQ(DetectIn(root.str(), mender), c.want);
  }
}

TEST(Config, DefaultsAndValues) {
  std::map<std::string, std::string> keys;
  // Captures the map by reference, so each later edit of keys is seen by the next ParseConfig
  // without building a new getter. The second member of the pair tells a missing key from one set
  // to an empty string.
  auto get = [&](std::string_view k) -> std::pair<std::string, bool> {
    auto it = keys.find(std::string(k));
    if (it == keys.end()) return {"", false};
    return {it->second, true};
  };
  Config d = ParseConfig(get);
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.DockerImageTemplate, "rurirar/ferrand-pellworth:{version}");
  EXPECT_EQ(d.HealthCheckGraceSeconds, 300);
  // An empty template and a negative grace period are present but unusable, so both fall back to
  // the same defaults as missing keys: the standard image and 300 seconds.
  keys = {{"update.enabled", "1"},
          {"update.desired_agent_version", "2.0.0"},
          {"update.docker_image_template", ""},
          {"update.health_check_grace_seconds", "-4"},
          {"update.window", "01:00-03:00"}};
  Config c = ParseConfig(get);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.DesiredAgentVersion, "2.0.0");
  EXPECT_EQ(c.DockerImageTemplate, "rurirar/ferrand-pellworth:{version}");
  EXPECT_EQ(c.HealthCheckGraceSeconds, 300);
  EXPECT_EQ(c.Window, "01:00-03:00");
  keys["update.enabled"] = "TRUE";
  EXPECT_FALSE(ParseConfig(get).Enabled);  // exactly "true" or "1"
}

TEST(Version, Pattern) {
  for (auto v : {"1.2.0", "v1.2.0", "10.20.30-rc.1", "1.0.0+build.5", "1.0.0-beta-2+x"}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(ValidVersion(v));
  }
  // A version ends up inside the updater's arguments, so text with blanks or a leading dash must
  // be refused along with incomplete numbers. "1.2.3 --rm" would otherwise carry an extra option.
  for (auto v : {"1.3", "v", "1.2.3.4", "1.2.x", "1.2.3-", "1.2.3 --rm", "-1.2.3", "1.2.3-a b"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(ValidVersion(v));
  }
  // Normalising drops both the blanks and the leading "v", which lets " 1.2.0 " compare equal to
  // an agent version of "v1.2.0".
  EXPECT_EQ(NormalizeVersion(" v1.2.0 "), "1.2.0");
}

TEST(Template, Expansion) {
  auto r = ExpandTemplate("rurirar/ferrand-pellworth:{version}", {{"version", "2.0.0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "rurirar/ferrand-pellworth:2.0.0");
  // Only version has a value, so the error names the two others together instead of stopping at
  // the first one.
  auto bad = ExpandTemplate("img:{version}-{channel}-{zone}", {{"version", "2"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "autoupdate: template has unresolved variables: [channel zone]");
  auto literal = ExpandTemplate("a{B}c{}", {});
  ASSERT_TRUE(literal);  // not variable names
  EXPECT_EQ(*literal, "a{B}c{}");
}

TEST(Window, ParseErrors) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"02:00", "invalid window \"02:00\" (want HH:MM-HH:MM)"},
      {"02:00-02:00", "invalid window \"02:00-02:00\" (start == end)"},
      {"24:00-02:00", "invalid hour in \"24:00\""},
      {"01:60-02:00", "invalid minute in \"01:60\""},
      {"0100-0200", "invalid time \"0100\" (want HH:MM)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseWindow(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Surrounding blanks and one-digit fields are accepted. The bounds come back as minutes since
  // midnight: 2 * 60 + 5 = 125 and 3 * 60 + 7 = 187.
  auto ok = ParseWindow(" 2:5-3:07 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 125);
  EXPECT_EQ(ok->second, 187);
}

TEST(Window, AcrossMidnightInANamedZone) {
  std::string key;
  // Looks for a key whose jitter is zero in a window of 240 minutes, the length of 22:00-02:00.
  // With any other key the opening could be shifted, and the checks below would depend on the hash
  // and not on the zone.
  for (int i = 0; key.empty(); ++i)
    if (JitterMinutes(fmt::format("k{}", i), 240) == 0) key = fmt::format("k{}", i);
  // 02:00 UTC is 23:00 in Sao Paulo (UTC-3, no daylight saving time).
  SysTime at = SysTime{} + std::chrono::hours(24 * 20000 + 2);
  // The instant is 02:00 UTC on day 20000 after the epoch, thus 23:00 of the previous day in Sao
  // Paulo. That is one hour into a window that runs past midnight.
  auto r = WindowAllows(at, "22:00-02:00", "America/Sao_Paulo", key);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  auto closed = WindowAllows(at, "22:00-02:00", "UTC", key);  // 02:00: closed at its end
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  // A window of one minute leaves zero as the only offset, whatever the key.
  EXPECT_EQ(JitterMinutes("anything", 1), 0);
  auto bad = WindowAllows(at, "22:00-02:00", "Nowhere/City", key);
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, because the text after the colon describes the
  // cause and is not fixed by this test.
  EXPECT_EQ(bad.error().Text().rfind("invalid timezone \"Nowhere/City\": ", 0), 0u) << bad.error().Text();
}

// User information and the query string are each replaced as a whole, while scheme, host, path and
// surrounding words stay readable. The last case holds two URLs, so replacement must go on after
// the first and a query must end at the blank.
TEST(Redact, URLs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"install https://u:p@host/a.mender?X-Sig=abc&t=1", "install https://REDACTED@host/a.mender?REDACTED"},
      {"https://host/a", "https://host/a"},
      {"no url here", "no url here"},
      {"a http://h/x?q b https://k@h", "a http://h/x?REDACTED b https://REDACTED@h"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURLs(c.in), c.want);
  }
}

// A service over a configuration map, a manual clock and a recorder.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceOptions Opts(Mechanism mech) {
    ServiceOptions o;
    // Looks the key up in the fixture's map at each call. A test can therefore change keys_
    // between two ticks of the same Service and see the new setting take effect; online_ works the
    // same way through IsOnline.
    o.GetConfig = [this](std::string_view k) -> std::pair<std::string, bool> {
      auto it = keys_.find(std::string(k));
      if (it == keys_.end()) return {"", false};
      return {it->second, true};
    };
    o.Audit = audit_.Func();
    o.IsOnline = [this] { return online_; };
    o.AgentVersion = "v1.2.0";
    o.Mech = std::move(mech);
    // One script serves all three mechanisms, so which command was chosen shows in the arguments
    // and not in the script that ran.
    o.DockerScript = WriteUpdater(dir_, 0);
    o.AptScript = o.DockerScript;
    o.MenderCmd = o.DockerScript;
    o.JitterKey = "host-a";
    o.Now = clock_;
    return o;
  }
  // Returns one element per recorded line, over every run since the file was last removed. An
  // argument containing a line break would show up as two elements.
  std::vector<std::string> Argv() {
    auto text = ReadAll(dir_.file("argv"));
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
  TempDir dir_;
  // These defaults make a plain tick start an update: it is enabled, the desired version differs
  // from the agent's 1.2.0, and no window limits the time.
  std::map<std::string, std::string> keys_{{"update.enabled", "true"}, {"update.desired_agent_version", "2.0.0"}};
  bool online_ = true;
  AuditRecorder audit_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// The script exits with 0, yet the tick ends in an error. A successful update is expected to
// restart the agent's process, so an updater that returns to its caller has not finished the job.
TEST_F(ServiceTest, DockerUpdaterGetsTheImageAndAReturnIsAnError) {
  Service s(Opts("docker"));
  s.Tick(Context::Background());
  EXPECT_EQ(Argv(), (std::vector<std::string>{"rurirar/ferrand-pellworth:2.0.0"}));
  EXPECT_EQ(Kinds(audit_),
            (std::vector<std::string>{"autoupdate.triggered", "autoupdate.exec_completed", "autoupdate.no_restart"}));
  auto trig = PayloadOf(audit_, "autoupdate.triggered");
  EXPECT_EQ(trig["cmd"], s.Options().DockerScript + " rurirar/ferrand-pellworth:2.0.0");
  // The running version is reported as configured, with its "v"; normalising serves the comparison
  // only.
  EXPECT_EQ(trig["from"], "v1.2.0");
  EXPECT_EQ(trig["to"], "2.0.0");
  EXPECT_EQ(trig["mechanism"], "docker");
  auto done = PayloadOf(audit_, "autoupdate.exec_completed");
  // ExecCmd collects the two streams separately and appends standard error after standard output,
  // so this order holds however the script mixes its writes.
  EXPECT_EQ(done["output"], "updating\nwarn-on-stderr\n");
  auto st = s.StatusSnapshot();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.LastError, "exec returned without restart (expected process restart)");
  EXPECT_EQ(st.LastAttemptAt, clock_->Now());
  EXPECT_EQ(st.DesiredVersion, "2.0.0");
  EXPECT_TRUE(st.Enabled);
  // The next tick inside the window tries again.
  s.Tick(Context::Background());
  // Each run adds one argument line, so two lines mean two runs: an earlier error does not stop
  // the service from retrying.
  EXPECT_EQ(Argv().size(), 2u);
}

TEST_F(ServiceTest, FailingUpdaterIsAuditedWithItsOutput) {
  auto o = Opts("apt");
  // Replaces the script that Opts wrote. It prints 9 bytes, then 10,000 times "x", and 15 bytes on
  // standard error, 10,024 in total. ExecCmd keeps all of that, and the audit entry is cut to
  // 4,096 below.
  o.AptScript = WriteUpdater(dir_, 3, "head -c 10000 /dev/zero | tr '\\0' x\n");
  Service s(o);
  s.Tick(Context::Background());
  EXPECT_EQ(Argv(), (std::vector<std::string>{"2.0.0"}));
  auto failed = PayloadOf(audit_, "autoupdate.failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["error"], "exit status 3");
  EXPECT_EQ(failed["args"], "2.0.0");
  EXPECT_EQ(failed["output"].get<std::string>().size(), 4096u);
  EXPECT_EQ(s.StatusSnapshot().LastError, "autoupdate: " + o.AptScript + " 2.0.0 failed: exit status 3");
}

// The updater needs the full URL with its credentials and signature, while audit entries may show
// only the redacted form. The test checks both sides of that split, then the refusal of a plain
// http address.
TEST_F(ServiceTest, ArtifactURLsMustBeHttpsAndAreRedacted) {
  keys_["update.artifact_url_template"] = "https://user:pw@cdn.example/{version}/{arch}.mender?X-Sig=secret";
  Service s(Opts("iso"));
  s.Tick(Context::Background());
  const std::string arch = detectors::BuildArch();
  EXPECT_EQ(Argv(),
            (std::vector<std::string>{"install", "https://user:pw@cdn.example/2.0.0/" + arch + ".mender?X-Sig=secret"}));
  for (auto& e : audit_.Entries()) {
    SCOPED_TRACE(e.Kind);
    EXPECT_EQ(e.Payload.find("secret"), std::string::npos);
    EXPECT_EQ(e.Payload.find("pw"), std::string::npos);
  }
  EXPECT_EQ(PayloadOf(audit_, "autoupdate.exec_completed")["args"],
            "install https://REDACTED@cdn.example/2.0.0/" + arch + ".mender?REDACTED");

  keys_["update.artifact_url_template"] = "http://cdn.example/{version}.mender";
  // The file of the first tick must go, otherwise its presence would hide whether the second tick
  // ran anything.
  std::filesystem::remove(dir_.file("argv"));
  s.Tick(Context::Background());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("argv")));
  EXPECT_EQ(s.StatusSnapshot().LastError, "artifact_url_template must expand to an https URL");
}

TEST_F(ServiceTest, RefusedSettingsRunNothing) {
  struct Case {
    const char* name;
    Mechanism mech;
    std::map<std::string, std::string> keys;
    std::string state;
    std::string audit;  // expected last audit kind, empty for none
    // An empty text means that the message is not compared, not that it must be empty.
    std::string error;
  } cases[] = {
      {"same version after normalisation", "docker", {{"update.desired_agent_version", " 1.2.0 "}}, "idle", "", ""},
      {"empty desired version", "docker", {{"update.desired_agent_version", ""}}, "idle", "", ""},
      {"invalid desired version", "docker", {{"update.desired_agent_version", "1.3"}}, "error",
       "autoupdate.config_invalid", "invalid desired_agent_version"},
      {"option-like image", "docker", {{"update.docker_image_template", "--privileged={version}"}}, "error",
       "autoupdate.config_invalid", ""},
      {"line break in image", "docker", {{"update.docker_image_template", "img\n:{version}"}}, "error",
       "autoupdate.config_invalid", ""},
      {"unknown template variable", "docker", {{"update.docker_image_template", "img:{channel}"}}, "error",
       "autoupdate.config_invalid", "autoupdate: template has unresolved variables: [channel]"},
      {"iso without template", "iso", {}, "error", "autoupdate.config_invalid",
       "artifact_url_template not configured for ISO mode"},
      {"no mechanism", "unknown", {}, "error", "autoupdate.no_mechanism",
       "no update mechanism (docker/iso) detected on this host"},
      {"invalid window", "docker", {{"update.window", "02:00-02:00"}}, "error", "autoupdate.config_invalid",
       "invalid update.window: invalid window \"02:00-02:00\" (start == end)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditRecorder rec;
    // Starts each case from the same valid settings and then overrides single keys, so the refusal
    // comes from the setting under test. The recorder is also new per case, which is why exactly
    // one entry can be demanded.
    keys_ = {{"update.enabled", "true"}, {"update.desired_agent_version", "2.0.0"}};
    for (auto& [k, v] : c.keys) keys_[k] = v;
    auto o = Opts(c.mech);
    o.Audit = rec.Func();
    Service s(o);
    s.Tick(Context::Background());
    // The directory is shared by all cases and the file is never removed, so a run in an earlier
    // case would fail this check too.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("argv")));
    EXPECT_EQ(s.StatusSnapshot().State, c.state);
    if (!c.error.empty()) {
      EXPECT_EQ(s.StatusSnapshot().LastError, c.error);
    }
    auto kinds = Kinds(rec);
    if (c.audit.empty()) {
      EXPECT_TRUE(kinds.empty());
    } else {
      ASSERT_EQ(kinds.size(), 1u);
      EXPECT_EQ(kinds[0], c.audit);
    }
  }
}

TEST_F(ServiceTest, OutsideTheWindowOrOfflineNothingRuns) {
  keys_["update.window"] = "00:00-00:01";  // one minute: no jitter
  keys_["update.timezone"] = "UTC";
  // This is 05:00 UTC, well after the window of one minute has closed. Waiting for a window is a
  // normal state and leaves no audit entry.
  clock_->Set(SysTime{} + std::chrono::hours(24 * 20000) + std::chrono::hours(5));
  Service s(Opts("docker"));
  s.Tick(Context::Background());
  EXPECT_EQ(s.StatusSnapshot().State, "waiting_window");
  EXPECT_TRUE(audit_.Entries().empty());

  // Midnight is the first minute of the window, so its start counts as inside. The tick now gets
  // as far as the connection check, which records a skip and returns to idle.
  clock_->Set(SysTime{} + std::chrono::hours(24 * 20001));  // 00:00 UTC
  online_ = false;
  s.Tick(Context::Background());
  EXPECT_EQ(s.StatusSnapshot().State, "idle");
  EXPECT_EQ(Kinds(audit_), (std::vector<std::string>{"autoupdate.skipped"}));
  EXPECT_EQ(audit_.Entries()[0].Payload, R"({"reason":"offline"})");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("argv")));

  // The clock has not moved, so the connection is the only thing that changed and the update runs.
  online_ = true;
  s.Tick(Context::Background());
  EXPECT_TRUE(std::filesystem::exists(dir_.file("argv")));
}

TEST_F(ServiceTest, DisabledIsAuditedOncePerChange) {
  keys_["update.enabled"] = "false";
  Service s(Opts("docker"));
  // Three disabled ticks give a single entry, since only the change is audited and not the state
  // at each tick.
  for (int i = 0; i < 3; ++i) s.Tick(Context::Background());
  EXPECT_EQ(Kinds(audit_), (std::vector<std::string>{"autoupdate.disabled"}));
  EXPECT_EQ(s.StatusSnapshot().State, "idle");
  keys_["update.enabled"] = "true";
  // The desired version equals the running one, so the enabled tick runs no updater and audits
  // nothing. It still ends the disabled period, which makes the next disabled tick a new change
  // and explains the second entry.
  keys_["update.desired_agent_version"] = "1.2.0";
  s.Tick(Context::Background());
  keys_["update.enabled"] = "false";
  s.Tick(Context::Background());
  s.Tick(Context::Background());
  EXPECT_EQ(Kinds(audit_), (std::vector<std::string>{"autoupdate.disabled", "autoupdate.disabled"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("argv")));
  auto j = s.StatusSnapshot().ToJSON();
  // No update was attempted, so the time is the zero value of year 1, whereas an absent error
  // leaves its key out altogether.
  EXPECT_EQ(j["last_attempt_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["current_version"], "v1.2.0");
  EXPECT_FALSE(j.contains("last_error"));
}

TEST_F(ServiceTest, RunTicksAtOnceThenEveryTick) {
  keys_["update.enabled"] = "false";
  keys_["update.desired_agent_version"] = "";
  std::atomic<int> reads{0};
  auto o = Opts("docker");
  // The original getter is kept in its own variable because the wrapper replaces the member it
  // came from. Counting reads of one key stands for counting ticks, and the counter is atomic as
  // Run reads settings on another thread.
  auto inner = o.GetConfig;
  o.GetConfig = [&reads, inner](std::string_view k) {
    if (k == "update.enabled") ++reads;
    return inner(k);
  };
  o.Tick = std::chrono::seconds(60);
  Service s(o);
  auto [ctx, cancel] = Context::Background().WithCancel();
  fp::testing::CancelOnExit stop{cancel};
  std::jthread t([&s, ctx = ctx] { (void)s.Run(ctx); });
  // Once Run sleeps on the manual clock, its first tick is over and the advance below has a
  // sleeper to wake. Advancing earlier could come before the sleep began.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(reads.load(), 1);
  clock_->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(fp::testing::Eventually([&] { return reads.load() == 2; }));
  // Run has to return before the thread's destructor can join it.
  cancel();
}

// Unset updater commands are the host's: the apt one is the command the
// Debian package installs beside the agent (packaging/apt-update).
TEST(Service, UnsetOptionsGetTheHostsUpdaters) {
  ServiceOptions o;
  o.JitterKey = "host-a";
  Service s(o);
  EXPECT_EQ(s.Options().Tick, std::chrono::seconds(60));
  EXPECT_EQ(s.Options().DockerScript, "/opt/tovik/updater/docker-pull-restart.sh");
  EXPECT_EQ(s.Options().MenderCmd, "mender");
  EXPECT_EQ(s.Options().AptScript, "/usr/lib/ferrand-pellworth/apt-update");
  EXPECT_EQ(s.StatusSnapshot().Mechanism, "unknown");
  struct stat st{};
  // Checks the script in the source tree as well, so that the default path cannot name a command
  // whose packaged file is absent or lacks the owner's execute bit.
  const std::string packaged = std::string(fp::testing::SourceRoot()) + "/packaging/apt-update";
  ASSERT_EQ(::stat(packaged.c_str(), &st), 0) << packaged;
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

TEST(ExecCmd, KilledWhenTheContextEnds) {
  TempDir dir;
  std::string path = dir.file("slow.sh");
  // With exec, sleep takes the place of the shell, so ending the child also closes its output. A
  // separate sleep process could outlive the shell and hold the pipe open.
  WriteFile(path, "#!/bin/sh\necho started\nexec sleep 30\n", 0755);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread stopper([cancel = cancel] {
    SleepFor(Context::Background(), std::chrono::milliseconds(100));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = ExecCmd(ctx, path, {});
  EXPECT_TRUE(r.Err);
  // The limit lies between the five seconds ExecCmd passes to Terminate and the 30 seconds the
  // script would sleep, so only an early end can meet it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  auto missing = ExecCmd(Context::Background(), dir.file("nope"), {});
  EXPECT_TRUE(missing.Err);
}

}  // namespace
}  // namespace fp::autoupdate
