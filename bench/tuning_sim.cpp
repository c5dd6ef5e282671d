// A drill: does auto-tuning help? A simulated camera whose outcomes depend
// on its knobs in a known way (a best arm for some knobs, noise, a scene
// that changes halfway) runs for a simulated week of hourly epochs, driven
// through the real statistics collector and aggregator, reward collector
// and persister, cached provider, auto-tuner, rule policy and bandit policy
// over a real state.db, on a manual clock. It prints, for the default
// knobs, the rules and the bandit, the mean reward per day; for the bandit,
// the epoch from which its chosen arm of each scene-dependent knob is the
// best arm for good, and how many epochs it takes to follow the change.
//
//   tuning_sim [seeds] [cost]   (seeds default 5, each one week per policy;
//                                cost per arm of distance default 0.08)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/timefmt.h"
#include "inference/tuning/autotuner.h"
#include "inference/tuning/bandit.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/rewards.h"
#include "inference/tuning/rules.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/store_adapters.h"
#include "logging/logger.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/tuning.h"
#include "storage/storage.h"

namespace {

using namespace fp;
using namespace fp::tuning;
namespace repo = fp::repositories;
using std::chrono::hours;
using std::chrono::minutes;

constexpr int kEpochs = 7 * 24;
constexpr int kChangeAt = kEpochs / 2;  // the scene changes here
const std::string kCam = "cam-sim";

// One knob whose arm matters: its best arm index before and after the
// scene change, and how much each arm of distance from it costs.
struct Sensitive {
  const char* Knob;
  int BestBefore;
  int BestAfter;
};

// coco 0.35 then 0.45; plate 0.6; stacker window 3000 ms; motion threshold
// 15 then 30. The other five knobs do not matter to this camera.
const std::array<Sensitive, 4> kSensitive = {{
    {"coco_threshold", 3, 5},
    {"plate_threshold", 3, 3},
    {"stacker_window_ms", 4, 4},
    {"motion_threshold", 1, 4},
}};

// What one arm of distance from the best costs (second argument).
double gCostPerArm = 0.08;

constexpr double kBestQuality = 0.9;
constexpr int kSignalsPerEpoch = 60;
constexpr int kSamplesPerEpoch = 80;

int ArmIndex(const Tuning& t, std::string_view knob) { return NearestArmIndex(CurrentArm(t, knob), ArmsFor(knob)); }

int BestIndex(const Sensitive& s, int epoch) { return epoch < kChangeAt ? s.BestBefore : s.BestAfter; }

// The chance that one signal of the epoch is good: the best quality less
// the cost of every sensitive knob's distance from its best arm.
double Quality(const Tuning& t, int epoch) {
  double q = kBestQuality;
  for (const auto& s : kSensitive) q -= gCostPerArm * std::abs(ArmIndex(t, s.Knob) - BestIndex(s, epoch));
  return q;
}

enum class Mode { Defaults, Rules, Bandit };
const char* ModeName(Mode m) { return m == Mode::Defaults ? "defaults" : m == Mode::Rules ? "rules" : "bandit"; }

struct RunResult {
  std::array<double, 7> DayMean{};
  std::vector<double> Reward;              // per epoch
  std::vector<std::vector<int>> ArmIdx;    // per epoch, per sensitive knob: the arm in force
};

// The first epoch of [from, to) from which `ok` holds until `to`; -1 when
// it does not hold at the last epoch.
int ForGoodFrom(const std::vector<bool>& ok, int from, int to) {
  if (!ok[static_cast<size_t>(to - 1)]) return -1;
  int e = to - 1;
  while (e > from && ok[static_cast<size_t>(e - 1)]) --e;
  return e;
}

class NullWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};

RunResult RunWeek(Mode mode, uint64_t seed) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tuning_sim_" + std::to_string(::getpid()) + "_" + ModeName(mode) + "_" + std::to_string(seed));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  RunResult out;
  {
    const Context& ctx = Context::Background();
    auto clock = std::make_shared<ManualClock>();
    clock->Set(FromUnixSeconds(1767225600));  // 2026-01-01 00:00 UTC
    auto store = storage::OpenWith(ctx, (dir / "state.db").string(), {});
    if (!store) {
      std::fprintf(stderr, "tuning_sim: open: %s\n", store.error().Text().c_str());
      std::exit(1);
    }
    auto db = (*store)->DB();
    auto quiet = *logging::New("error", "text", std::make_shared<NullWriter>());

    CameraTuningAdapter tuningStore(repo::NewCameraTuning(db, clock));
    CameraStatsAdapter statsStore(repo::NewCameraStats(db, clock));
    CameraTuningHistoryAdapter history(repo::NewCameraTuningHistory(db, clock));
    auto posteriors = std::make_shared<CameraBanditPosteriorsAdapter>(repo::NewCameraBanditPosteriors(db, clock));
    auto rewards = std::make_shared<CameraBanditRewardsAdapter>(repo::NewCameraBanditRewards(db, clock));
    auto provider = std::move(*NewCachedProvider(ctx, tuningStore));

    StatsCollector collector(kStatsSampleLimit);
    auto aggregator = Aggregator::New(AggregatorOptions{&collector, &statsStore, nullptr, hours(1),
                                                        [](std::string_view) { return 10.0; }, quiet, clock});
    RewardCollector rewardCollector(clock);
    auto persist = NewRewardPersister(*provider, rewards, quiet);

    auto rules = std::make_shared<RuleBasedPolicy>();
    auto bandit = NewBanditPolicy(posteriors, rewards, rules);
    bandit->Logger = quiet;
    bandit->Now = clock;
    AutoTunerOptions o;
    o.Store = &tuningStore;
    o.Stats = &statsStore;
    o.History = &history;
    o.Provider = provider.get();
    o.Devices = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{kCam}; };
    o.Policy = mode == Mode::Bandit ? std::shared_ptr<TuningPolicy>(bandit) : rules;
    o.Logger = quiet;
    o.Clock = clock;
    auto tuner = NewAutoTuner(std::move(o));

    PCG rng(seed * 0x9E3779B97F4A7C15ULL + 1, seed + 7);
    for (int epoch = 0; epoch < kEpochs; ++epoch) {
      const Tuning t = provider->For(kCam);
      std::vector<int> idx;
      for (const auto& s : kSensitive) idx.push_back(ArmIndex(t, s.Knob));
      out.ArmIdx.push_back(std::move(idx));

      // The hour's outcomes: an hourly swing of the scene, then each signal
      // good with the resulting chance.
      const double p = std::clamp(Quality(t, epoch) + 0.05 * rng.Normal(), 0.0, 1.0);
      const SysTime start = clock->Now();
      for (int i = 0; i < kSignalsPerEpoch; ++i) {
        const SysTime at = start + minutes(1) * i;
        rewardCollector.Push({kCam, SignalPlateValidation, rng.Uniform() < p ? 1.0 : 0.0, at});
        rewardCollector.Push({kCam, SignalTemporalConsistency, rng.Uniform() < p ? 1.0 : 0.0, at});
        rewardCollector.Push({kCam, SignalCPUEfficiency, rng.Uniform() < p ? 1.0 : 0.0, at});
      }
      // What the rules see: plate reads fail the format more often below a
      // plate threshold of 0.55, and the stacker lets duplicates through
      // below a window of 1800 ms; frames come at 10 per second.
      const double invalid = std::clamp((0.65 - t.PlateThreshold) * 2.0, 0.0, 1.0);
      const double dedup = std::clamp(
          (3000.0 - static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.StackerWindow).count())) /
              4000.0,
          0.0, 1.0);
      for (int i = 0; i < kSamplesPerEpoch; ++i) {
        const SysTime at = start + std::chrono::seconds(40) * i;
        const float cocoScore = t.CocoThreshold + static_cast<float>(rng.Uniform()) * (1 - t.CocoThreshold);
        collector.Push(kCam, "coco", Sample{at, cocoScore, false, rng.Uniform() < dedup, -1, 0.2f});
        const float plateScore = t.PlateThreshold + static_cast<float>(rng.Uniform()) * (1 - t.PlateThreshold);
        collector.Push(kCam, "plate", Sample{at, plateScore, rng.Uniform() < invalid, false, -1, 0});
      }

      clock->Advance(hours(1));
      auto snap = rewardCollector.Snapshot(clock->Now());
      out.Reward.push_back(snap.contains(kCam) ? snap.at(kCam).Reward : 0);
      if (!snap.empty()) persist(ctx, snap);
      aggregator->Tick(ctx);
      if (mode != Mode::Defaults) tuner->Tick(ctx);
    }
    for (int d = 0; d < 7; ++d) {
      double sum = 0;
      for (int h = 0; h < 24; ++h) sum += out.Reward[static_cast<size_t>(d * 24 + h)];
      out.DayMean[static_cast<size_t>(d)] = sum / 24;
    }
  }
  std::filesystem::remove_all(dir);
  return out;
}

// Per sensitive knob whose best arm changes, and for all four together:
// the epoch from which the arm in force is the best for good before the
// change, and the epochs it takes after the change.
struct Follow {
  int Settled = -1;   // epoch, or -1: not settled before the change
  int Followed = -1;  // epochs after the change, or -1: never
};

Follow FollowOf(const RunResult& r, int knob /* -1: all */) {
  std::vector<bool> ok(static_cast<size_t>(kEpochs));
  for (int e = 0; e < kEpochs; ++e) {
    bool all = true;
    for (size_t k = 0; k < kSensitive.size(); ++k) {
      if (knob >= 0 && static_cast<int>(k) != knob) continue;
      all = all && r.ArmIdx[static_cast<size_t>(e)][k] == BestIndex(kSensitive[k], e);
    }
    ok[static_cast<size_t>(e)] = all;
  }
  Follow f;
  f.Settled = ForGoodFrom(ok, 0, kChangeAt);
  const int after = ForGoodFrom(ok, kChangeAt, kEpochs);
  f.Followed = after < 0 ? -1 : after - kChangeAt;
  return f;
}

std::string Cell(int v) { return v < 0 ? std::string("never") : std::to_string(v); }

}  // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2) gCostPerArm = std::clamp(std::atof(argv[2]), 0.0, 0.3);
  std::printf("tuning_sim: %d hourly epochs, scene change at epoch %d, %d seed(s)\n", kEpochs, kChangeAt, seeds);
  std::printf("best arms: coco_threshold 0.35 -> 0.45, plate_threshold 0.6, stacker_window_ms 3000, "
              "motion_threshold 15 -> 30; quality %.2f less %.2f per arm of distance\n\n",
              kBestQuality, gCostPerArm);

  const Mode modes[] = {Mode::Defaults, Mode::Rules, Mode::Bandit};
  std::array<std::array<double, 7>, 3> dayMeans{};
  std::array<double, 3> weekMeans{};
  std::vector<std::array<Follow, 5>> follows;  // bandit, per seed: 4 knobs + all
  for (int s = 0; s < seeds; ++s) {
    for (size_t m = 0; m < 3; ++m) {
      const RunResult r = RunWeek(modes[m], static_cast<uint64_t>(s + 1));
      for (size_t d = 0; d < 7; ++d) dayMeans[m][d] += r.DayMean[d] / seeds;
      for (double v : r.Reward) weekMeans[m] += v / (kEpochs * seeds);
      if (modes[m] == Mode::Bandit) {
        std::array<Follow, 5> f;
        for (int k = 0; k < 4; ++k) f[static_cast<size_t>(k)] = FollowOf(r, k);
        f[4] = FollowOf(r, -1);
        follows.push_back(f);
      }
    }
  }

  std::printf("mean reward per day (mean over seeds)\n");
  std::printf("| policy   | day 1 | day 2 | day 3 | day 4 | day 5 | day 6 | day 7 | week  |\n");
  std::printf("|----------|-------|-------|-------|-------|-------|-------|-------|-------|\n");
  for (size_t m = 0; m < 3; ++m) {
    std::printf("| %-8s |", ModeName(modes[m]));
    for (double v : dayMeans[m]) std::printf(" %.3f |", v);
    std::printf(" %.3f |\n", weekMeans[m]);
  }

  std::printf("\nbandit: epoch from which the arm in force is the best for good (before the change), "
              "epochs to follow the change\n");
  std::printf("| seed | knob                 | best for good from | follows change in |\n");
  std::printf("|------|----------------------|--------------------|-------------------|\n");
  for (size_t s = 0; s < follows.size(); ++s) {
    for (size_t k = 0; k < 5; ++k) {
      const char* name = k < 4 ? kSensitive[k].Knob : "all four";
      std::printf("| %4zu | %-20s | %18s | %17s |\n", s + 1, name, Cell(follows[s][k].Settled).c_str(),
                  Cell(follows[s][k].Followed).c_str());
    }
  }
  return 0;
}
