// The console's API routes over a real state.db.
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "cindralclient/client.h"
#include "config/startup_settings.h"
#include "core/files.h"
#include "domain/picture_region.h"
#include "httplisten/listener.h"
#include "httpserver/test_console.h"
#include "httptransport/transport.h"
#include "logging/logger.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/tuning.h"
#include "testing/instant_clock.h"
#include "testing/platform_double.h"

namespace fp::httpserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(ConsoleTest, SettingsRoundTripRewritesTheFileAndAudits) {
  // A shown integer setting whose value the environment sets.
  std::string key;
  for (const auto& k : config::KnownKeys()) {
    if (k.Superficial && k.Type == config::KeyTypeInt && !handlers::LoopbackOnlyKey(k.Name) && key.empty()) key = k.Name;
  }
  ASSERT_FALSE(key.empty());
  env_[key] = "77";
  Start(DefaultOptions());
  auto c = Client();
  auto get = JSON(c.Get("/api/config"));
  ASSERT_TRUE(get["groups"].is_array()) << get;
  ASSERT_FALSE(get["groups"].empty());

  auto r = Put("/api/config", R"({"updates":{")" + key + R"(":"+90","PELLWORTH_LOG_LEVEL":"debug"}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto file = ReadFile(dir_.file("config.env"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("PELLWORTH_LOG_LEVEL=debug\n"), std::string::npos) << *file;
  EXPECT_NE(file->find(key + "=+90\n"), std::string::npos) << *file;
  auto entries = audits_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "config.updated");
  std::string first = std::min<std::string>(key, "PELLWORTH_LOG_LEVEL"), second = std::max<std::string>(key, "PELLWORTH_LOG_LEVEL");
  EXPECT_EQ(entries[0].Payload, R"({"keys":[")" + first + R"(",")" + second + R"("]})");

  // Back to the default: the line goes; the environment's value shows.
  auto [row, known] = config::LookupKnown(key);
  ASSERT_TRUE(known);
  r = Put("/api/config", R"({"updates":{")" + key + R"(":")" + row.Default + R"("}})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(ReadFile(dir_.file("config.env"))->find(key + "="), std::string::npos);
  bool seen = false;
  auto answer = JSON(r);
  for (const auto& g : answer["groups"]) {
    for (const auto& k : g["keys"]) {
      if (k["name"] == key) {
        seen = true;
        EXPECT_EQ(k["current"], "77");
        EXPECT_EQ(k["source"], "os_env");
      }
    }
  }
  EXPECT_TRUE(seen) << key << " " << r->body;
}

TEST_F(ConsoleTest, SettingsValidationMessages) {
  Start(DefaultOptions());
  // A registry key of each type, found by type.
  std::map<std::string, std::string> by_type;
  for (const auto& k : config::KnownKeys()) by_type.try_emplace(std::string(k.Type), k.Name);
  for (const char* t : {"int", "url", "bool"}) ASSERT_TRUE(by_type.count(t)) << t;
  std::string i = by_type["int"], u = by_type["url"], b = by_type["bool"];
  struct Case {
    std::string name, updates;
    int status;
    nlohmann::json unknown, invalid;
    std::string error;
  };
  const Case cases[] = {
      {"no updates", R"({"updates":{}})", 400, nullptr, nullptr, "no updates supplied"},
      {"no updates key", R"({})", 400, nullptr, nullptr, "no updates supplied"},
      {"unknown name blocks a valid change", R"({"updates":{"NOPE":"1",")" + b + R"(":"true"}})", 400,
       nlohmann::json::array({"NOPE"}), nullptr, "validation failed"},
      {"int with a blank", R"({"updates":{")" + i + R"(":" 5"}})", 400, nullptr,
       nlohmann::json::array({i + ": expected integer, got \" 5\""}), "validation failed"},
      {"int with a decimal point", R"({"updates":{")" + i + R"(":"5.0"}})", 400, nullptr,
       nlohmann::json::array({i + ": expected integer, got \"5.0\""}), "validation failed"},
      {"int out of range", R"({"updates":{")" + i + R"(":"9223372036854775808"}})", 400, nullptr,
       nlohmann::json::array({i + ": expected integer, got \"9223372036854775808\""}), "validation failed"},
      {"url in capitals", R"({"updates":{")" + u + R"(":"HTTP://x"}})", 400, nullptr,
       nlohmann::json::array({u + ": expected http(s) URL, got \"HTTP://x\""}), "validation failed"},
      {"bool on", R"({"updates":{")" + b + R"(":"on"}})", 400, nullptr,
       nlohmann::json::array({b + ": expected bool (true/false/1/0), got \"on\""}), "validation failed"},
      {"enum in capitals", R"({"updates":{"PELLWORTH_LOG_LEVEL":"INFO"}})", 400, nullptr,
       nlohmann::json::array({"PELLWORTH_LOG_LEVEL: expected one of [debug info warn error], got \"INFO\""}),
       "validation failed"},
      {"line break", R"({"updates":{"PELLWORTH_LOG_LEVEL":"info\nPELLWORTH_DATA_DIR=/tmp"}})", 400, nullptr,
       nlohmann::json::array({"PELLWORTH_LOG_LEVEL: value must not contain line breaks"}), "validation failed"},
      {"NUL", R"({"updates":{"PELLWORTH_LOG_LEVEL":"info\u0000"}})", 400, nullptr,
       nlohmann::json::array({"PELLWORTH_LOG_LEVEL: value must not contain control characters (NUL)"}),
       "validation failed"},
      {"not JSON", "{", 400, nullptr, nullptr, ""},
      {"TRUE accepted", R"({"updates":{")" + b + R"(":"TRUE"}})", 200, nullptr, nullptr, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Put("/api/config", k.updates);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.status != 400) continue;
    auto j = JSON(r);
    if (!k.error.empty()) {
      EXPECT_EQ(j["error"], k.error);
    }
    if (j["error"] == "validation failed") {
      EXPECT_EQ(j["unknown"], k.unknown);
      EXPECT_EQ(j["invalid"], k.invalid);
      EXPECT_EQ(r->body.rfind(R"({"error":"validation failed","unknown":)", 0), 0u) << r->body;
    }
  }
  // A body that does not parse: the parser quotes the token it last read,
  // and the answer keeps only the start of that.
  auto bad = Put("/api/config", R"({"updates":{"PELLWORTH_LOG_LEVEL":")" + std::string(20000, 'x'));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  std::string text = JSON(bad)["error"].get<std::string>();
  EXPECT_EQ(text.rfind("invalid JSON body: ", 0), 0u) << text;
  EXPECT_LE(text.size(), 200u) << text;
  auto file = ReadFile(dir_.file("config.env"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\n" + b + "=TRUE\n"), std::string::npos) << *file;
  EXPECT_EQ(file->find("PELLWORTH_LOG_LEVEL"), std::string::npos) << *file;
}

// Whether the agent's own listener opens addr at a fixed port: its host is
// bound on a port of the system's choice, since the port asked for may be
// taken by anything else on this machine.
bool Listens(const std::string& addr) {
  auto la = httplisten::ParseListenAddr(addr);
  if (!la || la->Port == 0) return false;
  httplib::Server http;
  httplisten::Listener listener(http, "oracle");
  const std::string host = la->Host.find(':') != std::string::npos ? "[" + la->Host + "]" : la->Host;
  return listener.Bind(host + ":0").has_value();
}

bool CoreSetting(std::string_view key) {
  return key == "PELLWORTH_DATA_DIR" || key == "PELLWORTH_DEBUG" || key == "PELLWORTH_HTTP_LISTEN" ||
         key == "PELLWORTH_CINDRAL_BASE_URL" || key == "PELLWORTH_ENROLLMENT_TOKEN" || key == "PELLWORTH_LOG_LEVEL" ||
         key == "PELLWORTH_LOG_FORMAT" || key == "PELLWORTH_PING_TARGETS";
}

// What a start does with a settings file holding these values, read as the
// agent reads it (the loader, then the start-up reader over the file):
// false when the loader refuses it, when the console or the profiling
// endpoint could not listen where it says, or when the reader drops a
// saved value for its default.
bool StartTakes(const std::string& data_dir, const config::EnvMap& values) {
  if (!config::WriteEnvFile(config::EnvFilePath(data_dir), values)) return false;
  const config::Env env = config::Env::FromMap({{"PELLWORTH_DATA_DIR", data_dir}});
  auto cfg = config::Load(env);
  if (!cfg) return false;
  if (!Listens(cfg->HTTPListen)) return false;
  const auto settings = config::ReadStartupSettings(config::SettingsEnv(cfg->EnvFile(), env), 1);
  if (!settings.PprofListen.empty() && !Listens(settings.PprofListen)) return false;
  const auto defaults = config::ReadStartupSettings(env, 1);
  for (const auto& [key, value] : values) {
    if (CoreSetting(key) || value == config::LookupKnown(key).first.Default) continue;
    if (config::ReadStartupSettings(config::SettingsEnv(config::EnvMap{{key, value}}, env), 1) == defaults) return false;
  }
  return true;
}

// The console saves exactly the values the next start takes as meant: what
// the start refuses (the settings loader, or a listener that cannot open
// its address) is refused with a 400 naming the setting and the file left
// as it was, as are values a reader would silently drop for its default;
// every value saved loads.
TEST_F(ConsoleTest, SettingsSavedAreSettingsTheNextStartTakes) {
  Start(DefaultOptions());
  const std::string oracle_dir = dir_.file("oracle");
  struct Case {
    std::string key, value;
    // A start reads it but drops it for the default (numbers, switches,
    // paths) or can do nothing with it: refused all the same.
    bool dropped = false;
    // Where set, what the start must make of it, so the oracle above is
    // held to the verdict the case is about.
    std::optional<bool> takes{};
  };
  std::vector<Case> cases = {
      {"PELLWORTH_HTTP_LISTEN", "nonsense"},
      {"PELLWORTH_HTTP_LISTEN", "127.0.0.1:99999"},
      {"PELLWORTH_HTTP_LISTEN", "127.0.0.1:-1"},
      {"PELLWORTH_HTTP_LISTEN", "bad host:8088"},
      {"PELLWORTH_HTTP_LISTEN", "::1:8088"},
      {"PELLWORTH_HTTP_LISTEN", std::string(10000, 'x')},
      {"PELLWORTH_HTTP_LISTEN", "127.0.0.1:8089", false, true},
      {"PELLWORTH_HTTP_LISTEN", "[::1]:8088"},
      {"PELLWORTH_HTTP_LISTEN", ":8088", false, true},
      {"PELLWORTH_HTTP_LISTEN", "0.0.0.0:8088", false, true},
      {"PELLWORTH_HTTP_LISTEN", "localhost:8088", false, true},
      {"PELLWORTH_HTTP_LISTEN", "console.lan:8088"},
      // An address of a documentation range and a link-local one with a
      // zone, neither this machine's: nothing would listen after the start.
      {"PELLWORTH_HTTP_LISTEN", "198.51.100.7:8088", false, false},
      {"PELLWORTH_HTTP_LISTEN", "[fe80::1%lo]:8088", false, false},
      {"PELLWORTH_HTTP_LISTEN", "[2001:db8::7]:8088", false, false},
      // Port 0: a new random port at every start.
      {"PELLWORTH_HTTP_LISTEN", "0.0.0.0:0", false, false},
      {"PELLWORTH_HTTP_LISTEN", ":0", false, false},
      {"PELLWORTH_HTTP_LISTEN", "127.0.0.1:0", false, false},
      {"PELLWORTH_PPROF_LISTEN", "6060"},
      {"PELLWORTH_PPROF_LISTEN", "127.0.0.1:6060", false, true},
      {"PELLWORTH_PPROF_LISTEN", "198.51.100.7:6060", false, false},
      {"PELLWORTH_PPROF_LISTEN", "127.0.0.1:0", false, false},
      {"PELLWORTH_PING_TARGETS", ","},
      {"PELLWORTH_PING_TARGETS", " , ,"},
      {"PELLWORTH_PING_TARGETS", " "},
      // A start takes these, but no target names a host, so no check ever
      // succeeds and nothing waiting for connectivity leaves the box.
      {"PELLWORTH_PING_TARGETS", ";", true},
      {"PELLWORTH_PING_TARGETS", " ;, ", true},
      {"PELLWORTH_PING_TARGETS", "/", true},
      {"PELLWORTH_PING_TARGETS", "10.0.0.1 10.0.0.2", true},
      {"PELLWORTH_PING_TARGETS", "10.0.0.1, 10.0.0.2:53"},
      {"PELLWORTH_PING_TARGETS", "dns.example, [2001:db8::53]:53"},
      {"PELLWORTH_LOG_LEVEL", "INFO"},
      {"PELLWORTH_LOG_LEVEL", "debug"},
      {"PELLWORTH_LOG_FORMAT", "yaml"},
      {"PELLWORTH_LOG_FORMAT", "text"},
      {"PELLWORTH_FRAME_WIDTH_METERS", "wide", true},
      {"PELLWORTH_FRAME_WIDTH_METERS", "inf", true},
      {"PELLWORTH_FRAME_WIDTH_METERS", "12.5"},
      {"PELLWORTH_MOTION_HEATMAP_DECAY", "nan", true},
      {"PELLWORTH_MOTION_HEATMAP_DECAY", "0.9"},
      {"PELLWORTH_SELF_CPU_PCT", "9e1", true},
      {"PELLWORTH_SELF_CPU_PCT", "99999999999999999999", true},
      {"PELLWORTH_SELF_CPU_PCT", "+90"},
      {"PELLWORTH_INFERENCE_DISABLED", "on", true},
      {"PELLWORTH_INFERENCE_DISABLED", "YES"},
      {"PELLWORTH_CINDRAL_BASE_URL", "http://", true},
      {"PELLWORTH_CINDRAL_BASE_URL", "https://api.example.test/a b", true},
      {"PELLWORTH_CINDRAL_BASE_URL", "https://api.example.test"},
      {"PELLWORTH_YOLO_MODEL", "yolo11x-coco", true},
      {"PELLWORTH_DATA_DIR", "relative/dir", true},
      {"PELLWORTH_DATA_DIR", "/var/lib/elsewhere"},
      {"PELLWORTH_HTTP_ALLOWED_HOSTS", "console.lan, other.lan"},
      {"PELLWORTH_FACE_EMBEDDING_MODEL", "any-name"},
  };
  // Every duration setting of the registry at the largest integer, one
  // past its bound and at its bound.
  for (const auto& row : config::KnownKeys()) {
    const bool ms = row.Name.ends_with("_MS");
    if (!ms && !row.Name.ends_with("_SECONDS") && !row.Name.ends_with("_S")) continue;
    const int64_t bound = config::MaxDurationCount(ms ? config::DurationUnit::kMilliseconds : config::DurationUnit::kSeconds);
    cases.push_back({row.Name, std::to_string(std::numeric_limits<int64_t>::max()), false, false});
    cases.push_back({row.Name, std::to_string(bound + 1), false, false});
    cases.push_back({row.Name, std::to_string(bound), false, true});
  }
  // What the file holds before each case; a refused save leaves it so.
  const config::EnvMap before{{"PELLWORTH_LOG_LEVEL", "warn"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key + "=" + k.value.substr(0, 40));
    const bool takes = StartTakes(oracle_dir, {{k.key, k.value}}) && !k.dropped;
    if (k.takes) {
      ASSERT_EQ(takes, *k.takes) << "the start does not do what the case is about";
    }
    ASSERT_TRUE(config::WriteEnvFile(dir_.file("config.env"), before));
    const std::string file_before = ReadFile(dir_.file("config.env")).value_or("");
    auto r = Put("/api/config", nlohmann::json{{"updates", {{k.key, k.value}}}}.dump());
    ASSERT_TRUE(r);
    if (takes) {
      EXPECT_EQ(r->status, 200) << r->body.substr(0, 300);
      auto file = config::ReadEnvFile(dir_.file("config.env"));
      ASSERT_TRUE(file && *file);
      EXPECT_TRUE(StartTakes(oracle_dir, **file)) << "the saved file does not start";
    } else {
      EXPECT_EQ(r->status, 400) << r->body.substr(0, 300);
      auto j = JSON(r);
      ASSERT_TRUE(j["invalid"].is_array() && j["invalid"].size() == 1) << r->body.substr(0, 300);
      const std::string msg = j["invalid"][0];
      EXPECT_TRUE(msg.starts_with(k.key + ": ")) << msg;
      EXPECT_LT(msg.size(), k.key.size() + 120) << "quotes more than a short prefix: " << msg.substr(0, 300);
      EXPECT_EQ(ReadFile(dir_.file("config.env")).value_or(""), file_before) << "a refused save changed the file";
    }
  }
}

TEST_F(ConsoleTest, SettingsThatRedirectTheAgentChangeOnlyFromLoopback) {
  Start(DefaultOptions());
  EXPECT_TRUE(handlers::LoopbackOnlyKey("PELLWORTH_CINDRAL_BASE_URL"));
  EXPECT_TRUE(handlers::LoopbackOnlyKey("PELLWORTH_DATA_DIR"));
  EXPECT_TRUE(handlers::LoopbackOnlyKey("PELLWORTH_PPROF_LISTEN"));
  // These move the platform's bearer token to another host.
  EXPECT_TRUE(handlers::LoopbackOnlyKey("PELLWORTH_DEBUG"));
  EXPECT_TRUE(handlers::LoopbackOnlyKey("PELLWORTH_SERVER_TUNING_RECOMMEND_URL"));
  EXPECT_TRUE(handlers::LoopbackOnlyKey("PELLWORTH_SERVER_TUNING_UPLOAD_URL"));
  EXPECT_FALSE(handlers::LoopbackOnlyKey("PELLWORTH_LOG_LEVEL"));
  // The test client is on loopback, so the change goes through.
  auto r = Put("/api/config", R"({"updates":{"PELLWORTH_PPROF_LISTEN":"127.0.0.1:6060"}})");
  EXPECT_EQ(r->status, 200) << r->body;
  httplib::Request remote;
  remote.remote_addr = "192.0.2.7";
  EXPECT_FALSE(handlers::FromLoopback(remote));
  remote.remote_addr = "::ffff:127.0.0.1";
  EXPECT_TRUE(handlers::FromLoopback(remote));
  remote.remote_addr = "::1";
  EXPECT_TRUE(handlers::FromLoopback(remote));
}

TEST_F(ConsoleTest, NoValueMakesTheSettingsUnreadable) {
  Start(DefaultOptions());
  const std::string key = "PELLWORTH_FACE_EMBEDDING_MODEL";  // a free-text setting
  struct Case {
    std::string name, value;
    int want;
  };
  const Case cases[] = {
      {"a 2 MiB value", std::string(2u << 20, 'x'), 400},
      {"one byte over the value limit", std::string(config::kMaxEnvValueBytes + 1, 'x'), 400},
      {"a vertical tab", "0\\u000b5", 200},
      {"the longest value", std::string(config::kMaxEnvValueBytes, '7'), 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Put("/api/config", R"({"updates":{")" + key + R"(":")" + k.value + R"("}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.want) << r->body.substr(0, 300);
    EXPECT_LT(r->body.size(), 64u << 10) << "the refused value is not echoed";
    // Whatever was sent, the settings read and save as before.
    auto g = Client().Get("/api/config");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200) << g->body.substr(0, 300);
    EXPECT_EQ(Put("/api/config", R"({"updates":{"PELLWORTH_LOG_LEVEL":"warn"}})")->status, 200);
  }
  auto read = config::ReadEnvFile(dir_.file("config.env"));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ((*read)->at(key), std::string(config::kMaxEnvValueBytes, '7'));
}

TEST_F(ConsoleTest, ConcurrentSettingsSavesKeepEveryKey) {
  Start(DefaultOptions());
  std::string token = LoadPage();
  std::vector<std::string> keys;
  for (const auto& k : config::KnownKeys()) {
    if (k.Type == config::KeyTypeInt && !handlers::LoopbackOnlyKey(k.Name) && keys.size() < 8) keys.push_back(k.Name);
  }
  ASSERT_GE(keys.size(), 4u);
  // A value of each key's own, which no default equals.
  auto value = [&](std::size_t i) { return std::to_string(7000001 + i); };
  std::vector<std::jthread> ts;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ts.emplace_back([&, i] {
      auto r = Client().Put("/api/config", CSRF(token), R"({"updates":{")" + keys[i] + R"(":")" + value(i) + R"("}})",
                            "application/json");
      EXPECT_TRUE(r && r->status == 200);
    });
  }
  ts.clear();
  auto file = ReadFile(dir_.file("config.env"));
  ASSERT_TRUE(file);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_NE(file->find(keys[i] + "=" + value(i) + "\n"), std::string::npos) << keys[i];
  }
}

TEST_F(ConsoleTest, TuningRoutes) {
  Start(DefaultOptions());
  auto c = Client();
  auto d = JSON(c.Get("/api/cameras/c1/tuning"));
  EXPECT_EQ(d["is_default"], true);
  EXPECT_EQ(d["locked"], false);
  EXPECT_EQ(d["stacker_iou"].get<double>(), static_cast<double>(0.3f));
  EXPECT_EQ(d["updated_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(d.contains("updated_reason"));

  auto r = Put("/api/cameras/c1/tuning", R"({"coco_threshold":0.35})");
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = JSON(r);
  EXPECT_EQ(j["is_default"], false);
  EXPECT_EQ(j["coco_threshold"].get<double>(), static_cast<double>(0.35f));
  EXPECT_EQ(j["updated_reason"], "manual");
  repositories::CameraTuningRepo repo(db());
  auto row = repo.Get(Context::Background(), "c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Policy, "rules");
  EXPECT_EQ(row->SceneProfile, "default");

  struct Case {
    std::string name, body;
    int status;
  };
  const Case cases[] = {
      {"window not an integer", R"({"stacker_window_ms":1500.5})", 400},
      {"threshold not a number", R"({"coco_threshold":"high"})", 400},
      {"not JSON", "[", 400},
      {"above the bound", R"({"coco_threshold":0.99,"plate_window_ms":99999})", 200},
      {"reason at its bound", R"({"reason":")" + std::string(200, 'r') + R"("})", 200},
      {"reason past its bound", R"({"reason":")" + std::string(201, 'r') + R"("})", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Put("/api/cameras/c1/tuning", k.body)->status, k.status);
  }
  j = JSON(c.Get("/api/cameras/c1/tuning"));
  EXPECT_EQ(j["coco_threshold"].get<double>(), static_cast<double>(0.6f));
  EXPECT_EQ(j["plate_window_ms"], 6000);

  // Windows too large for a nanosecond count clamp to the maximum instead
  // of wrapping; the motion knobs are read, clamped and stored like the rest.
  const Case windows[] = {
      {"past the nanosecond range", R"({"stacker_window_ms":9300000000000,"plate_window_ms":9300000000000})", 200},
      {"largest signed", R"({"stacker_window_ms":9223372036854775807,"motion_stationary_window_ms":9223372036854775807})", 200},
      {"beyond signed", R"({"plate_window_ms":18446744073709551615})", 200},
  };
  for (const auto& k : windows) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(repo.Upsert(Context::Background(), handlers::DefaultsRow("c1")));
    auto put = Put("/api/cameras/c1/tuning", k.body);
    ASSERT_EQ(put->status, k.status) << put->body;
    auto got = JSON(c.Get("/api/cameras/c1/tuning"));
    EXPECT_EQ(got["stacker_window_ms"], k.body.find("stacker") != std::string::npos ? 5000 : 1500);
    EXPECT_EQ(got["plate_window_ms"], k.body.find("plate") != std::string::npos ? 6000 : 2000);
    EXPECT_EQ(got["motion_stationary_window_ms"], k.body.find("motion") != std::string::npos ? 4000 : 2000);
  }
  r = Put("/api/cameras/c1/tuning", R"({"motion_threshold":35,"motion_min_area_frac":0.9})");
  ASSERT_EQ(r->status, 200) << r->body;
  row = repo.Get(Context::Background(), "c1");
  EXPECT_EQ(row->MotionThreshold, 35);
  EXPECT_EQ(row->MotionMinAreaFrac, static_cast<double>(0.005f));
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/tuning"))["motion_threshold"], 35);
  EXPECT_EQ(Put("/api/cameras/c1/tuning", R"({"motion_stationary_window_ms":1.5})")->status, 400);

  // A lock and a bandit policy survive a PUT.
  ASSERT_TRUE(repo.SetPolicy(Context::Background(), "c1", "bandit", ""));
  EXPECT_EQ(JSON(Post("/api/cameras/c1/tuning/lock"))["updated_reason"], "manual:locked");
  Put("/api/cameras/c1/tuning", R"({"plate_threshold":0.4,"reason":"field test"})");
  row = repo.Get(Context::Background(), "c1");
  EXPECT_TRUE(row->Locked);
  EXPECT_EQ(row->Policy, "bandit");
  EXPECT_EQ(row->UpdatedReason, "field test");

  EXPECT_EQ(Post("/api/cameras/c1/tuning/reset")->status, 204);
  EXPECT_EQ(Post("/api/cameras/c1/tuning/reset")->status, 204);
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/tuning"))["is_default"], true);
  auto lock = JSON(Post("/api/cameras/c2/tuning/lock"));
  EXPECT_EQ(lock["locked"], true);
  EXPECT_EQ(lock["updated_reason"], "manual:locked");
  EXPECT_EQ(JSON(Post("/api/cameras/c2/tuning/unlock"))["updated_reason"], "manual:unlocked");
  std::lock_guard lk(mu_);
  EXPECT_GE(invalidated_.size(), 5u);
}

TEST_F(ConsoleTest, ServerRecommendationRoutes) {
  Start(DefaultOptions());
  auto c = Client();
  EXPECT_EQ(c.Get("/api/cameras/c1/tuning/server")->status, 404);
  EXPECT_EQ(JSON(Post("/api/cameras/c1/tuning/server/accept"))["error"], "no server recommendation to accept");
  repositories::CameraTuningServerRepo cache(db());
  repositories::CameraTuningServerRow s;
  s.DeviceID = "c1";
  s.ClusterID = "k7";
  s.ClusterConfidence = 0.8f;
  s.RecommendedJSON = R"({"coco_threshold":0.3,"plate_threshold":0.9,"scrfd_threshold":0.5,"stacker_iou":0.3,)"
                      R"("stacker_window_ms":1500,"plate_window_ms":2000})";
  s.ReceivedAt = std::chrono::system_clock::now();
  s.ExpiresAt = std::chrono::system_clock::now() + 1h;
  ASSERT_TRUE(cache.Upsert(Context::Background(), s));
  auto j = JSON(c.Get("/api/cameras/c1/tuning/server"));
  EXPECT_EQ(j["cluster_confidence"].get<double>(), 0.8);
  EXPECT_EQ(j["recommended"]["coco_threshold"].get<double>(), 0.3);
  EXPECT_EQ(j["fresh"], true);
  EXPECT_EQ(j["dismissed"], false);
  EXPECT_EQ(j["dismissed_until"], "0001-01-01T00:00:00Z");

  auto dis = JSON(Post("/api/cameras/c1/tuning/server/dismiss"));
  EXPECT_EQ(dis["device_id"], "c1");
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/tuning/server"))["dismissed"], true);
  {
    // The knobs in force drop the recommendation at once, not at the next
    // poll.
    std::lock_guard lk(mu_);
    EXPECT_EQ(invalidated_, std::vector<std::string>{"c1"});
  }

  repositories::CameraTuningRepo repo(db());
  auto base = handlers::DefaultsRow("c1");
  base.Policy = "bandit";
  ASSERT_TRUE(repo.Upsert(Context::Background(), base));
  auto acc = JSON(Post("/api/cameras/c1/tuning/server/accept"));
  EXPECT_EQ(acc["locked"], true);
  EXPECT_EQ(acc["updated_reason"], "manual");
  EXPECT_EQ(acc["plate_threshold"].get<double>(), static_cast<double>(0.75f));  // clamped
  EXPECT_EQ(repo.Get(Context::Background(), "c1")->Policy, "rules");

  // A recommendation carries no motion knobs: accepting keeps the camera's.
  base.MotionThreshold = 35;
  base.MotionStationaryWindowMs = 3000;
  ASSERT_TRUE(repo.Upsert(Context::Background(), base));
  acc = JSON(Post("/api/cameras/c1/tuning/server/accept"));
  EXPECT_EQ(acc["motion_threshold"], 35);
  EXPECT_EQ(acc["motion_stationary_window_ms"], 3000);
  EXPECT_EQ(acc["motion_min_area_frac"].get<double>(), static_cast<double>(0.0015f));
}

class BanditRepos final : public handlers::CameraBanditStore {
 public:
  explicit BanditRepos(storage::DB db) : posts_(db), rewards_(db) {}
  Result<std::vector<repositories::BanditPosteriorRow>> Posteriors(const Context& c, std::string_view id) const override {
    return posts_.GetAll(c, id);
  }
  Result<std::vector<repositories::BanditRewardRow>> RecentRewards(const Context& c, std::string_view id,
                                                                  int n) const override {
    return rewards_.RecentByDevice(c, id, n);
  }
  fp::Status ResetPosteriors(const Context& c, std::string_view id) const override { return posts_.Reset(c, id); }
  repositories::CameraBanditPosteriorsRepo posts_;
  repositories::CameraBanditRewardsRepo rewards_;
};

TEST_F(ConsoleTest, BanditRoutes) {
  Options o = DefaultOptions();
  auto store = std::make_shared<BanditRepos>(db());
  handlers::CameraBanditDeps bd;
  bd.Bandit = store;
  bd.Tuning = repositories::CameraTuningRepo(db());
  o.CameraBandit = bd;
  Start(std::move(o));
  auto c = Client();
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/bandit")),
            nlohmann::json::parse(R"({"device_id":"c1","policy":"rules","posteriors":{},"rewards":[]})"));
  const Context& ctx = Context::Background();
  ASSERT_TRUE(store->posts_.Upsert(ctx, {"c1", "plate_threshold", 0.5, 3, 1, {}}));
  ASSERT_TRUE(store->posts_.Upsert(ctx, {"c1", "coco_threshold", 0.3, 0, 0, {}}));
  for (int i = 0; i < 40; ++i) {
    repositories::BanditRewardRow r;
    r.DeviceID = "c1";
    r.EpochStart = SysTime{} + std::chrono::seconds(1765000000 + i * 300);
    r.Reward = i;
    ASSERT_TRUE(store->rewards_.Insert(ctx, r));
  }
  auto j = JSON(c.Get("/api/cameras/c1/bandit"));
  EXPECT_EQ(j["posteriors"]["plate_threshold"][0]["mean"], 0.75);
  EXPECT_EQ(j["posteriors"]["coco_threshold"][0]["mean"], 0.5);
  ASSERT_EQ(j["rewards"].size(), 30u);
  EXPECT_EQ(j["rewards"][0]["reward"], 39.0);

  EXPECT_EQ(JSON(Post("/api/cameras/c1/bandit/enable")), nlohmann::json::parse(R"({"device_id":"c1","policy":"bandit"})"));
  repositories::CameraTuningRepo repo(db());
  auto row = repo.Get(ctx, "c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->UpdatedReason, "policy:bandit");
  EXPECT_EQ(row->SceneProfile, "default");
  ASSERT_TRUE(repo.SetLocked(ctx, "c1", true, "manual:locked"));
  EXPECT_EQ(JSON(Post("/api/cameras/c1/bandit/disable"))["policy"], "rules");
  row = repo.Get(ctx, "c1");
  EXPECT_TRUE(row->Locked);
  EXPECT_EQ(row->UpdatedReason, "policy:rules");
  EXPECT_EQ(Post("/api/cameras/c1/bandit/reset")->status, 204);
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/bandit"))["posteriors"], nlohmann::json::object());
  EXPECT_EQ(repo.Get(ctx, "c1")->Policy, "rules");
}

std::string Repeated(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
  return out;
}

TEST_F(ConsoleTest, MaskRoutes) {
  Options o = DefaultOptions();
  std::vector<std::string> pushed;
  o.CameraMasks->Pusher = [&](const Context&, std::string_view id, std::string_view masks) -> fp::Status {
    if (id == "offline") return Fail("agent not enrolled");
    if (id == "cam1") return Fail("cindral 422: camera rtsp://admin:S3cr3t@10.0.0.9/s refused");
    pushed.push_back(std::string(id) + "=" + std::string(masks));
    return Ok();
  };
  Start(std::move(o));
  auto c = Client();
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/masks")),
            nlohmann::json::parse(R"({"device_id":"c1","stream":"","masks_json":"[]","source":""})"));
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no masks_json", "{}", 400, "masks_json required"},
      {"empty text", R"({"masks_json":""})", 400, "masks_json required"},
      {"an object", R"({"masks_json":"{}"})", 400, "masks_json must be a polygon array"},
      {"points not an array", R"({"masks_json":"[{\"points\":3}]"})", 400, "masks_json must be a polygon array"},
      {"coordinate not a number", R"({"masks_json":"[{\"points\":[{\"x\":\"a\",\"y\":1}]}]"})", 400,
       "masks_json must be a polygon array"},
      {"null passes", R"({"masks_json":"null"})", 200, ""},
      {"a polygon with extra keys", R"({"masks_json":"[{\"points\":[{\"x\":0.1,\"y\":0.2,\"z\":1}],\"n\":1}]"})",
       200, ""},
      {"coordinate beyond a float", R"({"masks_json":"[{\"points\":[{\"x\":1e39,\"y\":0}]}]"})", 400,
       "masks_json must be a polygon array"},
      {"masks nested too deep", R"({"masks_json":"[{\"points\":[],\"n\":)" + std::string(100, '[') +
                                      std::string(100, ']') + R"(}]"})",
       400, "masks_json must be a polygon array"},
      {"too many polygons", R"({"masks_json":"[)" + Repeated(R"({\"points\":[]})", 65) + R"(]"})", 400,
       "masks_json too large: masks: too large: 65 polygons, at most 64"},
      {"too many points", R"({"masks_json":"[{\"points\":[)" + Repeated(R"({\"x\":0,\"y\":0})", 257) + R"(]}]"})",
       400, "masks_json too large: masks: too large: a polygon of 257 points, at most 256"},
      {"a body nested too deep", R"({"masks_json":"[]","n":)" + std::string(100, '[') + std::string(100, ']') + "}",
       400, "invalid JSON body: JSON nested deeper than 64 levels"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Post("/api/cameras/c1/masks", k.body);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (!k.error.empty()) {
      EXPECT_EQ(JSON(r)["error"], k.error);
    }
  }
  // Stored in its one form: the polygons' points, nothing else that came with them.
  std::string poly = R"([{"points":[{"x":0.1,"y":0.2}]}])";
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/masks"))["masks_json"], poly);
  EXPECT_EQ(Post("/api/cameras/c1/masks?stream=main", R"({"masks_json":"[]"})")->status, 200);
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/masks?stream=main"))["source"], "local");
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/masks"))["masks_json"], poly);

  EXPECT_EQ(JSON(Post("/api/cameras/c1/masks/push")), nlohmann::json::parse(R"({"pushed":true,"source":"cindral"})"));
  EXPECT_EQ(JSON(Post("/api/cameras/none/masks/push"))["pushed"], true);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0], "c1=" + poly);
  EXPECT_EQ(pushed[1], "none=[]");
  // A row stored before masks had one form is sent in it.
  ASSERT_TRUE(repositories::NewCameraMask(db()).Upsert(Context::Background(), "c2", "",
                                                       R"([{"points":[{"x":1,"y":1}],"n":{"a":[[1]]}}])", "local", 1));
  EXPECT_EQ(Post("/api/cameras/c2/masks/push")->status, 200);
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[2], R"(c2=[{"points":[{"x":1,"y":1}]}])");
  auto off = Post("/api/cameras/offline/masks/push");
  EXPECT_EQ(off->status, 502);
  EXPECT_EQ(JSON(off)["error"], "agent not enrolled");
  // A failure's text is answered with every URL in it masked.
  auto quoting = Post("/api/cameras/cam1/masks/push");
  EXPECT_EQ(quoting->status, 502);
  EXPECT_EQ(JSON(quoting)["error"], "cindral 422: camera rtsp://***:***@10.0.0.9/s refused");

  // Suggestions.
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/mask-suggestions")),
            nlohmann::json::parse(R"({"masks":[],"stats":{},"derived_at":0})"));
  repositories::CameraMaskSuggestions sug(db());
  std::string suggested = R"([{"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]}])";
  ASSERT_TRUE(sug.Upsert(Context::Background(), "c1", "", suggested, R"({"cells":3})", 1765000000));
  auto g = JSON(c.Get("/api/cameras/c1/mask-suggestions"));
  EXPECT_EQ(g["masks"], nlohmann::json::parse(suggested));
  EXPECT_EQ(g["stats"]["cells"], 3);
  EXPECT_EQ(Post("/api/cameras/c1/mask-suggestions/approve")->status, 204);
  auto again = Post("/api/cameras/c1/mask-suggestions/approve");
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(JSON(again)["error"], "no suggestion available");
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/masks"))["masks_json"], suggested);
  // A stored suggestion that is not JSON: the console's error answer, with
  // only the start of the parser's message.
  ASSERT_TRUE(sug.Upsert(Context::Background(), "c1", "broken", "[\"" + std::string(4000, 'x'), "{}", 1765000000));
  auto broken = c.Get("/api/cameras/c1/mask-suggestions?stream=broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->get_header_value("Content-Type"), "application/json");
  std::string text = JSON(broken)["error"].get<std::string>();
  EXPECT_EQ(text.rfind("mask suggestion: ", 0), 0u) << text;
  EXPECT_LE(text.size(), 200u) << text;
  auto entries = audits_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "motiongate.mask_suggestion_approved");
  EXPECT_EQ(entries[0].Payload, R"({"device_id":"c1","stream":""})");
}

// A suggestion over the mask bounds is refused with the bound it exceeds
// and stays until the next one; a row an older build stored (any nesting,
// any members) is pushed in the one form, and one over the bounds is
// refused with the bound.
TEST_F(ConsoleTest, MaskBoundsAreNamedAndOlderRowsArePushedNormalised) {
  Options o = DefaultOptions();
  std::vector<std::string> pushed;
  o.CameraMasks->Pusher = [&](const Context&, std::string_view id, std::string_view masks) -> fp::Status {
    pushed.push_back(std::string(id) + "=" + std::string(masks));
    return Ok();
  };
  Start(std::move(o));
  auto c = Client();
  const Context& ctx = Context::Background();
  repositories::CameraMaskSuggestions sug(db());
  auto store = repositories::NewCameraMask(db());
  const std::string triangle = R"({"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]})";
  const std::string point = R"({"x":0.5,"y":0.5})";
  const struct {
    const char* name;
    std::string suggested, error;
  } over[] = {
      {"too many polygons", "[" + Repeated(triangle, 65) + "]",
       "mask suggestion too large: masks: too large: 65 polygons, at most 64"},
      {"too many points", R"([{"points":[)" + Repeated(point, 257) + "]}]",
       "mask suggestion too large: masks: too large: a polygon of 257 points, at most 256"},
  };
  ASSERT_TRUE(store.Upsert(ctx, "c1", "", "[" + triangle + "]", "local", 1));
  for (const auto& k : over) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(sug.Upsert(ctx, "c1", "", k.suggested, "{}", 1765000000));
    auto r = Post("/api/cameras/c1/mask-suggestions/approve");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << r->body;
    EXPECT_EQ(JSON(r)["error"], k.error);
    // Nothing changed: the masks are the saved ones, the suggestion stays.
    EXPECT_EQ(JSON(c.Get("/api/cameras/c1/masks"))["masks_json"], "[" + triangle + "]");
    EXPECT_EQ(JSON(c.Get("/api/cameras/c1/mask-suggestions"))["derived_at"], 1765000000);
  }
  // The next suggestion within the bounds replaces it and is approved.
  ASSERT_TRUE(sug.Upsert(ctx, "c1", "", "[" + triangle + "," + triangle + "]", "{}", 1765000100));
  EXPECT_EQ(Post("/api/cameras/c1/mask-suggestions/approve")->status, 204);
  EXPECT_EQ(JSON(c.Get("/api/cameras/c1/masks"))["masks_json"], "[" + triangle + "," + triangle + "]");

  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    const char* name;
    std::string stored;
    int status;
    std::string want;  // the masks pushed, or the error answered
  } rows[] = {
      {"a member nested deeper than the console takes", R"([{"points":[{"x":1,"y":1,"n":)" + deep + R"(}],"n":)" +
                                                           deep + R"(}])",
       200, R"([{"points":[{"x":1,"y":1}]}])"},
      {"members of every kind", R"([{"label":"gate","points":[{"x":0.25,"y":0.5,"id":7}],"style":{"c":[1,2]}},null])",
       200, R"([{"points":[{"x":0.25,"y":0.5}]},{"points":[]}])"},
      {"too many polygons", "[" + Repeated(triangle, 65) + "]", 422,
       "stored masks too large: masks: too large: 65 polygons, at most 64"},
  };
  for (const auto& k : rows) {
    SCOPED_TRACE(k.name);
    pushed.clear();
    ASSERT_TRUE(store.Upsert(ctx, "c2", "", k.stored, "local", 1));
    auto r = Post("/api/cameras/c2/masks/push");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.status == 200) {
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0], "c2=" + k.want);
    } else {
      EXPECT_EQ(JSON(r)["error"], k.want);
      EXPECT_TRUE(pushed.empty());
    }
  }
}

// The console's calls to the platform (the mask push, the enrolment) over
// the real client, against the platform double, enrolled as the double's
// edge server.
void WirePlatformCalls(Options& o, testing::PlatformDouble& platform) {
  platform.SetRefreshToken("ref-seed");
  auto clients = std::make_shared<const PlatformClients>(platform.BaseURL(), 30s);
  auto client = [clients] { return clients->New(); };
  o.CameraMasks->Pusher = [client](const Context& ctx, std::string_view id, std::string_view masks) {
    return client()->UpdateDeviceMasks(ctx, id, masks);
  };
  o.Register.Register = [client](const Context& ctx, std::string_view, std::string_view token) -> fp::Status {
    cindralclient::RegisterRequest req;
    req.EnrollmentToken = std::string(token);
    auto r = client()->Register(ctx, req);
    if (!r) return Fail(r.error());
    return Ok();
  };
}

// The console's calls to the platform (the mask push, the enrolment) run on
// its request workers, against the real client and the platform double: a
// platform that asks for a day's wait or does not answer at all costs the
// request no more than its deadline, and the console answers others
// meanwhile.
TEST_F(ConsoleTest, PlatformCallsEndWithinTheirDeadline) {
  auto started = testing::PlatformDouble::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::PlatformDouble& platform = **started;

  struct Case {
    std::string name;
    // The calls' deadline: a minute where the platform answers at once, so
    // that only the case that must run out depends on it.
    std::chrono::seconds budget;
    std::string method, platform_path;
    testing::Reply reply;
    std::string route;
    int status;
    std::string text;  // the start of the answer's error or problem detail
    std::size_t platform_calls;
  };
  const std::vector<Case> cases = {
      {"push rate limited for a day", 60s, "PUT", testing::PlatformDouble::kMasks,
       testing::Reply::JSON(429, "{}").With("Retry-After", "86400"), "/api/cameras/c1/masks/push", 502,
       "cindral: transient: cindral 429: retry after 86400s", 1},
      {"push unanswered", 1s, "PUT", testing::PlatformDouble::kMasks, testing::Reply{.Status = 200, .Delay = 20s},
       "/api/cameras/c1/masks/push", 502, "cindral did not answer within 1s", 1},
      {"enrolment unanswered", 1s, "POST", testing::PlatformDouble::kRegister,
       testing::Reply{.Status = 200, .Delay = 20s}, "/api/bootstrap", 503, "cindral did not answer within 1s", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    Options o = DefaultOptions();
    o.CameraMasks->PlatformBudget = c.budget;
    o.Register.PlatformBudget = c.budget;
    WirePlatformCalls(o, platform);
    Start(std::move(o));
    platform.Http().ClearRequests();
    // The case's answer stands in for the double's own, token check and all.
    platform.Http().Script(c.method, c.platform_path, {c.reply});
    std::optional<httplib::Result> answer;
    std::jthread request([&] { answer.emplace(Post(c.route, R"({"enrollment_token":"good"})")); });
    ASSERT_TRUE(platform.Http().WaitForCount(c.method, c.platform_path, 1));
    // While the call waits on the platform, the console answers.
    auto health = Client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    request.join();
    ASSERT_TRUE(answer && *answer);
    auto& r = *answer;
    EXPECT_EQ(r->status, c.status) << r->body;
    auto j = JSON(r);
    const std::string text = c.status == 502 ? j["error"].get<std::string>() : j["detail"].get<std::string>();
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(platform.Http().Count(c.method, c.platform_path), c.platform_calls);
  }
}

// The platform's problem texts may quote a camera's URL with its password,
// as written or with the slashes JSON-escaped (a JSON text quoted in the
// detail): the mask push's and the enrolment's answers, the audit and the
// log carry the texts, every password masked.
TEST_F(ConsoleTest, PlatformProblemTextsReachNoAnswerAuditOrLogWithACameraPassword) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  const logging::Logger before = logging::Default();
  logging::SetDefault(logging::Logger(logging::Level::Debug, logging::Format::JSON, logs));
  struct RestoreLogger {
    logging::Logger l;
    ~RestoreLogger() { logging::SetDefault(l); }
  } restore{before};

  auto started = testing::PlatformDouble::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::PlatformDouble& platform = **started;
  Options o = DefaultOptions();
  WirePlatformCalls(o, platform);
  Start(std::move(o));

  const std::string kPassword = "S3cr3t-pw";
  const std::string plain = "rtsp://admin:" + kPassword + "@10.0.0.9:554/Streaming/101";
  const std::string escaped = R"(rtsp:\/\/admin:)" + kPassword + R"(@10.0.0.9:554\/Streaming\/101)";
  struct Case {
    std::string name, method, platform_path;
    testing::Reply reply;
    std::string route;
    int status;
  };
  const std::vector<Case> cases = {
      {"push refused, URL as written", "PUT", testing::PlatformDouble::kMasks,
       testing::PlatformDouble::Problem(422, "camera " + plain + " not accepted", "device at " + plain),
       "/api/cameras/c1/masks/push", 502},
      {"push refused, URL escaped", "PUT", testing::PlatformDouble::kMasks,
       testing::PlatformDouble::Problem(422, "invalid device", R"({"stream_url":")" + escaped + R"("})"),
       "/api/cameras/c1/masks/push", 502},
      {"push failing on the platform", "PUT", testing::PlatformDouble::kMasks,
       testing::PlatformDouble::Problem(500, "cannot reach " + plain, R"({"url":")" + escaped + R"("})"),
       "/api/cameras/c1/masks/push", 502},
      {"enrolment refused, URL as written", "POST", testing::PlatformDouble::kRegister,
       testing::PlatformDouble::Problem(422, "camera " + plain + " already enrolled", "see " + plain),
       "/api/bootstrap", 503},
      {"enrolment refused, URL escaped", "POST", testing::PlatformDouble::kRegister,
       testing::PlatformDouble::Problem(409, "conflict", R"({"cameras":[")" + escaped + R"("]})"),
       "/api/bootstrap", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.Http().Script(c.method, c.platform_path, {c.reply});
    auto r = Post(c.route, R"({"enrollment_token":"good"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    auto j = JSON(r);
    const std::string text = c.status == 502 ? j["error"].get<std::string>() : j["detail"].get<std::string>();
    // The platform's words reached the answer, the password masked.
    EXPECT_NE(text.find("***:***@10.0.0.9:554"), std::string::npos) << text;
    EXPECT_EQ(r->body.find(kPassword), std::string::npos) << r->body;
  }
  for (const auto& e : audits_.Entries()) EXPECT_EQ((e.Kind + e.Payload).find(kPassword), std::string::npos) << e.Payload;
  EXPECT_EQ(logs->Text().find(kPassword), std::string::npos) << logs->Text();
}

TEST_F(ConsoleTest, PushWithoutAPusherIsUnavailable) {
  Start(DefaultOptions());
  auto r = Post("/api/cameras/c1/masks/push");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(JSON(r)["error"], "cindral push not available");
}

TEST_F(ConsoleTest, EventPicturesAndSnapshotsStayInsideTheirDirectories) {
  std::string id(32, 'a');
  blob_dirs_[id] = "2025/12/16/" + id;
  blob_dirs_[std::string(32, 'b')] = "../outside";
  fs::create_directories(dir_.path() / "events" / blob_dirs_[id]);
  fs::create_directories(dir_.path() / "outside");
  std::ofstream(dir_.path() / "events" / blob_dirs_[id] / "snapshot.jpg") << "JPEG1";
  std::ofstream(dir_.path() / "events" / blob_dirs_[id] / "crop-plate_1.jpg") << "JPEG2";
  std::ofstream(dir_.path() / "outside" / "snapshot.jpg") << "SECRET";
  // A picture that is a link to a file outside the directory.
  fs::create_symlink(dir_.path() / "outside" / "snapshot.jpg", dir_.path() / "events" / blob_dirs_[id] / "crop.jpg");
  fs::create_directories(dir_.path() / "snapshots" / "cam1");
  std::ofstream(dir_.path() / "snapshots" / "cam1" / "latest.jpg") << "SNAP";
  fs::create_directories(dir_.path() / "snapshots" / "evil");
  fs::create_symlink(dir_.path() / "outside" / "snapshot.jpg", dir_.path() / "snapshots" / "evil" / "latest.jpg");
  Start(DefaultOptions());
  auto c = Client();
  struct Case {
    std::string name, path;
    int status;
    std::string body;
  };
  std::string base = "/api/events/" + id + "/blob";
  const Case cases[] = {
      {"snapshot", base, 200, "JPEG1"},
      {"named crop", base + "?file=crop-plate_1.jpg", 200, "JPEG2"},
      {"id in capitals", "/api/events/" + std::string(32, 'A') + "/blob", 404, "Not Found"},
      {"dot dot file", base + "?file=../x.jpg", 404, "Not Found"},
      {"empty crop name", base + "?file=crop-.jpg", 404, "Not Found"},
      {"crop name in capitals", base + "?file=crop-A.jpg", 404, "Not Found"},
      {"crop name of 33", base + "?file=crop-" + std::string(33, 'a') + ".jpg", 404, "Not Found"},
      {"link out of the directory", base + "?file=crop.jpg", 404, "Not Found"},
      {"directory outside", "/api/events/" + std::string(32, 'b') + "/blob", 404, "Not Found"},
      {"unknown event", "/api/events/" + std::string(32, 'c') + "/blob", 404, "Not Found"},
      {"camera snapshot", "/api/cameras/cam1/snapshot", 200, "SNAP"},
      {"no snapshot", "/api/cameras/cam2/snapshot", 404, R"({"error":"no snapshot"})"},
      {"snapshot id with dots", "/api/cameras/..x/snapshot", 400, R"({"error":"invalid camera id"})"},
      {"snapshot id with a backslash", "/api/cameras/a%5Cb/snapshot", 400, R"({"error":"invalid camera id"})"},
      {"snapshot link out of the directory", "/api/cameras/evil/snapshot", 404, R"({"error":"no snapshot"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Get(k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }
  // Pictures go out uncompressed.
  auto pic = c.Get(base, {{"Accept-Encoding", "gzip, br"}});
  EXPECT_FALSE(pic->has_header("Content-Encoding"));
  EXPECT_EQ(pic->body, "JPEG1");
  EXPECT_EQ(pic->get_header_value("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(pic->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(c.Get("/api/cameras/cam1/snapshot")->get_header_value("Cache-Control"), "no-store");
}

// A snapshot cut to a task's region is answered with the part of the
// picture it shows, for the mask editor; any other picture with none.
TEST_F(ConsoleTest, CameraSnapshotSaysWhichPartOfThePictureItShows) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xDB\x00\x04\x01\x02", 8) + "rest";
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  struct Case {
    std::string name, file;
    std::string region;  // the header; empty: none
  };
  const Case cases[] = {
      {"whole", jpeg, ""},
      {"cut", domain::WithPictureRegion(bytes, {0.25f, 0.5f, 0.5f, 0.5f}), "0.25,0.5,0.5,0.5"},
      {"other", "SNAP", ""},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir_.path() / "snapshots" / c.name);
    std::ofstream(dir_.path() / "snapshots" / c.name / "latest.jpg") << c.file;
  }
  Start(DefaultOptions());
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.Get("/api/cameras/" + c.name + "/snapshot");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.file);
    EXPECT_EQ(r->has_header("X-Snapshot-Region"), !c.region.empty());
    EXPECT_EQ(r->get_header_value("X-Snapshot-Region"), c.region);
  }
}

TEST_F(ConsoleTest, EventLookupValidatesItsQueryAndAnswersTheFoundEvent) {
  struct Asked {
    std::string camera, kind;
    SysTime at{};
    Duration tolerance{};
  };
  std::vector<Asked> asked;
  const SysTime captured = *handlers::ParseRFC3339("2026-12-16T12:55:27.1165Z");
  Options o = DefaultOptions();
  o.EventLocator = [&](const Context&, std::string_view camera, std::string_view kind, SysTime at,
                       Duration tolerance) -> Result<std::optional<handlers::EventRef>> {
    asked.push_back({std::string(camera), std::string(kind), at, tolerance});
    if (camera == "broken") return Fail("events find nearest: disk I/O error");
    if (camera != "probe") return std::optional<handlers::EventRef>{};
    return std::optional<handlers::EventRef>{handlers::EventRef{std::string(32, 'e'), captured, {"vehicle"}}};
  };
  Start(std::move(o));
  auto c = Client();
  const std::string at = "at=2026-12-16T12:55:27.1165Z";
  struct Case {
    std::string name, query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"found", "camera=probe&kind=vehicle&" + at, 200,
       R"({"event_id":")" + std::string(32, 'e') + R"(","captured_at":"2026-12-16T12:55:27.1165Z","crops":["vehicle"]})"},
      {"none near that time", "camera=cam-1&kind=plate&" + at, 404, R"({"error":"no event"})"},
      {"store failure", "camera=broken&kind=face&" + at, 500, R"({"error":"events find nearest: disk I/O error"})"},
      {"no camera", "kind=vehicle&" + at, 400, R"({"error":"invalid camera"})"},
      {"camera of 129 bytes", "camera=" + std::string(129, 'c') + "&kind=vehicle&" + at, 400,
       R"({"error":"invalid camera"})"},
      {"camera with a control byte", "camera=a%0Ab&kind=vehicle&" + at, 400, R"({"error":"invalid camera"})"},
      {"unknown kind", "camera=probe&kind=frame&" + at, 400, R"({"error":"invalid kind"})"},
      {"no time", "camera=probe&kind=person", 400, R"({"error":"invalid at"})"},
      {"time without a zone", "camera=probe&kind=person&at=2026-12-16T12:55:27", 400, R"({"error":"invalid at"})"},
      {"time of 41 bytes", "camera=probe&kind=person&at=2026-12-16T12:55:27." + std::string(20, '1') + "Z", 400,
       R"({"error":"invalid at"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Get("/api/events/lookup?" + k.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }
  // Only valid queries reach the store, with the time as sent and the
  // route's tolerance.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].camera, "probe");
  EXPECT_EQ(asked[0].kind, "vehicle");
  EXPECT_EQ(asked[0].at, captured);
  EXPECT_EQ(asked[0].tolerance, handlers::kEventLookupTolerance);
}

TEST_F(ConsoleTest, CamerasAndEntities) {
  repositories::DevicesRepo devices(db());
  domain::Device a, b;
  a.ID = "d1";
  a.Name = "Gate";
  a.Enabled = true;
  b.ID = "d2";
  ASSERT_TRUE(devices.Replace(Context::Background(), {a, b}));
  Start(DefaultOptions());
  auto c = Client();
  auto cams = JSON(c.Get("/api/cameras"));
  ASSERT_EQ(cams.size(), 2u);
  bool named_by_id = false;
  for (const auto& cam : cams) named_by_id |= cam["id"] == "d2" && cam["name"] == "d2";
  EXPECT_TRUE(named_by_id) << cams;

  struct Case {
    std::string name, query;
    int status;
    int limit;
    std::string since;
  };
  const Case cases[] = {
      {"offset since", "?since=2024-05-01T10:00:00%2B02:00", 200, 100, "2024-05-01T08:00:00Z"},
      {"bad since", "?since=yesterday", 400, 0, ""},
      // Once wrapped to 1816 and listed everything.
      {"since at the end of year 9999", "?since=9999-12-31T23:59:59Z", 400, 0, ""},
      {"since before 1677", "?since=1000-01-01T00:00:00Z", 400, 0, ""},
      {"since on day 31 of April", "?since=2026-04-31T00:00:00Z", 400, 0, ""},
      {"since with offset +99:99", "?since=2026-05-01T00:00:00%2B99:99", 400, 0, ""},
      {"limit zero", "?since=2024-05-01T10:00:00Z&limit=0", 200, 100, "2024-05-01T10:00:00Z"},
      {"limit negative", "?since=2024-05-01T10:00:00Z&limit=-3", 200, 100, "2024-05-01T10:00:00Z"},
      {"limit text", "?since=2024-05-01T10:00:00Z&limit=abc", 200, 100, "2024-05-01T10:00:00Z"},
      {"limit too high", "?since=2024-05-01T10:00:00Z&limit=10000", 200, 500, "2024-05-01T10:00:00Z"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Get("/api/entities" + k.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    auto j = JSON(r);
    if (k.status == 400) {
      EXPECT_EQ(j["error"], "invalid since");
      continue;
    }
    EXPECT_EQ(j["limit"], k.limit);
    EXPECT_EQ(j["since"], k.since);
    EXPECT_EQ(j["total"], 0);
    EXPECT_EQ(j["entities"], nlohmann::json::array());
  }
}

TEST_F(ConsoleTest, SpeedtestWithoutTheServiceIsUnavailable) {
  Options o = DefaultOptions();
  o.Speedtest = std::shared_ptr<handlers::SpeedtestProvider>();
  o.SpeedtestHistory = handlers::SpeedtestHistoryProvider();
  Start(std::move(o));
  auto c = Client();
  auto r = c.Get("/api/speedtest/latest");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Service Unavailable");
  EXPECT_EQ(c.Get("/api/speedtest/history")->status, 503);
  EXPECT_EQ(Post("/api/speedtest/run")->status, 503);
}

TEST_F(ConsoleTest, EnrolmentRoute) {
  Options o = DefaultOptions();
  std::vector<std::string> calls;
  bool live = false;
  o.Register.Register = [&](const Context&, std::string_view name, std::string_view token) -> fp::Status {
    calls.push_back(std::string(name) + "/" + std::string(token));
    if (token == "bad") return Fail(Wrap("register", Error("unauthorized")));
    if (token == "down") return Fail("dial tcp: connection refused");
    return Ok();
  };
  o.Register.IsInvalidToken = [](const Error& e) { return e.Text().find("unauthorized") != std::string::npos; };
  o.Register.HoldsLiveIdentity = [&](const Context&) { return live; };
  Start(std::move(o));
  auto c = Client();
  struct Case {
    std::string name, body;
    int status;
    std::string slug, detail;
  };
  const Case cases[] = {
      {"api key only", R"({"name":"edge","api_key":"k1"})", 200, "", ""},
      {"bad token", R"({"enrollment_token":"bad"})", 400, "/edge/invalid-token", ""},
      {"unreachable", R"({"enrollment_token":"down"})", 503, "/edge/cindral-unreachable",
       "dial tcp: connection refused"},
      {"not JSON", "nope", 400, "/edge/bad-request", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Post("/api/bootstrap", k.body);
    EXPECT_EQ(r->status, k.status) << r->body;
    auto j = JSON(r);
    if (k.status == 200) {
      EXPECT_EQ(j, nlohmann::json::parse(R"({"status":"registered","redirect":"/"})"));
    } else {
      EXPECT_TRUE(j["type"].get<std::string>().ends_with(k.slug)) << j;
      if (!k.detail.empty()) {
        EXPECT_EQ(j["detail"], k.detail);
      }
    }
  }
  EXPECT_EQ(calls.front(), "edge/k1");
  // Without the CSRF pair nothing is called.
  auto before = calls.size();
  EXPECT_EQ(c.Post("/bootstrap", R"({"api_key":"k2"})", "application/json")->status, 403);
  EXPECT_EQ(calls.size(), before);
  // An enrolled agent may be enrolled anew from its own host.
  live = true;
  EXPECT_EQ(Post("/bootstrap", R"({"api_key":"k3"})")->status, 200);
}

TEST_F(ConsoleTest, HealthRoutes) {
  Options o = DefaultOptions();
  bool dead = false;
  o.Health->SupervisorStatus = [&] {
    return std::map<std::string, handlers::TaskStatus>{{"sync", {true, 0, dead}}};
  };
  o.Health->MemoryThrottled = [] { return true; };
  Start(std::move(o));
  auto c = Client();
  auto r = c.Get("/api/health");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(JSON(r)["status"], "degraded");
  dead = true;
  r = c.Get("/api/health");
  EXPECT_EQ(r->status, 503);
  auto j = JSON(r);
  EXPECT_EQ(j["status"], "unhealthy");
  EXPECT_EQ(j["checks"][0], nlohmann::json::parse(R"({"name":"db.reachable","status":"ok","severity":"critical"})"));
  EXPECT_EQ(j["checks"][2]["reason"], "task sync dead");
}

TEST_F(ConsoleTest, PerCameraRoutesTakeOnlyIdsOfStoredCameras) {
  Options o = DefaultOptions();
  o.CameraBandit = handlers::CameraBanditDeps{};
  o.CameraBandit->Bandit = std::make_shared<BanditRepos>(db());
  o.CameraBandit->Tuning = repositories::CameraTuningRepo(db());
  Start(std::move(o));
  struct Case {
    std::string name, id;
    int want;
  };
  const Case cases[] = {
      {"dot dot", "..", 400},
      {"dot", ".", 400},
      {"CRLF", "a%0D%0Ab", 400},
      {"NUL that would alias camera c1", "c1%00b", 400},
      {"invalid UTF-8", "%FF%FE", 400},
      {"a tab", "a%09b", 400},
      {"no such camera", "ghost", 404},
      {"a stored camera", "c1", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const std::string route : {"tuning", "masks", "bandit", "mask-suggestions"}) {
      SCOPED_TRACE(route);
      auto g = Client().Get("/api/cameras/" + k.id + "/" + route);
      ASSERT_TRUE(g);
      EXPECT_EQ(g->status, k.want) << g->body;
    }
    for (const std::string route : {"tuning/lock", "bandit/enable", "masks"}) {
      SCOPED_TRACE(route);
      auto p = Post("/api/cameras/" + k.id + "/" + route, route == "masks" ? R"({"masks_json":"[]"})" : "{}");
      ASSERT_TRUE(p);
      EXPECT_EQ(p->status, k.want) << p->body;
    }
  }
  // Only the stored camera has rows.
  int64_t rows = -1;
  ASSERT_TRUE(db().Query(Context::Background(), "SELECT COUNT(*) FROM camera_tuning WHERE device_id <> 'c1'", {},
                         [&](const storage::Row& r) {
                           rows = r.Int(0);
                           return Ok();
                         }));
  EXPECT_EQ(rows, 0);
}

}  // namespace
}  // namespace fp::httpserver
