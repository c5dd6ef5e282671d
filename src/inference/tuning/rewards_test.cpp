#include "inference/tuning/rewards.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

namespace fp::tuning {
namespace {

using std::chrono::minutes;

void PushN(RewardCollector& c, const std::string& id, int kind, int pos, int total, SysTime at) {
  for (int i = 0; i < total; ++i) c.Push({id, kind, i < pos ? 1.0 : 0.0, at});
}

TEST(RewardsTest, EpochRewardTable) {
  struct Case {
    const char* what;
    RewardBucket b;
    double expected;
    double reward;
    bool success;
  };
  RewardBucket plates;
  plates.plateValid = 3;
  plates.plateTotal = 4;
  RewardBucket mixed;
  mixed.plateValid = 1;
  mixed.plateTotal = 2;
  mixed.cpuPos = 8;
  mixed.cpuTotal = 10;
  RewardBucket none;
  RewardBucket emitted20;
  emitted20.emittedCount = 20;
  RewardBucket emitted5;
  emitted5.emittedCount = 5;
  const std::vector<Case> cases = {
      {"plates only", plates, 0, 0.75, true},
      {"plates and cpu", mixed, 0, 0.62, false},
      {"nothing", none, 0, 0, false},
      {"first epoch recall", emitted5, 0, 1, true},
      {"recall clamped", emitted20, 2, 1, true},
      {"recall half", emitted5, 2, 0.5, false},
  };
  const SysTime start = SysTime{} + std::chrono::hours(1000);
  for (const auto& c : cases) {
    RewardEpoch e = ComputeEpoch("cam", c.b, start, start + minutes(5), c.expected);
    EXPECT_NEAR(e.Reward, c.reward, 1e-12) << c.what;
    EXPECT_EQ(e.Success, c.success) << c.what;
  }
  RewardEpoch e = ComputeEpoch("cam", mixed, start, start + minutes(5), 0);
  EXPECT_EQ(e.SignalsAvailable, (std::set<std::string>{"valid_plate", "cpu_efficiency"}));
}

TEST(RewardsTest, SnapshotSpansQuietPeriodsAndLearnsRate) {
  auto clock = std::make_shared<ManualClock>();
  RewardCollector c(clock);
  const SysTime t0 = clock->Now();
  PushN(c, "cam", SignalEmitted, 10, 10, t0);
  c.Push({"ghost", 7, 1, t0});  // unknown kind: a bucket without an epoch
  EXPECT_EQ(c.SortedDeviceIDs(), (std::vector<std::string>{"cam", "ghost"}));

  auto first = c.Snapshot(t0 + minutes(5));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at("cam").EpochStart, t0);
  EXPECT_DOUBLE_EQ(first.at("cam").RecallProxy, 1);
  EXPECT_DOUBLE_EQ(c.ExpectedRate("cam"), 2);
  EXPECT_TRUE(c.SortedDeviceIDs().empty());

  EXPECT_TRUE(c.Snapshot(t0 + minutes(10)).empty());  // quiet period

  PushN(c, "cam", SignalEmitted, 10, 10, t0 + minutes(12));
  auto third = c.Snapshot(t0 + minutes(15));
  const RewardEpoch& e = third.at("cam");
  EXPECT_EQ(e.EpochStart, t0 + minutes(5));  // spans both periods
  EXPECT_DOUBLE_EQ(e.RecallProxy, 0.5);      // 1 per minute against 2
  EXPECT_DOUBLE_EQ(c.ExpectedRate("cam"), 0.7 * 2 + 0.3 * 1);
}

TEST(RewardsTest, HalfCountsAsPositiveAndZeroTimeIsNow) {
  auto clock = std::make_shared<ManualClock>();
  RewardCollector c(clock);
  c.Push({"cam", SignalPlateValidation, 0.5, {}});
  c.Push({"cam", SignalPlateValidation, 0.49, {}});
  c.Push({"", SignalPlateValidation, 1, {}});
  clock->Advance(minutes(5));
  auto snap = c.Snapshot();
  EXPECT_DOUBLE_EQ(snap.at("cam").ValidPlateRate, 0.5);
  EXPECT_EQ(snap.at("cam").EpochStart, clock->Now() - minutes(5));
  auto j = nlohmann::json::parse(SubSignalsJSON(snap.at("cam")));
  EXPECT_EQ(j.size(), 5u);
  EXPECT_FALSE(j.contains("cpu_efficiency"));
  EXPECT_EQ(j["signals_available"], nlohmann::json::parse(R"(["valid_plate"])"));
}

// Pushes from many threads at once lose no count and mix no bucket: each
// camera's rates and emitted count come out exact.
TEST(RewardsTest, ConcurrentPushesKeepEveryCountInItsBucket) {
  auto clock = std::make_shared<ManualClock>();
  RewardCollector c(clock);
  const SysTime t0 = clock->Now();
  constexpr int kThreads = 4, kCameras = 6, kRounds = 500;
  // Thread t pushes, for every camera and round: one emitted detection, one
  // CPU sample that is positive on t of every 4 rounds, and one plate
  // reading valid on camera-dependent rounds.
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          for (int cam = 0; cam < kCameras; ++cam) {
            const std::string id = "cam-" + std::to_string(cam);
            c.Push({id, SignalEmitted, 1, t0});
            c.Push({id, SignalCPUEfficiency, r % 4 < t ? 1.0 : 0.0, t0});
            c.Push({id, SignalPlateValidation, r % kCameras <= cam ? 1.0 : 0.0, t0});
          }
        }
      });
    }
  }
  auto snap = c.Snapshot(t0 + minutes(1));
  ASSERT_EQ(snap.size(), static_cast<size_t>(kCameras));
  // Positive CPU samples: threads 0..3 are positive on 0, 1, 2, 3 of every
  // 4 rounds, so 6 of 16 overall.
  for (int cam = 0; cam < kCameras; ++cam) {
    SCOPED_TRACE(cam);
    const std::string id = "cam-" + std::to_string(cam);
    ASSERT_TRUE(snap.contains(id));
    const RewardEpoch& e = snap.at(id);
    EXPECT_DOUBLE_EQ(e.CPUEfficiency, 6.0 / 16.0);
    int valid_rounds = 0;
    for (int r = 0; r < kRounds; ++r) valid_rounds += r % kCameras <= cam ? 1 : 0;
    EXPECT_DOUBLE_EQ(e.ValidPlateRate, static_cast<double>(valid_rounds) / kRounds);
    // The first epoch learns the emitted rate: every push counted, per minute.
    EXPECT_DOUBLE_EQ(c.ExpectedRate(id), kThreads * kRounds);
  }
  EXPECT_TRUE(c.SortedDeviceIDs().empty());
}

}  // namespace
}  // namespace fp::tuning
