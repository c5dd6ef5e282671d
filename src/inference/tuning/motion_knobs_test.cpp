// The motion knobs the bandit picks reach the motion gate: stored with the
// other knobs, served by the provider after a restart, and changing what the
// real detector reports.
#include <gtest/gtest.h>

#include <memory>

#include "inference/tuning/autotuner.h"
#include "inference/tuning/bandit.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/store_adapters.h"
#include "inference/tuning/test_store.h"
#include "motiongate/detector.h"
#include "motiongate/test_frames.h"
#include "storage/repositories/bandit.h"

namespace fp::tuning {
namespace {

namespace repo = fp::repositories;

// The motion gate's view of a tuning provider, as the agent's wiring builds
// it: the camera's three motion knobs.
class ProviderKnobs final : public motiongate::KnobProvider {
 public:
  explicit ProviderKnobs(const Provider& p) : p_(p) {}
  motiongate::Knobs KnobsFor(std::string_view id) override {
    const Tuning t = p_.For(id);
    return {static_cast<double>(t.MotionThreshold), static_cast<double>(t.MotionMinAreaFrac),
            t.MotionStationaryWindow};
  }

 private:
  const Provider& p_;
};

// Whether the detector, fed a still frame and then one uniformly `change`
// grey levels brighter, reports motion for the camera.
bool GateReports(const Provider& p, const std::string& camera, int change) {
  streamcapture::FramePool pool;
  auto d = motiongate::NewDetectorFull(motiongate::Config{0.05, 25, 0.0015, 2}, nullptr,
                                       std::make_shared<ProviderKnobs>(p));
  auto feed = [&](std::uint8_t grey) {
    auto got = d->Detect(camera, "main", motiongate::testframes::Make(pool, 320, 180, grey, {}, camera, "main").Get());
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    return got ? !got->empty() : false;
  };
  feed(100);
  return feed(static_cast<std::uint8_t>(100 + change));
}

class MotionKnobsTest : public StateDBTest {};

TEST_F(MotionKnobsTest, BanditMotionArmIsStoredServedAndChangesTheGate) {
  auto ctx = Context::Background();
  CameraTuningAdapter tuning(repo::NewCameraTuning(store_->DB(), clock_));
  CameraStatsAdapter stats(repo::NewCameraStats(store_->DB(), clock_));
  CameraTuningHistoryAdapter history(repo::NewCameraTuningHistory(store_->DB(), clock_));
  auto post = std::make_shared<CameraBanditPosteriorsAdapter>(repo::NewCameraBanditPosteriors(store_->DB(), clock_));
  auto rew = std::make_shared<CameraBanditRewardsAdapter>(repo::NewCameraBanditRewards(store_->DB(), clock_));

  // Past the warm-up, with a motion threshold of 35 known to succeed and
  // every other arm of that knob known to fail.
  auto bandit = NewBanditPolicy(post, rew, nullptr);
  bandit->WarmupEpochs = 1;
  bandit->Now = clock_;
  ASSERT_TRUE(rew->Insert(ctx, BanditRewardRecord{0, "cam", clock_->Now(), clock_->Now(), "{}", 0.9, "{}", true}));
  for (double arm : ArmsFor("motion_threshold")) {
    const bool best = arm == 35;
    ASSERT_TRUE(post->Upsert(ctx, BanditPosteriorRecord{"cam", "motion_threshold", arm, best ? 500.0 : 1.0,
                                                        best ? 1.0 : 500.0, clock_->Now()}));
  }

  auto provider = NewCachedProvider(ctx, tuning);
  ASSERT_TRUE(provider);
  AutoTunerOptions o;
  o.Store = &tuning;
  o.Stats = &stats;
  o.History = &history;
  o.Provider = provider->get();
  o.Devices = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{"cam"}; };
  o.Policy = bandit;
  o.Clock = clock_;
  auto tuner = NewAutoTuner(std::move(o));
  ASSERT_TRUE(tuner);

  // At the default threshold of 25 a change of 30 grey levels is motion.
  ASSERT_TRUE(GateReports(**provider, "cam", 30));
  tuner->Tick(ctx);  // creates the camera's row, then the bandit picks 35

  auto row = tuning.Get(ctx, "cam");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->MotionThreshold, 35);
  EXPECT_NE(row->UpdatedReason.find("bandit.motion_threshold"), std::string::npos) << row->UpdatedReason;
  EXPECT_EQ((*provider)->For("cam").MotionThreshold, 35.0f);

  // After a restart the stored arm is still the one in force, and the gate
  // no longer calls the same change motion; a camera on the defaults does.
  auto restarted = NewCachedProvider(ctx, tuning);
  ASSERT_TRUE(restarted);
  EXPECT_EQ((*restarted)->For("cam").MotionThreshold, 35.0f);
  EXPECT_FALSE(GateReports(**restarted, "cam", 30));
  EXPECT_TRUE(GateReports(**restarted, "cam-untuned", 30));
  EXPECT_TRUE(GateReports(**restarted, "cam", 45));
}

}  // namespace
}  // namespace fp::tuning
