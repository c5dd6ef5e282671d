/*
 * Checks the harness from the file on disk to the metric readings. Most tests write a scenarios
 * file through Rig, load it with the switch on, and then call Maybe directly or through the hook.
 * Results are compared in three places that have to agree: the faults that ran, the injector's
 * counters and the recorded audit entries. The metrics test builds its Injector by hand instead,
 * since it needs neither a file nor an audit.
 */
#include "chaos/chaos.h"
#include "chaos/metrics.h"
#include "telemetry/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/files.h"
#include "testing/audit_recorder.h"
#include "testing/metric_readings.h"
#include "testing/tempdir.h"

namespace fp::chaos {
namespace {

// Members are built in declaration order, so dir has to stand before path, which is made from it.
// Within fp::chaos the name testing means fp::testing, not the namespace of GoogleTest.
struct Rig {
  testing::TempDir dir;
  fp::testing::AuditRecorder audit;
  std::string path = dir.file("chaos.yaml");
  // ASSERT_TRUE returns from the function it stands in, which is why Write has to return void.
  void Write(const std::string& text) { ASSERT_TRUE(AtomicWriteFile(path, text)); }
  LoadResult Load(std::string_view sw = "true") { return chaos::Load(sw, path, audit.Func()); }
};

// One scenario for each branch of Maybe: certain, never, and decided by a draw. The last one has
// no action, so its audit entries carry an empty one.
constexpr const char* kValid = R"({"scenarios":{
  "always":{"probability":1,"action":"boom"},
  "never":{"probability":0,"action":"nothing"},
  "half":{"probability":0.5}}})";

TEST(Load, SwitchMustBeTrueInAnyCase) {
  // The file is valid in each round, so only the switch can explain the missing injector. The last
  // value has a trailing blank and shows that the switch is not trimmed.
  for (const char* sw : {"", "1", "false", "yes", "true "}) {
    Rig r;
    r.Write(kValid);
    auto l = r.Load(sw);
    EXPECT_EQ(l.Injector, nullptr) << sw;
    EXPECT_FALSE(l.Err) << sw;
    EXPECT_EQ(r.audit.Size(), 0u);
  }
  for (const char* sw : {"true", "TRUE", "True"}) {
    Rig r;
    r.Write(kValid);
    auto l = r.Load(sw);
    ASSERT_NE(l.Injector, nullptr) << sw;
    EXPECT_TRUE(l.Injector->Enabled());
    EXPECT_EQ(l.Injector->Scenarios().size(), 3u);
    EXPECT_EQ(l.Injector->Scenarios().at("always").Action, "boom");
  }
}

TEST(Load, MissingFileIsNoHarness) {
  Rig r;
  // Nothing was written, so the path does not exist although the switch is on.
  auto l = r.Load("TRUE");
  EXPECT_EQ(l.Injector, nullptr);
  EXPECT_FALSE(l.Err);
  EXPECT_EQ(r.audit.Size(), 0u);
}

TEST(Load, UnreadableFileIsAnError) {
  Rig r;
  std::filesystem::create_directory(r.path);  // a directory cannot be read as a file
  auto l = r.Load();
  EXPECT_EQ(l.Injector, nullptr);
  ASSERT_TRUE(l.Err);
  EXPECT_TRUE(l.Err->Text().starts_with("chaos: read " + r.path + ": ")) << l.Err->Text();
  // A failed read leaves no audit entry; only content that was read and then refused does.
  EXPECT_EQ(r.audit.Size(), 0u);
}

// A scenarios file that is no regular file, or far larger than one, is a
// read error at once: the start never blocks on a FIFO or reads a device.
TEST(Load, OnlyASmallRegularFileIsRead) {
  // Each case puts something other than a small regular file at the path. The device is reached
  // through a symlink, so the check has to judge the target and not the link.
  const struct {
    const char* name;
    void (*make)(const std::string& path);
    const char* want;
  } cases[] = {
      {"device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file (character device)"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file (fifo)"},
      {"oversized", [](const std::string& p) {
         std::ofstream(p) << "";
         // Extends the empty file to 16,777,216 bytes, 256 times the limit, without writing the
         // data.
         std::filesystem::resize_file(p, 16u << 20);
       },
       "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.make(r.path);
    auto l = r.Load();
    EXPECT_EQ(l.Injector, nullptr);
    ASSERT_TRUE(l.Err);
    EXPECT_TRUE(l.Err->Text().starts_with("chaos: read " + r.path + ": ")) << l.Err->Text();
    EXPECT_NE(l.Err->Text().find(c.want), std::string::npos) << l.Err->Text();
  }
}

TEST(Load, InvalidConfigAuditsAndDisables) {
  struct Case {
    std::string text;
    std::string err_prefix;
    std::string payload;  // empty: only checked to be valid JSON with path and error
  };
  // The first six cases fail inside Parse, the last three in Load's own loop over the scenarios.
  // Only the latter have a payload fixed in full, since the wording of a parse error partly comes
  // from the JSON reader.
  std::vector<Case> cases = {
      {"{not json", "chaos: parse ", ""},
      // Nested past what is read: refused before anything walks it.
      {R"({"scenarios":{"a":{"action":)" + std::string(20000, '[') + std::string(20000, ']') + "}}}",
       "chaos: parse ", ""},
      {"[1,2]", "chaos: parse ", ""},
      {R"({"scenarios":{"a":{"probability":"high"}}})", "chaos: parse ", ""},
      {R"({"scenarios":{"a":{"action":5}}})", "chaos: parse ", ""},
      {R"({"scenarios":[]})", "chaos: parse ", ""},
      {R"({"scenarios":{"x":{"probability":1.5}}})", "chaos: scenario \"x\" probability 1.5 outside [0,1]",
       "{\"path\":\"PATH\",\"scenario\":\"x\",\"error\":\"probability out of [0,1]\",\"probability\":1.5}"},
      {R"({"scenarios":{"y":{"probability":-0.25}}})", "chaos: scenario \"y\" probability -0.25 outside [0,1]",
       "{\"path\":\"PATH\",\"scenario\":\"y\",\"error\":\"probability out of [0,1]\",\"probability\":-0.25}"},
      {R"({"scenarios":{"":{"probability":0.5}}})", "chaos: empty scenario name",
       "{\"path\":\"PATH\",\"error\":\"empty scenario name\"}"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.Write(c.text);
    auto l = r.Load();
    ASSERT_NE(l.Injector, nullptr) << c.text;
    EXPECT_FALSE(l.Injector->Enabled());
    ASSERT_TRUE(l.Err) << c.text;
    EXPECT_TRUE(l.Err->Text().starts_with(c.err_prefix)) << l.Err->Text();
    ASSERT_EQ(r.audit.Size(), 1u) << c.text;
    EXPECT_EQ(r.audit.Entries()[0].Kind, "chaos.config_invalid");
    const std::string payload = r.audit.Entries()[0].Payload;
    if (c.payload.empty()) {
      auto j = nlohmann::json::parse(payload);
      EXPECT_EQ(j.at("path"), r.path);
      EXPECT_FALSE(j.at("error").get<std::string>().empty());
      EXPECT_TRUE(l.Err->Text().starts_with("chaos: parse " + r.path + ": ")) << l.Err->Text();
    } else {
      std::string want = c.payload;
      // The temporary directory is known only at run time, so its path replaces the 4 characters
      // of the placeholder. The comparison is of text, which also pins the order of the members.
      want.replace(want.find("PATH"), 4, r.path);
      EXPECT_EQ(payload, want);
    }
    // A disabled injector never injects.
    bool ran = false;
    // In the 1.5 case the file does name x, and still nothing runs: the disabled injector was
    // given an empty config.
    l.Injector->Maybe("x", [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(HookOf(l.Injector), nullptr);
  }
}

TEST(Load, NullAndEmptyScenariosGiveAnInjectorThatNeverInjects) {
  for (const char* text : {"{}", R"({"scenarios":{}})", R"({"scenarios":null,"other":1})"}) {
    Rig r;
    r.Write(text);
    auto l = r.Load();
    ASSERT_NE(l.Injector, nullptr) << text;
    EXPECT_FALSE(l.Err) << text;
    // Having no scenarios is a valid config, so the injector is enabled, unlike the one an invalid
    // file gives.
    EXPECT_TRUE(l.Injector->Enabled());
    EXPECT_TRUE(l.Injector->Scenarios().empty());
    bool ran = false;
    l.Injector->Maybe(kCindralFailNetwork, [&] { ran = true; });
    EXPECT_FALSE(ran);
  }
}

TEST(Maybe, ProbabilityDecidesCountsAndAudits) {
  Rig r;
  r.Write(kValid);
  auto inj = r.Load().Injector;
  ASSERT_NE(inj, nullptr);
  EXPECT_TRUE(inj->Snapshot().empty());
  int always = 0, never = 0;
  for (int i = 0; i < 20; ++i) {
    inj->Maybe("always", [&] { ++always; });
    inj->Maybe("never", [&] { ++never; });
    if (i == 0) {
      // Both scenarios have been called once, but the one at probability 0 still stands at zero
      // and is left out.
      EXPECT_EQ(inj->Snapshot(), (std::map<std::string, int64_t>{{"always", 1}}));
    }
  }
  EXPECT_EQ(always, 20);
  EXPECT_EQ(never, 0);
  EXPECT_EQ(inj->InjectionsTotal("always"), 20);
  EXPECT_EQ(inj->InjectionsTotal("never"), 0);
  EXPECT_EQ(inj->Snapshot(), (std::map<std::string, int64_t>{{"always", 20}}));
  // One entry for each injection: the 20 calls at probability 0 left none.
  ASSERT_EQ(r.audit.Size(), 20u);
  EXPECT_EQ(r.audit.Entries()[0].Kind, "chaos.injected");
  EXPECT_EQ(r.audit.Entries()[0].Payload, "{\"scenario\":\"always\",\"action\":\"boom\"}");

  // Unknown names and absent faults do nothing and make no counter.
  bool ran = false;
  inj->Maybe("unknown", [&] { ran = true; });
  // An empty fault returns before anything is counted, so the total below stays at 20 although
  // this scenario is certain to fire.
  inj->Maybe("always", Fault{});
  EXPECT_FALSE(ran);
  EXPECT_EQ(inj->InjectionsTotal("unknown"), 0);
  EXPECT_EQ(inj->InjectionsTotal("always"), 20);
  EXPECT_EQ(inj->Snapshot().count("unknown"), 0u);
}

TEST(Maybe, InBetweenProbabilityInjectsSometimes) {
  Rig r;
  r.Write(kValid);
  auto inj = r.Load().Injector;
  int n = 0;
  for (int i = 0; i < 4000; ++i) inj->Maybe("half", [&] { ++n; });
  // 0.5 of 4000: a binomial with a standard deviation of about 32.
  EXPECT_GT(n, 1700);
  // Both bounds lie 300 from the expected 2000, more than nine standard deviations, so chance
  // alone will practically never fail the test.
  EXPECT_LT(n, 2300);
  // Equality, not a range: a call is counted exactly when its fault runs.
  EXPECT_EQ(inj->InjectionsTotal("half"), n);
}

TEST(Maybe, FaultRunsOnTheCallersThreadAfterCounting) {
  Rig r;
  r.Write(R"({"scenarios":{"inference.session_panic":{"probability":1,"action":"panic"}}})");
  auto inj = r.Load().Injector;
  auto hook = HookOf(inj);
  ASSERT_NE(hook, nullptr);
  std::thread::id ran_on;
  // The exception has to come out through both Maybe and the hook, as neither catches it. The
  // entry and the count checked below were made before the throw.
  EXPECT_THROW(hook(kInferenceSessionPanic,
                    [&] {
                      ran_on = std::this_thread::get_id();
                      throw std::runtime_error("chaos: simulated native panic");
                    }),
               std::runtime_error);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(inj->InjectionsTotal(kInferenceSessionPanic), 1);
  ASSERT_EQ(r.audit.Size(), 1u);
  EXPECT_EQ(r.audit.Entries()[0].Payload, "{\"scenario\":\"inference.session_panic\",\"action\":\"panic\"}");
  EXPECT_EQ(HookOf(nullptr), nullptr);
}

TEST(Maybe, ConcurrentCallersCountEveryInjection) {
  Rig r;
  r.Write(kValid);
  auto inj = r.Load().Injector;
  // Atomic because the faults run on eight threads at once.
  std::atomic<int> ran{0};
  {
    // A jthread joins when destroyed, so the end of this block waits for all the callers before
    // the totals are read: 8 threads times 250 calls make 2000.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        for (int j = 0; j < 250; ++j) inj->Maybe("always", [&] { ++ran; });
      });
    }
  }
  EXPECT_EQ(ran.load(), 2000);
  EXPECT_EQ(inj->InjectionsTotal("always"), 2000);
  // The audit callback is also called from all eight threads, so the recorder has to take
  // concurrent entries.
  EXPECT_EQ(r.audit.Size(), 2000u);
}

TEST(RandomUnit, StaysInTheUnitInterval) {
  for (int i = 0; i < 1000; ++i) {
    auto v = RandomUnit();
    ASSERT_TRUE(v);
    EXPECT_GE(*v, 0.0);
    // Strictly below 1: a draw of 1 could never be under a probability, however close to 1 that
    // was.
    EXPECT_LT(*v, 1.0);
  }
}

// The harness's row: one counter per scenario injected at least once.
TEST(InjectorMetrics, CountPerScenario) {
  Config cfg;
  cfg.Scenarios = {{"db_slow", {1, "sleep"}}, {"upload_drop", {1, "drop"}}, {"never", {0, "none"}}};
  // With an empty audit function Maybe skips the audit and still counts.
  auto inj = std::make_shared<Injector>(true, cfg, AuditFunc{});
  telemetry::Registry reg;
  RegisterMetrics(reg, inj);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  // Before the first injection the metric has no readings at all, not a row of zeros.
  EXPECT_TRUE(testing::MetricReadings(reg).Of("agent.chaos.injections_total").empty());
  for (int i = 0; i < 3; ++i) inj->Maybe("db_slow", [] {});
  inj->Maybe("upload_drop", [] {});
  inj->Maybe("never", [] {});
  std::map<std::string, int64_t> got;
  for (const auto& m : testing::MetricReadings(reg).Of("agent.chaos.injections_total")) {
    ASSERT_TRUE(m.Counter) << m.Labels->at("scenario");
    got[m.Labels->at("scenario")] = *m.Counter;
  }
  // Three calls and one call give 3 and 1; the scenario at probability 0 was called too and has no
  // row.
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"db_slow", 3}, {"upload_drop", 1}}));
}

}  // namespace
}  // namespace fp::chaos
