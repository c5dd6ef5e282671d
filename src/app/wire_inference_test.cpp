#include "app/wire_inference.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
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

class InferenceWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AssignOrFail(storage::OpenWith(Context::Background(), dir_.file("state.db"), {}), store_));
    storage::DB db = store_->DB();
    tuning_ = std::make_shared<tuning::CameraTuningAdapter>(repositories::NewCameraTuning(db));
    ASSERT_NO_FATAL_FAILURE(AssignOrFail(tuning::NewCachedProvider(Context::Background(), *tuning_), provider_));
  }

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

std::vector<std::string> Of(const fp::testing::AuditRecorder& r, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : r.Entries()) {
    if (e.Kind == kind) out.push_back(e.Payload);
  }
  return out;
}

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
  EXPECT_DOUBLE_EQ(k->MinAreaFrac, static_cast<double>(0.002f));
  EXPECT_EQ(k->StationaryInterval, 3s);
  TuningKnobStore without(nullptr);
  EXPECT_FALSE(without.Get("cam"));
}

}  // namespace
}  // namespace fp::app
