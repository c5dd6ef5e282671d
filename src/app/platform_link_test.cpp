// End-to-end runs of the agent binary against the loopback platform double:
// enrolment at start, connectivity, the liveness heartbeat, and that no
// token the platform issued reaches the log or the audit log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/agent_fixture.h"
#include "app/agent_process.h"
#include "capabilities/detectors/detectors.h"
#include "core/context.h"
#include "storage/repositories/events.h"
#include "core/files.h"
#include "storage/repositories/health.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"
#include "testing/cameras.h"
#include "testing/damaged_store.h"
#include "testing/platform_double.h"
#include "testing/ports.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace fp::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PlatformDouble;
using testing::Reply;

constexpr const char* kToken = "enrol-tok-7f3a91";

std::string SearchPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

struct Audited {
  std::string Kind;
  std::string Payload;
};

// What the agent left in its store, read after it exited.
struct StoreView {
  std::vector<Audited> audit;
  std::optional<domain::EdgeServer> identity;
  int64_t health_samples = 0;

  explicit StoreView(const fs::path& data) {
    auto s = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
    if (!s) throw std::runtime_error(s.error().Text());
    auto db = (*s)->DB();
    (void)db.Query(Context::Background(), "SELECT kind, payload_json FROM audit_log ORDER BY id", {},
                   [&](const storage::Row& r) {
                     audit.push_back({r.Text(0), r.Text(1)});
                     return Ok();
                   });
    auto id = repositories::NewIdentity(db).Get(Context::Background());
    if (id) identity = *id;
    auto n = repositories::NewHealth(db).Count(Context::Background());
    if (n) health_samples = *n;
    EXPECT_TRUE((*s)->Close());
  }
  bool Has(std::string_view kind, std::string_view payload = "") const {
    for (const auto& a : audit) {
      if (a.Kind == kind && (payload.empty() || a.Payload == payload)) return true;
    }
    return false;
  }
  std::string Text() const {
    std::string t;
    for (const auto& a : audit) t += a.Kind + " " + a.Payload + "\n";
    return t;
  }
};

std::map<std::string, std::string> Env(const fs::path& data, const PlatformDouble& p) {
  return {{"PATH", SearchPath()},
          {"PELLWORTH_DATA_DIR", data.string()},
          {"PELLWORTH_CINDRAL_BASE_URL", p.BaseURL()},
          {"PELLWORTH_ENROLLMENT_TOKEN", kToken},
          {"PELLWORTH_INFERENCE_DISABLED", "1"}};
}

// Env with the double's own port as the one ping target: it answers TCP, so
// one target is enough to be online.
std::map<std::string, std::string> OnlineEnv(const fs::path& data, PlatformDouble& p) {
  auto env = Env(data, p);
  env["PELLWORTH_PING_TARGETS"] = "127.0.0.1:" + std::to_string(p.Http().Port());
  return env;
}

void ExpectNoTokens(const std::string& text, const PlatformDouble& p) {
  for (const auto& t : p.IssuedTokens()) EXPECT_EQ(text.find(t), std::string::npos) << t;
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

std::unique_ptr<PlatformDouble> StartPlatform() {
  PlatformDouble::Options o;
  o.EnrollmentToken = kToken;
  auto p = PlatformDouble::Start(o);
  if (!p) throw std::runtime_error(p.error().Text());
  return std::move(*p);
}

// One platform double per test and the data directory of the agent's store.
class PlatformLinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<PlatformDouble> platform = StartPlatform();
  testing::TempDir t;
  fs::path data = t.path() / "data";
};

TEST_F(PlatformLinkTest, EnrolsAtStartGoesOnlineAndSendsTheLivenessHeartbeat) {
  auto env = OnlineEnv(data, *platform);
  env["PELLWORTH_HEARTBEAT_INTERVAL_SECONDS"] = "1";
  Agent a(env);
  ASSERT_TRUE(a.WaitForLine("bootstrap via enrollment token succeeded")) << a.Output();
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ASSERT_TRUE(platform->Http().WaitForCount("POST", PlatformDouble::kLiveness, 1, 15s)) << a.Output();
  auto beat = platform->Http().Requests("POST", PlatformDouble::kLiveness)[0];
  EXPECT_EQ(beat.Target, "/v1/agents/es-double-1/heartbeat");
  EXPECT_FALSE(beat.HasHeader("Authorization"));
  ASSERT_TRUE(fp::testing::Eventually([&] { return StoreView(data).Has("connectivity.changed", R"({"online":true})"); },
                                      15s))
      << a.Output();

  ASSERT_NO_FATAL_FAILURE(StopAgent(a));

  StoreView v(data);
  ASSERT_TRUE(v.identity.has_value()) << v.Text();
  EXPECT_EQ(v.identity->EdgeServerID, "es-double-1");
  EXPECT_EQ(v.identity->WorkspaceID, "ws-double");
  EXPECT_EQ(v.identity->RefreshToken, platform->RefreshToken());
  EXPECT_EQ(v.identity->CindralBaseURL, platform->BaseURL());
  EXPECT_TRUE(v.Has("bootstrap.success")) << v.Text();
  EXPECT_GT(v.health_samples, 0);
  auto reg = platform->Http().Requests("POST", PlatformDouble::kRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_NE(reg[0].Body.find("\"agent_version\""), std::string::npos);
  ExpectNoTokens(a.Output() + v.Text(), *platform);
}

TEST_F(PlatformLinkTest, RefusedTokenEndsStartUpWithItsAuditEntry) {
  auto env = Env(data, *platform);
  env["PELLWORTH_ENROLLMENT_TOKEN"] = "enrol-tok-wrong";
  Agent a(env);
  int status = a.Exit();
  ASSERT_TRUE(WIFEXITED(status)) << a.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << a.Output();
  EXPECT_NE(a.Output().find("bootstrap via enrollment token failed"), std::string::npos) << a.Output();
  EXPECT_NE(a.Lines().back().find("bootstrap: bootstrap register: cindral: unauthorized (401)"), std::string::npos)
      << a.Output();
  StoreView v(data);
  EXPECT_TRUE(v.Has("bootstrap.invalid_token")) << v.Text();
  EXPECT_FALSE(v.identity.has_value());
  EXPECT_EQ(a.Output().find("enrol-tok-wrong"), std::string::npos);
  EXPECT_EQ(v.Text().find("enrol-tok-wrong"), std::string::npos);
}

TEST_F(PlatformLinkTest, ErrorBodyEchoingTheEnrolmentTokenNeverReachesTheLog) {
  const std::string echo = std::string(R"({"title":"token )") + kToken + R"( is not valid here","detail":")" +
                           std::string(3000, 'z') + kToken + R"("})";
  platform->Http().Script("POST", PlatformDouble::kRegister, {Reply::JSON(400, echo)});
  Agent a(Env(data, *platform));
  int status = a.Exit();
  ASSERT_TRUE(WIFEXITED(status)) << a.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << a.Output();
  EXPECT_NE(a.Output().find("bootstrap via enrollment token failed"), std::string::npos) << a.Output();
  EXPECT_NE(a.Lines().back().find("cindral 400: token REDACTED is not valid here"), std::string::npos) << a.Output();
  // Only a short prefix of the body is quoted.
  EXPECT_EQ(a.Output().find(std::string(400, 'z')), std::string::npos);
  StoreView v(data);
  ExpectNoTokens(a.Output() + v.Text(), *platform);
}

TEST_F(PlatformLinkTest, UnreachablePlatformGivesUpAfterFiveAttempts) {
  platform->Http().Script("POST", PlatformDouble::kRegister, {Reply::JSON(503, R"({"title":"maintenance"})")});
  Agent a(Env(data, *platform));
  int status = a.Exit();
  ASSERT_TRUE(WIFEXITED(status)) << a.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << a.Output();
  int retries = 0;
  for (const auto& l : a.Lines()) retries += l.find("retrying /register") != std::string::npos;
  EXPECT_EQ(retries, 4) << a.Output();
  EXPECT_NE(a.Lines().back().find("register: gave up after 5 attempts: cindral 503: maintenance"), std::string::npos)
      << a.Output();
  auto reqs = platform->Http().Requests("POST", PlatformDouble::kRegister);
  ASSERT_EQ(reqs.size(), 5u);
  std::set<std::string> ids;
  for (const auto& r : reqs) ids.insert(r.Header("X-Request-Id"));
  EXPECT_EQ(ids.size(), 5u);
  StoreView v(data);
  EXPECT_TRUE(v.Has("bootstrap.cindral_unreachable")) << v.Text();
}

}  // namespace
}  // namespace fp::app

namespace fp::app {
namespace {

// An identity stored before start whose refresh token the double accepts.
void SeedIdentity(const fs::path& data, const PlatformDouble& p, const std::string& refresh) {
  auto st = StoreIdentity(data, domain::EdgeServer{"es-double-1", "seeded", "ws-double", refresh, p.BaseURL(), ""});
  ASSERT_TRUE(st) << st.error().Text();
}

// The environment of an agent that starts enrolled with the refresh token
// the double accepts, and online.
std::map<std::string, std::string> SeededEnv(const fs::path& data, PlatformDouble& p, const std::string& refresh) {
  p.SetRefreshToken(refresh);
  SeedIdentity(data, p, refresh);
  return OnlineEnv(data, p);
}

// Events that were sent and whose blob directories (1 MiB each) stay on
// disk until the clean-up's retention ends; written while the agent may run.
void AddSentEventsWithBlobs(const fs::path& data, const std::string& prefix, int n) {
  auto s = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  ASSERT_TRUE(s) << s.error().Text();
  auto events = repositories::NewEvents((*s)->DB());
  for (int i = 0; i < n; ++i) {
    domain::Event e;
    e.ID = prefix + std::to_string(i);
    e.DeviceID = "cam-a";
    e.Kind = "vehicle";
    e.CapturedAt = std::chrono::system_clock::now();
    e.BlobDir = "cam-a/" + e.ID;
    e.BlobBytes = 1 << 20;
    e.Status = "pending";
    const fs::path dir = data / "blobs" / "events" / e.BlobDir;
    fs::create_directories(dir);
    std::ofstream(dir / "snapshot.jpg") << std::string(static_cast<std::size_t>(e.BlobBytes), 'j');
    ASSERT_TRUE(events.Insert(Context::Background(), e));
    ASSERT_TRUE(events.MarkSent(Context::Background(), e.ID));
  }
  ASSERT_TRUE((*s)->Close());
}

// The "storage" member of a platform heartbeat's body.
nlohmann::json BeatStorage(const testing::RecordedRequest& beat) {
  auto j = nlohmann::json::parse(beat.Body, nullptr, false);
  return j.is_object() && j.contains("storage") ? j["storage"] : nlohmann::json();
}

TEST_F(PlatformLinkTest, SyncRefreshesOnceRotatesTheStoredTokenAndPullsDevicesAndConfig) {
  platform->SetDevicesJSON(R"([{"id":"cam-a","name":"A","kind":"camera","stream_url":"rtsp://127.0.0.1:9/a",
                                "enabled":false,"config":{"motion_ignore_masks":[{"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]}]}},
                               {"id":"cam-b","name":"B","kind":"camera","enabled":false}])");
  platform->SetConfigBody(R"({"data":{"paused":false,"tags":{"site":"north"}},"config":{"update.enabled":true}})");
  auto env = SeededEnv(data, *platform, "ref-seeded-1");
  ASSERT_NO_FATAL_FAILURE(AddSentEventsWithBlobs(data, "sent-before-", 2));
  Agent a(env);
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  // The platform heartbeat comes first (30 s; refused once, then sent
  // again), then devices, config and the next heartbeat (60 s). Between
  // the two heartbeats three more sent events keep their blobs on disk.
  ASSERT_TRUE(platform->Http().WaitForCount("POST", PlatformDouble::kHeartbeat, 2, 45s)) << a.Output();
  ASSERT_NO_FATAL_FAILURE(AddSentEventsWithBlobs(data, "sent-between-", 3));
  ASSERT_TRUE(platform->Http().WaitForCount("GET", PlatformDouble::kConfig, 1, 45s)) << a.Output();
  ASSERT_TRUE(platform->Http().WaitForCount("GET", PlatformDouble::kDevices, 1, 10s)) << a.Output();
  // The devices answer may still be applied when the config's is: the
  // stop waits for both, or it would cut the devices call short.
  ASSERT_TRUE(fp::testing::Eventually([&] {
    StoreView v(data);
    return v.Has("sync.config.success") && v.Has("sync.devices.success");
  }, 15s)) << StoreView(data).Text() << a.Output();
  ASSERT_TRUE(platform->Http().WaitForCount("POST", PlatformDouble::kHeartbeat, 3, 15s)) << a.Output();
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));

  // First call 401 (no access token yet), one refresh, the same call again
  // with the new bearer and the same request id.
  auto beats = platform->Http().Requests("POST", PlatformDouble::kHeartbeat);
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[0].Header("X-Request-Id"), beats[1].Header("X-Request-Id"));
  EXPECT_NE(beats[0].Header("Authorization"), beats[1].Header("Authorization"));
  EXPECT_EQ(platform->Http().Count("POST", PlatformDouble::kRefresh), 1u);
  // The blob figure is every event's blobs still on disk, the sent ones'
  // included, and it grows as they stay.
  ASSERT_GE(beats.size(), 3u);
  EXPECT_EQ(BeatStorage(beats[1]).value("blobs_used_mb", -1), 2) << beats[1].Body;
  EXPECT_EQ(BeatStorage(beats[2]).value("blobs_used_mb", -1), 5) << beats[2].Body;
  EXPECT_EQ(nlohmann::json::parse(beats[1].Body).value("arch", ""), detectors::BuildArch());

  StoreView v(data);
  ASSERT_TRUE(v.identity.has_value());
  EXPECT_EQ(v.identity->RefreshToken, platform->RefreshToken());  // the rotated one
  EXPECT_NE(v.identity->RefreshToken, "ref-seeded-1");
  EXPECT_TRUE(v.Has("heartbeat.success")) << v.Text();
  EXPECT_TRUE(v.Has("sync.devices.success", R"({"count":2})")) << v.Text() << a.Output();
  EXPECT_TRUE(v.Has("motiongate.masks_applied", R"({"device":"cam-a","count":1})")) << v.Text();
  EXPECT_TRUE(v.Has("collection.resumed")) << v.Text();
  auto s = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  ASSERT_TRUE(s);
  auto devs = repositories::NewDevices((*s)->DB()).List(Context::Background());
  ASSERT_TRUE(devs);
  EXPECT_EQ(devs->size(), 2u);
  auto cfg = repositories::NewConfig((*s)->DB()).All(Context::Background());
  EXPECT_EQ((*cfg)["update.enabled"], "true");
  auto tags = repositories::NewHostTags((*s)->DB()).All(Context::Background());
  EXPECT_EQ((*tags)["site"], "north");
  EXPECT_TRUE((*s)->Close());
  ExpectNoTokens(a.Output() + v.Text(), *platform);
  EXPECT_EQ((a.Output() + v.Text()).find("ref-seeded-1"), std::string::npos);
}

// Env with the console on a port of the test's choosing.
std::map<std::string, std::string> WithConsole(std::map<std::string, std::string> env, int port) {
  env["PELLWORTH_HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  return env;
}

// A console client once the console answers, with the CSRF pair its
// state-changing routes need.
struct ConsoleClient {
  httplib::Client c;
  httplib::Headers csrf;
  explicit ConsoleClient(int port) : c("127.0.0.1", port) { c.set_read_timeout(std::chrono::seconds(60)); }
  bool Ready(Agent& a) {
    bool up = a.ReadUntil([&](const std::vector<std::string>&) {
      auto r = c.Get("/healthz");
      return r && r->status == 200;
    });
    if (!up) return false;
    auto root = c.Get("/");
    if (!root) return false;
    std::string token = root->get_header_value("Set-Cookie").substr(5, 32);
    csrf = {{"Cookie", "csrf=" + token}, {"X-CSRF-Token", token}};
    return true;
  }
};

bool AnyTarget(const std::vector<testing::RecordedRequest>& reqs, const std::string& target) {
  for (const auto& r : reqs) {
    if (r.Target == target) return true;
  }
  return false;
}

TEST_F(PlatformLinkTest, ConsoleReenrolmentReachesSyncAndBothHeartbeatsWithoutARestart) {
  const int port = testing::UnusedLoopbackPort();
  auto env = WithConsole(OnlineEnv(data, *platform), port);
  env["PELLWORTH_HEARTBEAT_INTERVAL_SECONDS"] = "1";
  Agent a(env);
  ASSERT_TRUE(a.WaitForLine("bootstrap via enrollment token succeeded")) << a.Output();
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ConsoleClient console(port);
  ASSERT_TRUE(console.Ready(a)) << a.Output();
  ASSERT_TRUE(a.ReadUntil([&](const std::vector<std::string>&) {
    return AnyTarget(platform->Http().Requests("POST", PlatformDouble::kLiveness), "/v1/agents/es-double-1/heartbeat");
  })) << a.Output();

  // The platform now knows this host as another edge server.
  platform->SetEnrolment("enrol-tok-b-55e1", "es-double-b");
  auto r = console.c.Post("/api/bootstrap", console.csrf, R"({"enrollment_token":"enrol-tok-b-55e1"})",
                          "application/json");
  ASSERT_TRUE(r) << a.Output();
  ASSERT_EQ(r->status, 200) << r->body << a.Output();

  ASSERT_TRUE(a.ReadUntil([&](const std::vector<std::string>&) {
    return AnyTarget(platform->Http().Requests("POST", PlatformDouble::kLiveness), "/v1/agents/es-double-b/heartbeat");
  })) << a.Output();
  // The sync run restarted over the new identity: its heartbeat, due one
  // period (30 s) after the restart, carries the new id.
  ASSERT_TRUE(a.ReadUntil(
      [&](const std::vector<std::string>&) {
        return AnyTarget(platform->Http().Requests("POST", PlatformDouble::kHeartbeat),
                         "/v1/sensors/edge-servers/es-double-b/heartbeat");
      },
      60s))
      << a.Output();
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));

  StoreView v(data);
  ASSERT_TRUE(v.identity.has_value());
  EXPECT_EQ(v.identity->EdgeServerID, "es-double-b");
  EXPECT_EQ(v.identity->RefreshToken, platform->RefreshToken());
  EXPECT_FALSE(v.Has("auth.key_revoked")) << v.Text();
  EXPECT_EQ(a.Output().find("api key revoked"), std::string::npos) << a.Output();
  EXPECT_NE(a.Output().find("new identity enrolled; sync restarts with it"), std::string::npos) << a.Output();
  // No heartbeat of the sync went out under the old id after the new one.
  bool after_b = false;
  for (const auto& req : platform->Http().Requests("POST", PlatformDouble::kHeartbeat)) {
    if (req.Target == "/v1/sensors/edge-servers/es-double-b/heartbeat") after_b = true;
    if (after_b) {
      EXPECT_EQ(req.Target, "/v1/sensors/edge-servers/es-double-b/heartbeat");
    }
  }
  ExpectNoTokens(a.Output() + v.Text(), *platform);
  EXPECT_EQ((a.Output() + v.Text()).find("enrol-tok-b-55e1"), std::string::npos);
}

TEST_F(PlatformLinkTest, DamagedStoreIsUnhealthyAndAnUnreadableIdentityIsNotEnrolledOver) {
  ASSERT_NO_FATAL_FAILURE(SeedIdentity(data, *platform, "ref-seeded-3"));
  const std::string db = (data / "state.db").string();
  ASSERT_TRUE(testing::FillStore(db));
  ASSERT_TRUE(testing::DamageTable(db, "identity"));
  ASSERT_TRUE(testing::DamageStore(db));
  const int port = testing::UnusedLoopbackPort();
  // An enrolment token is set: before, an identity read error enrolled anew.
  Agent a(WithConsole(Env(data, *platform), port));
  ASSERT_TRUE(a.WaitForLine("identity unreadable; enrolment at start skipped")) << a.Output();
  ASSERT_TRUE(a.WaitForLine("quick_check failed")) << a.Output();
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();
  ConsoleClient console(port);
  ASSERT_TRUE(console.Ready(a)) << a.Output();
  auto h = console.c.Get("/api/health");
  ASSERT_TRUE(h) << a.Output();
  EXPECT_EQ(h->status, 503) << h->body;
  auto j = nlohmann::json::parse(h->body);
  EXPECT_EQ(j["status"], "unhealthy") << h->body;
  bool integrity_failed = false;
  for (const auto& c : j["checks"]) integrity_failed |= c["name"] == "db.integrity" && c["status"] == "fail";
  EXPECT_TRUE(integrity_failed) << h->body;
  EXPECT_EQ(platform->Http().Count("POST", PlatformDouble::kRegister), 0u);
  a.Signal(SIGTERM);
  (void)a.Exit();
  EXPECT_EQ(a.Output().find(kToken), std::string::npos);
}

TEST_F(PlatformLinkTest, RefusedCredentialIsRecordedAsRevoked) {
  platform->SetRefuseAll(true);
  Agent a(SeededEnv(data, *platform, "ref-seeded-2"));
  // The first sync loop (the platform heartbeat) runs 30 s after start.
  bool revoked = false;
  for (int i = 0; i < 3 && !revoked; ++i) revoked = a.WaitForLine("api key revoked; waiting for operator to rebootstrap");
  ASSERT_TRUE(revoked) << a.Output();
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));
  StoreView v(data);
  EXPECT_TRUE(v.Has("auth.key_revoked")) << v.Text();
  EXPECT_TRUE(v.Has("connectivity.changed", R"({"online":true})")) << v.Text();
  // The sync stopped: one refused call and its refresh, nothing after.
  EXPECT_EQ(platform->Http().Count("POST", PlatformDouble::kRefresh), 1u);
  EXPECT_EQ(platform->Http().Count("GET", PlatformDouble::kDevices), 0u);
}

// An update that fails is in the next platform heartbeat: the running and
// the desired version, the state and the error.
TEST_F(PlatformLinkTest, FailedUpdateReachesTheNextPlatformHeartbeat) {
  platform->SetRefreshToken("ref-seeded-3");
  auto stored = StoreIdentity(
      data, domain::EdgeServer{"es-double-1", "seeded", "ws-double", "ref-seeded-3", platform->BaseURL(), ""},
      [](storage::DB db) {
        auto cfg = repositories::NewConfig(db);
        ASSERT_TRUE(cfg.Set(Context::Background(), "update.enabled", "true"));
        ASSERT_TRUE(cfg.Set(Context::Background(), "update.desired_agent_version", "9.9.9"));
        ASSERT_TRUE(cfg.Set(Context::Background(), "update.artifact_url_template", "https://127.0.0.1:9/{version}.mender"));
      });
  ASSERT_TRUE(stored) << stored.error().Text();
  // Every updater the host may be detected for fails.
  const std::string updater = t.file("bin/updater.sh");
  fs::create_directories(t.path() / "bin");
  ASSERT_TRUE(AtomicWriteFile(updater, "#!/bin/sh\necho 'no space left for the image' >&2\nexit 3\n", 0755));
  ASSERT_TRUE(AtomicWriteFile(t.file("bin/mender"), "#!/bin/sh\nexit 0\n", 0755));
  auto env = OnlineEnv(data, *platform);
  env["PATH"] = t.file("bin") + ":" + SearchPath();
  env["PELLWORTH_UPDATER_DOCKER_SCRIPT"] = updater;
  env["PELLWORTH_UPDATER_MENDER_CMD"] = updater;
  env["PELLWORTH_UPDATER_APT_CMD"] = updater;
  Agent a(env);
  ASSERT_TRUE(a.WaitSignalsCaught()) << a.Output();

  nlohmann::json beat;
  auto failed_beat = [&] {
    for (const auto& req : platform->Http().Requests("POST", PlatformDouble::kHeartbeat)) {
      auto j = nlohmann::json::parse(req.Body, nullptr, false);
      if (j.is_object() && j.value("update_state", "") == "error") {
        beat = j;
        return true;
      }
    }
    return false;
  };
  // The first platform heartbeat goes 30 s after the start.
  ASSERT_TRUE(fp::testing::Eventually(failed_beat, 75s)) << a.Output();
  ASSERT_NO_FATAL_FAILURE(StopAgent(a));
  EXPECT_EQ(beat.value("current_version", ""), version::Version()) << beat.dump();
  EXPECT_EQ(beat.value("desired_version", ""), "9.9.9") << beat.dump();
  EXPECT_FALSE(beat.value("update_mechanism", "").empty()) << beat.dump();
  EXPECT_FALSE(beat.value("last_update_error", "").empty()) << beat.dump();
}

}  // namespace
}  // namespace fp::app
