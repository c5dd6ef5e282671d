#include "streamcapture/reconciler.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "streamcapture/test_support.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"

namespace fp::streamcapture {
namespace {

// Devices the reconciler sees; a test edits them between ticks.
using testsupport::Dev;
using testsupport::MemLister;

// Records what the reconciler asks of the capture service. Captors are
// real objects that are never run: the reconciler only hands them around.
class RecordingFactory final : public CaptorFactory {
 public:
  std::shared_ptr<Captor> NewCaptor(const std::string& id, const std::string& stream, const Config& cfg) override {
    CaptorOptions o;
    o.DeviceID = id;
    o.Stream = stream;
    o.Cfg = cfg;
    o.Pool = &pool;
    return std::make_shared<Captor>(std::move(o));
  }
  void StartCaptor(const Context&, std::shared_ptr<Captor> c) override {
    events.push_back("start " + c->DeviceID() + "/" + c->Stream());
    live[Key{c->DeviceID(), c->Stream()}] = c;
  }
  void StopCaptor(const std::shared_ptr<Captor>& c) override {
    events.push_back("stop " + c->DeviceID() + "/" + c->Stream());
    auto it = live.find(Key{c->DeviceID(), c->Stream()});
    if (it != live.end() && it->second == c) live.erase(it);
  }
  std::vector<std::string> Take() { return std::exchange(events, {}); }
  std::set<std::string> Live() const {
    std::set<std::string> out;
    for (const auto& [k, _] : live) out.insert(k.DeviceID + "/" + k.Stream);
    return out;
  }

  FramePool pool;
  std::vector<std::string> events;
  std::map<Key, std::shared_ptr<Captor>> live;
};

const char* kTwoStreams = R"({
  "streams": {"main": {"url": "rtsp://cam.local/main"}, "sub": {"url": "rtsp://cam.local/sub"}},
  "tasks": {"vehicle": {"source": "main", "fps": 3}, "person": {"source": "sub", "fps": 2}},
  "snapshot": {"source": "sub", "every_seconds": 30}
})";

// One reconciler with its collaborators.
struct ReconcilerRig {
  ReconcilerRig() {
    lister = std::make_shared<MemLister>();
    registry = NewRegistry();
    ReconcilerOpts o;
    o.Devices = lister;
    o.Factory = &factory;
    o.Registry = registry;
    o.Audit = audits.Func();
    o.IsPaused = [this](const std::string& id) { return paused.contains(id); };
    o.CapacityThrottled = [this] { return throttled; };
    rec = NewReconciler(std::move(o));
  }
  void Tick() { rec->Tick(Context::Background()); }

  std::shared_ptr<MemLister> lister;
  std::shared_ptr<Registry> registry;
  RecordingFactory factory;
  fp::testing::AuditRecorder audits;
  std::set<std::string> paused;
  bool throttled = false;
  std::unique_ptr<Reconciler> rec;
};

class ReconcilerTest : public ::testing::Test {
 protected:
  void Tick() { rig_.Tick(); }
  ReconcilerRig rig_;
  std::shared_ptr<MemLister>& lister_ = rig_.lister;
  std::shared_ptr<Registry>& registry_ = rig_.registry;
  RecordingFactory& factory_ = rig_.factory;
  fp::testing::AuditRecorder& audits_ = rig_.audits;
  std::set<std::string>& paused_ = rig_.paused;
  bool& throttled_ = rig_.throttled;
};

TEST(Reconciler, DesiredCaptorsFollowTheSettings) {
  struct Case {
    std::string name;
    domain::Device dev;
    std::set<std::string> want;
    std::string audit;  // kind expected once, or empty for none
  } cases[] = {
      {"both streams used", Dev("a", kTwoStreams), {"a/main", "a/sub"}, ""},
      {"only sub defined, default tasks all on sub",
       Dev("b", R"({"streams":{"sub":{"url":"rtsp://cam.local/sub"}}})"),
       {"b/sub"},
       ""},
      {"stream URL and empty settings: no task, snapshot on undefined sub", Dev("c", ""), {}, ""},
      {"plate task defaults to undefined main",
       Dev("d", R"({"streams":{"sub":{"url":"rtsp://cam.local/sub"}},"tasks":{"plate":{}}})"),
       {},
       "streamcapture.config_invalid"},
      {"not listed without a stream URL",
       Dev("e", R"({"streams":{"sub":{"url":"rtsp://cam.local/sub"}}})", ""),
       {},
       ""},
      {"snapshot alone keeps a stream",
       Dev("f", R"({"streams":{"main":{"url":"rtsp://x/m"},"sub":{"url":"rtsp://x/s"}},"tasks":{}})"),
       {"f/sub"},
       ""},
      {"disabled tasks keep nothing but the snapshot",
       Dev("g", R"({"streams":{"main":{"url":"rtsp://x/m"}},"tasks":{"plate":{"enabled":false},"face":{"enabled":false,"source":"sub"}}})"),
       {"g/main"},
       ""},
  };
  for (auto& c : cases) {
    ReconcilerRig rig;
    rig.lister->devices = {c.dev};
    rig.Tick();
    EXPECT_EQ(rig.factory.Live(), c.want) << c.name;
    if (c.audit.empty()) {
      EXPECT_TRUE(rig.audits.Entries().empty()) << c.name;
    } else {
      EXPECT_EQ(rig.audits.Count(c.audit), 1) << c.name;
    }
  }
}

TEST_F(ReconcilerTest, NoMainStreamIsAuditedEveryTick) {
  // A lister that does hand out a device without a stream URL.
  lister_->devices = {Dev("e", R"({"streams":{"sub":{"url":"rtsp://cam.local/sub"}}})", "")};
  auto raw = std::make_shared<FuncLister>([this](const Context&) { return Result<std::vector<domain::Device>>(lister_->devices); });
  ReconcilerOpts o;
  o.Devices = raw;
  o.Factory = &factory_;
  o.Registry = registry_;
  o.Audit = audits_.Func();
  Reconciler r(std::move(o));
  r.Tick(Context::Background());
  r.Tick(Context::Background());
  EXPECT_TRUE(factory_.Live().empty());
  ASSERT_EQ(audits_.Count("streamcapture.no_stream_configured"), 2);
  EXPECT_EQ(audits_.Entries()[0].Payload, R"({"device_id":"e"})");
}

TEST_F(ReconcilerTest, InvalidSettingsAuditedEveryTickAndCaptorsStopped) {
  lister_->Put(Dev("a", kTwoStreams));
  Tick();
  ASSERT_EQ(factory_.Live().size(), 2u);
  factory_.Take();
  audits_.Take();

  lister_->Put(Dev("a", R"({"rtsp":{"transport":"TCP"}})"));
  Tick();
  Tick();
  EXPECT_TRUE(factory_.Live().empty());
  EXPECT_EQ(audits_.Count("streamcapture.config_invalid"), 2);
  auto j = nlohmann::json::parse(audits_.Entries()[0].Payload);
  EXPECT_EQ(j["device_id"], "a");
  EXPECT_EQ(j["error"], "rtsp.transport must be tcp|udp, got \"TCP\"");
}

TEST_F(ReconcilerTest, InvalidSettingsAuditCarriesNoCredentials) {
  // A malformed object whose parser message may quote the text around the
  // fault, stream URL included.
  lister_->Put(Dev("a", "{\"streams\":{\"main\":{\"url\":\"rtsp://admin:s3cret@cam.local/1\x01\"}}}"));
  Tick();
  ASSERT_EQ(audits_.Count("streamcapture.config_invalid"), 1);
  EXPECT_EQ(audits_.Entries()[0].Payload.find("s3cret"), std::string::npos) << audits_.Entries()[0].Payload;
  EXPECT_TRUE(nlohmann::json::accept(audits_.Entries()[0].Payload));
}

// A device URL that is no camera's (sent by the platform as the stream URL
// or in the settings) starts no captor: it is audited as the device's
// configuration error, with the URL masked.
TEST_F(ReconcilerTest, RefusedStreamURLsAreConfigurationErrors) {
  const struct {
    const char* name;
    std::string streamURL, config;
  } cases[] = {
      {"file stream url", "file:///etc/passwd", ""},
      {"file in settings", "rtsp://cam.local/main", R"({"streams":{"sub":{"url":"file:///etc/hostname"}}})"},
      {"tcp listener", "tcp://0.0.0.0:9000?listen=1", ""},
      {"udp listener", "udp://0.0.0.0:9000", ""},
      {"srt listener", "srt://0.0.0.0:9000?mode=listener", ""},
      {"rtsp listen", "rtsp://0.0.0.0:8554/x", ""},
      {"leading dash", "-report", ""},
      {"crlf", "http://admin:s3cret@cam.local/a\r\nX-Evil: 1", ""},
      {"control byte", "rtsp://admin:s3cret@cam.local/\x01", ""},
      {"blank password, listener", "tcp://admin:s3 cret@0.0.0.0:9000?listen=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcilerRig rig;
    rig.lister->devices = {Dev("a", c.config, c.streamURL)};
    rig.Tick();
    EXPECT_TRUE(rig.factory.Live().empty());
    ASSERT_EQ(rig.audits.Count("streamcapture.config_invalid"), 1);
    const std::string payload = rig.audits.Entries()[0].Payload;
    auto j = nlohmann::json::parse(payload);
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("streams.")) << payload;
    EXPECT_NE(j["error"].get<std::string>().find("stream url"), std::string::npos) << payload;
    EXPECT_EQ(payload.find("s3cret"), std::string::npos) << payload;
    EXPECT_EQ(payload.find("cret@"), std::string::npos) << payload;
  }
}

TEST_F(ReconcilerTest, ChangesRestartOnlyTheAffectedStream) {
  lister_->Put(Dev("a", kTwoStreams));
  Tick();
  factory_.Take();

  struct Step {
    std::string name, config;
    std::vector<std::string> want;
  } steps[] = {
      {"nothing changed", kTwoStreams, {}},
      {"fps of the main task",
       R"({"streams":{"main":{"url":"rtsp://cam.local/main"},"sub":{"url":"rtsp://cam.local/sub"}},
           "tasks":{"vehicle":{"source":"main","fps":5},"person":{"source":"sub","fps":2}},
           "snapshot":{"source":"sub","every_seconds":30}})",
       {"stop a/main", "start a/main"}},
      {"snapshot interval (snapshot on sub)",
       R"({"streams":{"main":{"url":"rtsp://cam.local/main"},"sub":{"url":"rtsp://cam.local/sub"}},
           "tasks":{"vehicle":{"source":"main","fps":5},"person":{"source":"sub","fps":2}},
           "snapshot":{"source":"sub","every_seconds":60}})",
       {"stop a/sub", "start a/sub"}},
      {"task JPEG quality reaches no captor",
       R"({"streams":{"main":{"url":"rtsp://cam.local/main"},"sub":{"url":"rtsp://cam.local/sub"}},
           "tasks":{"vehicle":{"source":"main","fps":5,"jpeg_quality":70},"person":{"source":"sub","fps":2}},
           "snapshot":{"source":"sub","every_seconds":60}})",
       {}},
      {"snapshot moved to main, sub keeps its task",
       R"({"streams":{"main":{"url":"rtsp://cam.local/main"},"sub":{"url":"rtsp://cam.local/sub"}},
           "tasks":{"vehicle":{"source":"main","fps":5},"person":{"source":"sub","fps":2}},
           "snapshot":{"source":"main","every_seconds":60}})",
       {"stop a/main", "start a/main", "stop a/sub", "start a/sub"}},
      {"only task on sub disabled, snapshot on main",
       R"({"streams":{"main":{"url":"rtsp://cam.local/main"},"sub":{"url":"rtsp://cam.local/sub"}},
           "tasks":{"vehicle":{"source":"main","fps":5},"person":{"source":"sub","fps":2,"enabled":false}},
           "snapshot":{"source":"main","every_seconds":60}})",
       {"stop a/sub"}},
      {"read time-out", R"({"rtsp":{"read_timeout_ms":20000},
           "streams":{"main":{"url":"rtsp://cam.local/main"},"sub":{"url":"rtsp://cam.local/sub"}},
           "tasks":{"vehicle":{"source":"main","fps":5},"person":{"source":"sub","fps":2,"enabled":false}},
           "snapshot":{"source":"main","every_seconds":60}})",
       {"stop a/main", "start a/main"}},
  };
  for (const auto& s : steps) {
    lister_->Put(Dev("a", s.config));
    Tick();
    auto got = factory_.Take();
    // Stops of no longer desired pairs come first, then the restarts; the
    // order among restarts is free.
    std::multiset<std::string> g(got.begin(), got.end()), w(s.want.begin(), s.want.end());
    EXPECT_EQ(g, w) << s.name;
  }
  EXPECT_TRUE(audits_.Entries().empty());
}

TEST_F(ReconcilerTest, DisabledDeviceStopsItsCaptors) {
  lister_->Put(Dev("a", kTwoStreams));
  lister_->Put(Dev("b", R"({"streams":{"main":{"url":"rtsp://b/m"}}})"));
  Tick();
  EXPECT_EQ(factory_.Live(), (std::set<std::string>{"a/main", "a/sub", "b/main"}));
  factory_.Take();
  auto d = Dev("a", kTwoStreams);
  d.Enabled = false;
  lister_->Put(d);
  Tick();
  EXPECT_EQ(factory_.Live(), (std::set<std::string>{"b/main"}));
  auto ev = factory_.Take();
  std::multiset<std::string> got(ev.begin(), ev.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"stop a/main", "stop a/sub"}));
  EXPECT_EQ(registry_->Keys(), (std::vector<Key>{{"b", "main"}}));
}

TEST_F(ReconcilerTest, ListingFailureChangesNothing) {
  lister_->Put(Dev("a", kTwoStreams));
  Tick();
  factory_.Take();
  lister_->fail = true;
  Tick();
  EXPECT_TRUE(factory_.Take().empty());
  EXPECT_EQ(factory_.Live().size(), 2u);
  EXPECT_TRUE(audits_.Entries().empty());
}

TEST_F(ReconcilerTest, CapacityThrottleHoldsBackStartsButNotStops) {
  lister_->Put(Dev("a", kTwoStreams));
  Tick();
  factory_.Take();

  throttled_ = true;
  lister_->Put(Dev("b", R"({"streams":{"main":{"url":"rtsp://b/m"}}})"));
  lister_->Put(Dev("c", R"({"streams":{"main":{"url":"rtsp://c/m"}}})"));
  // a: main changes (held back), sub no longer used (still stopped).
  lister_->Put(Dev("a", R"({"streams":{"main":{"url":"rtsp://cam.local/main"}},"tasks":{"vehicle":{"fps":9}}})"));
  Tick();
  EXPECT_EQ(factory_.Take(), (std::vector<std::string>{"stop a/sub"}));
  EXPECT_EQ(audits_.Count("streamcapture.capacity_throttled"), 1);
  EXPECT_EQ(audits_.Entries()[0].Payload, "{}");
  // The running main captor keeps its old settings.
  EXPECT_EQ(factory_.live.at(Key{"a", "main"})->Cfg().Tasks.at("vehicle").FPS, 3);

  Tick();
  EXPECT_EQ(audits_.Count("streamcapture.capacity_throttled"), 2);  // one per tick

  throttled_ = false;
  Tick();
  EXPECT_EQ(factory_.Live(), (std::set<std::string>{"a/main", "b/main", "c/main"}));
  EXPECT_EQ(factory_.live.at(Key{"a", "main"})->Cfg().Tasks.at("vehicle").FPS, 9);
}

TEST_F(ReconcilerTest, PausedDeviceIsIgnored) {
  lister_->Put(Dev("a", kTwoStreams));
  paused_.insert("a");
  Tick();
  EXPECT_TRUE(factory_.Live().empty());
  paused_.clear();
  Tick();
  EXPECT_EQ(factory_.Live().size(), 2u);
  // A captor started by a tick that raced a pause is stopped by the next.
  paused_.insert("a");
  Tick();
  EXPECT_TRUE(factory_.Live().empty());
}

TEST_F(ReconcilerTest, DefaultMaxWidthAndStreamURLCompleteTheSettings) {
  ReconcilerOpts o;
  o.Devices = lister_;
  o.Factory = &factory_;
  o.Registry = registry_;
  o.DefaultStreamMaxWidth = 640;
  Reconciler r(std::move(o));
  lister_->Put(Dev("a", R"({"streams":{"sub":{"url":"rtsp://x/s"}}})"));
  r.Tick(Context::Background());
  ASSERT_EQ(factory_.Live(), (std::set<std::string>{"a/sub"}));
  auto& cfg = factory_.live.at(Key{"a", "sub"})->Cfg();
  EXPECT_EQ(cfg.Streams.at("main").URL, "rtsp://cam.local/main");
  EXPECT_EQ(cfg.Streams.at("main").MaxWidth, 640);
  EXPECT_EQ(cfg.Streams.at("sub").MaxWidth, 640);
}

TEST_F(ReconcilerTest, RunTicksAtOnceThenEveryPeriod) {
  auto clock = std::make_shared<ManualClock>();
  ReconcilerOpts o;
  o.Devices = lister_;
  o.Factory = &factory_;
  o.Registry = registry_;
  o.Clock = clock;
  Reconciler r(std::move(o));
  EXPECT_EQ(r.Options().Every, std::chrono::seconds(30));
  lister_->Put(Dev("a", kTwoStreams));

  fp::testing::BackgroundRun run([&](const Context& ctx) { return r.Run(ctx); });
  ASSERT_TRUE(r.WaitForTicks(1, std::chrono::seconds(10)));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  {
    std::lock_guard lock(lister_->mu);
    lister_->devices.clear();
  }
  clock->Advance(std::chrono::seconds(29));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(r.Ticks(), 1u);
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(r.WaitForTicks(2, std::chrono::seconds(10)));
  Status result = run.Stop();
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  EXPECT_TRUE(factory_.Live().empty());
}

TEST(ConfigHash, CoversWhatChangesACaptor) {
  auto parse = [](const std::string& text) {
    auto c = ParseDeviceConfig(text);
    EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().Text());
    if (!c) return Config{};
    return std::move(*c);
  };
  const std::string base = R"({"streams":{"main":{"url":"rtsp://x/m"},"sub":{"url":"rtsp://x/s"}},
    "tasks":{"vehicle":{"source":"main","fps":3},"person":{"source":"sub","fps":2}},
    "snapshot":{"source":"sub"},"extra_ffmpeg_args":["-user_agent","cam"]})";
  auto with = [&](std::string from, std::string to) {
    std::string s = base;
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    s.replace(p, from.size(), to);
    return s;
  };
  struct Case {
    std::string name, other, stream;
    bool same;
  } cases[] = {
      {"identical", base, "main", true},
      {"own task fps", with(R"("fps":3)", R"("fps":4)"), "main", false},
      {"other stream's task fps", with(R"("fps":2)", R"("fps":4)"), "main", true},
      {"own region", with(R"("fps":3)", R"("fps":3,"roi":{"x":0,"y":0,"w":0.5,"h":0.5})"), "main", false},
      {"own motion threshold", with(R"("fps":3)", R"("fps":3,"motion_threshold":0.1)"), "main", false},
      {"own task jpeg quality", with(R"("fps":3)", R"("fps":3,"jpeg_quality":50)"), "main", true},
      {"own task disabled", with(R"("fps":3)", R"("fps":3,"enabled":false)"), "main", false},
      {"url", with("rtsp://x/m", "rtsp://x/m2"), "main", false},
      {"transport", with(R"({"streams")", R"({"rtsp":{"transport":"udp"},"streams")"), "main", false},
      {"tls", with(R"({"streams")", R"({"rtsp":{"tls_skip_verify":true},"streams")"), "sub", false},
      {"connect time-out", with(R"({"streams")", R"({"rtsp":{"connect_timeout_ms":7000},"streams")"), "main", false},
      {"snapshot interval on this stream", with(R"("source":"sub"})", R"("source":"sub","every_seconds":60})"), "sub", false},
      {"snapshot interval on the other stream", with(R"("source":"sub"})", R"("source":"sub","every_seconds":60})"), "main", true},
      {"snapshot quality", with(R"("source":"sub"})", R"("source":"sub","jpeg_quality":50})"), "sub", false},
      {"snapshot moved here", with(R"("snapshot":{"source":"sub"})", R"("snapshot":{"source":"main"})"), "main", false},
      {"extra args", with(R"(["-user_agent","cam"])", R"(["-user_agent","cam2"])"), "main", false},
  };
  Config b = parse(base);
  for (const auto& c : cases) {
    Config o = parse(c.other);
    EXPECT_EQ(ConfigHash(c.stream, b) == ConfigHash(c.stream, o), c.same) << c.name;
  }
  Config wide = b;
  wide.Streams["main"].MaxWidth = 640;
  EXPECT_NE(ConfigHash("main", b), ConfigHash("main", wide));
  auto h = ConfigHash("main", b);
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace fp::streamcapture
