/*
 * Runs the sync loops and their supervisor against a real store and a real HTTP client that talks
 * to a local double of the platform. A test sets the double's answer, calls Run on a loop, then
 * checks what reached the store, the audit trail, the bookkeeping row and the double's request
 * log. Single-loop tests call Run directly on the test thread, while the supervisor tests start
 * threads and move time by hand. In those, a test has to wait until the loops are asleep again
 * before it advances the clock, or a turn could be missed.
 */
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cindralclient/client.h"
#include "httptransport/transport.h"
#include "jsonpool/parse.h"
#include "storage/repositories/masks.h"
#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/instant_clock.h"
#include "testing/platform_fixtures.h"

namespace fp::sync {
namespace {

using namespace std::chrono_literals;
using testing::PlatformDouble;
using testing::Reply;

// Loops over a real store and a real client against the platform double.
struct Fixture : testing::PlatformStore {
  std::unique_ptr<cindralclient::Client> client;
  // Shared by the loops built from this fixture, so where several of them run, their entries are
  // mixed in one list.
  testing::AuditRecorder audit;
  // The values handed to the config loop's pause callback, oldest first. It is a plain vector
  // written on whichever thread calls Run, so it must not be read while a supervisor thread is
  // still running the config loop.
  std::vector<bool> paused;

  // Gives the double, the client's credential holder and the identity row the same server id and
  // refresh token. They have to agree: the client presents the holder's credential, and the
  // handshake tests compare the row with what the double answers.
  Fixture() {
    platform->SetRefreshToken("ref-seed");
    cindralclient::Options o;
    o.BaseURL = platform->BaseURL();
    o.InstanceID = "es-double-1";
    o.Credentials = std::make_shared<domain::CredentialHolder>();
    o.Credentials->Set({.EdgeServerID = "es-double-1", .RefreshToken = "ref-seed"});
    o.HTTPClient = std::make_shared<httptransport::Client>(httptransport::New(), 5s);
    o.Clock = std::make_shared<testing::InstantClock>();
    client = cindralclient::New(std::move(o));
    domain::EdgeServer id;
    id.EdgeServerID = "es-double-1";
    // A name the double does not use, so that a handshake which rewrites the row is visible: it
    // becomes "double edge".
    id.Name = "old";
    id.RefreshToken = "ref-seed";
    // Starts out filled in, so the handshake test can tell a cleared address from one that was
    // never set.
    id.FerrandBaseURL = "https://ingest.example";
    (void)repositories::NewIdentity(store->DB()).Upsert(Context::Background(), id);
  }
  storage::DB db() { return store->DB(); }
  // Builds a new loop over the same store. The last paused value lives in the loop object, not in
  // the store, so a test about repeated answers has to keep using one loop: a second one would
  // call back again on its first full answer. The lambdas hold the fixture's address, so the loop
  // must not outlive the fixture.
  std::unique_ptr<Config> NewConfig() {
    ConfigDeps d;
    d.Cindral = [this](const Context& c, std::string_view e) { return client->GetConfig(c, e); };
    auto cfg = repositories::NewConfig(db());
    d.ConfigRepo = [cfg](const Context& c, const std::map<std::string, std::string>& m) { return cfg.Replace(c, m); };
    auto tags = repositories::NewHostTags(db());
    d.TagsRepo = [tags](const Context& c, const std::map<std::string, std::string>& m, std::string_view s) {
      return tags.Replace(c, m, s);
    };
    d.State = StateStoreOf(repositories::NewSyncState(db()));
    d.Audit = audit.Func();
    d.OnPausedChanged = [this](bool p) { paused.push_back(p); };
    return std::make_unique<Config>(std::move(d));
  }
  // Leaves Clock unset, so the mask rows are stamped with the system time and tests here do not
  // compare their update time.
  std::unique_ptr<Devices> NewDevices() {
    DevicesDeps d;
    d.Cindral = [this](const Context& c, std::string_view e) { return client->GetDevices(c, e); };
    auto devs = repositories::NewDevices(db());
    d.Repo = [devs](const Context& c, const std::vector<domain::Device>& v) { return devs.Replace(c, v); };
    d.State = StateStoreOf(repositories::NewSyncState(db()));
    d.Audit = audit.Func();
    auto masks = repositories::NewCameraMask(db());
    d.Masks = [masks](const Context& c, std::string_view id, std::string_view st, std::string_view m, std::string_view src,
                      int64_t at) { return masks.Upsert(c, id, st, m, src, at); };
    return std::make_unique<Devices>(std::move(d));
  }
  // Leaves the credential holder out, so a loop from here refreshes the identity row and no
  // holder. The test for the holder assembles its own dependencies for that reason.
  std::unique_ptr<Handshake> NewHandshake() {
    HandshakeDeps d;
    d.Cindral = [this](const Context& c, const HandshakeRequest& r) { return client->Handshake(c, r); };
    d.Identity = domain::IdentityStoreOf(repositories::NewIdentity(db()));
    d.Audit = audit.Func();
    return std::make_unique<Handshake>(std::move(d));
  }
  // Dereferences the result unchecked, so a failed read is not reported as a test failure. An
  // endpoint with nothing recorded is expected to give a row with zero failures, which the stop
  // test relies on.
  repositories::SyncStateRow Row(std::string_view ep) {
    return *repositories::NewSyncState(db()).Get(Context::Background(), ep);
  }
};

TEST(SyncConfig, StoresFlattenedConfigAndTagsThen304OnlyBookkeeping) {
  Fixture f;
  // Holds two members named "tags": the one under "data" is the source of the host tags, the one
  // under "config" has to be dropped when the configuration is flattened.
  f.platform->SetConfigBody(
      R"({"ok":true,"data":{"paused":false,"tags":{"site":"north"}},)"
      R"("config":{"update.enabled":true,"update.window":"02:00-04:00","n":300,"tags":{"x":"y"}}})");
  auto loop = f.NewConfig();
  ASSERT_TRUE(loop->Run(Context::Background()));
  auto all = repositories::NewConfig(f.db()).All(Context::Background());
  ASSERT_TRUE(all);
  // The number 300 and the boolean true come back as their JSON text, the string without its
  // quotes, and "tags" is missing.
  EXPECT_EQ(*all, (std::map<std::string, std::string>{
                      {"n", "300"}, {"update.enabled", "true"}, {"update.window", "02:00-04:00"}}));
  auto tags = repositories::NewHostTags(f.db()).All(Context::Background());
  EXPECT_EQ(*tags, (std::map<std::string, std::string>{{"site", "north"}}));
  EXPECT_EQ(f.paused, std::vector<bool>{false});  // the first full config calls back even when not paused
  EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"sync.config.success"});
  auto row = f.Row("config");
  EXPECT_EQ(row.ETag, f.platform->ConfigETag());

  ASSERT_TRUE(loop->Run(Context::Background()));  // 304
  // Still the one entry of the first pass: an unchanged answer is not audited.
  EXPECT_EQ(f.audit.Kinds().size(), 1u);
  EXPECT_EQ(f.paused.size(), 1u);
  EXPECT_EQ(f.Row("config").ETag, row.ETag);
  // Proves that the second pass sent the stored ETag, so the double had grounds to answer 304
  // instead of repeating the body.
  auto last = f.platform->Http().Requests("GET", PlatformDouble::kConfig).back();
  EXPECT_EQ(last.Header("If-None-Match"), row.ETag);

  // A different body gets past the ETag check. It turns paused from false to true, which calls
  // back once more, and its empty "config" must empty the table, because the rows are replaced as
  // a set and not merged.
  f.platform->SetConfigBody(R"({"data":{"paused":true,"tags":{}},"config":{}})");
  ASSERT_TRUE(loop->Run(Context::Background()));
  EXPECT_EQ(f.paused, (std::vector<bool>{false, true}));
  EXPECT_TRUE(repositories::NewConfig(f.db()).All(Context::Background())->empty());
}

TEST(SyncConfig, FailuresAreRecordedAndRefusalEndsTheRun) {
  Fixture f;
  f.platform->Http().Script("GET", PlatformDouble::kConfig, {Reply::JSON(404, R"({"title":"gone"})")});
  auto loop = f.NewConfig();
  // Run succeeds although the platform answered 404: the failure goes to the audit and the state
  // row, and the supervisor has nothing to act on.
  ASSERT_TRUE(loop->Run(Context::Background()));
  EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"sync.config.fail"});
  EXPECT_EQ(f.Row("config").ConsecutiveFailures, 1);
  f.platform->SetRefuseAll(true);
  f.platform->Http().Script("GET", PlatformDouble::kConfig, {Reply::JSON(401, "{}")});
  auto st = loop->Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCredentialRefused(st.error()));
  // The 1 is left over from the 404 above; had the refusal been counted too, it would be 2.
  EXPECT_EQ(f.Row("config").ConsecutiveFailures, 1);  // nothing recorded for a refusal
}

TEST(SyncDevices, ReplacesDevicesAndImportsMasks) {
  Fixture f;
  // Covers the mask shapes in one answer: cam-1 has a polygon with an extra member, a point with
  // an extra coordinate and an object without points; cam-2 has an empty array; cam-3 has an
  // object where the array belongs.
  f.platform->SetDevicesJSON(R"([
    {"id":"cam-1","name":"A","stream_url":"rtsp://127.0.0.1/a","enabled":true,
     "config":{"motion_ignore_masks":[{"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}],"label":{"a":[1]}},
                                      {"points":[{"x":0.5,"y":0.25,"z":7}]},{}]}},
    {"id":"cam-2","name":"B","enabled":false,"config":{"motion_ignore_masks":[]}},
    {"id":"cam-3","name":"C","config":{"motion_ignore_masks":{"not":"array"}}}
  ])");
  auto loop = f.NewDevices();
  ASSERT_TRUE(loop->Run(Context::Background()));
  auto devs = repositories::NewDevices(f.db()).List(Context::Background());
  ASSERT_TRUE(devs);
  ASSERT_EQ(devs->size(), 3u);
  EXPECT_EQ((*devs)[0].ID, "cam-1");
  // The answer gave no geolocation, yet the column holds an empty JSON object, so readers can
  // parse it without a special case.
  EXPECT_EQ((*devs)[0].Geolocation.MetaJSON, "{}");
  // Stored in their one form: polygons of points and nothing else.
  const std::string stored = R"([{"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]},)"
                             R"({"points":[{"x":0.5,"y":0.25}]},{"points":[]}])";
  auto masks = repositories::NewCameraMask(f.db()).Get(Context::Background(), "cam-1", "");
  EXPECT_EQ(masks.MasksJSON, stored);
  auto audits = f.audit.Entries();
  // Three entries for three cameras, but not one per camera: cam-2's empty array is neither
  // applied nor reported, and the last entry belongs to the pass as a whole.
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].Kind, "motiongate.masks_applied");
  // The count is of mask objects, so the one without points is included: 3, not 2.
  EXPECT_EQ(audits[0].Payload, R"({"device":"cam-1","count":3})");
  // A malformed mask set is reported for its own camera and does not stop the pass: all three
  // devices are stored and the pass still ends in success.
  EXPECT_EQ(audits[1].Kind, "motiongate.mask_invalid");
  EXPECT_EQ(audits[1].Payload, R"({"device":"cam-3","error":"invalid masks array"})");
  EXPECT_EQ(audits[2].Kind, "sync.devices.success");
  EXPECT_EQ(audits[2].Payload, R"({"count":3})");

  // 304: bookkeeping only.
  ASSERT_TRUE(loop->Run(Context::Background()));
  EXPECT_EQ(f.audit.Entries().size(), 3u);
  // A list without masks leaves the stored ones alone; a missing device goes.
  f.platform->SetDevicesJSON(R"([{"id":"cam-1","name":"A","config":{}}])");
  // The device list is replaced as a whole, so cam-2 and cam-3 disappear. Masks are written only
  // when a device's answer brings some, so an absent member does not mean "delete".
  ASSERT_TRUE(loop->Run(Context::Background()));
  EXPECT_EQ(repositories::NewDevices(f.db()).List(Context::Background())->size(), 1u);
  EXPECT_EQ(repositories::NewCameraMask(f.db()).Get(Context::Background(), "cam-1", "").MasksJSON, stored);
}

// Platform answers nested at every depth around the bound, and far past it:
// a member that deep (a device's settings, its location's metadata, a mask
// set, a configuration value) is refused with the whole answer, before
// anything writes it again, and the next tick asks again.
struct DepthCase {
  std::string name;
  int depth;  // of the whole answer
};

// Gives a value exactly n levels deep: 2 yields [[]]. n must be at least 1, since 0 yields no JSON
// value at all; the smallest used here is 63 - 6 = 57.
std::string NestedArrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

class SyncDepth : public ::testing::TestWithParam<DepthCase> {
 protected:
  // The bound itself is still accepted: with a limit of 64, depths 63 and 64 pass and 65 is
  // refused.
  bool Accepted() const { return GetParam().depth <= jsonpool::kMaxDepth; }
};

TEST_P(SyncDepth, DeviceAnswersDeeperThanTheBoundAreRefusedWhole) {
  // {"devices":[{...}]} puts a device's members at depth 3.
  struct Member {
    std::string name;
    std::function<std::string(int)> device;  // the device with a member nested n deep
    // Subtracted from the wanted depth to get the number of arrays. For "config" the levels are
    // the answer, the device list, the device and its settings, 4 in all, so depth 64 takes 60
    // arrays. A mask set adds its array and the mask object, which makes 6 and leaves 58.
    int above;                                // levels above the nested value
  };
  const std::vector<Member> members = {
      {"config", [](int n) { return R"({"id":"cam-1","config":{"k":)" + NestedArrays(n) + "}}"; }, 4},
      {"meta", [](int n) { return R"({"id":"cam-1","geolocation":{"meta":)" + NestedArrays(n) + "}}"; }, 4},
      {"masks",
       [](int n) {
         // The mask also carries a valid point, so that an accepted answer has something to store
         // while the deep member "n" is discarded.
         return R"({"id":"cam-1","config":{"motion_ignore_masks":[{"points":[{"x":0.5,"y":0.5}],"n":)" +
                NestedArrays(n) + "}]}}";
       },
       6},
  };
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    // A new store and recorder for each member, because the refused branch expects no devices and
    // exactly one audit entry.
    Fixture f;
    f.platform->SetDevicesJSON("[" + m.device(GetParam().depth - m.above) + "]");
    auto loop = f.NewDevices();
    // Passes for refused answers too: a decoding failure is recorded like any other platform
    // failure and not returned.
    ASSERT_TRUE(loop->Run(Context::Background()));
    auto devs = repositories::NewDevices(f.db()).List(Context::Background());
    ASSERT_TRUE(devs);
    if (Accepted()) {
      EXPECT_EQ(devs->size(), 1u);
      // Looks at the last entry alone, since the masks case audits its applied masks before the
      // success.
      EXPECT_EQ(f.audit.Kinds().back(), "sync.devices.success");
      EXPECT_EQ(f.Row("devices").LastError, "");
      if (m.name == "masks") {
        // The extra member is not kept, however deep it was.
        EXPECT_EQ(repositories::NewCameraMask(f.db()).Get(Context::Background(), "cam-1", "").MasksJSON,
                  R"([{"points":[{"x":0.5,"y":0.5}]}])");
      }
    } else {
      EXPECT_TRUE(devs->empty());
      EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"sync.devices.fail"});
      EXPECT_EQ(f.Row("devices").LastError, "decode devices: JSON nested deeper than 64 levels");
      // The refused answer's ETag must not be kept. If it were, the next request could be answered
      // with 304 and the device list would never be stored.
      EXPECT_EQ(f.Row("devices").ETag, "");
    }
  }
}

// Two levels lie above the value, the answer and its "config" object, so depth 64 takes 62 arrays.
// An accepted value is stored as one row under "k", however deep it is.
TEST_P(SyncDepth, ConfigAnswersDeeperThanTheBoundAreRefusedWhole) {
  Fixture f;
  // {"config":{"k":...}} puts a value at depth 2.
  f.platform->SetConfigBody(R"({"data":{"paused":false,"tags":{}},"config":{"k":)" +
                            NestedArrays(GetParam().depth - 2) + "}}");
  auto loop = f.NewConfig();
  ASSERT_TRUE(loop->Run(Context::Background()));
  auto all = repositories::NewConfig(f.db()).All(Context::Background());
  ASSERT_TRUE(all);
  if (Accepted()) {
    EXPECT_EQ(all->size(), 1u);
    EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"sync.config.success"});
  } else {
    EXPECT_TRUE(all->empty());
    EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"sync.config.fail"});
    EXPECT_EQ(f.Row("config").LastError, "decode config: JSON nested deeper than 64 levels");
  }
}

// The three values around the limit catch an off-by-one. The last is far deeper than a parser that
// recurses once per level could be expected to survive on an ordinary stack, so the limit has to
// take effect during parsing and not after it.
INSTANTIATE_TEST_SUITE_P(Depths, SyncDepth,
                         ::testing::Values(DepthCase{"just_under", jsonpool::kMaxDepth - 1},
                                           DepthCase{"at_bound", jsonpool::kMaxDepth},
                                           DepthCase{"just_over", jsonpool::kMaxDepth + 1},
                                           DepthCase{"two_hundred_thousand", 200000}),
                         [](const auto& info) { return info.param.name; });

// The body of each redirect is a well-formed empty list. If the status were ignored, replacing the
// devices with it would delete both cameras.
TEST(SyncDevices, RedirectWithAnEmptyListDeletesNoCamera) {
  Fixture f;
  f.platform->SetDevicesJSON(R"([{"id":"cam-1","name":"A","enabled":true},{"id":"cam-2","name":"B"}])");
  auto loop = f.NewDevices();
  ASSERT_TRUE(loop->Run(Context::Background()));
  ASSERT_EQ(repositories::NewDevices(f.db()).List(Context::Background())->size(), 2u);
  // Taken after the good answer and compared after each redirect: a changed value would let a
  // later 304 confirm a list that was never applied.
  const std::string etag = f.Row("devices").ETag;
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    f.platform->Http().Script("GET", PlatformDouble::kDevices,
                              {Reply::JSON(status, R"({"devices":[]})").With("Location", "http://127.0.0.1:9/x")});
    ASSERT_TRUE(loop->Run(Context::Background()));
    EXPECT_EQ(repositories::NewDevices(f.db()).List(Context::Background())->size(), 2u);
    // A redirect counts as a failed call, and Run still returns success, so the loop carries on at
    // its next tick.
    EXPECT_EQ(f.audit.Kinds().back(), "sync.devices.fail");
    EXPECT_EQ(f.Row("devices").ETag, etag);  // nothing of the answer kept
  }
}

// A call cut short by the agent's own stop is no failure of the
// platform's: nothing is recorded or audited. One that runs out of its
// turn is a failure like any other.
TEST(SyncDevices, CallCutByTheStopIsNoFailureButOneOutOfTimeIs) {
  Fixture f;
  auto loop = f.NewDevices();
  // Held for 30 s, longer than either half of the test lets its call last, so neither call can end
  // with the body. The list is empty, so it would also count as a success if it did arrive. One
  // copy is scripted for each of the two runs.
  const Reply held{.Status = 200, .Body = R"({"devices":[]})", .Delay = 30s};
  f.platform->Http().Script("GET", PlatformDouble::kDevices, {held, held});
  {
    auto run = Context::Background().WithCancel();
    // Cancels only after the request has reached the double, so the stop lands in the middle of a
    // call and not before it began. Declared after the context it uses, the thread is joined
    // before that context goes away.
    std::jthread stopper([&] {
      (void)f.platform->Http().WaitForCount("GET", PlatformDouble::kDevices, 1, 20s);
      run.cancel();
    });
    auto st = loop->Run(run.ctx);
    // Here Run does return an error, unlike for a platform failure: the caller's own context has
    // ended.
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled())) << st.error().Text();
  }
  EXPECT_TRUE(f.audit.Kinds().empty());
  EXPECT_EQ(f.Row("devices").ConsecutiveFailures, 0);

  // Plays the part of the deadline the supervisor sets for a turn. The context ends here as well,
  // but by running out of time, and that is recorded and Run returns success.
  auto call = Context::Background().WithTimeout(1s);
  ASSERT_TRUE(loop->Run(call.ctx));
  EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"sync.devices.fail"});
  EXPECT_EQ(f.Row("devices").ConsecutiveFailures, 1);
}

TEST(SyncHandshake, NewIngestAddressReachesTheCredentialHolder) {
  Fixture f;
  // Separate from the holder inside the fixture's client, so the change seen below can only come
  // from the handshake loop.
  auto holder = std::make_shared<domain::CredentialHolder>();
  holder->Set(domain::Credential{"es-double-1", "", "ref-seed", "https://ingest.example"});
  f.platform->SetFerrandBaseURL("https://ingest-2.example");
  HandshakeDeps d;
  d.Cindral = [&](const Context& c, const HandshakeRequest& r) { return f.client->Handshake(c, r); };
  d.Identity = domain::IdentityStoreOf(repositories::NewIdentity(f.db()));
  d.Audit = f.audit.Func();
  d.Credentials = holder;
  Handshake loop(std::move(d));
  // Taken before the pass, because a reader can notice a new credential by the version having
  // grown.
  const auto before = holder->Version();
  ASSERT_TRUE(loop.Run(Context::Background()));
  // Upload and telemetry read the holder for every call: the new address
  // is theirs from the next one on.
  EXPECT_EQ(holder->Get().FerrandBaseURL, "https://ingest-2.example");
  EXPECT_GT(holder->Version(), before);
  auto row = repositories::NewIdentity(f.db()).Get(Context::Background());
  // Two checks: the read itself succeeded, and it found a row.
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->FerrandBaseURL, "https://ingest-2.example");
}

TEST(SyncHandshake, RewritesTheIdentityButNeverBlanksIt) {
  Fixture f;
  auto loop = f.NewHandshake();
  ASSERT_TRUE(loop->Run(Context::Background()));
  auto id = **repositories::NewIdentity(f.db()).Get(Context::Background());
  EXPECT_EQ(id.Name, "double edge");
  EXPECT_EQ(id.FerrandBaseURL, "");  // the answer's empty ingest URL clears it
  // The handshake rewrites the row, so the token has to be carried over; losing it would leave the
  // agent unable to authenticate after a restart.
  EXPECT_EQ(id.RefreshToken, "ref-seed");  // kept as the row holds it
  EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"sync.handshake.success"});

  // HTTP 200 and "ok", but no identity inside. This has to count as a failure: applying it would
  // overwrite the id and the name with blanks.
  f.platform->Http().Script("POST", PlatformDouble::kHandshake, {Reply::JSON(200, R"({"ok":true,"data":{}})")});
  ASSERT_TRUE(loop->Run(Context::Background()));
  auto same = **repositories::NewIdentity(f.db()).Get(Context::Background());
  EXPECT_EQ(same.EdgeServerID, "es-double-1");
  EXPECT_EQ(same.Name, "double edge");
  EXPECT_EQ(f.audit.Kinds().back(), "sync.handshake.fail");
}

// Counts runs; fails with the given error.
class CountingLoop final : public Loop {
 public:
  explicit CountingLoop(std::optional<Error> err = std::nullopt) : err_(std::move(err)) {}
  // Atomic because a supervisor thread counts while the test thread reads. A run is counted before
  // it fails, so failing runs are included.
  std::atomic<int> runs{0};
  Status Run(const Context&) override {
    ++runs;
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  std::optional<Error> err_;
};

// A manual clock that counts the sleeps begun on it, so a test knows when
// the sleeper has gone round its loop once more.
class CountingClock final : public Clock {
 public:
  SysTime Now() const override { return inner_.Now(); }
  SteadyTime Steady() const override { return inner_.Steady(); }
  bool SleepUntilSteady(const Context& ctx, SteadyTime t) const override {
    // Counted just before the wait starts, so a caller that sees the new count may be slightly
    // ahead of the sleeper. That does no harm, because the wake-up time is absolute and an advance
    // in between still reaches it.
    ++calls_;
    return inner_.SleepUntilSteady(ctx, t);
  }
  bool SleepUntil(const Context& ctx, SysTime t) const override {
    ++calls_;
    return inner_.SleepUntil(ctx, t);
  }
  void Advance(Duration d) { inner_.Advance(d); }
  int Calls() const { return calls_.load(); }

 private:
  ManualClock inner_;
  // Mutable because the clock's sleep methods are const, atomic because the four loop threads
  // share the clock.
  mutable std::atomic<int> calls_{0};
};

TEST(SyncSupervisor, RunsLoopsOnTheirPeriodsOnlyOnlineWithIdentity) {
  auto clock = std::make_shared<CountingClock>();
  auto hb = std::make_shared<CountingLoop>();
  // Fails on each run with an ordinary error, which the supervisor has to drop without disturbing
  // this loop's schedule or the others.
  auto dev = std::make_shared<CountingLoop>(Error("devices down"));
  auto cfg = std::make_shared<CountingLoop>();
  auto hs = std::make_shared<CountingLoop>();
  std::atomic<bool> online{false}, identity{true};
  Supervisor sup(SupervisorOptions{.Devices = dev,
                                   .Config = cfg,
                                   .Heartbeat = hb,
                                   .HandshakeLoop = hs,
                                   .IsOnline = [&] { return online.load(); },
                                   .HasIdentity = [&] { return identity.load(); },
                                   .Clock = clock});
  auto [ctx, cancel] = Context::Background().WithCancel();
  testing::CancelOnExit guard{cancel};
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(Is(sup.Run(ctx).error(), ErrCanceled())); });
  // One sleeper per loop, each on its own thread.
  ASSERT_TRUE(fp::testing::Eventually([&] { return clock->Calls() == 4; }));
  // Advances the clock and waits until the `due` loops woken went round
  // once and sleep again.
  auto step = [&](Duration d, int due) {
    // Read before the advance: afterwards, woken loops may already have begun their next sleep and
    // would be missed.
    const int before = clock->Calls();
    clock->Advance(d);
    ASSERT_TRUE(fp::testing::Eventually([&] { return clock->Calls() >= before + due; }));
  };
  // At 30 s the heartbeat alone is due, hence one sleeper to wait for.
  step(30s, 1);  // offline: skipped, not made up later
  EXPECT_EQ(hb->runs.load(), 0);
  online = true;
  step(30s, 3);  // heartbeat, devices and config due at 60 s
  EXPECT_EQ(hb->runs.load(), 1);
  EXPECT_EQ(dev->runs.load(), 1);
  EXPECT_EQ(cfg->runs.load(), 1);
  identity = false;
  // At 90 s the heartbeat is due again and is skipped for lack of an identity, so its count stays
  // at 1.
  step(30s, 1);
  EXPECT_EQ(hb->runs.load(), 1);
  identity = true;
  // Jumps to 6 h 90 s, where all four loops are overdue. The handshake runs for the first time,
  // which also shows that it does not run at start.
  step(6h, 4);
  EXPECT_EQ(hs->runs.load(), 1);
  // The jump spans 720 heartbeat periods but adds a single run, from 1 to 2.
  EXPECT_EQ(hb->runs.load(), 2);  // missed ticks are served once
  cancel();
  run.join();

  // A refused credential from any loop ends the run with it.
  auto refused = std::make_shared<CountingLoop>(cindralclient::ErrUnauthorized());
  // Sets one loop and leaves the others null, which the supervisor has to accept. The instant
  // clock makes the turn come without an advance, so Run can be called on the test thread; nothing
  // cancels its context, so it returns only because of the refusal.
  Supervisor sup2(SupervisorOptions{.Heartbeat = refused,
                                    .IsOnline = [] { return true; },
                                    .HasIdentity = [] { return true; },
                                    .Clock = std::make_shared<testing::InstantClock>()});
  auto st = sup2.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), cindralclient::ErrUnauthorized()));
}

// The four real loops over the real client against the double, scheduled
// on a manual clock, so each turn is one Advance.
struct Scheduled : Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Supervisor> sup;
  Context::WithCancelResult run = Context::Background().WithCancel();
  std::jthread thread;

  // Kept apart from construction so that a test can set up the double's answers before the first
  // turn, and because fatal assertions need a function returning void. Such a failure leaves Start
  // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start() {
    HeartbeatDeps hd;
    hd.Cindral = [this](const Context& c, const HeartbeatRequest& r) { return client->PostHeartbeat(c, r); };
    hd.State = StateStoreOf(repositories::NewSyncState(db()));
    hd.Audit = audit.Func();
    sup = std::make_unique<Supervisor>(SupervisorOptions{.Devices = NewDevices(),
                                                         .Config = NewConfig(),
                                                         .Heartbeat = std::make_shared<Heartbeat>(std::move(hd)),
                                                         .HandshakeLoop = NewHandshake(),
                                                         .IsOnline = [] { return true; },
                                                         .HasIdentity = [] { return true; },
                                                         .Clock = clock});
    thread = std::jthread([this] { (void)sup->Run(run.ctx); });
    // The loops must have fixed their first due times before the clock moves. One that started
    // later would count its period from the advanced time and miss the turn the test expects.
    ASSERT_TRUE(clock->WaitForSleepers(4));
  }
  // The order matters. Cancelling ends a call that is still held, and joining ensures that no loop
  // is using the client; only then can the supervisor, the client and the double's server go. The
  // thread may not be joinable if the test ended before Start launched it.
  ~Scheduled() {
    run.cancel();
    if (thread.joinable()) thread.join();
    sup.reset();
    client.reset();           // closes its kept-alive connections
    platform->Http().Stop();  // ends a held answer at once
  }
  std::size_t Beats() { return platform->Http().Count("POST", PlatformDouble::kHeartbeat); }
};

TEST(SyncSupervisor, SlowOrRateLimitedEndpointDelaysOnlyItsOwnLoop) {
  struct Case {
    const char* name;
    Reply devices;  // the devices route's answer
  };
  const Case cases[] = {
      // Held far past the loop's period: the call ends at its deadline.
      {"devices trickle", Reply{.Status = 200, .Body = R"({"devices":[]})", .Delay = std::chrono::minutes(10)}},
      {"devices rate limited", Reply::JSON(429, "{}").With("Retry-After", "600")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduled f;
    f.platform->Http().Script("GET", PlatformDouble::kDevices, {c.devices});
    ASSERT_NO_FATAL_FAILURE(f.Start());
    f.clock->Advance(60s);  // heartbeat, devices and config fall due together
    ASSERT_TRUE(f.platform->Http().WaitForCount("GET", PlatformDouble::kDevices, 1));
    // Config answers while the devices call is held or has just been rate limited, so the two do
    // not wait for each other.
    ASSERT_TRUE(f.platform->Http().WaitForCount("GET", PlatformDouble::kConfig, 1));
    // Whatever the devices call does, the heartbeat keeps its 30 s cadence.
    for (std::size_t turn = 1; turn <= 3; ++turn) {
      const std::size_t before = f.Beats();
      f.clock->Advance(30s);
      ASSERT_TRUE(f.platform->Http().WaitForCount("POST", PlatformDouble::kHeartbeat, before + 1)) << turn;
    }
    // By now devices and config were due once more (at 120 s): config ran,
    // devices did not start a second call (held, or deferred for 600 s).
    ASSERT_TRUE(f.platform->Http().WaitForCount("GET", PlatformDouble::kConfig, 2));
    // Both cases end with the same count for different reasons: in one the first call is still
    // open, in the other the loop is skipping its ticks.
    EXPECT_EQ(f.platform->Http().Count("GET", PlatformDouble::kDevices), 1u);
  }
}

TEST(SyncSupervisor, RetryAfterLongerThanThePeriodDefersOnlyThatLoop) {
  Scheduled f;
  // Received at 60 s, so the loop may call again from 60 + 600 = 660 s.
  f.platform->Http().Queue("GET", PlatformDouble::kDevices, {Reply::JSON(429, "{}").With("Retry-After", "600")});
  ASSERT_NO_FATAL_FAILURE(f.Start());
  f.clock->Advance(60s);
  ASSERT_TRUE(f.platform->Http().WaitForCount("GET", PlatformDouble::kDevices, 1));
  // Once all four sleep again, the devices loop has recorded its failure and taken note of the
  // wait, so the checks and the next advance do not race with it.
  ASSERT_TRUE(f.clock->WaitForSleepers(4));
  EXPECT_EQ(f.audit.Count("sync.devices.fail"), 1);
  // Covers 120 s to 600 s. Config runs once a minute from 60 s on, so its request count equals the
  // minute.
  for (int minute = 2; minute <= 10; ++minute) {
    f.clock->Advance(60s);
    ASSERT_TRUE(f.platform->Http().WaitForCount("GET", PlatformDouble::kConfig, static_cast<std::size_t>(minute)));
    // Waits until the devices loop has gone through its skipped tick as well; checking earlier
    // could miss a call it was about to make.
    ASSERT_TRUE(f.clock->WaitForSleepers(4));
    EXPECT_EQ(f.platform->Http().Count("GET", PlatformDouble::kDevices), 1u) << minute;
  }
  // 660 s: the wait asked for has passed, and the answer is applied.
  f.clock->Advance(60s);
  // The tick at 660 s falls exactly on the end of the wait and is served, not put off by another
  // period.
  ASSERT_TRUE(f.platform->Http().WaitForCount("GET", PlatformDouble::kDevices, 2));
  // Polled, because the request is counted when it reaches the double, before the loop has stored
  // and audited the answer.
  ASSERT_TRUE(fp::testing::Eventually([&] { return f.audit.Count("sync.devices.success") == 1; }));
}

TEST(SyncHeartbeat, PostsAndRecords) {
  Fixture f;
  HeartbeatDeps d;
  d.Cindral = [&](const Context& c, const HeartbeatRequest& r) { return f.client->PostHeartbeat(c, r); };
  // Fills in the agent version and leaves the sync time alone, so the time checked below must come
  // from the loop.
  d.Snapshot = [](const Context&) {
    HeartbeatRequest r;
    r.AgentVersion = "v1";
    return r;
  };
  d.State = StateStoreOf(repositories::NewSyncState(f.db()));
  d.Audit = f.audit.Func();
  Heartbeat loop(std::move(d));
  ASSERT_TRUE(loop.Run(Context::Background()));
  // This kind has no "sync." prefix, unlike those of the other three loops; a filter on that
  // prefix would miss it.
  EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"heartbeat.success"});
  auto body = nlohmann::json::parse(f.platform->Http().Requests("POST", PlatformDouble::kHeartbeat).back().Body);
  // A search limited to position 0 tests for a prefix: a time starting with year 0001 would be an
  // unset one, so the loop must have put in a real time.
  EXPECT_NE(body["last_sync_at"].get<std::string>().rfind("0001", 0), 0u);
  EXPECT_EQ(f.Row("heartbeat").ConsecutiveFailures, 0);
}

}  // namespace
}  // namespace fp::sync
