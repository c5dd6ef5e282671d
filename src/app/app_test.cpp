// End-to-end runs of the built agent binary with a controlled environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ports.h"
#include "core/context.h"
#include "app/agent_fixture.h"
#include "config/config.h"
#include "app/metric_catalogue.h"
#include "app/tasks.h"
#include "core/files.h"
#include "core/strings.h"
#include "domain/records.h"
#include "storage/repositories/events.h"
#include "storage/repositories/health.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"
#include "testing/cameras.h"
#include "testing/models.h"
#include "testing/grpcdouble/telemetry_double.h"
#include "testing/ingest_double.h"
#include "testing/speedtest_server.h"
#include "testing/test_ca.h"
#include "testing/tempdir.h"
#include "version/version.h"
#include "app/agent_process.h"
#include "testing/build_paths.h"
#include "testing/sanitizers.h"

namespace fp::app {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;



std::string ParentPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

unsigned Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Agent, StartsLogsAndStopsCleanlyOnSignal) {
  struct Case {
    std::string name;
    bool redirect;  // config.env names another data directory
    int signal;
  };
  const Case cases[] = {{"plain", false, SIGTERM}, {"redirected", true, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    fs::path dir = t.path() / "d" / "nested";
    fs::path want = dir;
    if (c.redirect) {
      want = t.path() / "moved";
      Put(dir / "config.env", "PELLWORTH_DATA_DIR=" + want.string() + "\n");
    }
    Agent a({{"PATH", ParentPath()}, {"PELLWORTH_DATA_DIR", dir.string()}});
    ASSERT_TRUE(a.WaitForLine("starting ferrand-pellworth")) << a.Output();
    ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();

    ASSERT_FALSE(a.Lines().empty()) << a.Output();
    auto j = nlohmann::json::parse(a.Lines()[0]);
    EXPECT_EQ(j["msg"], "starting ferrand-pellworth");
    EXPECT_EQ(j["level"], "INFO");
    ASSERT_TRUE(j["info"].is_string());
    std::string info = j["info"];
    EXPECT_EQ(info, version::Info());
    EXPECT_TRUE(std::regex_match(info, std::regex(R"(ferrand-pellworth \S+ \(commit \S+, built \S+\))"))) << info;

    EXPECT_EQ(Mode(want), 0700u);
    if (c.redirect) {
      EXPECT_EQ(Mode(want / "nested"), 0u);
    }

    a.Signal(c.signal);
    int status = a.Exit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << a.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << a.Output();
    EXPECT_NE(a.Lines().back().find("shutdown complete"), std::string::npos) << a.Output();
  }
}

TEST(Agent, FatalStartupFailures) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, std::map<std::string, std::string>& env)> setup;
    std::string error_start;  // the "error" attribute begins with this
    bool dir_created;         // whether the data directory exists afterwards
    bool json;                // the logger was configured when it failed
  };
  auto data = [](const fs::path& root) { return root / "data"; };
  const Case cases[] = {
      {"ffmpeg missing",
       [&](const fs::path&, std::map<std::string, std::string>& env) { env["PATH"] = "/nonexistent"; },
       "ffmpeg not found on PATH; install ffmpeg (Docker image / ISO): ", false, true},
      {"malformed settings line",
       [&](const fs::path& root, std::map<std::string, std::string>&) {
         Put(data(root) / "config.env", "# settings\nPELLWORTH_LOG_LEVEL=info\nnot a setting\n");
       },
       "config: read env file: config env_file: malformed line 3: \"not a setting\"", true, false},
      {"unreadable settings file",
       [&](const fs::path& root, std::map<std::string, std::string>&) {
         fs::create_directories(data(root) / "config.env");
       },
       "config: read env file: config env_file: scan: ", true, false},
      {"bad log level",
       [&](const fs::path&, std::map<std::string, std::string>& env) { env["PELLWORTH_LOG_LEVEL"] = "loud"; },
       "invalid PELLWORTH_LOG_LEVEL \"loud\"", false, false},
      {"bad log format",
       [&](const fs::path&, std::map<std::string, std::string>& env) { env["PELLWORTH_LOG_FORMAT"] = "xml"; },
       "invalid PELLWORTH_LOG_FORMAT \"xml\"", false, false},
      {"empty ping targets",
       [&](const fs::path&, std::map<std::string, std::string>& env) { env["PELLWORTH_PING_TARGETS"] = " , "; },
       "PELLWORTH_PING_TARGETS cannot be empty", false, false},
      {"state.db is not a database",
       [&](const fs::path& root, std::map<std::string, std::string>&) {
         std::string junk(8192, '\0');
         for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
         Put(data(root) / "state.db", junk);
       },
       "ping sqlite: ", true, true},
      {"stored tunings cannot be loaded",
       [&](const fs::path& root, std::map<std::string, std::string>&) {
         fs::create_directories(data(root));
         auto store = storage::OpenWith(Context::Background(), (data(root) / "state.db").string(), {});
         ASSERT_TRUE(store) << store.error().Text();
         ASSERT_TRUE((*store)->DB().Exec(Context::Background(), "DROP TABLE camera_tuning"));
         EXPECT_TRUE((*store)->Close());
       },
       "tuning provider: ", true, true},
      {"data directory under a file",
       [&](const fs::path& root, std::map<std::string, std::string>& env) {
         Put(root / "file", "x");
         env["PELLWORTH_DATA_DIR"] = (root / "file" / "data").string();
       },
       "mkdir ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    std::map<std::string, std::string> env{{"PATH", ParentPath()}, {"PELLWORTH_DATA_DIR", data(t.path()).string()}};
    c.setup(t.path(), env);
    Agent a(env);
    int status = a.Exit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << a.Output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << a.Output();
    ASSERT_FALSE(a.Lines().empty());
    const std::string& last = a.Lines().back();
    std::string err;
    if (c.json) {
      auto j = nlohmann::json::parse(last);
      EXPECT_EQ(j["msg"], "agent exited");
      EXPECT_EQ(j["level"], "ERROR");
      err = j["error"];
    } else {
      // Before the configured logger exists the plain default logger
      // writes text.
      EXPECT_NE(last.find("level=ERROR msg=\"agent exited\" error="), std::string::npos) << last;
      std::string quoted = last.substr(last.find("error=") + 6);
      err = nlohmann::json::parse(quoted).get<std::string>();
    }
    EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
    EXPECT_EQ(fs::exists(data(t.path())), c.dir_created);
  }
}

// The task list the agent logs at start matches the task table: with the
// default switches and with each switch that removes tasks, every task of
// the table is named exactly once, as registered (in table order) or as
// switched off by exactly its switch; a wanted task without a body fails.
TEST(Agent, LoggedTaskListMatchesTheTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    TaskFeatures features;
  };
  const Case cases[] = {
      {"defaults", {}, {.InferenceEnabled = true}},
      {"inference disabled", {{"PELLWORTH_INFERENCE_DISABLED", "1"}}, {.InferenceEnabled = false}},
      {"profiling endpoint", {{"PELLWORTH_PPROF_LISTEN", "127.0.0.1:0"}}, {.InferenceEnabled = true, .PprofListen = true}},
      {"motion heat map", {{"PELLWORTH_MOTION_HEATMAP_ENABLED", "on"}}, {.InferenceEnabled = true, .MotionHeatmap = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    std::map<std::string, std::string> env{{"PATH", ParentPath()}, {"PELLWORTH_DATA_DIR", (t.path() / "data").string()}};
    env.insert(c.env.begin(), c.env.end());
    Agent a(env);
    ASSERT_TRUE(a.WaitForLine("\"tasks registered\"")) << a.Output();
    ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
    ASSERT_NO_FATAL_FAILURE(StopAgent(a));

    std::vector<std::string> registered;
    std::map<std::string, std::vector<std::string>> switched_off;  // task -> switches named
    std::map<std::string, int> no_body;
    int summaries = 0;
    for (const auto& line : a.Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("msg")) continue;
      if (j["msg"] == "tasks registered") {
        ++summaries;
        for (const auto& n : Split(j["tasks"].get<std::string>(), ',')) registered.push_back(n);
        EXPECT_EQ(j["count"], registered.size());
      } else if (j["msg"] == "task not registered: switched off") {
        switched_off[j["task"]].push_back(j["switch"]);
      } else if (j["msg"] == "task not registered: no body") {
        EXPECT_EQ(j["level"], "WARN");
        ++no_body[j["task"]];
      }
    }
    EXPECT_EQ(summaries, 1) << a.Output();

    std::vector<std::string> want_registered;
    for (const auto& entry : kTaskTable) {
      const std::string name(entry.Name);
      const bool in_list = std::count(registered.begin(), registered.end(), name) > 0;
      if (!TaskWanted(entry, c.features)) {
        EXPECT_FALSE(in_list) << name;
        EXPECT_EQ(switched_off[name], std::vector<std::string>{std::string(SwitchOf(entry.When))}) << name;
        EXPECT_EQ(no_body.count(name), 0u) << name;
        continue;
      }
      EXPECT_EQ(switched_off.count(name), 0u) << name;
      // A wanted task runs: one whose body was lost is a fault, even
      // though the registration reports it.
      EXPECT_EQ(no_body.count(name), 0u) << name << " is wanted but lost its body";
      EXPECT_TRUE(in_list) << name << " is not registered";
      want_registered.push_back(name);
    }
    // Registered in table order, nothing outside the table.
    EXPECT_EQ(registered, want_registered);
  }
}

// A complete JPEG: starts with SOI and ends with EOI.
bool WholeJPEG(const std::string& b) {
  return b.size() > 4 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[b.size() - 2]) == 0xFF && static_cast<unsigned char>(b[b.size() - 1]) == 0xD9;
}

TEST(Agent, CapturesLoopbackCamerasAndWritesSnapshots) {
  auto rtsp = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
  ASSERT_TRUE(rtsp) << rtsp.error().Text();
  auto http = fp::testing::Camera::Start(fp::testing::CameraKind::HTTP);
  ASSERT_TRUE(http) << http.error().Text();

  testing::TempDir t;
  fs::path data = t.path() / "data";
  fs::create_directories(data);
  // Percent-encoded: a raw "#" would end the URL for ffmpeg.
  const std::string secret = "pw%23x";
  {
    // The devices a sync would have stored, in a store made beforehand.
    auto store = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
    ASSERT_TRUE(store) << store.error().Text();
    auto stream = [](const std::string& url) {
      return R"({"streams":{"main":{"url":")" + url + R"("},"sub":{"url":")" + url + R"("}},"snapshot":{"every_seconds":5}})";
    };
    std::vector<domain::Device> devs(2);
    devs[0].ID = "cam-rtsp";
    devs[0].StreamURL = (*rtsp)->URL("u:" + secret);
    devs[1].ID = "cam-http";
    devs[1].StreamURL = (*http)->URL();
    for (auto& d : devs) {
      d.Name = d.ID;
      d.Kind = "camera";
      d.Enabled = true;
      d.ConfigJSON = stream(d.StreamURL);
    }
    ASSERT_TRUE(repositories::NewDevices((*store)->DB()).Replace(Context::Background(), devs));
    EXPECT_TRUE((*store)->Close());
  }

  Agent a({{"PATH", ParentPath()}, {"PELLWORTH_DATA_DIR", data.string()}});
  ASSERT_TRUE(a.WaitForLine("starting ferrand-pellworth")) << a.Output();
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();

  std::vector<fs::path> snaps = {data / "blobs" / "snapshots" / "cam-rtsp" / "latest.jpg",
                                 data / "blobs" / "snapshots" / "cam-http" / "latest.jpg"};
  // What the agent audited so far, for a failure message.
  auto audit_text = [&] {
    std::string out;
    auto s = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
    if (!s) return s.error().Text();
    (void)(*s)->DB().Query(Context::Background(), "SELECT occurred_at, kind, payload_json FROM audit_log", {},
                           [&](const storage::Row& r) {
                             out += r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + "\n";
                             return Ok();
                           });
    EXPECT_TRUE((*s)->Close());
    return out;
  };
  ASSERT_TRUE(fp::testing::Eventually([&] { return fs::exists(snaps[0]) && fs::exists(snaps[1]); }, 30s))
      << a.Output() << audit_text();
  // A reader looping over the files never sees one half-written, across at
  // least one replacement of each.
  std::vector<std::string> first;
  for (const auto& p : snaps) first.push_back(*ReadFile(p.string()));
  std::vector<bool> replaced(2, false);
  bool whole = true;
  fp::testing::Eventually(
      [&] {
        for (std::size_t i = 0; i < snaps.size(); ++i) {
          auto b = ReadFile(snaps[i].string());
          if (!b) return false;
          whole = whole && WholeJPEG(*b);
          if (*b != first[i]) replaced[i] = true;
        }
        return (replaced[0] && replaced[1]) || !whole;
      },
      30s);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(replaced[0] && replaced[1]) << audit_text();
  for (const auto& f : first) EXPECT_TRUE(WholeJPEG(f));

  ASSERT_NO_FATAL_FAILURE(StopAgent(a));

  // The camera password reaches neither the log nor the audit log, and the
  // host capabilities were stored at start.
  EXPECT_EQ(a.Output().find(secret), std::string::npos) << a.Output();
  auto store = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  ASSERT_TRUE(store) << store.error().Text();
  auto db = (*store)->DB();
  bool started = false;
  auto st = db.Query(Context::Background(), "SELECT kind, payload_json FROM audit_log", {}, [&](const storage::Row& r) {
    EXPECT_EQ(r.Text(1).find(secret), std::string::npos) << r.Text(1);
    if (r.Text(0) == "streamcapture.captor_started") started = true;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(started);
  auto caps = repositories::NewCapabilities(db).Get(Context::Background());
  ASSERT_TRUE(caps);
  EXPECT_NE(caps->find("\"ram_mb\""), std::string::npos);
  EXPECT_TRUE((*store)->Close());
}


// Audit entries of a store, in order, read while the agent may be running.
std::vector<std::pair<std::string, std::string>> AuditEntries(const fs::path& data) {
  std::vector<std::pair<std::string, std::string>> out;
  auto s = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  if (!s) return out;
  (void)(*s)->DB().Query(Context::Background(), "SELECT kind, payload_json FROM audit_log ORDER BY id", {},
                         [&](const storage::Row& r) {
                           out.emplace_back(r.Text(0), r.Text(1));
                           return Ok();
                         });
  EXPECT_TRUE((*s)->Close());
  return out;
}

std::string PayloadOf(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view kind) {
  for (const auto& [k, p] : entries)
    if (k == kind) return p;
  return "";
}

std::string AuditText(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [k, p] : entries) out += k + " " + p + "\n";
  return out;
}

bool HasAll(const std::vector<std::pair<std::string, std::string>>& audit,
            std::initializer_list<std::string_view> kinds) {
  for (auto k : kinds)
    if (PayloadOf(audit, k).empty()) return false;
  return true;
}

// Waits until the audit log holds every one of the kinds; returns what it
// holds by then.
std::vector<std::pair<std::string, std::string>> AwaitAudit(const fs::path& data,
                                                            std::initializer_list<std::string_view> kinds) {
  std::vector<std::pair<std::string, std::string>> audit;
  fp::testing::Eventually(
      [&] {
        audit = AuditEntries(data);
        return HasAll(audit, kinds);
      },
      20s);
  return audit;
}

// An enrolled agent against the telemetry double and the loopback
// speed-test server.
class CloudLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AssignOrFail(fp::testing::TestCA::Make(), ca_));
    ASSERT_TRUE(fp::AtomicWriteFile(t_.file("ca.pem"), ca_->CACertPEM(), 0600));
    ASSERT_NO_FATAL_FAILURE(AssignOrFail(fp::testing::TelemetryDouble::Start(*ca_), double_));
    // Fast enough that the boot test's default transfer sizes take about
    // a second.
    fp::testing::SpeedtestServer::Options so;
    so.DownloadBytesPerSec = 50e6;
    so.UploadBytesPerSec = 20e6;
    ASSERT_NO_FATAL_FAILURE(AssignOrFail(fp::testing::SpeedtestServer::Start(so), speed_));
    data_ = t_.path() / "data";
    // Identity: id, name, workspace, refresh token, platform and ingest URLs.
    const domain::EdgeServer id{"edge-7", "edge", "ws-1", "secret-token-1", "https://127.0.0.1:9",
                                "https://" + double_->Target()};
    auto stored = StoreIdentity(data_, id, [this](storage::DB db) { Seed(std::move(db)); });
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  virtual void Seed(storage::DB) {}
  std::map<std::string, std::string> Env() {
    return {{"PATH", ParentPath()},
            {"PELLWORTH_DATA_DIR", data_.string()},
            {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", t_.file("ca.pem")},
            {"PELLWORTH_SPEEDTEST_SERVER_LIST_URL", speed_->ListURL()},
            // A listening loopback port, so connectivity reads online.
            {"PELLWORTH_PING_TARGETS", double_->Target()}};
  }
  // Runs the agent with env until the audit log holds every one of kinds,
  // then stops it; audit is the audit log as it was by then.
  void RunUntilAudited(const std::map<std::string, std::string>& env, std::initializer_list<std::string_view> kinds,
                       std::vector<std::pair<std::string, std::string>>& audit) {
    Agent a(env);
    ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
    audit = AwaitAudit(data_, kinds);
    ASSERT_TRUE(HasAll(audit, kinds)) << AuditText(audit) << a.Output();
    StopAgent(a);
  }
  testing::TempDir t_;
  std::unique_ptr<fp::testing::TestCA> ca_;
  std::unique_ptr<fp::testing::TelemetryDouble> double_;
  std::unique_ptr<fp::testing::SpeedtestServer> speed_;
  fs::path data_;
};

TEST_F(CloudLinks, StreamsTelemetryWithTheCredentialAndMeasuresBandwidth) {
  Agent a(Env());
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ASSERT_TRUE(double_->WaitForOpen(1, 20s)) << a.Output() << AuditText(AuditEntries(data_));
  auto md = double_->Streams()[0].Metadata;
  ASSERT_EQ(md.count("authorization"), 1u);
  EXPECT_EQ(md.find("authorization")->second, "Bearer secret-token-1");
  EXPECT_EQ(md.find("x-edge-server-id")->second, "edge-7");

  tovik::agent::v1::Config cfg;
  for (auto name : {"agent.process.rss_mb", "agent.system.cpu_pct", "agent.storage.disk_pct"}) {
    (*cfg.mutable_metrics())[name].set_enabled(true);
  }
  double_->SendConfig(cfg);
  // Samples keep arriving: the 1 s and 2 s metrics reach the double.
  ASSERT_TRUE(double_->WaitForSamples(3, 20s)) << a.Output();

  auto audit = AwaitAudit(data_, {"telemetry.config_received", "speedtest.finished"});
  ASSERT_TRUE(HasAll(audit, {"telemetry.config_received", "speedtest.finished"})) << AuditText(audit) << a.Output();
  EXPECT_EQ(PayloadOf(audit, "telemetry.config_received"), R"({"metrics_in_message":3})");
  EXPECT_FALSE(PayloadOf(audit, "telemetry.flush_started").empty());
  EXPECT_FALSE(PayloadOf(audit, "telemetry.flush_completed").empty());
  EXPECT_EQ(PayloadOf(audit, "telemetry.connected"), "{\"ferrand_url\":\"" + double_->Target() + "\"}");
  EXPECT_EQ(PayloadOf(audit, "speedtest.started"), R"({"trigger":"boot"})");
  EXPECT_FALSE(PayloadOf(audit, "autoupdate.detected").empty());
  EXPECT_FALSE(PayloadOf(audit, "telemetry.startup_registered").empty());

  // The server ends the stream: after the first back-off the agent
  // connects again and sends what piled up meanwhile.
  std::size_t before = double_->Samples().size();
  double_->EndStreams();
  ASSERT_TRUE(double_->WaitForStreams(2, 20s)) << a.Output();
  ASSERT_TRUE(double_->WaitForSamples(before + 3, 20s)) << a.Output();
  EXPECT_TRUE(a.WaitForLine("telemetry stream failed")) << a.Output();

  StopAgent(a);
  // The credential reaches neither the log nor the audit log.
  EXPECT_EQ(a.Output().find("secret-token-1"), std::string::npos);
  EXPECT_EQ(AuditText(AuditEntries(data_)).find("secret-token-1"), std::string::npos);
  auto store = storage::OpenWith(Context::Background(), (data_ / "state.db").string(), {});
  ASSERT_TRUE(store);
  auto rows = repositories::NewSpeedtest((*store)->DB()).List(Context::Background(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Trigger, "boot");
  EXPECT_GT((*rows)[0].UploadMbps, 0);
  EXPECT_EQ((*rows)[0].Err, "");
  EXPECT_TRUE((*store)->Close());
}

TEST_F(CloudLinks, TelemetrySwitchedOffAndNoSpeedTestServer) {
  auto env = Env();
  env["PELLWORTH_TELEMETRY_ENABLED"] = "false";
  env["PELLWORTH_SPEEDTEST_SERVER_LIST_URL"] = "http://127.0.0.1:9/servers.json";
  std::vector<std::pair<std::string, std::string>> audit;
  ASSERT_NO_FATAL_FAILURE(RunUntilAudited(env, {"telemetry.disabled", "speedtest.failed"}, audit));
  EXPECT_TRUE(double_->Streams().empty());
  EXPECT_EQ(PayloadOf(audit, "telemetry.flush_started"), "");
}

// The ways the agent is started here, each as the environment it is given
// beyond the data directory: the bare binary; scripts/run.sh, which adds
// the runtime library's path; and the package's unit, which reads
// /etc/default/ferrand-pellworth (the packaged file, with an operator's
// own, different value of the setting the console then saves).
struct StartWay {
  std::string name;
  std::function<std::map<std::string, std::string>(const fs::path& work)> env;
  const char* source_before;  // what the settings view says before the save
  friend void PrintTo(const StartWay& w, std::ostream* os) { *os << w.name; }
};

const StartWay kStartWays[] = {
    {"BareBinary", [](const fs::path&) { return std::map<std::string, std::string>{}; }, "default"},
    {"RunScript",
     [](const fs::path&) { return std::map<std::string, std::string>{{"ORT_DYLIB_PATH", fp::testing::OrtLibrary()}}; },
     "default"},
    {"PackageUnit",
     [](const fs::path& work) {
       const fs::path defaults = work / "etc-default";
       fs::copy_file(fs::path(fp::testing::SourceRoot()) / "packaging" / "default", defaults);
       std::ofstream(defaults, std::ios::app) << "PELLWORTH_SPEEDTEST_SERVER_LIST_URL=http://127.0.0.1:9/servers.json\n";
       auto read = config::ReadEnvFile(defaults.string());
       EXPECT_TRUE(read && *read) << (read ? "no file" : read.error().Text());
       return read && *read ? std::map<std::string, std::string>((*read)->begin(), (*read)->end())
                            : std::map<std::string, std::string>{};
     },
     "os_env"},
};

class SavedSettings : public CloudLinks, public ::testing::WithParamInterface<StartWay> {};

// A setting outside the core ones, saved through the console, is the value
// the next start uses, and the settings view shows it with the source that
// start took it from, however the agent is started.
TEST_P(SavedSettings, ASavedSettingIsWhatTheNextStartUses) {
  const std::string key = "PELLWORTH_SPEEDTEST_SERVER_LIST_URL";
  auto env = Env();
  env.erase(key);
  env["PELLWORTH_TELEMETRY_ENABLED"] = "false";
  const int port = fp::testing::UnusedLoopbackPort();
  env["PELLWORTH_HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  for (auto& [k, v] : GetParam().env(t_.path())) env[k] = v;

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10s);
  // The setting's entry in the settings view.
  auto shown = [&](const std::string& name) {
    auto r = c.Get("/api/config");
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->status != 200) return nlohmann::json();
    const auto doc = nlohmann::json::parse(r->body);
    for (const auto& g : doc["groups"]) {
      for (const auto& k : g["keys"]) {
        if (k["name"] == name) return k;
      }
    }
    return nlohmann::json();
  };
  auto up = [&] { return testing::Eventually([&] { auto r = c.Get("/healthz"); return r && r->status == 200; }, 30s); };

  {
    Agent a(env);
    ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
    ASSERT_TRUE(up()) << a.Output();
    auto audit = AwaitAudit(data_, {"speedtest.failed"});
    ASSERT_TRUE(HasAll(audit, {"speedtest.failed"})) << AuditText(audit) << a.Output();
    EXPECT_EQ(shown(key)["source"], GetParam().source_before);

    std::string token = c.Get("/")->get_header_value("Set-Cookie").substr(5, 32);
    httplib::Headers h{{"Cookie", "csrf=" + token}, {"X-CSRF-Token", token}};
    auto put = c.Put("/api/config", h,
                     nlohmann::json{{"updates", {{key, speed_->ListURL()}, {"PELLWORTH_FRAME_WIDTH_METERS", "12.5"}}}}.dump(),
                     "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;
    StopAgent(a);
  }
  EXPECT_EQ(speed_->Downloads(), 0) << "the first start ran a speed test it had no server list for";

  Agent b(env);
  ASSERT_TRUE(b.WaitSignalsCaught()) << b.Output();
  ASSERT_TRUE(up()) << b.Output();
  auto audit = AwaitAudit(data_, {"speedtest.finished"});
  ASSERT_TRUE(HasAll(audit, {"speedtest.finished"})) << AuditText(audit) << b.Output();
  EXPECT_GT(speed_->Downloads(), 0);
  auto url = shown(key);
  EXPECT_EQ(url["current"], speed_->ListURL()) << url;
  EXPECT_EQ(url["source"], "file") << url;
  auto width = shown("PELLWORTH_FRAME_WIDTH_METERS");
  EXPECT_EQ(width["current"], "12.5") << width;
  EXPECT_EQ(width["source"], "file") << width;
  auto status = c.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_DOUBLE_EQ(nlohmann::json::parse(status->body)["frame_width_meters"].get<double>(), 12.5) << status->body;
  StopAgent(b);
}

INSTANTIATE_TEST_SUITE_P(Ways, SavedSettings, ::testing::ValuesIn(kStartWays),
                         [](const auto& info) { return info.param.name; });

// Update keys in the configuration table and an updater stand-in for each
// mechanism the host may be detected as.
class CloudUpdates : public CloudLinks {
 protected:
  void Seed(storage::DB db) override {
    auto cfg = repositories::NewConfig(db);
    ASSERT_TRUE(cfg.Set(Context::Background(), "update.enabled", "true"));
    ASSERT_TRUE(cfg.Set(Context::Background(), "update.desired_agent_version", desired_));
    ASSERT_TRUE(cfg.Set(Context::Background(), "update.artifact_url_template", "https://127.0.0.1:9/{version}.mender"));
    updater_ = t_.file("bin/updater.sh");
    Put(updater_, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + t_.file("argv") + "'\nexit 0\n");
    ::chmod(updater_.c_str(), 0755);
    Put(t_.file("bin/mender"), "#!/bin/sh\nexit 0\n");
    ::chmod(t_.file("bin/mender").c_str(), 0755);
  }
  std::map<std::string, std::string> UpdateEnv() {
    auto env = Env();
    env["PATH"] = t_.file("bin") + ":" + ParentPath();
    env["PELLWORTH_UPDATER_DOCKER_SCRIPT"] = updater_;
    env["PELLWORTH_UPDATER_MENDER_CMD"] = updater_;
    env["PELLWORTH_UPDATER_APT_CMD"] = updater_;
    env["PELLWORTH_TELEMETRY_ENABLED"] = "false";
    return env;
  }
  std::string desired_ = "9.9.9";
  std::string updater_;
};

TEST_F(CloudUpdates, UpdaterRunsWithTheExpandedArgument) {
  std::vector<std::pair<std::string, std::string>> audit;
  ASSERT_NO_FATAL_FAILURE(RunUntilAudited(UpdateEnv(), {"autoupdate.no_restart"}, audit));
  auto mech = nlohmann::json::parse(PayloadOf(audit, "autoupdate.detected"))["mechanism"].get<std::string>();
  auto argv = ReadFile(t_.file("argv"));
  ASSERT_TRUE(argv);
  if (mech == "docker") {
    EXPECT_EQ(*argv, "rurirar/ferrand-pellworth:9.9.9\n");
  } else if (mech == "iso") {
    EXPECT_EQ(*argv, "install\nhttps://127.0.0.1:9/9.9.9.mender\n");
  } else {
    EXPECT_EQ(*argv, "9.9.9\n") << mech;
  }
  auto trig = nlohmann::json::parse(PayloadOf(audit, "autoupdate.triggered"));
  EXPECT_EQ(trig["to"], "9.9.9");
  EXPECT_EQ(trig["mechanism"], mech);
  EXPECT_FALSE(PayloadOf(audit, "autoupdate.exec_completed").empty());
}

class CloudUpdatesInvalid : public CloudUpdates {
 protected:
  void SetUp() override {
    desired_ = "1.3";
    CloudUpdates::SetUp();
  }
};

TEST_F(CloudUpdatesInvalid, InvalidDesiredVersionIsAuditedAndNothingRuns) {
  std::vector<std::pair<std::string, std::string>> audit;
  ASSERT_NO_FATAL_FAILURE(RunUntilAudited(UpdateEnv(), {"autoupdate.config_invalid"}, audit));
  EXPECT_EQ(PayloadOf(audit, "autoupdate.config_invalid"), R"({"reason":"invalid desired_agent_version"})");
  EXPECT_FALSE(fs::exists(t_.file("argv")));
}


// An enrolled agent whose ingest is the loopback ingest double, with a
// queue of events written before it starts.
class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        AssignOrFail(fp::testing::IngestDouble::Start(fp::testing::IngestDouble::Options{.APIKey = "secret-up-1"}),
                     ingest_));
    data_ = t_.path() / "data";
    const domain::EdgeServer id{"edge-9", "edge", "ws-9", "secret-up-1", "http://127.0.0.1:9", ingest_->BaseURL() + "/"};
    auto stored = StoreIdentity(data_, id);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // Pending events with a snapshot and one crop each, written as the
  // emitter writes them.
  std::vector<std::string> AddEvents(int n, const std::string& status = "pending") {
    auto store = storage::OpenWith(Context::Background(), (data_ / "state.db").string(), {});
    EXPECT_TRUE(store);
    repositories::EventsRepo repo((*store)->DB());
    const char* kinds[] = {"person", "vehicle", "plate", "face"};
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      domain::Event e;
      e.ID = NewID();
      e.DeviceID = "cam-1";
      e.CapturedAt = std::chrono::system_clock::now() - std::chrono::seconds(n - i);
      e.Kind = kinds[(seq_ + i) % 4];
      e.PayloadJSON = R"({"crops":["vehicle"]})";
      e.BlobDir = e.ID.substr(0, 2) + "/" + e.ID.substr(2, 2) + "/" + e.ID;
      Put(data_ / "blobs" / "events" / e.BlobDir / "snapshot.jpg", "JPEG");
      Put(data_ / "blobs" / "events" / e.BlobDir / "crop-vehicle.jpg", "CROP");
      e.Status = status;
      EXPECT_TRUE(repo.Insert(Context::Background(), e));
      ids.push_back(e.ID);
    }
    seq_ += n;
    EXPECT_TRUE((*store)->Close());
    return ids;
  }

  std::map<std::string, std::string> Statuses() {
    std::map<std::string, std::string> out;
    auto s = storage::OpenWith(Context::Background(), (data_ / "state.db").string(), {});
    if (!s) return out;
    (void)(*s)->DB().Query(Context::Background(), "SELECT id, status FROM events", {}, [&](const storage::Row& r) {
      out[r.Text(0)] = r.Text(1);
      return Ok();
    });
    EXPECT_TRUE((*s)->Close());
    return out;
  }

  std::map<std::string, std::string> Env() {
    return {{"PATH", ParentPath()},
            {"PELLWORTH_DATA_DIR", data_.string()},
            {"PELLWORTH_TELEMETRY_ENABLED", "false"},
            {"PELLWORTH_SPEEDTEST_SERVER_LIST_URL", "http://127.0.0.1:9/servers.json"},
            // A listening loopback port, so connectivity reads online.
            {"PELLWORTH_PING_TARGETS", "127.0.0.1:" + std::to_string(ingest_->Http().Port())}};
  }

  testing::TempDir t_;
  std::unique_ptr<fp::testing::IngestDouble> ingest_;
  fs::path data_;
  int seq_ = 0;
};

TEST_F(Uploads, QueuedAndInterruptedEventsReachTheIngestInKindPriority) {
  auto pending = AddEvents(4);
  auto claimed = AddEvents(2, "in_flight");
  Agent a(Env());
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ASSERT_TRUE(ingest_->WaitForUploads(6, 20s)) << a.Output();
  auto ups = ingest_->Uploads();
  for (const auto& u : ups) {
    EXPECT_EQ(u.Invalid, "") << u.EventID;
    EXPECT_EQ(u.Answered, 200);
    EXPECT_EQ(u.Request.Header("Authorization"), "Bearer secret-up-1");
    EXPECT_EQ(u.Request.Header("X-Edge-Server-Id"), "edge-9");
    EXPECT_EQ(u.Request.Path, "/v1/events");
    EXPECT_EQ(u.Metadata["agent"]["workspace_id"], "ws-9");
    ASSERT_EQ(u.Parts.size(), 3u);
    EXPECT_EQ(u.Parts[2].FileName, "crop-vehicle.jpg");
  }
  // Claims go by kind priority: the face (claimed sixth, after two uploads
  // were answered) cannot be among the first two received. Arrival order
  // says nothing more: the plate is among the first four workers' claims,
  // but under ThreadSanitizer on a busy machine its worker may reach the
  // ingest last.
  std::size_t plate_at = ups.size(), face_at = ups.size();
  for (std::size_t i = 0; i < ups.size(); ++i) {
    if (ups[i].Metadata["kind"] == "plate") plate_at = i;
    if (ups[i].Metadata["kind"] == "face") face_at = i;
  }
  EXPECT_LT(plate_at, ups.size());
  EXPECT_GE(face_at, 2u);
  EXPECT_LT(face_at, ups.size());
  auto audit = AwaitAudit(data_, {"eventupload.recovered_in_flight", "eventupload.startup_workers_started"});
  EXPECT_EQ(PayloadOf(audit, "eventupload.recovered_in_flight"), R"({"count":2})") << AuditText(audit);
  EXPECT_EQ(PayloadOf(audit, "eventupload.startup_workers_started"), R"({"count":4})");
  ASSERT_TRUE(fp::testing::Eventually([&] {
    auto st = Statuses();
    return std::all_of(st.begin(), st.end(), [](const auto& kv) { return kv.second == "sent"; });
  }, 20s));
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));
  EXPECT_EQ(a.Output().find("secret-up-1"), std::string::npos);
}

// Killed at random moments while the ingest receives: an event is "sent"
// only after the ingest said so, and every event is delivered at least
// once (twice only when the kill took the answer with it).
TEST_F(Uploads, KilledAgentNeverMarksUnansweredEventsSent) {
  auto ids = AddEvents(60);
  // Slow enough answers that kills land while uploads are in flight.
  ingest_->Script(fp::testing::Times(1000, fp::testing::Reply{.Status = 200, .Delay = std::chrono::milliseconds(30)}));
  std::mt19937 rng(12345);
  const int rounds = fp::testing::kSanitized ? 8 : 20;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const auto seen = ingest_->Uploads().size();
    {
      Agent a(Env());
      ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
      const std::size_t more = 1 + rng() % 4;
      (void)ingest_->WaitForUploads(seen + more, 10s);
      a.Signal(SIGKILL);
      (void)a.Exit();
    }
    auto acked = ingest_->Acked();
    std::set<std::string> acked_set(acked.begin(), acked.end());
    for (const auto& [id, st] : Statuses()) {
      EXPECT_TRUE(st == "pending" || st == "in_flight" || st == "sent") << id << " " << st;
      if (st == "sent") {
        EXPECT_TRUE(acked_set.count(id)) << id << " marked sent without a 2xx";
      }
    }
  }
  // A last clean run delivers the rest.
  Agent a(Env());
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ASSERT_TRUE(fp::testing::Eventually([&] {
    auto st = Statuses();
    return std::all_of(st.begin(), st.end(), [](const auto& kv) { return kv.second == "sent"; });
  }, 30s)) << a.Output();
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));
  auto acked = ingest_->Acked();
  std::set<std::string> acked_set(acked.begin(), acked.end());
  for (const auto& id : ids) EXPECT_TRUE(acked_set.count(id)) << id << " never delivered";
  for (const auto& u : ingest_->Uploads()) EXPECT_EQ(u.Invalid, "") << u.EventID;
}

using fp::testing::kVehicleManifest;

// A store holding one enabled device on the camera, with the vehicle task.
void StoreCameraDevice(const fs::path& data, const std::string& url, const std::string& tasks = kVehicleTask) {
  auto st = StoreCamera(data, url, tasks);
  ASSERT_TRUE(st) << st.error().Text();
}

// Runs fn over an open store of the data directory.
template <typename Fn>
void WithStore(const fs::path& data, Fn fn) {
  auto store = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  ASSERT_TRUE(store) << store.error().Text();
  fn((*store)->DB());
  EXPECT_TRUE((*store)->Close());
}

int64_t Count(storage::DB& db, const std::string& sql) {
  int64_t n = -1;
  auto st = db.Query(Context::Background(), sql, {}, [&](const storage::Row& r) {
    n = r.Int(0);
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Text();
  return n;
}

int64_t CountIn(const fs::path& data, const std::string& sql) {
  int64_t n = -1;
  WithStore(data, [&](storage::DB& db) { n = Count(db, sql); });
  return n;
}

std::map<std::string, std::string> BaseEnv(const fs::path& data) {
  return {{"PATH", ParentPath()},
          {"PELLWORTH_DATA_DIR", data.string()},
          {"ORT_DYLIB_PATH", fp::testing::OrtLibrary()},
          {"PELLWORTH_ONNX_INTRA_THREADS", "1"},
          // Nothing leaves the loopback interface.
          {"PELLWORTH_PING_TARGETS", "127.0.0.1"},
          {"PELLWORTH_SPEEDTEST_SERVER_LIST_URL", "http://127.0.0.1:9/servers.json"},
          {"PELLWORTH_TELEMETRY_ENABLED", "false"},
          // Entities close after a second, so events come quickly.
          {"PELLWORTH_ENTITY_TTL_SECONDS", "1"},
          {"PELLWORTH_ENTITY_MAX_AGE_SECONDS", "1"}};
}

std::string TaskList(const Agent& a) {
  for (const auto& l : a.Lines()) {
    if (l.find("\"tasks registered\"") == std::string::npos) continue;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j["tasks"].is_string()) return "," + j["tasks"].get<std::string>() + ",";
  }
  return "";
}

// The generated models in dir with the manifest of the vehicle detector
// alone.
void PlaceVehicleModels(const fs::path& dir) {
  auto gen = fp::testing::GenerateModels(dir.string());
  ASSERT_TRUE(gen) << gen.error().Text();
  ASSERT_TRUE(AtomicWriteFile((dir / "MANIFEST.json").string(), fp::testing::kVehicleManifest));
}

// The environment of an agent on data whose store holds the camera at url
// as "cam-1", with its models looked for in models.
std::map<std::string, std::string> CameraEnv(const fs::path& data, const fs::path& models, const std::string& url,
                                             const std::string& tasks = kVehicleTask) {
  StoreCameraDevice(data, url, tasks);
  auto env = BaseEnv(data);
  env["PELLWORTH_MODELS_DIR"] = models.string();
  return env;
}

// One agent-binary run against the loopback RTSP camera: the camera, a
// temporary data directory whose store holds it as "cam-1", and a models
// directory (filled by the caller when it wants models at start).
struct CameraRun {
  testing::TempDir t;
  fs::path data = t.path() / "data";
  fs::path models = t.path() / "models";
  std::unique_ptr<fp::testing::Camera> cam;
  std::map<std::string, std::string> env;
  std::string tasks = kVehicleTask;  // the camera's detection tasks

  void Start() {
    auto c = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
    ASSERT_TRUE(c) << c.error().Text();
    cam = std::move(*c);
    ASSERT_NO_FATAL_FAILURE(env = CameraEnv(data, models, cam->URL(), tasks));
  }
};

TEST(Agent, StoresEventsAndEntitiesFromALoopbackCamera) {
  CameraRun run;
  ASSERT_NO_FATAL_FAILURE(PlaceVehicleModels(run.models));
  ASSERT_NO_FATAL_FAILURE(run.Start());
  const fs::path& data = run.data;
  auto& env = run.env;
  Agent a(env);
  ASSERT_TRUE(a.WaitForLine("\"tasks registered\"")) << a.Output();
  const std::string tasks = TaskList(a);
  EXPECT_NE(tasks.find(",inference,"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find(",batchwriter-entities,"), std::string::npos) << tasks;
  EXPECT_EQ(tasks.find(",motion-mask-derivation,"), std::string::npos) << tasks;
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();

  ASSERT_TRUE(fp::testing::Eventually(
      [&] {
        return CountIn(data, "SELECT COUNT(*) FROM events WHERE status = 'pending' AND kind = 'vehicle'") > 0 &&
               CountIn(data, "SELECT COUNT(*) FROM entity_observations") > 0;
      },
      60s))
      << a.Output();

  ASSERT_NO_FATAL_FAILURE(StopAgent(a));

  // Every event's blob directory holds its snapshot and the crops its
  // payload lists, each a whole JPEG; every event has its entity.
  WithStore(data, [&](storage::DB& db) {
    int events = 0;
    auto st = db.Query(
        Context::Background(), "SELECT id, blob_dir, payload_json, dedup_key FROM events WHERE status = 'pending'", {},
        [&](const storage::Row& r) {
          ++events;
          fs::path dir = data / "blobs" / "events" / r.Text(1);
          SCOPED_TRACE(dir.string());
          auto snap = ReadFile((dir / "snapshot.jpg").string());
          EXPECT_TRUE(snap && WholeJPEG(*snap));
          auto payload = nlohmann::json::parse(r.Text(2));
          EXPECT_FALSE(payload["crops"].empty()) << r.Text(2);
          for (const auto& c : payload["crops"]) {
            auto crop = ReadFile((dir / ("crop-" + c.get<std::string>() + ".jpg")).string());
            EXPECT_TRUE(crop && WholeJPEG(*crop)) << c;
          }
          // Entity events are de-duplicated by their class and entity id.
          EXPECT_EQ(r.Text(3), "car:" + payload["entity_id"].get<std::string>());
          return Ok();
        });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_GT(events, 0);
    EXPECT_GT(Count(db, "SELECT COUNT(*) FROM entities WHERE device_id = 'cam-1' AND kind = 'vehicle'"), 0);
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM audit_log WHERE kind = 'tuning.policy_selected' "
                        "AND payload_json = '{\"policy\":\"rules\"}'"),
              1);
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM audit_log WHERE kind = 'inference.model_load_failed'"), 0);
    // The run was shorter than the aggregation period: the statistics of
    // the detections are the last pass's, written at shutdown.
    EXPECT_GT(Count(db, "SELECT COUNT(*) FROM camera_observation_stats WHERE device_id = 'cam-1' "
                        "AND detector = 'coco' AND sample_count > 0"),
              0);
  });
}

// A camera whose only task has a region of interest, which ffmpeg cuts out
// of the picture: its events and entities place the car in the whole
// picture. The task sees the 180 x 180 square from (320, 90) of the
// camera's 640 x 360 picture, and the generated detector finds its car at
// the centre quarter of whatever it sees: (387.5, 157.5, 45, 45).
TEST(Agent, EventsOfASingleTaskRegionAreInTheWholePicture) {
  CameraRun run;
  run.tasks = R"({"vehicle":{"fps":5,"roi":{"x":0.5,"y":0.25,"w":0.28125,"h":0.5}}})";
  ASSERT_NO_FATAL_FAILURE(PlaceVehicleModels(run.models));
  ASSERT_NO_FATAL_FAILURE(run.Start());
  const fs::path& data = run.data;
  Agent a(run.env);
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ASSERT_TRUE(fp::testing::Eventually(
      [&] {
        return CountIn(data, "SELECT COUNT(*) FROM events WHERE kind = 'vehicle'") > 0 &&
               CountIn(data, "SELECT COUNT(*) FROM entity_observations WHERE role = 'vehicle'") > 0;
      },
      60s))
      << a.Output();
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));

  const double want[] = {387.5 / 640, 157.5 / 360, 45.0 / 640, 45.0 / 360};
  const double tol = 0.5 / 640;
  WithStore(data, [&](storage::DB& db) {
    int events = 0;
    auto st = db.Query(Context::Background(), "SELECT payload_json FROM events WHERE kind = 'vehicle'", {},
                       [&](const storage::Row& r) {
                         ++events;
                         SCOPED_TRACE(r.Text(0));
                         const auto bbox = nlohmann::json::parse(r.Text(0))["vehicle"]["bbox"];
                         EXPECT_NEAR(bbox["X"].get<double>(), want[0], tol);
                         EXPECT_NEAR(bbox["Y"].get<double>(), want[1], tol);
                         EXPECT_NEAR(bbox["W"].get<double>(), want[2], tol);
                         EXPECT_NEAR(bbox["H"].get<double>(), want[3], tol);
                         return Ok();
                       });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_GT(events, 0);
    // The entity's own sightings: the box a plate or face found in another
    // task's view is set against.
    int rows = 0;
    st = db.Query(Context::Background(),
                  "SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM entity_observations WHERE role = 'vehicle'", {},
                  [&](const storage::Row& r) {
                    ++rows;
                    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.Double(i), want[i], tol) << i;
                    return Ok();
                  });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_GT(rows, 0);
  });
}

// Started with an empty models directory, the agent captures without
// analysis; once a manifest and its model are placed there it loads them
// and stores events, all in the same process.
TEST(Agent, LoadsModelsPlacedAfterTheStart) {
  CameraRun run;
  const fs::path& data = run.data;
  const fs::path& models = run.models;
  const fs::path staging = run.t.path() / "staging";
  fs::create_directories(models);
  ASSERT_NO_FATAL_FAILURE(PlaceVehicleModels(staging));
  ASSERT_NO_FATAL_FAILURE(run.Start());
  auto& env = run.env;
  Agent a(env);
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ASSERT_TRUE(a.WaitForLine("inference waiting for models")) << a.Output();
  const fs::path snap = data / "blobs" / "snapshots" / "cam-1" / "latest.jpg";
  ASSERT_TRUE(fp::testing::Eventually([&] { return fs::exists(snap); }, 30s)) << a.Output();

  fs::copy_file(staging / "yolo_det.onnx", models / "yolo_det.onnx");
  ASSERT_TRUE(AtomicWriteFile((models / "MANIFEST.json").string(), fp::testing::kVehicleManifest));
  ASSERT_TRUE(fp::testing::Eventually(
      [&] { return CountIn(data, "SELECT COUNT(*) FROM events WHERE kind = 'vehicle'") > 0; }, 60s))
      << a.Output();

  ASSERT_NO_FATAL_FAILURE(StopAgent(a));
  EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM audit_log WHERE kind = 'inference.model_load_failed'"), 1);
  EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM audit_log WHERE kind = 'inference.startup_models_loaded'"), 1);
  EXPECT_NE(a.Output().find("inference models loaded after earlier failures"), std::string::npos) << a.Output();
  EXPECT_EQ(a.Output().find("supervised task crashed"), std::string::npos) << a.Output();
}

// A native crash inside a model's run ends the process; its crash report
// names the model, and the next start quarantines that model (with its
// audit) instead of crashing on it again, while capture goes on.
TEST(Agent, ModelThatCrashedTheProcessStartsQuarantined) {
  CameraRun run;
  ASSERT_NO_FATAL_FAILURE(PlaceVehicleModels(run.models));
  ASSERT_NO_FATAL_FAILURE(run.Start());
  const fs::path& data = run.data;
  auto& env = run.env;
  env["FP_TEST_NATIVE_FAULT_MODEL"] = "coco-detection";

  {
    Agent crashing(env, fp::testing::FaultyAgentBinary());
    int st = crashing.Exit();
    // Killed by the signal; under a sanitizer, whose handler the crash
    // handler hands the signal on to, ended by the sanitizer instead: an
    // abort (it is told to abort on error) or a failed exit.
    const bool by_sanitizer = fp::testing::kSanitized && (WIFSIGNALED(st) ? WTERMSIG(st) == SIGABRT
                                                                            : WIFEXITED(st) && WEXITSTATUS(st) != 0);
    ASSERT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) || by_sanitizer)
        << "status " << st << "\n" << crashing.Output();
    EXPECT_EQ(crashing.Output().find("shutdown complete"), std::string::npos);
  }
  std::string report;
  for (const auto& e : fs::directory_iterator(data / "crashes")) {
    auto text = ReadFile(e.path().string());
    if (text && text->find("fatal signal") != std::string::npos) report = *text;
  }
  ASSERT_NE(report.find("running model \"coco-detection\""), std::string::npos) << report;

  // The fault is still armed: only the quarantine keeps this start alive.
  Agent a(env, fp::testing::FaultyAgentBinary());
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ASSERT_TRUE(a.WaitForLine("model quarantined: its run crashed the previous process")) << a.Output();
  // Snapshots keep coming while the quarantined detector's jobs are
  // dropped: two rewrites of the camera's latest picture, 5 s apart.
  const fs::path snap = data / "blobs" / "snapshots" / "cam-1" / "latest.jpg";
  ASSERT_TRUE(fp::testing::Eventually([&] { return fs::exists(snap); }, 30s)) << a.Output();
  const auto first = fs::last_write_time(snap);
  ASSERT_TRUE(fp::testing::Eventually([&] { return fs::last_write_time(snap) != first; }, 30s)) << a.Output();
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));
  EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM audit_log WHERE kind = 'inference.model_quarantined' "
                          "AND payload_json = '{\"model\":\"coco-detection\"}'"),
            1);
  EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM audit_log WHERE kind = 'runtime.crash_recovered'"), 1);
  EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM events"), 0);
}

// What a start said of the crash files it found, and the crash counter the
// fleet sees, read from the console's metric list.
struct CrashReport {
  int recovered_lines = 0;
  int64_t counter = -1;
};

CrashReport CrashesSeenAtStart(Agent& a, int port) {
  CrashReport out;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10s);
  EXPECT_TRUE(fp::testing::Eventually([&] {
    auto r = c.Get("/api/debug/metrics");
    if (!r || r->status != 200) return false;
    auto list = nlohmann::json::parse(r->body, nullptr, false);
    if (!list.is_array()) return false;
    for (const auto& m : list) {
      if (m.value("name", "") == "agent.runtime.crashes_recovered_total") out.counter = m.value("counter", int64_t{-1});
    }
    return out.counter >= 0;
  }, 30s)) << a.Output();
  for (const auto& l : a.Lines()) out.recovered_lines += l.find("recovered crash dumps from previous run") != std::string::npos;
  return out;
}

// The crash files in the data directory: (audited, not yet audited).
std::pair<int, int> CrashFiles(const fs::path& data) {
  std::pair<int, int> n{0, 0};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "crashes", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("crash-") || !name.ends_with(".log")) continue;
    ++(name.ends_with(".audited.log") ? n.first : n.second);
  }
  return n;
}

// A clean stop leaves no crash file, so the next start reports no crash; a
// run killed outright leaves its (empty) file, which the next start counts
// and audits, and no start after it again.
TEST(Agent, OnlyARunThatDidNotEndCleanlyCountsAsACrash) {
  testing::TempDir t;
  const fs::path data = t.path() / "data";
  const int port = fp::testing::UnusedLoopbackPort();
  auto env = BaseEnv(data);
  env["PELLWORTH_INFERENCE_DISABLED"] = "1";
  env["PELLWORTH_HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  struct Step {
    const char* name;
    bool killed;          // how the run ends: SIGKILL, else SIGTERM
    int64_t recovered;    // what its start found
    int64_t audited;      // "runtime.crash_recovered" rows after it
    std::pair<int, int> files;  // crash files after it: (audited, not yet)
  };
  const Step steps[] = {
      {"first start, clean stop", false, 0, 0, {0, 0}},
      {"start after a clean stop, killed", true, 0, 0, {0, 1}},
      {"start after the kill, clean stop", false, 1, 1, {1, 0}},
      {"the next start, clean stop", false, 0, 1, {1, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Agent a(env);
    // Logged after the crash files are dealt with.
    ASSERT_TRUE(a.WaitForLine("\"tasks registered\"")) << a.Output();
    ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
    const CrashReport seen = CrashesSeenAtStart(a, port);
    EXPECT_EQ(seen.counter, s.recovered);
    EXPECT_EQ(seen.recovered_lines, s.recovered > 0 ? 1 : 0) << a.Output();
    if (s.killed) {
      a.Signal(SIGKILL);
      const int st = a.Exit();
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    } else {
      ASSERT_NO_FATAL_FAILURE(StopAgent(a));
    }
    EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM audit_log WHERE kind = 'runtime.crash_recovered'"), s.audited);
    EXPECT_EQ(CrashFiles(data), s.files);
  }
  EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM audit_log WHERE kind = 'runtime.crash_recovered' "
                          "AND payload_json LIKE '%\"size_bytes\":0,%'"),
            1);
}

// Inference switched off or without models: capture goes on, the agent says
// why once, and stops cleanly.
TEST(Agent, CapturesWithoutInference) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string log;         // logged exactly once
    std::string audit_kind;  // audited exactly once
    bool inference_task;
  };
  const Case cases[] = {
      {"disabled by the switch",
       {{"PELLWORTH_INFERENCE_DISABLED", "1"}},
       "inference subsystem disabled via PELLWORTH_INFERENCE_DISABLED=1; captured frames will be dropped without "
       "analysis",
       "inference.disabled_by_env",
       false},
      {"empty models directory", {}, "inference waiting for models", "inference.model_load_failed", true},
  };
  auto cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    fs::path data = t.path() / "data";
    fs::path models = t.path() / "models";
    fs::create_directories(models);
    ASSERT_NO_FATAL_FAILURE(StoreCameraDevice(data, (*cam)->URL()));
    auto env = BaseEnv(data);
    env["PELLWORTH_MODELS_DIR"] = models.string();
    for (const auto& [k, v] : c.env) env[k] = v;
    Agent a(env);
    ASSERT_TRUE(a.WaitForLine("\"tasks registered\"")) << a.Output();
    const std::string tasks = TaskList(a);
    EXPECT_EQ(tasks.find(",inference,") != std::string::npos, c.inference_task) << tasks;
    EXPECT_EQ(tasks.find(",batchwriter-entities,") != std::string::npos, c.inference_task) << tasks;
    ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
    ASSERT_TRUE(a.WaitForLine(c.log)) << a.Output();
    const fs::path snap = data / "blobs" / "snapshots" / "cam-1" / "latest.jpg";
    ASSERT_TRUE(fp::testing::Eventually([&] { return fs::exists(snap); }, 30s)) << a.Output();

    ASSERT_NO_FATAL_FAILURE(StopAgent(a));
    int logged = 0;
    for (const auto& l : a.Lines()) logged += l.find(c.log) != std::string::npos;
    EXPECT_EQ(logged, 1) << a.Output();
    EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM audit_log WHERE kind = '" + c.audit_kind + "'"), 1);
    EXPECT_EQ(CountIn(data, "SELECT COUNT(*) FROM events"), 0);
    EXPECT_EQ(a.Output().find("supervised task crashed"), std::string::npos) << a.Output();
  }
}

}  // namespace
}  // namespace fp::app

namespace fp::app {
namespace {

// A port that was free a moment ago on 127.0.0.1.
int FreePort() { return fp::testing::UnusedLoopbackPort(); }

// The console answers on its port, and an open event stream and MJPEG view
// do not hold up the shutdown.
TEST(Agent, ConsoleAnswersAndShutsDownWithOpenStreams) {
  auto cam = testing::Camera::Start(testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  testing::TempDir t;
  int port = FreePort();
  Agent a({{"PATH", ParentPath()},
           {"PELLWORTH_DATA_DIR", t.file("data")},
           {"PELLWORTH_HTTP_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10s);
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = c.Get("/healthz");
    return r && r->status == 200 && r->body == "OK";
  }, 20s));
  auto status = c.Get("/api/status");
  ASSERT_TRUE(status);
  auto j = nlohmann::json::parse(status->body);
  EXPECT_EQ(j["registered"], false);
  // No models directory: inference runs, with no model loaded.
  EXPECT_TRUE(j["inference"]["models"].is_null() || j["inference"]["models"].empty()) << j["inference"];

  std::string token = c.Get("/")->get_header_value("Set-Cookie").substr(5, 32);
  httplib::Headers h{{"Cookie", "csrf=" + token}, {"X-CSRF-Token", token}};
  auto probe = c.Post("/api/debug/probe", h, nlohmann::json{{"url", (*cam)->URL()}}.dump(), "application/json");
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->status, 200) << probe->body;
  std::string id = nlohmann::json::parse(probe->body)["id"];

  std::atomic<int> sse_bytes{0}, video_bytes{0};
  std::jthread sse([&] {
    httplib::Client s("127.0.0.1", port);
    s.Get("/api/events", [&](const char*, size_t n) {
      sse_bytes += static_cast<int>(n);
      return true;
    });
  });
  std::jthread video([&] {
    httplib::Client v("127.0.0.1", port);
    v.Get("/api/debug/probe/" + id + "/video", [&](const char*, size_t n) {
      video_bytes += static_cast<int>(n);
      return true;
    });
  });
  ASSERT_TRUE(testing::Eventually([&] { return sse_bytes.load() > 0 && video_bytes.load() > 1000; }, 20s));

  // Threads are counted by the component that started them: the supervised
  // tasks, the console's workers and the open probe's threads each show as
  // an origin of their own, and the process's own name is left to a few.
  auto metrics = c.Get("/api/debug/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200) << metrics->body;
  std::map<std::string, double> origins;
  for (const auto& m : nlohmann::json::parse(metrics->body)) {
    if (m.value("name", "") == "agent.runtime.tasks_by_origin") origins[m["labels"]["origin"]] = m["gauge"];
  }
  EXPECT_GE(origins.size(), 5u) << metrics->body;
  EXPECT_LE(origins.size(), 20u) << metrics->body;
  EXPECT_LE(origins.contains("ferrand-pellwor") ? origins["ferrand-pellwor"] : 0.0, 3.0) << metrics->body;
  // The list holds the 20 largest origins only, and which ones make it
  // depends on how many threads each has at that moment; the names
  // themselves are read from the process. A new thread takes its name as it
  // starts, hence the wait.
  std::set<std::string> named;
  const std::vector<std::string> want = {"audit-bus", "console-worker", "probe-infer", "http-transport",
                                         "upload-worker"};
  bool all_named = testing::Eventually([&] {
    named.clear();
    const fs::path tasks = fs::path("/proc") / std::to_string(a.Pid()) / "task";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tasks, ec)) {
      if (auto comm = ReadFile((e.path() / "comm").string())) named.insert(std::string(TrimSpace(*comm)));
    }
    return std::ranges::all_of(want, [&](const std::string& o) { return named.contains(o); });
  }, 20s);
  EXPECT_TRUE(all_named) << nlohmann::json(named).dump();

  auto t0 = SteadyClock::now();
  a.Signal(SIGTERM);
  int st = a.Exit();
  auto took = SteadyClock::now() - t0;
  sse.join();
  video.join();
  ASSERT_TRUE(WIFEXITED(st)) << a.Output();
  EXPECT_EQ(WEXITSTATUS(st), 0) << a.Output();
  EXPECT_LT(took, 15s);
  EXPECT_NE(a.Lines().back().find("shutdown complete"), std::string::npos) << a.Output();
  EXPECT_EQ(a.Output().find("task still running"), std::string::npos) << a.Output();
  EXPECT_NE(a.Output().find("probe started"), std::string::npos) << a.Output();
}

// With models, the motion gate, its budget and its stationary tracker on,
// every row of the catalogue has its owner running: the console's metric
// list holds each of them (a row with one sample per subject once it has a
// subject here), and nothing outside the catalogue but the telemetry
// service's own process figures.
TEST(Agent, DebugMetricsHoldEveryCatalogueRowWhoseOwnerRuns) {
  CameraRun run;
  ASSERT_NO_FATAL_FAILURE(PlaceVehicleModels(run.models));
  ASSERT_NO_FATAL_FAILURE(run.Start());
  int port = FreePort();
  auto env = run.env;
  env["PELLWORTH_HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  env["PELLWORTH_MOTIONGATE"] = "1";
  env["PELLWORTH_MOTIONGATE_BUDGET_EPS"] = "5";
  Agent a(env);
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();

  // Rows with one sample per subject whose subject this run may lack: no
  // chaos scenario, no subscriber drop or stalled child yet, no task-leak
  // sample before its first period, no pending event of a kind yet, no
  // model the quarantine has seen fail.
  const std::set<std::string> may_lack_subject = {
      "agent.chaos.injections_total",          "agent.streamcapture.subscriber_drops_total",
      "agent.streamcapture.stalled_kills_total", "agent.runtime.tasks_by_origin",
      "agent.upload.events_by_kind_pending",   "agent.inference.model_quarantined",
      "agent.inference.quarantine_state",
  };
  const std::set<std::string> telemetry_own = {"agent.process.tasks", "agent.process.ram_mb",
                                               "agent.process.gc_pause_us"};
  std::set<std::string> want, table;
  for (const auto& row : MetricCatalogueTable()) {
    table.insert(row.Name);
    if (!row.PerSubject || !may_lack_subject.contains(row.Name)) want.insert(row.Name);
  }

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10s);
  std::set<std::string> seen;
  // The camera's frame rate has a subject once its captor runs.
  bool complete = testing::Eventually([&] {
    auto r = c.Get("/api/debug/metrics");
    if (!r || r->status != 200) return false;
    auto list = nlohmann::json::parse(r->body, nullptr, false);
    if (!list.is_array()) return false;
    seen.clear();
    for (const auto& m : list) seen.insert(m.value("name", ""));
    return std::ranges::includes(seen, want);
  }, 30s);
  std::vector<std::string> missing, unknown;
  std::ranges::set_difference(want, seen, std::back_inserter(missing));
  for (const auto& n : seen) {
    if (!table.contains(n) && !telemetry_own.contains(n)) unknown.push_back(n);
  }
  auto list = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  EXPECT_TRUE(complete) << "missing: " << list(missing);
  EXPECT_TRUE(unknown.empty()) << "not in the catalogue: " << list(unknown);

  // Inference may keep more frames than the configured 32: the limit in
  // force is raised, said once with both values, and shown in the status.
  auto status = c.Get("/api/status");
  ASSERT_TRUE(status && status->status == 200);
  auto j = nlohmann::json::parse(status->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << status->body;
  const int64_t limit = j["cameras"].value("frames_pool_limit", int64_t{0});
  EXPECT_GT(limit, 32) << j["cameras"].dump();
  // The limit is settled before the tasks are registered.
  ASSERT_TRUE(a.WaitForLine("\"tasks registered\"")) << a.Output();
  int said = 0;
  for (const auto& l : a.Lines()) {
    if (l.find("\"frame pool limit raised to hold what inference may keep\"") == std::string::npos) continue;
    ++said;
    auto line = nlohmann::json::parse(l, nullptr, false);
    ASSERT_TRUE(line.is_object()) << l;
    EXPECT_EQ(line.value("level", ""), "INFO") << l;
    EXPECT_EQ(line.value("configured", int64_t{0}), 32) << l;
    EXPECT_EQ(line.value("effective", int64_t{0}), limit) << l;
  }
  EXPECT_EQ(said, 1) << a.Output();
}

}  // namespace
}  // namespace fp::app
