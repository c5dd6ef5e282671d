/*
 * Drives the tuner pass by pass against repositories in a test state store and checks what a pass
 * leaves behind: the stored tuning row, the history rows and the knobs the provider serves. The
 * fixture wires the store wrappers, a cached provider and a test clock into one tuner, and the
 * device id decides which policy a camera gets. Most of the state is built by earlier passes, so
 * the number and order of Tick calls in a test matter: the first pass creates the row that later
 * ones change. The run loop is exercised on a background thread, which is why device listings are
 * counted under a mutex.
 */
#include "inference/tuning/autotuner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "inference/tuning/store_adapters.h"
#include "inference/tuning/test_store.h"
#include "storage/repositories/tuning.h"
#include "testing/background_run.h"

namespace fp::tuning {
namespace {

using std::chrono::milliseconds;
namespace repo = fp::repositories;

// The tuning adapter behind the tuner's store interface, with a switch that
// makes reads fail for one camera.
class TestTuningStore final : public TuningStore {
 public:
  explicit TestTuningStore(repo::CameraTuningRepo r) : a_(std::move(r)) {}
  Result<StoredTuning> Get(const Context& ctx, std::string_view id) const override {
    // Only this read is made to fail. List and the writes still reach the store, so a test can
    // seed or change a camera whose reads fail.
    if (id == fail_get) return Fail("disk read error");
    return a_.Get(ctx, id);
  }
  Result<std::vector<StoredTuning>> List(const Context& ctx) const override { return a_.List(ctx); }
  Status Upsert(const Context& ctx, const StoredTuning& t, std::string_view reason) const override {
    return a_.Upsert(ctx, t, reason);
  }
  Status SetSceneProfile(const Context& ctx, std::string_view id, std::string_view p) const override {
    return a_.SetSceneProfile(ctx, id, p);
  }
  Result<bool> Create(const Context& ctx, const StoredTuning& t, std::string_view reason) const override {
    // Fires once the tuner has decided that the camera has no row, so a hook can slip one in
    // before the insert.
    if (before_create) before_create();
    return a_.Create(ctx, t, reason);
  }
  Result<bool> SetKnobsIfUnlocked(const Context& ctx, const StoredTuning& t, std::string_view reason) const override {
    if (before_write) before_write();
    return a_.SetKnobsIfUnlocked(ctx, t, reason);
  }
  std::string fail_get;
  // Run right before the write: what an operator does meanwhile.
  std::function<void()> before_write;
  std::function<void()> before_create;
  // Public so that tests can read the full record or set the lock directly, past the injected read
  // failure and the hooks.
  CameraTuningAdapter a_;
};

class TestHistory final : public HistoryWriter {
 public:
  explicit TestHistory(repo::CameraTuningHistoryRepo r) : r_(std::move(r)) {}
  Status Insert(const Context& ctx, const HistoryRow& h) const override {
    auto id = r_.Insert(ctx, h);
    if (!id) return std::unexpected(id.error());
    return Ok();
  }
  Result<int64_t> PruneToLast(const Context& ctx, int keep) const override { return r_.PruneToLast(ctx, keep); }
  // The tests rely on index 0 being the newest row. A failed read comes back as an empty list.
  std::vector<repo::CameraTuningHistoryRow> Recent(const std::string& id) const {
    auto rows = r_.Recent(Context::Background(), id, 100);
    return rows ? *rows : std::vector<repo::CameraTuningHistoryRow>{};
  }

 private:
  repo::CameraTuningHistoryRepo r_;
};

// Throws from every evaluation, to show that a fault in one camera's policy stays with that
// camera.
class ThrowingPolicy final : public TuningPolicy {
 public:
  PolicyResult Evaluate(const Context&, const std::string&, const Tuning&, const AggregatedStats&,
                        SysTime) override {
    throw std::runtime_error("boom");
  }
};

// A policy with a stored name whose result the test sets: `edit` changes
// the current knobs.
class ScriptedPolicy final : public TuningPolicy {
 public:
  explicit ScriptedPolicy(std::string name) : name_(std::move(name)) {}
  PolicyResult Evaluate(const Context&, const std::string&, const Tuning& current, const AggregatedStats&,
                        SysTime) override {
    Tuning next = current;
    if (edit) edit(next);
    // Reports a fired rule and Ok even when the knobs are unchanged, so the tests can tell a write
    // caused by moved knobs from one caused by a fired rule.
    return PolicyResult{next, {"scripted"}, true};
  }
  std::string Name() const override { return name_; }
  std::function<void(Tuning&)> edit;

 private:
  std::string name_;
};

class AutoTunerTest : public StateDBTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp only returns from that function; the wrapper stops this
    // one too, before store_ and clock_ are used.
    ASSERT_NO_FATAL_FAILURE(StateDBTest::SetUp());
    tuning_ = std::make_unique<TestTuningStore>(repo::NewCameraTuning(store_->DB(), clock_));
    stats_ = std::make_unique<CameraStatsAdapter>(repo::NewCameraStats(store_->DB(), clock_));
    history_ = std::make_unique<TestHistory>(repo::NewCameraTuningHistory(store_->DB(), clock_));
    // The provider reads through the same wrapper as the tuner, so fail_get makes its reloads fail
    // as well.
    auto p = NewCachedProvider(ctx_, *tuning_);
    ASSERT_TRUE(p);
    provider_ = std::move(*p);
    writer_ = std::make_shared<logging::CaptureWriter>();
    AutoTunerOptions o;
    // The options take plain pointers and the fixture keeps ownership. tuner_ is declared after
    // these four members, so it is destroyed before them.
    o.Store = tuning_.get();
    o.Stats = stats_.get();
    o.History = history_.get();
    o.Provider = provider_.get();
    o.Devices = [this](const Context&) -> Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      // Counted before the failure check, so a failed listing counts too. The run test depends on
      // this when it waits for a total of 2.
      ++lists_;
      cv_.notify_all();
      if (fail_list) return Fail("devices down");
      return devices_;
    };
    o.Policy = default_policy_;
    o.DevicePolicy = [this](const Context&, const std::string& id) -> std::shared_ptr<TuningPolicy> {
      if (id == "bad") return throwing_;
      if (id == "scripted") return scripted_;
      // No policy of its own: the camera falls back to the default one.
      return nullptr;
    };
    o.Logger = *logging::New("info", "text", writer_);
    o.Clock = clock_;
    tuner_ = NewAutoTuner(std::move(o));
    ASSERT_TRUE(tuner_);
  }

  // Stamps the bucket with the test clock's present time. With fps 3 and speed 0.3, the values
  // used below, the low_fps rule fires and the scene is classed as avenue.
  void AddStats(const std::string& id, const std::string& det, double fps, double speed_p95) {
    StatsBucket b = Bucket(id, det, clock_->Now(), 10);
    b.FPSObserved = fps;
    b.MotionSpeedP95 = speed_p95;
    ASSERT_TRUE(stats_->Insert(ctx_, b));
  }

  std::unique_ptr<TestTuningStore> tuning_;
  std::unique_ptr<CameraStatsAdapter> stats_;
  std::unique_ptr<TestHistory> history_;
  std::unique_ptr<CachedProvider> provider_;
  std::shared_ptr<logging::CaptureWriter> writer_;
  std::shared_ptr<TuningPolicy> throwing_ = std::make_shared<ThrowingPolicy>();
  std::shared_ptr<ScriptedPolicy> scripted_ = std::make_shared<ScriptedPolicy>("rules");
  // Named "bandit" so a bootstrap shows which name it stores; it decides
  // like the rule policy.
  class NamedRules final : public TuningPolicy {
   public:
    PolicyResult Evaluate(const Context& c, const std::string& id, const Tuning& cur, const AggregatedStats& st,
                          SysTime now) override {
      return rules_.Evaluate(c, id, cur, st, now);
    }
    std::string Name() const override { return "bandit"; }

   private:
    RuleBasedPolicy rules_;
  };
  std::shared_ptr<TuningPolicy> default_policy_ = std::make_shared<NamedRules>();
  std::unique_ptr<AutoTuner> tuner_;
  std::vector<std::string> devices_ = {"cam"};
  bool fail_list = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int lists_ = 0;
};

TEST(AutoTunerTextsTest, SceneJoinAndSnapshot) {
  struct Case {
    double p95;
    const char* want;
  };
  // Zero and negative speeds give unknown, not the slowest scene; each of the other values falls
  // in a different band.
  for (const auto& c : std::vector<Case>{{-1, "unknown"}, {0, "unknown"}, {0.01, "parking"}, {0.05, "pedestrian"},
                                         {0.2, "avenue"}, {0.6, "highway"}}) {
    EXPECT_EQ(ClassifyScene(c.p95), c.want) << c.p95;
  }
  // Names are sorted and empty ones dropped, but duplicates stay, so a rule that fired for several
  // detectors is listed once for each.
  EXPECT_EQ(JoinFired({"low_fps", "", "high_dedup_rate", "low_fps"}), "high_dedup_rate,low_fps,low_fps");
  EXPECT_EQ(JoinFired({}), "");
  // Pins the exact text: keys in alphabetical order, windows in whole milliseconds, and 0.0015
  // printed in its short form.
  EXPECT_EQ(SnapshotTuningJSON(Defaults()),
            R"({"coco_threshold":0.25,"motion_min_area_frac":0.0015,"motion_stationary_window_ms":2000,)"
            R"("motion_threshold":25,"plate_threshold":0.5,"plate_window_ms":2000,"scrfd_threshold":0.5,)"
            R"("stacker_iou":0.3,"stacker_window_ms":1500})");
  EXPECT_EQ(InputsJSON({}), "{}");
  AggregatedStats s;
  // Filled with plate first, to show that the output follows key order and not the order of
  // insertion.
  s["plate"].Detector = "plate";
  s["coco"].Detector = "coco";
  const std::string j = InputsJSON(s);
  EXPECT_EQ(j.substr(0, 38), R"({"coco":{"Detector":"coco","SampleCoun)");
  EXPECT_LT(j.find("\"coco\""), j.find("\"plate\""));
}

TEST_F(AutoTunerTest, BootstrapWritesDefaultsAndOneHistoryRow) {
  tuner_->Tick(ctx_);
  auto rec = tuning_->a_.GetRecord(ctx_, "cam");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->UpdatedReason, "auto:bootstrap");
  EXPECT_EQ(FromStored(**rec), Defaults());
  auto h = history_->Recent("cam");
  ASSERT_EQ(h.size(), 1u);
  // The row comes from the evaluation that follows the bootstrap in the same pass. Without stats
  // its inputs are empty and no knob moves, so before and after are equal.
  EXPECT_EQ(h[0].InputsJSON, "{}");
  EXPECT_EQ(h[0].BeforeJSON, h[0].AfterJSON);
  EXPECT_EQ(h[0].RulesFired, "");
}

TEST_F(AutoTunerTest, BootstrapStoresTheDefaultPolicysName) {
  tuner_->Tick(ctx_);
  auto row = tuning_->Get(ctx_, "cam");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Policy, "bandit");  // not empty, which the store reads back as "rules"

  // A row the console created between the read and the bootstrap is kept
  // and evaluated as it is.
  devices_ = {"cam-2"};
  // Plays the console winning the race: Create then finds a row and must leave it alone. The row
  // is locked with its own reason, so an overwrite would show in both fields.
  tuning_->before_create = [&] {
    StoredTuning manual = ToStored(Defaults());
    manual.DeviceID = "cam-2";
    manual.Locked = true;
    ASSERT_TRUE(tuning_->Upsert(ctx_, manual, "manual"));
  };
  tuner_->Tick(ctx_);
  auto rec = tuning_->a_.GetRecord(ctx_, "cam-2");
  ASSERT_TRUE(rec && *rec);
  EXPECT_TRUE((*rec)->Locked);
  EXPECT_EQ((*rec)->UpdatedReason, "manual");
  EXPECT_TRUE(history_->Recent("cam-2").empty());  // locked: not evaluated
}

TEST_F(AutoTunerTest, LockSetDuringTheEvaluationIsNeverUndone) {
  tuner_->Tick(ctx_);  // bootstrap
  // Left alone, these stats would widen the stacker window from 1500 to 1725 ms, as the freeze
  // test shows. The hook sets the lock after the tuner has read the row as unlocked, so only a
  // write that checks the lock itself can respect it.
  for (const auto& d : DefaultDetectors()) AddStats("cam", d, 3, 0.3);
  tuning_->before_write = [&] { ASSERT_TRUE(tuning_->a_.Repo.SetLocked(ctx_, "cam", true, "manual:locked")); };
  tuner_->Tick(ctx_);
  auto rec = tuning_->a_.GetRecord(ctx_, "cam");
  ASSERT_TRUE(rec && *rec);
  EXPECT_TRUE((*rec)->Locked);
  EXPECT_EQ((*rec)->UpdatedReason, "manual:locked");
  EXPECT_EQ((*rec)->StackerWindowMs, 1500);  // the operator's knobs stay
  // A refused write must not reach the served knobs either.
  EXPECT_TRUE(provider_->For("cam") == Defaults());
}

// The motion knobs are stored like the others: a result that moves only
// them is written, reaches the provider and freezes the camera; one that
// moves nothing the row holds writes nothing.
TEST_F(AutoTunerTest, ResultMovingOnlyMotionKnobsIsStoredAndServed) {
  devices_ = {"scripted"};
  tuner_->Tick(ctx_);  // bootstrap and a first evaluation
  // 1500 ms plus 300 microseconds is still 1500 in whole milliseconds, the unit the row holds.
  scripted_->edit = [](Tuning& t) { t.StackerWindow += std::chrono::microseconds(300); };
  tuner_->Tick(ctx_);
  auto rec = tuning_->a_.GetRecord(ctx_, "scripted");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->UpdatedReason, "auto:bootstrap");  // below a whole millisecond: nothing to store
  tuner_->Tick(ctx_);  // not frozen: evaluated again
  // One row for each of the three passes. Had the second pass counted as a change, the third would
  // have been frozen and left only two.
  EXPECT_EQ(history_->Recent("scripted").size(), 3u);

  scripted_->edit = [](Tuning& t) {
    t.MotionThreshold = 35;
    t.MotionStationaryWindow = milliseconds(3000);
  };
  tuner_->Tick(ctx_);
  rec = tuning_->a_.GetRecord(ctx_, "scripted");
  EXPECT_EQ((*rec)->UpdatedReason, "auto:scripted");
  EXPECT_EQ((*rec)->MotionThreshold, 35);
  EXPECT_EQ((*rec)->MotionStationaryWindowMs, 3000);
  EXPECT_EQ(provider_->For("scripted").MotionThreshold, 35.0f);
  EXPECT_EQ(provider_->For("scripted").MotionStationaryWindow, milliseconds(3000));
  // The newest row belongs to the pass that moved the knobs, so its after-snapshot carries the new
  // threshold.
  auto h = history_->Recent("scripted");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(nlohmann::json::parse(h[0].AfterJSON)["motion_threshold"], 35);
  tuner_->Tick(ctx_);  // frozen after the change
  // Three rows from before plus the one for the change; the frozen pass adds none.
  EXPECT_EQ(history_->Recent("scripted").size(), 4u);
}

TEST_F(AutoTunerTest, ChangeFreezesTwoPassesThenEvaluates) {
  tuner_->Tick(ctx_);  // bootstrap
  for (const auto& d : DefaultDetectors()) AddStats("cam", d, 3, 0.3);
  tuner_->Tick(ctx_);
  auto rec = tuning_->a_.GetRecord(ctx_, "cam");
  ASSERT_TRUE(rec && *rec);
  // The rule is named once for each of the three detectors, yet each window ends just 15% wider:
  // 1500 becomes 1725 and 2000 becomes 2300 ms.
  EXPECT_EQ((*rec)->UpdatedReason, "auto:low_fps,low_fps,low_fps");
  EXPECT_EQ((*rec)->StackerWindowMs, 1725);
  EXPECT_EQ((*rec)->PlateWindowMs, 2300);
  EXPECT_EQ(tuning_->Get(ctx_, "cam")->SceneProfile, "avenue");
  EXPECT_EQ(provider_->For("cam").StackerWindow, milliseconds(1725));  // cache refreshed

  // Passes three and four use up the freeze, so the count stays at two: the bootstrap pass and the
  // change.
  tuner_->Tick(ctx_);
  tuner_->Tick(ctx_);
  EXPECT_EQ(history_->Recent("cam").size(), 2u);  // frozen passes leave no row
  // The fifth pass evaluates again. The clock has not moved, so the same stats are still in view
  // and the same rules fire.
  tuner_->Tick(ctx_);
  auto h = history_->Recent("cam");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].RulesFired, "low_fps,low_fps,low_fps");
  auto in = nlohmann::json::parse(h[0].InputsJSON);
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(in["coco"]["FPSObserved"], 3.0);
}

TEST_F(AutoTunerTest, LockedAndUnreadableCamerasAreLeftAlone) {
  StoredTuning locked = ToStored(Defaults());
  locked.DeviceID = "cam";
  locked.Locked = true;
  ASSERT_TRUE(tuning_->Upsert(ctx_, locked, "manual"));
  // Gives the locked camera a low frame rate, so that the lock and not a lack of stats explains
  // the missing history.
  AddStats("cam", "coco", 3, 0.3);
  devices_ = {"cam", "gone"};
  // This camera has no row at all; a tuner that took the read error for absence would create one.
  tuning_->fail_get = "gone";
  tuner_->Tick(ctx_);
  EXPECT_TRUE(history_->Recent("cam").empty());
  EXPECT_TRUE(history_->Recent("gone").empty());
  auto rec = tuning_->a_.GetRecord(ctx_, "cam");
  EXPECT_EQ((*rec)->UpdatedReason, "manual");
  auto none = tuning_->a_.GetRecord(ctx_, "gone");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // no bootstrap over a read failure
}

// A camera whose reload failed keeps its knobs and is read again at the
// next pass.
TEST_F(AutoTunerTest, PassRetriesFailedReloads) {
  StoredTuning row = ToStored(Defaults());
  row.DeviceID = "cam";
  row.Locked = true;
  row.CocoThreshold = 0.4;
  ASSERT_TRUE(tuning_->Upsert(ctx_, row, "manual"));
  // Loads 0.4 into the cache, the value that has to survive the failed reload below.
  provider_->Invalidate(ctx_, "cam");
  row.CocoThreshold = 0.45;
  ASSERT_TRUE(tuning_->Upsert(ctx_, row, "manual"));
  tuning_->fail_get = "cam";
  provider_->Invalidate(ctx_, "cam");
  EXPECT_EQ(provider_->For("cam").CocoThreshold, 0.4f);
  tuning_->fail_get.clear();
  // With no devices to evaluate, the new value can only come from the pass retrying the failed
  // reload itself.
  devices_ = {};
  tuner_->Tick(ctx_);
  EXPECT_EQ(provider_->For("cam").CocoThreshold, 0.45f);
}

TEST_F(AutoTunerTest, FaultIsRecordedAndPassGoesOn) {
  // The faulty camera is listed first, so the pass has to get beyond it to reach the other one.
  devices_ = {"bad", "cam"};
  tuner_->Tick(ctx_);
  auto h = history_->Recent("bad");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].RulesFired, "auto_failed:boom");
  // A fault row carries an empty object in place of a knob snapshot.
  EXPECT_EQ(h[0].BeforeJSON, "{}");
  EXPECT_EQ(writer_->Count("autotuner: device evaluation panicked"), 1);
  EXPECT_EQ(history_->Recent("cam").size(), 1u);
}

TEST_F(AutoTunerTest, ListFailureSkipsPassAndRunTicksOnlyOnPeriod) {
  fail_list = true;
  tuner_->Tick(ctx_);
  EXPECT_TRUE(writer_->WaitFor("autotuner: device list failed"));
  fail_list = false;

  fp::testing::BackgroundRun task([&](const Context& ctx) { return tuner_->Run(ctx); });
  // The loop must be asleep before the clock moves; otherwise its sleep would start from the later
  // time and the pass awaited below would not come.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(history_->Recent("cam").empty());  // nothing at start
  clock_->Advance(std::chrono::hours(1));
  {
    // The first listing was the failed Tick, the second is the timed pass. Seeing it proves only
    // that the pass has begun, so history is read after the loop sleeps again.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lists_ == 2; }));
  }
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // back asleep: the pass is over
  EXPECT_FALSE(task.Stop());
  EXPECT_EQ(history_->Recent("cam").size(), 1u);
}

TEST(AutoTunerNewTest, MissingCollaboratorGivesNone) { EXPECT_EQ(NewAutoTuner({}), nullptr); }

}  // namespace
}  // namespace fp::tuning
