// End-to-end runs of the built agent binary with a controlled environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "domain/records.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"
#include "testing/cameras.h"
#include "testing/tempdir.h"
#include "version/version.h"
#include "app/agent_process.h"

namespace fp::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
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
         (*store)->Close();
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
    (*store)->Close();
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
    (*s)->Close();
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

  a.Signal(SIGTERM);
  int status = a.Exit();
  ASSERT_TRUE(WIFEXITED(status)) << a.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << a.Output();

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
  (*store)->Close();
}

}  // namespace
}  // namespace fp::app
