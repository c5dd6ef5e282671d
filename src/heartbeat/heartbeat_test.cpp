/*
 * Checks the heartbeat against an HTTP double that scripts the replies and records the requests.
 * The tests of a single post call Tick directly, which needs no clock. Those of Run start it on
 * its own thread and move a ManualClock, so whole periods pass without real waiting. The last test
 * covers the snapshot's counting and uptime without any HTTP.
 */
#include "heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "httptransport/transport.h"
#include "testing/audit_recorder.h"
#include "testing/http_double.h"
#include "version/version.h"

namespace fp::heartbeat {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// Matches whatever id is in the path, so the tests that care about the id check the request's
// Target.
constexpr const char* kPath = "/v1/agents/[^/]+/heartbeat";

// Holds the double, the audit recorder and the breaker switch behind one heartbeat. The options
// from Opts point back into it, so it must outlive the Heartbeat built from them; the tests
// declare it first for that reason.
struct Fixture {
  std::unique_ptr<testing::HttpDouble> http;
  std::shared_ptr<httptransport::Transport> transport = httptransport::New();
  testing::AuditRecorder audit;
  bool breaker_open = false;

  Fixture() {
    auto d = testing::HttpDouble::Start();
    // Throws because GoogleTest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!d) throw std::runtime_error(d.error().Text());
    http = std::move(*d);
    http->Script("POST", kPath, {Reply::JSON(200, "{}")});
  }
  Options Opts() {
    Options o;
    // The extra slash makes each test go through the constructor's trimming of the base URL.
    o.BaseURL = http->BaseURL() + "/";
    o.Credentials = std::make_shared<domain::CredentialHolder>();
    o.Credentials->Set({.EdgeServerID = "es-1"});
    // AgentID is left empty on purpose, so that Tick has to fill it in from the credentials.
    o.SnapshotFn = [](const Context&) {
      Snapshot s;
      s.Version = "v1.2.0";
      s.UptimeSeconds = 90;
      s.DevicesTotal = 3;
      s.DevicesOnline = 1;
      s.DevicesOffline = 1;
      return s;
    };
    o.HTTPClient = std::make_shared<httptransport::Client>(transport, 10s);
    o.Period = 60s;
    o.Audit = audit.Func();
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, std::make_shared<logging::CaptureWriter>());
    // Reads the member at each call, so a test can open the breaker after the heartbeat is built.
    o.SkippedByBreaker = [this] { return breaker_open; };
    return o;
  }
  // Joins kind and payload so that a whole audit sequence can be compared in one step, order
  // included.
  std::vector<std::string> Kinds() {
    std::vector<std::string> k;
    for (const auto& e : audit.Entries()) k.push_back(e.Kind + " " + e.Payload);
    return k;
  }
};

TEST(Heartbeat, PostsTheSnapshotWithoutCredentials) {
  Fixture f;
  Heartbeat hb(f.Opts());
  hb.Tick(Context::Background());
  auto reqs = f.http->Requests("POST", kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/v1/agents/es-1/heartbeat");  // one "/" before v1 despite the trailing one
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compared as exact text, which pins the member order, the zero count that is still written and
  // the zero time of last_audit_at.
  EXPECT_EQ(reqs[0].Body,
            R"({"agent_id":"es-1","version":"v1.2.0","uptime_seconds":90,"devices_total":3,"devices_online":1,)"
            R"("devices_degraded":0,"devices_offline":1,"last_audit_at":"0001-01-01T00:00:00Z"})");
  // A first success has no failure to recover from and so leaves no audit entry.
  EXPECT_TRUE(f.audit.Entries().empty());
}

TEST(Heartbeat, FailuresDoubleTheWaitAndRecoveryResetsIt) {
  Fixture f;
  // The three queued failures are answered first; after them the fixture's scripted 200 applies
  // again.
  f.http->Queue("POST", kPath, testing::Times(3, Reply::JSON(503, "{}")));
  Heartbeat hb(f.Opts());
  EXPECT_EQ(hb.ScheduleNext(), 60s);
  // 60 s doubled once, twice and three times. The third value is also exactly the default cap of 8
  // x 60 s.
  const Duration waits[] = {120s, 240s, 480s};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    hb.Tick(Context::Background());
    EXPECT_EQ(hb.ConsecutiveFailures(), i + 1);
    EXPECT_EQ(hb.ScheduleNext(), waits[i]);
  }
  hb.Tick(Context::Background());  // the double answers 200 again
  EXPECT_EQ(hb.ConsecutiveFailures(), 0);
  EXPECT_EQ(hb.ScheduleNext(), 60s);
  EXPECT_EQ(f.Kinds(), (std::vector<std::string>{
                           R"(agent.heartbeat.failed {"consecutive":1,"error":"heartbeat http 503"})",
                           R"(agent.heartbeat.failed {"consecutive":2,"error":"heartbeat http 503"})",
                           R"(agent.heartbeat.failed {"consecutive":3,"error":"heartbeat http 503"})",
                           "agent.heartbeat.recovered {}",
                       }));
  // Capped at MaxBackoff (8 x period by default).
  f.http->Script("POST", kPath, {Reply::JSON(500, "{}")});
  // The count starts from 0 again after the recovery. Five doublings would give 60 x 32 = 1920 s,
  // so 480 s can only come from the cap.
  for (int i = 0; i < 5; ++i) hb.Tick(Context::Background());
  EXPECT_EQ(hb.ScheduleNext(), 480s);
}

TEST(Heartbeat, AnswersBelow400AreSuccessAndOpenBreakerSkips) {
  struct Case {
    const char* name;
    int status;
  };
  // 302 is the case to note: a redirect is not a failure, since only 400 and above count.
  const Case ok[] = {{"204", 204}, {"302", 302}, {"200", 200}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->Script("POST", kPath, {Reply{.Status = c.status}});
    Heartbeat hb(f.Opts());
    hb.Tick(Context::Background());
    EXPECT_EQ(hb.ConsecutiveFailures(), 0);
  }
  Fixture f;
  f.http->Script("POST", kPath, {Reply::JSON(503, "{}")});
  Heartbeat hb(f.Opts());
  hb.Tick(Context::Background());
  ASSERT_EQ(hb.ScheduleNext(), 120s);
  // Opened after one real failure, so the test can tell a skip from both a failure, which would
  // raise the wait to 240 s, and a success, which would reset it to 60 s.
  f.breaker_open = true;
  hb.Tick(Context::Background());
  hb.Tick(Context::Background());
  EXPECT_EQ(hb.ScheduleNext(), 120s);
  // Only the post made before the breaker opened has reached the double.
  EXPECT_EQ(f.http->Count("POST", kPath), 1u);
  auto kinds = f.Kinds();
  // One failure and two skips: each skipped post is audited by itself.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[1], "agent.heartbeat.skipped_circuit_open {}");
}

TEST(Heartbeat, RunWaitsOnePeriodFirstAndEndsOnCancel) {
  Fixture f;
  auto clock = std::make_shared<ManualClock>();
  auto o = f.Opts();
  o.Clock = clock;
  Heartbeat hb(std::move(o));
  auto [ctx, cancel] = Context::Background().WithCancel();
  testing::CancelOnExit guard{cancel};
  // The thread gets its own copy of ctx. Run ends with the context's error, which is checked on
  // that thread once cancel is called below.
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(Is(hb.Run(ctx).error(), ErrCanceled())); });
  // Time may move only once Run is asleep. An earlier Advance would pass before the sleep began,
  // and the post would then be due a period later than the test expects.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Run is already in its first sleep, so a count of 0 shows that it waits before it posts.
  EXPECT_EQ(f.http->Count("POST", kPath), 0u);
  clock->Advance(60s);
  EXPECT_TRUE(f.http->WaitForCount("POST", kPath, 1));
  cancel();
  run.join();
}

TEST(Heartbeat, WithoutAnIDNothingIsSentUntilTheHolderGetsOne) {
  Fixture f;
  auto clock = std::make_shared<ManualClock>();
  auto creds = std::make_shared<domain::CredentialHolder>();
  auto o = f.Opts();
  o.Clock = clock;
  o.Credentials = creds;
  Heartbeat hb(std::move(o));
  auto [ctx, cancel] = Context::Background().WithCancel();
  testing::CancelOnExit guard{cancel};
  std::jthread run([&, ctx = ctx] { (void)hb.Run(ctx); });
  // Ten periods go by without an id. Run should be waiting on the holder and not on the clock, so
  // no sleeper is expected.
  clock->Advance(10min);
  EXPECT_EQ(clock->Sleepers(), 0);
  EXPECT_EQ(f.http->Count("POST", kPath), 0u);
  domain::Credential c;
  c.EdgeServerID = "es-late";
  c.RefreshToken = "r";
  creds->Set(c);
  // The new id wakes Run, which then starts a full period of sleep; the post follows only after
  // the next Advance.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(60s);
  ASSERT_TRUE(f.http->WaitForCount("POST", kPath, 1));
  EXPECT_EQ(f.http->Requests("POST", kPath)[0].Target, "/v1/agents/es-late/heartbeat");
  cancel();
  run.join();

  // Without a holder (an empty one of its own), Run only waits for the end.
  Fixture g;
  auto o2 = g.Opts();
  // The constructor replaces the null holder with an empty one that nobody else fills, so Run
  // never gets an id.
  o2.Credentials = nullptr;
  Heartbeat idle(std::move(o2));
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  std::jthread r2([&, ctx2 = ctx2] { EXPECT_TRUE(Is(idle.Run(ctx2).error(), ErrCanceled())); });
  cancel2();
  r2.join();
  // Counts requests on all paths, not just the heartbeat's.
  EXPECT_EQ(g.http->Requests().size(), 0u);
}

TEST(LivenessSnapshot, CountsCamerasByConnectivity) {
  // A fixed start keeps the uptimes independent of when the test runs.
  const SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 50);
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    SysTime now;
    int64_t uptime;
    int total, online, degraded, offline;
  } cases[] = {
      {"no camera", {}, start + 1500ms, 1, 0, 0, 0, 0},
      {"each status once", {"online", "degraded", "offline"}, start + 90s, 90, 3, 1, 1, 1},
      {"unknown status counts in the total only", {"online", "online", "probing"}, start, 0, 3, 2, 0, 0},
  };
  // The first case has an uptime of 1500 ms and expects 1, which shows the rounding down. In the
  // last one "probing" makes the total 3 while the three counts add up to 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = LivenessSnapshot("es-1", start, c.now, c.statuses);
    EXPECT_EQ(s.AgentID, "es-1");
    EXPECT_EQ(s.Version, version::Version());
    EXPECT_EQ(s.UptimeSeconds, c.uptime);
    EXPECT_EQ(s.DevicesTotal, c.total);
    EXPECT_EQ(s.DevicesOnline, c.online);
    EXPECT_EQ(s.DevicesDegraded, c.degraded);
    EXPECT_EQ(s.DevicesOffline, c.offline);
  }
}

}  // namespace
}  // namespace fp::heartbeat
