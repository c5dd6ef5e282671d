/*
 * Checks that the inference branch is assembled as the settings ask, over a store opened in a
 * temporary directory. The fixture fills in the inputs, and table-driven cases then build the
 * branch and look at its audit entries, the parts present, the order of the sink chain and the
 * frame-pool limit. Two further tests stand apart from the fixture: one pins pool workers to a
 * subset of the machine's processors, the other reads motion knobs through a fixed provider.
 */
#include "app/wire_inference.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "app/agent_fixture.h"
#include "app/inference_inputs_fixture.h"
#include "storage/repositories/tuning.h"
#include "storage/storage.h"
#include "testing/audit_recorder.h"
#include "testing/tempdir.h"

namespace fp::app {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order of declaration, so everything that uses the store goes
// before it, and the store goes before the directory that holds its file. Keep that order when
// adding members.
class InferenceWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AssignOrFail(storage::OpenWith(Context::Background(), dir_.file("state.db"), {}), store_));
    storage::DB db = store_->DB();
    tuning_ = std::make_shared<tuning::CameraTuningAdapter>(repositories::NewCameraTuning(db));
    ASSERT_NO_FATAL_FAILURE(AssignOrFail(tuning::NewCachedProvider(Context::Background(), *tuning_), provider_));
  }

  // The two audit channels stay apart: bus_ takes the ordinary entries and direct those written at
  // once, so a case can compare the latter in order without the former mixed in.
  InferenceInputs Inputs(config::StartupSettings s, AuditFunc direct = nullptr) {
    InferenceInputs in = StoreInferenceInputs(std::move(s), dir_.file("data"), store_->DB(), SystemClock());
    in.Audit = bus_.Func();
    in.DirectAudit = std::move(direct);
    in.Provider = provider_;
    in.Stats = tuning::NewStatsCollector(tuning::kStatsSampleLimit);
    in.Rewards = tuning::NewRewardCollector();
    in.TuningStore = tuning_;
    return in;
  }

  fp::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
  std::shared_ptr<tuning::CameraTuningAdapter> tuning_;
  std::shared_ptr<tuning::CachedProvider> provider_;
  fp::testing::AuditRecorder bus_;
};

std::vector<std::string> Kinds(const fp::testing::AuditRecorder& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Entries()) out.push_back(e.Kind);
  return out;
}

// Payloads keep the order of recording. Comparing the result with a one-element vector checks both
// the text and that the kind was audited exactly once.
std::vector<std::string> Of(const fp::testing::AuditRecorder& r, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : r.Entries()) {
    if (e.Kind == kind) out.push_back(e.Payload);
  }
  return out;
}

// The disabled case leaves the other switches on, to show that turning inference off overrides the
// gate and the bandit policy but not the heat map. The unknown name foo is audited as written, yet
// the default policy is then the rule-based one.
TEST_F(InferenceWiringTest, BuildsTheBranchTheSwitchesAskFor) {
  struct Case {
    std::string name;
    bool disabled, gate, heatmap;
    std::string policy;
    int64_t maxRegions;
    std::vector<std::string> direct;  // kinds audited directly, in order
    std::string policyPayload, gatePayload;
    bool bandit;
  };
  const Case cases[] = {
      {"disabled", true, true, true, "bandit", 4, {"inference.disabled_by_env"}, "", "", false},
      {"rules, no gate", false, false, false, "rules", 4, {"tuning.policy_selected"}, R"({"policy":"rules"})", "",
       false},
      {"bandit with the gate", false, true, true, "bandit", 0, {"tuning.policy_selected", "motiongate.enabled"},
       R"({"policy":"bandit"})", R"({"max_regions":0,"threshold":25})", true},
      {"an unknown policy name", false, false, true, "foo", 4, {"tuning.policy_selected"}, R"({"policy":"foo"})", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the parts built below, so it is destroyed after them and still there for an
    // entry audited during their teardown.
    fp::testing::AuditRecorder direct;
    config::StartupSettings s;
    s.InferenceDisabled = c.disabled;
    s.MotionGate = c.gate;
    s.MotionHeatmapEnabled = c.heatmap;
    s.TuningPolicy = c.policy;
    s.MotionGateMaxRegions = c.maxRegions;
    auto p = BuildInference(Inputs(s, direct.Func()));
    ASSERT_TRUE(p);
    EXPECT_EQ(Kinds(direct), c.direct);
    if (!c.policyPayload.empty()) {
      EXPECT_EQ(Of(direct, "tuning.policy_selected"), std::vector{c.policyPayload});
    }
    if (!c.gatePayload.empty()) {
      EXPECT_EQ(Of(direct, "motiongate.enabled"), std::vector{c.gatePayload});
    }
    // The heat map and its task exist with inference on or off.
    EXPECT_EQ(p->HeatmapDerivation != nullptr, c.heatmap);
    TaskBodies bodies;
    AddInferenceTasks(bodies, *p);
    EXPECT_EQ(bodies.contains("motion-mask-derivation"), c.heatmap);
    EXPECT_EQ(bodies.contains("inference"), !c.disabled);
    EXPECT_EQ(bodies.contains("batchwriter-entities"), !c.disabled);
    // The console shows inference, its quarantine and live-probe detections
    // only when it runs.
    auto console = InferenceConsoleOf(p.get());
    ASSERT_EQ(console.has_value(), !c.disabled);
    if (console) {
      EXPECT_TRUE(console->Status && console->QuarantinedModels && console->ProbeInferer);
    }
    // With inference off the checks below do not apply; the policy comparison would even mislead,
    // since two null pointers compare equal.
    if (c.disabled) {
      EXPECT_FALSE(p->Service);
      EXPECT_FALSE(p->CaptureSink);
      continue;
    }
    ASSERT_TRUE(p->Service && p->Quality && p->Probe && p->Entities && p->AutoTuner && p->Aggregator);
    EXPECT_EQ(p->CaptureSink, p->Quality);
    // Quality sampler, then the gate when on, then the inference sink.
    if (c.gate) {
      EXPECT_EQ(p->Quality->Options().Inner, p->Gate);
      EXPECT_TRUE(p->Tracker);  // the re-check interval defaults to 2 s
    } else {
      EXPECT_FALSE(p->Gate);
      EXPECT_EQ(p->Quality->Options().Inner, p->Service->Sink());
    }
    EXPECT_EQ(p->DefaultPolicy == p->BanditPolicy, c.bandit);
    EXPECT_EQ(p->DefaultPolicy == p->RulePolicy, !c.bandit);
  }
}

// The expected limits are a sum. The queues hold 8 + 8 + 16 + 8 = 40 frames, four single workers
// make it 44 and capture's 8 make it 52, which replaces 32 but not 100. Three OCR workers instead
// of one add two, hence 54; four on eight CPUs add three, hence 55. Zero stays zero.
TEST_F(InferenceWiringTest, FramePoolLeavesCaptureRoomBesideEverythingInferenceHolds) {
  struct Case {
    std::string name;
    int64_t configured;
    int64_t ocrWorkers;
    bool disabled;
    int64_t want;
    int cpus = 1;
  };
  // Queues 8 + 8 + 16 + 8 and one worker each hold at most 44 frames; capture
  // keeps 8 for itself.
  const Case cases[] = {
      {"default limit raised", 32, 0, false, 52},
      {"three OCR workers", 32, 3, false, 54},
      {"large limit kept", 100, 0, false, 100},
      {"unbounded kept", 0, 0, false, 0},
      {"inference disabled", 32, 0, true, 32},
      // The process's CPUs size the plate reading: four workers on eight.
      {"eight CPUs", 32, 0, false, 55, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::StartupSettings s;
    s.CPUCount = c.cpus;
    s.InferenceDisabled = c.disabled;
    s.InferenceWorkersPlateOCR = c.ocrWorkers;
    auto p = BuildInference(Inputs(s));
    EXPECT_EQ(FramePoolLimit(c.configured, p.get()), c.want);
  }
}

// The CPUs the calling thread may run on.
std::vector<int> ThreadCPUs() {
  cpu_set_t m;
  CPU_ZERO(&m);
  EXPECT_EQ(sched_getaffinity(0, sizeof(m), &m), 0);
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &m)) out.push_back(c);
  }
  return out;
}

// Pinning never leaves the CPUs the operator gave the process (taskset, a
// cpuset): started under a subset that lacks the first CPU, every worker
// of the four pools runs on one CPU of the subset, and together they use
// all of it.
TEST(InferenceCPUMask, WorkersStayInsideTheProcessAffinity) {
  const std::vector<int> all = ThreadCPUs();
  if (all.size() < 2) GTEST_SKIP() << "one CPU: no subset to keep to";
  // Leaves out the first processor and takes at most the next four; of eight, those at positions 1
  // to 4. The five workers started below are therefore enough to cover the whole subset.
  const std::vector<int> subset(all.begin() + 1, all.begin() + std::min<std::size_t>(all.size(), 5));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> pinned;  // guarded by mu
  // Affinity belongs to a thread and is inherited by the threads it starts, so the narrowing
  // happens on a thread of its own and the test runner keeps its processors.
  std::thread([&] {
    cpu_set_t m;
    CPU_ZERO(&m);
    for (int c : subset) CPU_SET(c, &m);
    ASSERT_EQ(sched_setaffinity(0, sizeof(m), &m), 0);
    config::StartupSettings s;
    s.InferenceCPUAffinity = true;
    s.CPUCount = config::ProcessCPUCount();
    const auto mask = InferenceCPUMask(s);
    EXPECT_EQ(mask, subset);
    const std::vector<int> workers{2, 1, 1, 1};
    const auto masks = inference::PoolAffinityMasks(mask, workers);
    // Each worker reports, on its own thread, where it runs once pinned.
    AuditFunc report = [&](std::string_view, std::string_view) {
      auto cpus = ThreadCPUs();
      std::lock_guard lk(mu);
      pinned.push_back(std::move(cpus));
      cv.notify_all();
    };
    auto run = Context::Background().WithCancel();
    std::vector<std::unique_ptr<inference::Pool>> pools;
    // Declared after pools, so the threads are joined before the pools they run are destroyed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < masks.size(); ++i) {
      pools.push_back(std::make_unique<inference::Pool>(inference::PoolOpts{.Queue = nullptr,
                                                                            .Workers = workers[i],
                                                                            .Run = {},
                                                                            .Model = "pool-" + std::to_string(i),
                                                                            .AffinityMask = masks[i],
                                                                            .AffinityAudit = report}));
      threads.emplace_back([&run, p = pools.back().get()] { (void)p->Run(run.ctx); });
    }
    {
      std::unique_lock lk(mu);
      // Has to stay an EXPECT: an ASSERT would return before the cancel below, and the joins at
      // the end of this scope would wait on a context that was never cancelled. Five is 2 + 1 + 1
      // + 1.
      EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return pinned.size() == 5; }));
    }
    run.cancel();
  }).join();
  std::set<int> used;
  for (const auto& cpus : pinned) {
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_NE(std::find(subset.begin(), subset.end(), cpus[0]), subset.end()) << "cpu " << cpus[0];
    used.insert(cpus[0]);
  }
  EXPECT_EQ(used, std::set<int>(subset.begin(), subset.end()));
}

TEST(TuningKnobStore, MotionKnobsOfTheProvider) {
  struct Fixed final : tuning::Provider {
    tuning::Tuning For(std::string_view) const override {
      auto t = tuning::Defaults();
      t.MotionThreshold = 30;
      t.MotionMinAreaFrac = 0.002f;
      t.MotionStationaryWindow = 3s;
      return t;
    }
  };
  TuningKnobStore with(std::make_shared<Fixed>());
  auto k = with.Get("cam");
  ASSERT_TRUE(k);
  EXPECT_DOUBLE_EQ(k->Threshold, 30);
  // The knob is a float widened to double, and 0.002f widened is not the double 0.002, so the
  // expected value takes the same route.
  EXPECT_DOUBLE_EQ(k->MinAreaFrac, static_cast<double>(0.002f));
  EXPECT_EQ(k->StationaryInterval, 3s);
  // Without a provider the store answers with no knobs at all, not with defaults.
  TuningKnobStore without(nullptr);
  EXPECT_FALSE(without.Get("cam"));
}

}  // namespace
}  // namespace fp::app
