/*
 * Checks the bandit tuning policy from its random draws up to the background tasks that feed it.
 * The fixture puts real repositories on a test database behind the policy, and the stores, the
 * policy and the tasks share one hand-advanced clock. A typical test inserts rewards oldest first,
 * evaluates camera "cam", then reads the returned knobs, the fired tags and the posterior rows
 * left behind. The number of stored rewards decides the path: eleven stay in warm-up, twelve reach
 * selection. The task tests must see the task asleep before they advance the clock, and must
 * cancel it before joining.
 */
#include "inference/tuning/bandit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "inference/tuning/rewards.h"
#include "inference/tuning/test_store.h"
#include "logging/logger.h"
#include "storage/repositories/bandit.h"

namespace fp::tuning {
namespace {

using std::chrono::milliseconds;
namespace repo = fp::repositories;

// Thin stores over the real repositories, as the agent wires them.
class RepoPosteriors final : public BanditPosteriorStore {
 public:
  explicit RepoPosteriors(repo::CameraBanditPosteriorsRepo r) : r_(std::move(r)) {}
  Result<std::vector<BanditPosteriorRecord>> GetAll(const Context& ctx, std::string_view id) const override {
    // The switch fails the read before the repository is touched. ApplyReward obeys the same
    // switch, so a test can block both reading and learning, while Upsert, Reset and Applied keep
    // working.
    if (fail_get) return Fail("posteriors down");
    return r_.GetAll(ctx, id);
  }
  Status Upsert(const Context& ctx, const BanditPosteriorRecord& x) const override {
    ++upserts;
    return r_.Upsert(ctx, x);
  }
  Status Reset(const Context& ctx, std::string_view id) const override { return r_.Reset(ctx, id); }
  Status DecayAll(const Context& ctx, double f, SysTime now) const override { return r_.DecayAll(ctx, f, now); }
  Result<std::optional<BanditAppliedMark>> Applied(const Context& ctx, std::string_view id) const override {
    return r_.Applied(ctx, id);
  }
  Status ApplyReward(const Context& ctx, std::string_view id, const std::vector<BanditPosteriorRecord>& rows,
                     const BanditAppliedMark& mark) const override {
    if (fail_get) return Fail("posteriors down");
    upserts += static_cast<int>(rows.size());
    return r_.ApplyReward(ctx, id, rows, mark);
  }
  bool fail_get = false;
  mutable int upserts = 0;

 private:
  repo::CameraBanditPosteriorsRepo r_;
};

class RepoRewards final : public BanditRewardStore {
 public:
  explicit RepoRewards(repo::CameraBanditRewardsRepo r) : r_(std::move(r)) {}
  Result<std::vector<BanditRewardRecord>> RecentByDevice(const Context& ctx, std::string_view id,
                                                         int limit) const override {
    // Only this read obeys the switch, so rewards inserted earlier stay in the table and are
    // visible again once it is cleared.
    if (fail) return Fail("rewards down");
    return r_.RecentByDevice(ctx, id, limit);
  }
  Result<int64_t> Insert(const Context& ctx, const BanditRewardRecord& x) const override { return r_.Insert(ctx, x); }
  Result<int64_t> DeleteOlderThan(const Context& ctx, Duration age) const override { return r_.DeleteOlderThan(ctx, age); }
  bool fail = false;

 private:
  repo::CameraBanditRewardsRepo r_;
};

// A fallback that records its calls and moves nothing.
class StubPolicy final : public TuningPolicy {
 public:
  PolicyResult Evaluate(const Context&, const std::string&, const Tuning& cur, const AggregatedStats&,
                        SysTime) override {
    ++calls;
    // The current knobs go back unchanged, and the "stub" tag lets a test tell from Fired alone
    // whether the fallback ran.
    return {cur, {"stub"}, ok};
  }
  int calls = 0;
  bool ok = true;
};

// A real state.db with the two bandit repositories behind the policy.
class BanditPolicyTest : public StateDBTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up ends this one too, so store_ is not dereferenced below
    // when it was not opened.
    ASSERT_NO_FATAL_FAILURE(StateDBTest::SetUp());
    post_ = std::make_shared<RepoPosteriors>(repo::NewCameraBanditPosteriors(store_->DB(), clock_));
    rew_ = std::make_shared<RepoRewards>(repo::NewCameraBanditRewards(store_->DB(), clock_));
    fallback_ = std::make_shared<StubPolicy>();
    policy_ = NewBanditPolicy(post_, rew_, fallback_);
    policy_->Now = clock_;
    policy_->Audit = [this](std::string_view kind, std::string_view payload) {
      audits_.emplace_back(std::string(kind), std::string(payload));
    };
  }

  void AddRewards(const std::vector<double>& oldest_first, const std::string& knobs = "{}") {
    for (double r : oldest_first) {
      // Advancing before each insert gives every reward its own, later epoch, so the last value in
      // the list is the newest. It also leaves the clock exactly at the newest epoch's start,
      // which the stored mark is later compared with.
      clock_->Advance(std::chrono::minutes(5));
      // Success is derived from the reward with a bar of 0.7: 0.9 counts as a success, 0.1 as a
      // failure.
      BanditRewardRecord rec{0, "cam", clock_->Now(), clock_->Now(), knobs, r, "{}", r >= 0.7};
      ASSERT_TRUE(rew_->Insert(ctx_, rec));
    }
  }

  std::map<std::pair<std::string, double>, std::pair<double, double>> Posteriors() {
    std::map<std::pair<std::string, double>, std::pair<double, double>> out;
    auto rows = post_->GetAll(ctx_, "cam");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    // The key holds the arm as an exact double, so a lookup with 0.3 finds only a row stored under
    // the arm itself, not under the widened float 0.30000001192092896. A missing row reads as {0,
    // 0} through operator[], which fails the comparisons in the tests.
    for (const auto& r : *rows) out[{r.Knob, r.ArmValue}] = {r.Alpha, r.Beta};
    return out;
  }

  PolicyResult Eval(const Tuning& cur = Defaults()) {
    return policy_->Evaluate(ctx_, "cam", cur, {}, SysTime{});
  }

  std::shared_ptr<RepoPosteriors> post_;
  std::shared_ptr<RepoRewards> rew_;
  std::shared_ptr<StubPolicy> fallback_;
  std::shared_ptr<BanditPolicy> policy_;
  std::vector<std::pair<std::string, std::string>> audits_;
};

// Scripted draws: Sample is a/(a+b) of two gammas; a source whose normals
// are 0 and uniforms tiny accepts at once with gamma = shape - 1/3, so the
// posterior with the largest Alpha relative to Beta wins.
class FlatSource final : public RandomSource {
 public:
  // With the rule above, a flat row {1, 1} gives two gammas of 2/3 and a sample of 0.5, while
  // {500, 1} gives 499.67 / 500.33, about 0.999. Flat arms therefore tie exactly and a favoured
  // arm wins on every draw.
  double Uniform() override { return 0.25; }
  double Normal() override { return 0; }
};

TEST(BanditMathTest, PCGIsDeterministicAndUniformInRange) {
  PCG a(kBanditSeedHi, kBanditSeedLo), b(kBanditSeedHi, kBanditSeedLo), c(1, 2);
  bool differs = false;
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t x = a.Uint64();
    // Both generators must be drawn the same number of times per round, here one integer and one
    // uniform each, or their sequences drift apart and the comparison fails.
    EXPECT_EQ(x, b.Uint64());
    differs |= x != c.Uint64();
    const double u = a.Uniform();
    EXPECT_EQ(u, b.Uniform());
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    sum += u;
  }
  EXPECT_TRUE(differs);
  // The mean of 10000 uniforms has a standard error of about 0.003, so 0.02 leaves wide room, and
  // the fixed seed makes the result repeatable.
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
  PCG known(1, 2);
  // Pins one exact output, because a changed algorithm could still be deterministic and uniform
  // and pass the checks above.
  EXPECT_EQ(known.Uint64(), 0xc4f5a58656eef510ULL);
}

TEST(BanditMathTest, GammaAndBetaMoments) {
  PCG rng(kBanditSeedHi, kBanditSeedLo);
  EXPECT_EQ(SampleGamma(rng, 0), 0);
  EXPECT_EQ(SampleGamma(rng, -1), 0);
  // A gamma of unit scale has its shape as mean. The value 0.5 covers shapes below one; there the
  // standard error is sqrt(0.5 / 20000) = 0.005 against a tolerance of 0.025.
  for (double shape : {0.5, 1.0, 3.0, 20.0}) {
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) sum += SampleGamma(rng, shape);
    EXPECT_NEAR(sum / n, shape, shape * 0.05) << shape;
  }
  BetaPosterior p{8, 2};
  double sum = 0;
  for (int i = 0; i < 20000; ++i) sum += p.Sample(rng);
  EXPECT_NEAR(sum / 20000, p.Mean(), 0.01);
  // With both counts zero the mean would be 0 / 0, so the neutral 0.5 is expected from Mean and
  // Sample alike.
  EXPECT_EQ((BetaPosterior{0, 0}).Mean(), 0.5);
  EXPECT_EQ((BetaPosterior{0, 0}).Sample(rng), 0.5);
  p.Update(true);
  p.Update(false);
  EXPECT_EQ(p.Alpha, 9);
  EXPECT_EQ(p.Beta, 3);
}

TEST(BanditMathTest, ArmsAndNearest) {
  EXPECT_EQ(AllKnobs().size(), 9u);
  EXPECT_TRUE(ArmsFor("nope").empty());
  // Knobs are floats, and 0.3f widened to double is 0.30000001192092896. Snapping to the nearest
  // arm turns it back into the exact 0.3 that posterior rows are keyed by.
  EXPECT_EQ(NearestArm("stacker_iou", 0.30000001192092896), 0.3);
  // An unknown knob has no arms to snap to, so the value comes back as given.
  EXPECT_EQ(NearestArm("nope", 1.23), 1.23);
  EXPECT_EQ(NearestArmIndex(0.225, ArmsFor("coco_threshold")), 0);  // tie: lower arm
  EXPECT_EQ(NearestArmIndex(1700, ArmsFor("stacker_window_ms")), 2);
  Tuning t = Defaults();
  // CurrentArm gives the widened float rather than the snapped arm, so a caller that needs the arm
  // has to go through NearestArm.
  EXPECT_EQ(CurrentArm(t, "stacker_iou"), static_cast<double>(0.3f));
  EXPECT_EQ(CurrentArm(t, "plate_window_ms"), 2000);
  ApplyArmToTuning(t, "motion_stationary_window_ms", 3000);
  ApplyArmToTuning(t, "coco_threshold", 0.35);
  EXPECT_EQ(t.MotionStationaryWindow, milliseconds(3000));
  EXPECT_EQ(t.CocoThreshold, 0.35f);
  for (const auto& k : AllKnobs()) {
    const auto& arms = ArmsFor(k);
    // Limits on a move are counted in index steps, which mean "nearby values" only while the arms
    // are in ascending order.
    EXPECT_TRUE(std::is_sorted(arms.begin(), arms.end())) << k;
  }
}

TEST_F(BanditPolicyTest, WarmupUsesFallbackAndStillLearns) {
  // Eleven rewards are one short of what selection needs. The value 0.26 is no arm and must be
  // credited to 0.25.
  AddRewards(std::vector<double>(11, 0.9), R"({"stacker_iou":0.30000001192092896,"coco_threshold":0.26})");
  auto r = Eval();
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Fired, (std::vector<std::string>{"bandit.warmup", "stub"}));
  auto p = Posteriors();
  EXPECT_EQ(p.size(), 2u);
  // Eleven successes are stored, yet Alpha only goes from the flat 1 to 2: an evaluation learns
  // from the newest reward, not from the whole history.
  EXPECT_EQ((p[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 1}));
  EXPECT_EQ((p[{"coco_threshold", 0.25}]), (std::pair<double, double>{2, 1}));

  fallback_->ok = false;
  auto r2 = Eval();
  EXPECT_FALSE(r2.Ok);
  // When the fallback reports failure its result is passed on as it is, without the
  // "bandit.warmup" tag in front.
  EXPECT_EQ(r2.Fired, std::vector<std::string>{"stub"});
  // The same newest reward is not counted twice.
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 1}));

  policy_->Fallback = nullptr;
  auto r3 = Eval();
  EXPECT_TRUE(r3.Ok);
  EXPECT_EQ(r3.Fired, std::vector<std::string>{"bandit.warmup"});
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 1}));

  // A newer reward counts, once; evaluations after the camera's signals
  // stopped add nothing.
  AddRewards({0.1}, R"({"stacker_iou":0.30000001192092896})");
  // This is the twelfth reward, so these evaluations run selection instead of warm-up. The failure
  // moves Beta from 1 to 2 on the first pass and the other two add nothing.
  for (int i = 0; i < 3; ++i) Eval();
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 2}));
}

// The mark of the newest reward taken is stored with the posteriors: a
// restarted policy does not count it again, and a reward whose update
// failed is taken at the next evaluation instead of being lost.
TEST_F(BanditPolicyTest, RewardCountsOnceAcrossRestarts) {
  const std::string knobs = R"({"stacker_iou":0.30000001192092896})";
  AddRewards(std::vector<double>(11, 0.9), knobs);
  Eval();
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 1}));

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    // A new policy over the same stores stands for a restart: what it held in memory is gone, and
    // only the database can tell it that the reward was already taken.
    policy_ = NewBanditPolicy(post_, rew_, fallback_);
    Eval();
    Eval();
    EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 1}));
  }

  // A newer reward whose update fails is kept for the next evaluation.
  AddRewards({0.1}, knobs);
  // The failed update must leave the stored mark behind too; had the mark moved alone, the
  // restarted policy below would skip this reward and Beta would stay at 1.
  post_->fail_get = true;
  Eval();
  post_->fail_get = false;
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 1}));
  policy_ = NewBanditPolicy(post_, rew_, fallback_);
  Eval();
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 2}));
  policy_ = NewBanditPolicy(post_, rew_, fallback_);
  Eval();
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 2}));

  // Knob values that do not decode teach nothing and are not read again.
  AddRewards({0.9}, "[1]");
  auto capture = std::make_shared<logging::CaptureWriter>();
  policy_->Logger = *logging::New("info", "text", capture);
  Eval();
  Eval();
  // Two evaluations but one log line: the mark moves past the undecodable reward, so the second
  // evaluation does not try it again.
  EXPECT_EQ(capture->Count("bandit: posterior update failed"), 1);
  auto mark = repo::NewCameraBanditPosteriors(store_->DB(), clock_).Applied(ctx_, "cam");
  ASSERT_TRUE(mark && *mark);
  // The mark comes back in whole seconds, so the clock's sub-second part is taken off first: 10.25
  // s is expected as 10 s.
  EXPECT_EQ((*mark)->EpochStart, clock_->Now() - clock_->Now().time_since_epoch() % std::chrono::seconds(1));
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.3}]), (std::pair<double, double>{2, 2}));
}

TEST_F(BanditPolicyTest, SanityGateResetsToDefaultsAndAudits) {
  // Twelve good rewards get past the warm-up, and the newest six are all below 0.2. The good ones
  // before them must not hold the gate open.
  AddRewards({0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.19, 0.15, 0.05, 0, 0.1, 0.19});
  Tuning cur = Defaults();
  // Moves one knob off its default, so that the reset to Defaults() can be told from returning the
  // current knobs.
  cur.CocoThreshold = 0.45f;
  auto r = Eval(cur);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Next, Defaults());
  EXPECT_EQ(r.Fired, std::vector<std::string>{"bandit.degraded"});
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].first, "bandit.degraded");
  auto j = nlohmann::json::parse(audits_[0].second);
  EXPECT_EQ(j["device_id"], "cam");
  EXPECT_EQ(j["window"], 6);
  EXPECT_EQ(j["max_reward"], 0.2);
  ASSERT_EQ(j["recent_rewards"].size(), 6u);
  EXPECT_EQ(j["recent_rewards"][0]["reward"], 0.19);  // newest first
  EXPECT_EQ(j["recent_rewards"][0]["success"], false);
  // Key order is checked on the raw text because the parsed object sorts its keys and would hide a
  // change.
  EXPECT_EQ(audits_[0].second.substr(0, 14), R"({"device_id":")");
  // Selection would have left a flat row for each arm, so an empty table shows that the gate ended
  // the evaluation first.
  EXPECT_TRUE(Posteriors().empty());
}

TEST_F(BanditPolicyTest, OneRewardAtTheBarLetsSelectionRun) {
  // The same series as in the gate test with 0.15 raised to 0.2. The bar is exclusive, so this
  // single reward of exactly 0.2 keeps the gate from firing.
  AddRewards({0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.19, 0.2, 0.05, 0, 0.1, 0.19});
  auto r = Eval();
  EXPECT_TRUE(r.Ok);
  EXPECT_TRUE(audits_.empty());
  // Every arm of every knob now has a flat row.
  size_t arms = 0;
  for (const auto& k : AllKnobs()) arms += ArmsFor(k).size();
  auto p = Posteriors();
  EXPECT_EQ(p.size(), arms);
  // The rewards carry "{}" as knobs and so credit no arm, which leaves every row at the flat {1,
  // 1}.
  for (const auto& [key, ab] : p) EXPECT_EQ(ab, (std::pair<double, double>{1, 1})) << key.first;
}

TEST_F(BanditPolicyTest, JumpCapFreezeAndTies) {
  AddRewards(std::vector<double>(12, 0.9));
  // The coco arm 0.5 (index 6) is strongly favoured.
  ASSERT_TRUE(post_->Upsert(ctx_, {"cam", "coco_threshold", 0.5, 500, 1, clock_->Now()}));
  policy_->Rng = std::make_shared<FlatSource>();
  // Flat draws tie everywhere else: the lowest arm wins, capped at two
  // steps from the current arm.
  auto r1 = Eval();
  ASSERT_TRUE(r1.Ok);
  // The default 0.25 is index 1 and the favoured 0.5 is index 6; two steps up stop at index 3,
  // which is 0.35.
  EXPECT_EQ(r1.Next.CocoThreshold, 0.35f);  // index 1 -> 3, not 6
  EXPECT_EQ(r1.Next.StackerWindow, milliseconds(800));  // 1500 (2) -> 800 (0)
  EXPECT_EQ(r1.Fired.front(), "bandit.coco_threshold");

  // The moved knobs sit out two selections, then may move again.
  Tuning cur = r1.Next;
  auto r2 = Eval(cur);
  auto r3 = Eval(cur);
  for (const auto* r : {&r2, &r3}) {
    EXPECT_EQ(r->Next.CocoThreshold, 0.35f);
    EXPECT_TRUE(std::find(r->Fired.begin(), r->Fired.end(), "bandit.coco_threshold") == r->Fired.end());
  }
  auto r4 = Eval(cur);
  // The posterior still favours index 6, so once the pause is over the knob moves two more steps,
  // from index 3 to index 5, which is 0.45.
  EXPECT_EQ(r4.Next.CocoThreshold, 0.45f);
}

TEST_F(BanditPolicyTest, BetweenArmsStaysWhenBestIsNearest) {
  AddRewards(std::vector<double>(12, 0.9));
  policy_->Rng = std::make_shared<FlatSource>();
  // Favour 1500 ms, the arm nearest to 1700 ms.
  ASSERT_TRUE(post_->Upsert(ctx_, {"cam", "stacker_window_ms", 1500, 500, 1, clock_->Now()}));
  Tuning cur = Defaults();
  cur.StackerWindow = milliseconds(1700);
  auto r = Eval(cur);
  // The choice is compared by arm, not by value: 1700 lies nearest to 1500, the winning arm, so
  // nothing moves and the knob is not snapped to 1500 either.
  EXPECT_EQ(r.Next.StackerWindow, milliseconds(1700));
  EXPECT_TRUE(std::find(r.Fired.begin(), r.Fired.end(), "bandit.stacker_window_ms") == r.Fired.end());
}

TEST_F(BanditPolicyTest, StoreFailuresFallBack) {
  AddRewards(std::vector<double>(12, 0.9));
  rew_->fail = true;
  // Only the fallback's tag appears, so a failed read can be told from a warm-up, which adds its
  // own tag.
  EXPECT_EQ(Eval().Fired, std::vector<std::string>{"stub"});
  rew_->fail = false;
  post_->fail_get = true;
  EXPECT_EQ(Eval().Fired, std::vector<std::string>{"stub"});
  policy_->Fallback = nullptr;
  EXPECT_FALSE(Eval().Ok);
  // The third evaluation had no fallback left, so the count stays at the two store failures before
  // it.
  EXPECT_EQ(fallback_->calls, 2);

  BanditPolicy bare(nullptr, nullptr, nullptr);
  EXPECT_FALSE(bare.Evaluate(ctx_, "cam", Defaults(), {}, SysTime{}).Ok);
}

TEST_F(BanditPolicyTest, SeededChoicesRepeat) {
  AddRewards(std::vector<double>(12, 0.9));
  auto a = Eval();
  // A second policy over a fresh camera with the same seed draws the same.
  auto other = NewBanditPolicy(post_, rew_, fallback_);
  other->Now = clock_;
  // The first evaluation left posterior rows; they are cleared so that both policies draw from the
  // same starting state.
  ASSERT_TRUE(post_->Reset(ctx_, "cam"));
  auto b = other->Evaluate(ctx_, "cam", Defaults(), {}, SysTime{});
  EXPECT_EQ(a.Next, b.Next);
  EXPECT_EQ(a.Fired, b.Fired);
}

// Ends a test's background task also when an assertion returns early.
struct StopOnExit {
  std::function<void()> cancel;
  ~StopOnExit() { cancel(); }
};

class FixedProvider final : public Provider {
 public:
  // Only "cam" gets the adjustable set, so a snapshot that asked for the wrong camera would show
  // the defaults.
  Tuning For(std::string_view id) const override { return id == "cam" ? cam : Defaults(); }
  Tuning cam = Defaults();
};

TEST(RewardKnobsTest, SnapshotKnobsWidensAndUsesMilliseconds) {
  auto j = nlohmann::json::parse(SnapshotKnobsJSON(Defaults()));
  EXPECT_EQ(j.size(), 9u);
  EXPECT_EQ(j["stacker_iou"].get<double>(), 0.30000001192092896);
  // Expected values are the widened floats, not the decimal literals: 0.0015f becomes
  // 0.001500000013038516.
  EXPECT_EQ(j["motion_min_area_frac"].get<double>(), 0.001500000013038516);
  EXPECT_EQ(j["stacker_window_ms"].get<double>(), 1500);
  EXPECT_EQ(SnapshotKnobsJSON(Defaults()).substr(0, 17), R"({"coco_threshold")");
}

TEST_F(BanditPolicyTest, SnapshotTaskPersistsEpochsThatTeachThePolicy) {
  FixedProvider local;
  // Differs from the default 0.3, so credit found at 0.4 at the end can only come from this
  // camera's own knobs.
  local.cam.StackerIoU = 0.4f;
  auto writer = std::make_shared<logging::CaptureWriter>();
  auto logger = *logging::New("info", "text", writer);
  auto persist = NewRewardPersister(local, rew_, logger);
  RewardCollector collector(clock_);

  std::mutex mu;
  std::condition_variable cv;
  int persisted = 0;
  RewardSnapshotPersister counted = [&](const Context& c, const std::map<std::string, RewardEpoch>& e) {
    // The row is written before the count goes up, so a test that sees the count may read the
    // table at once.
    persist(c, e);
    std::lock_guard lock(mu);
    ++persisted;
    cv.notify_all();
  };
  auto run = Context::Background().WithCancel();
  std::jthread task([&] { RunRewardSnapshots(run.ctx, collector, counted, kRewardSnapshotEvery, clock_); });
  // Declared after the thread, so it is destroyed first: on an early return the cancel comes
  // before the thread's destructor joins. The other way round, the join would wait for a loop that
  // nobody has told to stop.
  StopOnExit stop{run.cancel};
  // The task must already be asleep when the clock jumps; a sleep begun after the jump would wait
  // for a further period.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  for (int i = 0; i < 3; ++i) collector.Push({"cam", SignalPlateValidation, 1, clock_->Now()});
  collector.Push({"", SignalPlateValidation, 1, clock_->Now()});
  clock_->Advance(std::chrono::minutes(5));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return persisted == 1; }));
  }
  // An empty period persists nothing.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(std::chrono::minutes(5));
  // The task being asleep again shows that it has finished the empty period, so the count checked
  // below is final.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  run.cancel();
  task.join();
  // Read without the mutex, which is fine here because the join has ended the only other thread
  // that touches it.
  EXPECT_EQ(persisted, 1);

  auto stored = *rew_->RecentByDevice(ctx_, "cam", 18);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_DOUBLE_EQ(stored[0].Reward, 1);
  EXPECT_TRUE(stored[0].Success);
  auto knobs = nlohmann::json::parse(stored[0].KnobValuesJSON);
  EXPECT_EQ(knobs["stacker_iou"].get<double>(), static_cast<double>(0.4f));
  EXPECT_EQ(nlohmann::json::parse(stored[0].SubSignalsJSON)["valid_plate"], 1.0);

  // The bandit reads it back and credits the arm that was in force.
  policy_->Fallback = nullptr;
  // One stored reward is far below the warm-up count, but learning happens there as well, so the
  // credit still appears.
  Eval();
  EXPECT_EQ((Posteriors()[{"stacker_iou", 0.4}]), (std::pair<double, double>{2, 1}));
}

TEST_F(BanditPolicyTest, RetentionTaskTrimsDailyAndLogsFailures) {
  AddRewards({0.5});
  // By the first trim, a day after the second reward, the first is 9 days and 5 minutes old and
  // the second 1 day, on either side of the 7-day limit.
  clock_->Advance(std::chrono::hours(24 * 8));
  AddRewards({0.6});
  auto writer = std::make_shared<logging::CaptureWriter>();
  auto logger = *logging::New("info", "text", writer);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  RewardTrimmer trim = [&](const Context& c, Duration age) -> Result<int64_t> {
    EXPECT_EQ(age, std::chrono::hours(24 * 7));
    // Held until the function returns, so the delete below is complete before a waiter in
    // wait_calls can get the lock and see the new count.
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
    if (calls == 2) return Fail("disk gone");
    return rew_->DeleteOlderThan(c, age);
  };
  auto wait_calls = [&](int n) {
    std::unique_lock lock(mu);
    // The predicate asks for exactly n, which works because the clock is advanced by one period at
    // a time and only after the previous call was seen.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == n; });
  };
  auto run = Context::Background().WithCancel();
  std::jthread task([&] { RunRewardRetention(run.ctx, trim, kRewardRetentionEvery, kRewardRetentionAge, logger, clock_); });
  StopOnExit stop{run.cancel};
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(std::chrono::hours(24));
  ASSERT_TRUE(wait_calls(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(std::chrono::hours(24));
  ASSERT_TRUE(wait_calls(2));
  // The log line is written after the trimmer has returned its error, so seeing the second call is
  // not enough and the writer is waited for separately.
  ASSERT_TRUE(writer->WaitFor("camera_bandit_rewards trim failed"));
  run.cancel();
  task.join();
  auto left = *rew_->RecentByDevice(ctx_, "cam", 18);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_DOUBLE_EQ(left[0].Reward, 0.6);
}

}  // namespace
}  // namespace fp::tuning
