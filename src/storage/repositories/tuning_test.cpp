/*
 * Runs the tuning, history, server recommendation, statistics and bandit repositories against a
 * database and checks both what they return and what lands in the tables. A typical test builds a
 * repository over the fixture's database and shared manual clock, writes through it, then reads
 * back through its getters or with raw SQL, which shows defaults and NULLs that a getter could
 * hide. Times are whole seconds relative to one fixed instant, so expected ages, cutoffs and row
 * counts can be worked out by hand. The last test drops the tables and checks the error text of
 * the failing calls.
 */
#include "storage/repositories/tuning.h"

#include <cmath>
#include <functional>
#include <limits>

#include "core/strings.h"
#include "core/timefmt.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/test_util.h"

namespace fp::repositories {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kTuningNow = 1740830405;  // 2025-03-01 12:00:05 UTC

// Google Test builds a new fixture object for each test, so a clock advanced in one test is back
// at the fixed instant in the next.
class TuningStore : public StoreTest {
 protected:
  // The base set-up runs first, and the clock is set before a test body can build a repository on
  // it.
  void SetUp() override {
    StoreTest::SetUp();
    clock_->Set(FromUnixSeconds(kTuningNow) + 250ms);  // a fraction that must not reach the table
  }
  // Tests hand this same pointer to the repositories, so moving the clock here changes the time
  // those repositories stamp on later writes.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// ---------------------------------------------------------------- camera_tuning

CameraTuningRow Tuning(std::string id) {
  // Lock, time, reason, policy and scene are left unset on purpose. Tests that use the row as it
  // stands therefore exercise the defaults the repository fills in.
  CameraTuningRow t;
  t.DeviceID = std::move(id);
  t.CocoThreshold = 0.31;
  t.PlateThreshold = 0.55;
  t.SCRFDThreshold = 0.6;
  t.StackerIoU = 0.35;
  t.StackerWindowMs = 1200;
  t.PlateWindowMs = 2500;
  return t;
}

// A missing camera is reported as one recognisable error, so callers can tell "no row" from a
// failed statement. The setters must report it too instead of creating a row that would have no
// thresholds.
TEST_F(TuningStore, MissingCameraIsTheSentinelAndSettersCreateNothing) {
  auto repo = NewCameraTuning(db(), clock_);
  auto got = repo.Get(ctx(), "cam-x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCameraTuningNotFound()));
  EXPECT_EQ(got.error().Text(), "camera tuning: not found");

  // The calls are wrapped in lambdas so that they run one by one in the loop below, and the name
  // identifies the setter in a failure message.
  const std::vector<std::pair<const char*, std::function<Status()>>> setters = {
      {"SetLocked", [&] { return repo.SetLocked(ctx(), "cam-x", true, ""); }},
      {"SetPolicy", [&] { return repo.SetPolicy(ctx(), "cam-x", "bandit", ""); }},
      {"SetSceneProfile", [&] { return repo.SetSceneProfile(ctx(), "cam-x", "highway"); }},
  };
  for (const auto& [name, call] : setters) {
    auto st = call();
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(Is(st.error(), ErrCameraTuningNotFound())) << name;
  }
  // Zero rows after three setter calls shows that they update existing rows and do not insert.
  EXPECT_EQ(Int("SELECT count(*) FROM camera_tuning"), 0);
  // Deleting what is not there is no error.
  EXPECT_TRUE(repo.Delete(ctx(), "cam-x"));
}

TEST_F(TuningStore, UpsertFillsDefaultsAndLaterReplacesEveryColumn) {
  auto repo = NewCameraTuning(db(), clock_);
  // An empty row has no device id and must be refused with this exact text, which names the
  // missing column.
  auto bad = repo.Upsert(ctx(), CameraTuningRow{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "camera_tuning upsert: device_id required");

  CameraTuningRow t = Tuning("cam-1");
  t.Locked = true;
  ASSERT_TRUE(repo.Upsert(ctx(), t));
  // In SQL, joining text with a NULL gives NULL, so this one comparison also shows that none of
  // the three defaults was left NULL.
  EXPECT_EQ(Text("SELECT updated_reason || '|' || policy || '|' || scene_profile FROM camera_tuning"),
            "manual|rules|unknown");
  // The row carried no time, so the clock supplied it. The clock stands 250 ms past this second,
  // and the stored value has no trace of that.
  EXPECT_EQ(Int("SELECT updated_at FROM camera_tuning"), kTuningNow);
  auto got = repo.Get(ctx(), "cam-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Locked);
  EXPECT_DOUBLE_EQ(got->CocoThreshold, 0.31);
  EXPECT_DOUBLE_EQ(got->PlateThreshold, 0.55);
  EXPECT_DOUBLE_EQ(got->SCRFDThreshold, 0.6);
  EXPECT_DOUBLE_EQ(got->StackerIoU, 0.35);
  EXPECT_EQ(got->StackerWindowMs, 1200);
  EXPECT_EQ(got->PlateWindowMs, 2500);
  EXPECT_EQ(got->UpdatedAt, FromUnixSeconds(kTuningNow));

  // The second write differs from the first in the lock, two knobs, the time, the reason, the
  // policy and the scene, so a column left out of the replacement among these would keep its old
  // value and fail below.
  CameraTuningRow u = Tuning("cam-1");
  u.Locked = false;
  u.CocoThreshold = 0.4;
  u.StackerWindowMs = 900;
  // A time given by the caller wins over the clock, and being 100 s older than the stored one does
  // not stop the replacement.
  u.UpdatedAt = FromUnixSeconds(kTuningNow - 100);
  u.UpdatedReason = "autotune";
  u.Policy = "bandit";
  u.SceneProfile = "highway";
  ASSERT_TRUE(repo.Upsert(ctx(), u));
  got = repo.Get(ctx(), "cam-1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Locked);
  EXPECT_DOUBLE_EQ(got->CocoThreshold, 0.4);
  EXPECT_EQ(got->StackerWindowMs, 900);
  EXPECT_EQ(got->UpdatedAt, FromUnixSeconds(kTuningNow - 100));
  EXPECT_EQ(got->UpdatedReason, "autotune");
  EXPECT_EQ(got->Policy, "bandit");
  EXPECT_EQ(got->SceneProfile, "highway");
  // Still one row: the second write for the same device replaced the first.
  EXPECT_EQ(Int("SELECT count(*) FROM camera_tuning"), 1);
}

// Two calls serve automatic tuning: one that only creates and one that only changes an unlocked
// row. Both return a flag for "did it write", so being held back by an existing or locked row is a
// normal result and not an error.
TEST_F(TuningStore, AutomaticWritesNeverUndoAnOperatorsRow) {
  auto repo = NewCameraTuning(db(), clock_);
  CameraTuningRow boot = Tuning("cam-1");
  boot.UpdatedReason = "auto:bootstrap";
  boot.Policy = "bandit";
  auto created = repo.InsertIfAbsent(ctx(), boot);
  ASSERT_TRUE(created) << created.error().Text();
  // True means that this call created the row.
  EXPECT_TRUE(*created);
  EXPECT_EQ(Text("SELECT updated_reason || '|' || policy FROM camera_tuning"), "auto:bootstrap|bandit");

  // A second bootstrap (the console created the row meanwhile) leaves it.
  CameraTuningRow again = Tuning("cam-1");
  // A value different from the stored 0.31, so an overwrite would be visible in the check that
  // follows.
  again.CocoThreshold = 0.5;
  created = repo.InsertIfAbsent(ctx(), again);
  ASSERT_TRUE(created);
  // The call succeeded but wrote nothing, which is why the result and the flag are checked
  // separately.
  EXPECT_FALSE(*created);
  EXPECT_DOUBLE_EQ(repo.Get(ctx(), "cam-1")->CocoThreshold, 0.31);

  // The automatic change touches the knobs and the reason only.
  CameraTuningRow knobs = Tuning("cam-1");
  knobs.CocoThreshold = 0.45;
  knobs.PlateWindowMs = 3000;
  knobs.Locked = true;  // ignored: the lock is the operator's
  // Also ignored: the row keeps "bandit" from the bootstrap, as checked below.
  knobs.Policy = "rules";
  knobs.MotionThreshold = 35;
  knobs.MotionMinAreaFrac = 0.003;
  knobs.MotionStationaryWindowMs = 3000;
  auto changed = repo.SetKnobsIfUnlocked(ctx(), knobs, "auto:low_fps");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  auto got = repo.Get(ctx(), "cam-1");
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->CocoThreshold, 0.45);
  EXPECT_EQ(got->PlateWindowMs, 3000);
  EXPECT_EQ(got->MotionThreshold, 35);
  // Exact comparison is fine here because the value should come back as the same double, with no
  // arithmetic in between.
  EXPECT_EQ(got->MotionMinAreaFrac, 0.003);
  EXPECT_EQ(got->MotionStationaryWindowMs, 3000);
  EXPECT_FALSE(got->Locked);
  EXPECT_EQ(got->Policy, "bandit");
  // The reason comes from the separate argument, not from the row passed in.
  EXPECT_EQ(got->UpdatedReason, "auto:low_fps");

  // Locked meanwhile: nothing changes, and the lock stays.
  ASSERT_TRUE(repo.SetLocked(ctx(), "cam-1", true, "manual:locked"));
  // The stored value is 0.45 by now, so 0.2 would show if the lock were not respected.
  knobs.CocoThreshold = 0.2;
  changed = repo.SetKnobsIfUnlocked(ctx(), knobs, "auto:low_p50_score");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  got = repo.Get(ctx(), "cam-1");
  EXPECT_TRUE(got->Locked);
  EXPECT_DOUBLE_EQ(got->CocoThreshold, 0.45);
  // The refused write must not touch the reason either, or the record of who locked the row would
  // be lost.
  EXPECT_EQ(got->UpdatedReason, "manual:locked");

  // No row: nothing is created.
  changed = repo.SetKnobsIfUnlocked(ctx(), Tuning("cam-2"), "auto:x");
  // A missing row gives the same answer as a locked one: success with false. This differs from the
  // setters, which report not found.
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(Int("SELECT count(*) FROM camera_tuning"), 1);
}

// Each setter writes its column, a reason and the time. An empty reason is replaced by one derived
// from the new value, while a given reason is stored as it is.
TEST_F(TuningStore, SettersFillTheirReasons) {
  auto repo = NewCameraTuning(db(), clock_);
  CameraTuningRow t = Tuning("cam-1");
  // Starts with a time far from the clock, so the first setter has to move it.
  t.UpdatedAt = FromUnixSeconds(1000);
  ASSERT_TRUE(repo.Upsert(ctx(), t));

  // The column name is pasted into the query text below, so it must be one of the fixed names in
  // this table and not outside input.
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string column, value, reason;
  };
  // The cases run in order on one row. For an empty policy or scene the default is chosen before
  // the reason is built: "" becomes "rules", and the reason reads "policy:rules", not "policy:".
  const std::vector<Case> cases = {
      {"lock, no reason", [&] { return repo.SetLocked(ctx(), "cam-1", true, ""); }, "locked", "1", "locked"},
      {"unlock, no reason", [&] { return repo.SetLocked(ctx(), "cam-1", false, ""); }, "locked", "0", "unlocked"},
      {"lock, reason", [&] { return repo.SetLocked(ctx(), "cam-1", true, "operator"); }, "locked", "1", "operator"},
      {"empty policy", [&] { return repo.SetPolicy(ctx(), "cam-1", "", ""); }, "policy", "rules", "policy:rules"},
      {"bandit", [&] { return repo.SetPolicy(ctx(), "cam-1", "bandit", ""); }, "policy", "bandit", "policy:bandit"},
      {"policy reason", [&] { return repo.SetPolicy(ctx(), "cam-1", "rules", "console"); }, "policy", "rules",
       "console"},
      {"empty scene", [&] { return repo.SetSceneProfile(ctx(), "cam-1", ""); }, "scene_profile", "unknown",
       "scene:unknown"},
      {"scene", [&] { return repo.SetSceneProfile(ctx(), "cam-1", "night"); }, "scene_profile", "night",
       "scene:night"},
  };
  int64_t now = kTuningNow;
  for (const auto& c : cases) {
    // Ten seconds per case give each write its own expected time, from 10 s past the start for the
    // first case to 80 s for the eighth. A setter that forgot the time would leave the previous
    // case's value.
    clock_->Advance(10s);
    now += 10;
    ASSERT_TRUE(c.call()) << c.name;
    // The cast lets the integer lock column and the text columns share one string comparison.
    EXPECT_EQ(Text("SELECT CAST(" + c.column + " AS TEXT) FROM camera_tuning"), c.value) << c.name;
    EXPECT_EQ(Text("SELECT updated_reason FROM camera_tuning"), c.reason) << c.name;
    EXPECT_EQ(Int("SELECT updated_at FROM camera_tuning"), now) << c.name;
  }
}

TEST_F(TuningStore, ListIsOrderedByDevice) {
  auto repo = NewCameraTuning(db(), clock_);
  // Inserted as b, c, a, so neither insertion order nor its reverse can pass for sorted order once
  // cam-c is deleted.
  for (const char* id : {"cam-b", "cam-c", "cam-a"}) ASSERT_TRUE(repo.Upsert(ctx(), Tuning(id)));
  ASSERT_TRUE(repo.Delete(ctx(), "cam-c"));
  auto all = repo.List(ctx());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].DeviceID, "cam-a");
  EXPECT_EQ((*all)[1].DeviceID, "cam-b");
}

// ---------------------------------------------------------------- camera_tuning_history

TEST_F(TuningStore, HistoryInsertDefaultsAndRecentOrder) {
  auto repo = NewCameraTuningHistory(db(), clock_);
  // A history entry without a device is refused, with the table's own prefix in the message.
  auto bad = repo.Insert(ctx(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "camera_tuning_history insert: device_id required");

  CameraTuningHistoryRow h;
  h.DeviceID = "cam-1";
  h.RulesFired = "";
  auto id = repo.Insert(ctx(), h);
  ASSERT_TRUE(id);
  // The unset JSON columns are stored as "{}" and the empty rules text as an empty string, so two
  // bars stand next to each other. A NULL in any joined column would turn the whole text into
  // NULL.
  EXPECT_EQ(Text("SELECT inputs_json || before_json || after_json || '|' || rules_fired || '|' || evaluated_at "
                 "FROM camera_tuning_history WHERE id = ?",
                 {*id}),
            "{}{}{}||" + std::to_string(kTuningNow));

  // Same second twice: the later id comes first.
  for (int i = 0; i < 34; ++i) {
    // Integer division puts two entries in each second: 0 and 1 at 100 s ago, up to 32 and 33 at
    // 84 s ago. All of them are older than the entry stored above.
    h.EvaluatedAt = FromUnixSeconds(kTuningNow - 100 + i / 2);
    h.RulesFired = std::to_string(i);
    ASSERT_TRUE(repo.Insert(ctx(), h));
  }
  auto recent = repo.Recent(ctx(), "cam-1", 0);
  ASSERT_TRUE(recent);
  // There are 35 entries for this camera, and a limit of 0 selects the default of 30.
  ASSERT_EQ(recent->size(), 30u);
  // It was inserted first and so comes before the others by id, which shows that time is compared
  // before id.
  EXPECT_EQ((*recent)[0].ID, *id);  // evaluated now: the newest
  EXPECT_EQ((*recent)[1].RulesFired, "33");
  EXPECT_EQ((*recent)[2].RulesFired, "32");
  EXPECT_EQ((*recent)[0].InputsJSON, "{}");
  EXPECT_EQ(repo.Recent(ctx(), "cam-1", 3)->size(), 3u);
  EXPECT_TRUE(repo.Recent(ctx(), "cam-2", 0)->empty());
}

// The limit counts per camera, so a busy camera cannot push out the history of a quiet one.
TEST_F(TuningStore, PruneToLastKeepsEachCamerasNewestRows) {
  auto repo = NewCameraTuningHistory(db(), clock_);
  for (auto [cam, n] : {std::pair{"cam-a", 35}, std::pair{"cam-b", 10}}) {
    for (int i = 0; i < n; ++i) {
      CameraTuningHistoryRow h;
      h.DeviceID = cam;
      h.EvaluatedAt = FromUnixSeconds(kTuningNow - 1000 + i);
      // The loop index doubles as an age label: a higher number is a newer entry, so the SQL below
      // can tell which ones survived.
      h.RulesFired = std::to_string(i);
      ASSERT_TRUE(repo.Insert(ctx(), h));
    }
  }
  auto n = repo.PruneToLast(ctx(), 30);
  ASSERT_TRUE(n);
  // With 30 kept, cam-a loses its entries 0 to 4 and cam-b, with only 10, loses none.
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(Int("SELECT min(CAST(rules_fired AS INTEGER)) FROM camera_tuning_history WHERE device_id = 'cam-a'"), 5);
  EXPECT_EQ(Int("SELECT count(*) FROM camera_tuning_history WHERE device_id = 'cam-b'"), 10);

  // A limit of 0 is treated as 1, so the newest entry of each camera survives. Of the 30 and 10
  // left, 29 and 9 go.
  n = repo.PruneToLast(ctx(), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 29 + 9);
  EXPECT_EQ(Text("SELECT group_concat(device_id || ':' || rules_fired) FROM "
                 "(SELECT * FROM camera_tuning_history ORDER BY device_id)"),
            "cam-a:34,cam-b:9");
}

// ---------------------------------------------------------------- camera_tuning_server

TEST_F(TuningStore, ServerRecommendationKeepsItsDismissal) {
  auto repo = NewCameraTuningServer(db());
  // Having no recommendation is a normal state here: the call succeeds with an empty optional,
  // unlike the tuning table's not-found error. The outer result must be checked before the inner
  // value.
  auto none = repo.Get(ctx(), "cam-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  CameraTuningServerRow s;
  s.DeviceID = "cam-1";
  // A float widened to double and narrowed again keeps its value, so the exact comparison after
  // reading back holds.
  s.ClusterConfidence = 0.8f;
  s.RecommendedJSON = R"({"coco_threshold":0.3})";
  s.ReceivedAt = FromUnixSeconds(kTuningNow);
  s.ExpiresAt = FromUnixSeconds(kTuningNow + 3600);
  ASSERT_TRUE(repo.Upsert(ctx(), s));
  // An unset dismissal is stored as this fixed number and not as NULL or 0. Reading turns it back
  // into an empty time, as checked below.
  EXPECT_EQ(Int("SELECT dismissed_until FROM camera_tuning_server"), -62135596800);
  // Empty texts are stored as NULL, which the test helper shows as "<null>", and come back as
  // empty strings.
  EXPECT_EQ(Text("SELECT cluster_id FROM camera_tuning_server"), "<null>");
  EXPECT_EQ(Text("SELECT rationale FROM camera_tuning_server"), "<null>");
  auto got = repo.Get(ctx(), "cam-1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->DismissedUntil, SysTime{});
  EXPECT_EQ((*got)->ClusterID, "");
  EXPECT_EQ((*got)->ClusterConfidence, 0.8f);
  EXPECT_EQ((*got)->ReceivedAt, FromUnixSeconds(kTuningNow));
  EXPECT_EQ((*got)->ExpiresAt, FromUnixSeconds(kTuningNow + 3600));

  const SysTime tomorrow = FromUnixSeconds(kTuningNow + 86400);
  ASSERT_TRUE(repo.Dismiss(ctx(), "cam-1", tomorrow));
  ASSERT_TRUE(repo.Dismiss(ctx(), "cam-none", tomorrow));  // no row: no error
  s.ClusterID = "c-7";
  s.Rationale = "similar scenes";
  s.RecommendedJSON = R"({"coco_threshold":0.35})";
  // The new recommendation carries no dismissal, yet the stored one must survive. Otherwise each
  // refresh from the server would bring back a suggestion the operator had put aside.
  s.DismissedUntil = SysTime{};
  ASSERT_TRUE(repo.Upsert(ctx(), s));
  got = repo.Get(ctx(), "cam-1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->DismissedUntil, tomorrow);
  EXPECT_EQ((*got)->ClusterID, "c-7");
  EXPECT_EQ((*got)->Rationale, "similar scenes");
  EXPECT_EQ((*got)->RecommendedJSON, R"({"coco_threshold":0.35})");

  // The copy differs only in its camera and in expiring one second before the cutoff used below,
  // while cam-1 has another hour. Just this one row may go.
  CameraTuningServerRow old = s;
  old.DeviceID = "cam-2";
  old.ExpiresAt = FromUnixSeconds(kTuningNow - 1);
  ASSERT_TRUE(repo.Upsert(ctx(), old));
  auto n = repo.DeleteExpired(ctx(), FromUnixSeconds(kTuningNow));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(repo.Get(ctx(), "cam-2")->has_value());
  EXPECT_TRUE(repo.Get(ctx(), "cam-1")->has_value());
}

// ---------------------------------------------------------------- camera_observation_stats

CameraStatsRow Stats(std::string cam, std::string detector, int64_t at) {
  CameraStatsRow s;
  s.DeviceID = std::move(cam);
  s.Detector = std::move(detector);
  s.ObservedAt = at == 0 ? SysTime{} : FromUnixSeconds(at);
  s.SampleCount = 12;
  s.ScoreP10 = 0.2;
  s.ScoreP50 = 0.5;
  s.ScoreP95 = 0.9;
  s.InvalidRate = 0.01;
  s.DedupRate = 0.02;
  s.MotionP50IoU = 0.6;
  s.FPSObserved = 4.5;
  s.MotionSpeedP50 = 1.5;
  s.MotionSpeedP95 = 3.25;
  return s;
}

TEST_F(TuningStore, StatsInsertValidatesAndWritesEveryColumn) {
  auto repo = NewCameraStats(db(), clock_);
  // Each row lacks one of the two required fields, and both give the same message.
  for (auto row : {Stats("", "coco", 0), Stats("cam-1", "", 0)}) {
    auto bad = repo.Insert(ctx(), row);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "camera_stats insert: device_id + detector required");
  }
  auto id = repo.Insert(ctx(), Stats("cam-1", "coco", 0));
  ASSERT_TRUE(id);
  // A window of 0 and a limit of 0 select the defaults. The row was stamped with the clock's
  // current second, so it falls inside the window.
  auto got = repo.Recent(ctx(), "cam-1", "coco", 0s, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& s = (*got)[0];
  EXPECT_EQ(s.ID, *id);
  EXPECT_EQ(s.ObservedAt, FromUnixSeconds(kTuningNow));
  EXPECT_EQ(s.SampleCount, 12);
  EXPECT_DOUBLE_EQ(s.ScoreP10, 0.2);
  EXPECT_DOUBLE_EQ(s.ScoreP50, 0.5);
  EXPECT_DOUBLE_EQ(s.ScoreP95, 0.9);
  EXPECT_DOUBLE_EQ(s.InvalidRate, 0.01);
  EXPECT_DOUBLE_EQ(s.DedupRate, 0.02);
  EXPECT_DOUBLE_EQ(s.MotionP50IoU, 0.6);
  EXPECT_DOUBLE_EQ(s.FPSObserved, 4.5);
  EXPECT_DOUBLE_EQ(s.MotionSpeedP50, 1.5);
  EXPECT_DOUBLE_EQ(s.MotionSpeedP95, 3.25);
}

// The transaction variant neither commits nor rolls back on its own; the caller decides.
TEST_F(TuningStore, StatsInsertTxRunsInTheCallersTransaction) {
  auto repo = NewCameraStats(db(), clock_);
  {
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo.InsertTx(*tx, Stats("cam-1", "coco", kTuningNow)));
    // The refused row leaves the transaction open, so the rollback after it still succeeds.
    auto bad = repo.InsertTx(*tx, Stats("cam-1", "", kTuningNow));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "camera_stats insert: device_id + detector required");
    ASSERT_TRUE(tx->Rollback());
  }
  // The valid insert is gone as well, which shows that it really ran inside the rolled-back
  // transaction.
  EXPECT_EQ(Int("SELECT count(*) FROM camera_observation_stats"), 0);
  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx);
  // An unset time is filled from the clock on this path too.
  ASSERT_TRUE(repo.InsertTx(*tx, Stats("cam-1", "coco", 0)));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Int("SELECT observed_at FROM camera_observation_stats"), kTuningNow);
}

TEST_F(TuningStore, StatsRecentWindowLimitAndTrim) {
  auto repo = NewCameraStats(db(), clock_);
  // Ages in seconds: inside the default hour, at its edge, and beyond it.
  for (int64_t age : {10, 10, 600, 3600, 3601, 7200}) ASSERT_TRUE(repo.Insert(ctx(), Stats("cam-1", "coco", kTuningNow - age)));
  ASSERT_TRUE(repo.Insert(ctx(), Stats("cam-1", "plate", kTuningNow)));
  ASSERT_TRUE(repo.Insert(ctx(), Stats("cam-2", "coco", kTuningNow)));

  // Ages 10, 10, 600 and 3600 qualify, so the edge is included. This needs the cutoff in whole
  // seconds: the clock's extra 250 ms would otherwise put the row aged 3600 s just outside.
  auto hour = repo.Recent(ctx(), "cam-1", "coco", 0s, 0);
  ASSERT_TRUE(hour);
  ASSERT_EQ(hour->size(), 4u);
  EXPECT_GT((*hour)[0].ID, (*hour)[1].ID);  // same second: newest id first
  EXPECT_EQ((*hour)[3].ObservedAt, FromUnixSeconds(kTuningNow - 3600));
  // A negative window falls back to the default hour, just as 0 does.
  EXPECT_EQ(repo.Recent(ctx(), "cam-1", "coco", -5s, 0)->size(), 4u);
  // Three hours are 10800 s, enough for all six rows of this camera and detector; the other
  // detector and camera stay out.
  EXPECT_EQ(repo.Recent(ctx(), "cam-1", "coco", 3h, 0)->size(), 6u);
  EXPECT_EQ(repo.Recent(ctx(), "cam-1", "coco", 3h, 2)->size(), 2u);

  auto n = repo.TrimOlderThan(ctx(), 1h);
  ASSERT_TRUE(n);
  // Only the ages 3601 and 7200 go. The row at exactly one hour stays, matching the window's edge,
  // and six of the eight rows remain.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Int("SELECT count(*) FROM camera_observation_stats"), 6);
}

// ---------------------------------------------------------------- camera_bandit_posteriors

TEST_F(TuningStore, PosteriorsUpsertByExactArmAndReset) {
  // A row is identified by camera, knob and exact arm value. The braces below list those three,
  // then alpha, beta and the update time, where an empty time means the clock.
  auto repo = NewCameraBanditPosteriors(db(), clock_);
  auto bad = repo.Upsert(ctx(), {"cam-1", "", 0.3, 1, 1, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "camera_bandit_posteriors upsert: device_id + knob required");
  bad = repo.Upsert(ctx(), {"", "coco_threshold", 0.3, 1, 1, {}});
  ASSERT_FALSE(bad);

  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-1", "plate_threshold", 0.5, 2, 3, {}}));
  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-1", "coco_threshold", 0.3, 4, 1, FromUnixSeconds(100)}));
  // The sum is 0.30000000000000004, so it becomes an arm of its own. Callers must pass the
  // identical double to reach an existing arm.
  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-1", "coco_threshold", 0.1 + 0.2, 5, 5, {}}));  // not 0.3 as a double
  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-1", "coco_threshold", 0.25, 1, 1, {}}));
  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-1", "coco_threshold", 0.3, 6, 2, {}}));  // updates the first 0.3
  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-2", "coco_threshold", 0.3, 9, 9, {}}));

  auto all = repo.GetAll(ctx(), "cam-1");
  ASSERT_TRUE(all);
  // Five writes for this camera give four rows, because the second 0.3 replaced the first. They
  // are sorted by knob, then by arm value.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].Knob, "coco_threshold");
  EXPECT_EQ((*all)[0].ArmValue, 0.25);
  EXPECT_EQ((*all)[1].ArmValue, 0.3);
  EXPECT_EQ((*all)[1].Alpha, 6);
  EXPECT_EQ((*all)[1].Beta, 2);
  // The replaced row had time 100, so the update also refreshed the time.
  EXPECT_EQ((*all)[1].UpdatedAt, FromUnixSeconds(kTuningNow));
  EXPECT_EQ((*all)[2].ArmValue, 0.1 + 0.2);
  EXPECT_EQ((*all)[3].Knob, "plate_threshold");

  ASSERT_TRUE(repo.Reset(ctx(), "cam-1"));
  EXPECT_TRUE(repo.GetAll(ctx(), "cam-1")->empty());
  // The reset is limited to one camera; the other keeps its arm.
  EXPECT_EQ(repo.GetAll(ctx(), "cam-2")->size(), 1u);
}

// Decay multiplies alpha and beta by the factor but does not let either fall below 1, so repeated
// decay ends at 1 and 1.
TEST_F(TuningStore, DecayAllShrinksTowardsTheFlatPrior) {
  auto repo = NewCameraBanditPosteriors(db(), clock_);
  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-1", "coco_threshold", 0.3, 10, 1.2, FromUnixSeconds(100)}));
  ASSERT_TRUE(repo.Upsert(ctx(), {"cam-2", "plate_threshold", 0.5, 1, 1, FromUnixSeconds(100)}));

  // Not-a-number belongs in this list because it compares false with everything: a check for "at
  // most 0 or above 1" alone would let it through.
  for (double factor : {0.0, 1.5, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    auto st = repo.DecayAll(ctx(), factor, {});
    ASSERT_FALSE(st) << factor;
    EXPECT_EQ(st.error().Text(), "camera_bandit_posteriors decay: factor must be in (0,1], got " + FormatFloat(factor));
  }
  // The loop builds its expected text with the same formatter, so these two literals pin down how
  // the number really looks.
  EXPECT_EQ(repo.DecayAll(ctx(), 0, {}).error().Text(), "camera_bandit_posteriors decay: factor must be in (0,1], got 0");
  EXPECT_EQ(repo.DecayAll(ctx(), 1.5, {}).error().Text(),
            "camera_bandit_posteriors decay: factor must be in (0,1], got 1.5");
  // Both rows still carry their original time, so the refused factors changed nothing.
  EXPECT_EQ(Int("SELECT count(*) FROM camera_bandit_posteriors WHERE updated_at = 100"), 2);  // untouched

  ASSERT_TRUE(repo.DecayAll(ctx(), 0.7, {}));
  auto a = repo.GetAll(ctx(), "cam-1");
  ASSERT_TRUE(a && a->size() == 1u);
  // 10 × 0.7 = 7, so the factor applies to the whole value and not just to the part above 1, which
  // would give 7.3.
  EXPECT_DOUBLE_EQ((*a)[0].Alpha, 7);
  // 1.2 × 0.7 = 0.84, which is raised to 1.
  EXPECT_DOUBLE_EQ((*a)[0].Beta, 1.0);
  EXPECT_EQ((*a)[0].UpdatedAt, FromUnixSeconds(kTuningNow));
  auto b = repo.GetAll(ctx(), "cam-2");
  ASSERT_TRUE(b && b->size() == 1u);
  EXPECT_EQ((*b)[0].Alpha, 1);
  EXPECT_EQ((*b)[0].Beta, 1);

  // A factor of exactly 1 is allowed, and the time passed in is used instead of the clock. One
  // call covers the rows of both cameras.
  ASSERT_TRUE(repo.DecayAll(ctx(), 1, FromUnixSeconds(kTuningNow + 60)));
  EXPECT_EQ(Int("SELECT count(*) FROM camera_bandit_posteriors WHERE updated_at = ?", {kTuningNow + 60}), 2);
}

// ---------------------------------------------------------------- camera_bandit_rewards

TEST_F(TuningStore, RewardInsertDefaultsAndRecent) {
  auto repo = NewCameraBanditRewards(db(), clock_);
  auto bad = repo.Insert(ctx(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "camera_bandit_rewards insert: device_id required");

  BanditRewardRow r;
  r.DeviceID = "cam-1";
  r.Reward = 0.75;
  r.Success = true;
  auto id = repo.Insert(ctx(), r);
  ASSERT_TRUE(id);
  // With both epoch ends unset, both take the clock's second. The unset JSON columns become "{}",
  // and success is stored as 1.
  EXPECT_EQ(Text("SELECT epoch_start || '|' || epoch_end || '|' || knob_values_json || sub_signals_json || '|' || "
                 "success FROM camera_bandit_rewards"),
            std::to_string(kTuningNow) + "|" + std::to_string(kTuningNow) + "|{}{}|1");

  for (int i = 0; i < 20; ++i) {
    BanditRewardRow e;
    e.DeviceID = "cam-1";
    // Starts run from 10000 s ago to 8100 s ago in steps of 100, all older than the row stored
    // above.
    e.EpochStart = FromUnixSeconds(kTuningNow - 10000 + i * 100);
    e.EpochEnd = e.EpochStart + 90s;
    e.KnobValuesJSON = R"({"coco_threshold":0.3})";
    e.SubSignalsJSON = R"({"plates":3})";
    e.Reward = i;
    ASSERT_TRUE(repo.Insert(ctx(), e));
  }
  auto recent = repo.RecentByDevice(ctx(), "cam-1", 0);
  ASSERT_TRUE(recent);
  // Of the 21 rows, a limit of 0 returns the default of 18.
  ASSERT_EQ(recent->size(), 18u);
  EXPECT_EQ((*recent)[0].ID, *id);
  EXPECT_TRUE((*recent)[0].Success);
  // The reward equals the loop index, so 19 marks the loop's latest epoch, and the order is newest
  // first.
  EXPECT_EQ((*recent)[1].Reward, 19);
  EXPECT_FALSE((*recent)[1].Success);
  EXPECT_EQ((*recent)[1].EpochEnd - (*recent)[1].EpochStart, 90s);
  EXPECT_EQ((*recent)[1].KnobValuesJSON, R"({"coco_threshold":0.3})");
  EXPECT_EQ((*recent)[1].SubSignalsJSON, R"({"plates":3})");
  EXPECT_EQ(repo.RecentByDevice(ctx(), "cam-1", 5)->size(), 5u);

  // The loop's epochs began 10,000 s ago and every 100 s after: ten of them
  // began more than 9,000 s ago.
  auto n = repo.DeleteOlderThan(ctx(), 9000s);
  ASSERT_TRUE(n);
  // Indexes 0 to 9 began 10000 to 9100 s ago. Index 10 began exactly 9000 s ago and stays, so 11
  // of the 21 rows remain.
  EXPECT_EQ(*n, 10);
  EXPECT_EQ(Int("SELECT count(*) FROM camera_bandit_rewards"), 11);
}

TEST_F(TuningStore, RewardInsertTxValidatesBeforeAnyStatement) {
  auto repo = NewCameraBanditRewards(db(), clock_);
  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx);
  BanditRewardRow r;
  // The missing device is caught before SQL runs, so the same transaction can go on to insert a
  // valid row and commit.
  auto bad = repo.InsertTx(*tx, r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "camera_bandit_rewards insert: device_id required");
  r.DeviceID = "cam-1";
  // Only the start is given. The missing end takes the start and not the clock, so the stored
  // epoch has zero length.
  r.EpochStart = FromUnixSeconds(kTuningNow - 30);
  ASSERT_TRUE(repo.InsertTx(*tx, r));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Text("SELECT epoch_start || '|' || epoch_end FROM camera_bandit_rewards"),
            std::to_string(kTuningNow - 30) + "|" + std::to_string(kTuningNow - 30));
}

// ---------------------------------------------------------------- error texts

TEST_F(TuningStore, FailingStatementsCarryTheirPrefixes) {
  // With the tables gone, the calls below fail in the database itself. Their arguments must pass
  // validation, or the error would come from there and lack the database's text.
  for (const char* t : {"camera_tuning", "camera_tuning_history", "camera_tuning_server", "camera_observation_stats",
                        "camera_bandit_posteriors", "camera_bandit_rewards"}) {
    ASSERT_TRUE(db().Exec(ctx(), std::string("DROP TABLE ") + t));
  }
  auto tuning = NewCameraTuning(db(), clock_);
  auto history = NewCameraTuningHistory(db(), clock_);
  auto server = NewCameraTuningServer(db());
  auto stats = NewCameraStats(db(), clock_);
  auto post = NewCameraBanditPosteriors(db(), clock_);
  auto rewards = NewCameraBanditRewards(db(), clock_);
  // Turns a success into "<ok>", which matches no prefix, so a call that wrongly succeeds fails
  // the check instead of having its missing error read.
  auto err = [](const auto& r) { return r ? std::string("<ok>") : r.error().Text(); };
  CameraStatsRow srow = Stats("cam-1", "coco", 0);
  BanditRewardRow rrow;
  rrow.DeviceID = "cam-1";

  // The calls run while this list is built, and each pair holds the text received and the prefix
  // expected. The failing tuning lookup must show its own prefix, not the not-found text, so that
  // a broken database is not taken for a missing camera.
  std::vector<std::pair<std::string, std::string>> cases = {
      {err(tuning.Get(ctx(), "c")), "camera_tuning get: "},
      {err(tuning.Upsert(ctx(), Tuning("c"))), "camera_tuning upsert: "},
      {err(tuning.SetLocked(ctx(), "c", true, "")), "camera_tuning set locked: "},
      {err(tuning.SetPolicy(ctx(), "c", "", "")), "camera_tuning set policy: "},
      {err(tuning.SetSceneProfile(ctx(), "c", "")), "camera_tuning set scene_profile: "},
      {err(tuning.Delete(ctx(), "c")), "camera_tuning delete: "},
      {err(tuning.List(ctx())), "camera_tuning list: "},
      {err(history.Insert(ctx(), {0, "c", {}, "", "", "", ""})), "camera_tuning_history insert: "},
      {err(history.Recent(ctx(), "c", 0)), "camera_tuning_history recent: "},
      {err(history.PruneToLast(ctx(), 1)), "camera_tuning_history prune: "},
      {err(server.Get(ctx(), "c")), "camera_tuning_server get: "},
      {err(server.Upsert(ctx(), {})), "camera_tuning_server upsert: "},
      {err(server.Dismiss(ctx(), "c", {})), "camera_tuning_server dismiss: "},
      {err(server.DeleteExpired(ctx(), {})), "camera_tuning_server delete expired: "},
      {err(stats.Insert(ctx(), srow)), "camera_stats insert: "},
      {err(stats.Recent(ctx(), "c", "coco", 0s, 0)), "camera_stats recent: "},
      {err(stats.TrimOlderThan(ctx(), 1h)), "camera_stats trim: "},
      {err(post.GetAll(ctx(), "c")), "camera_bandit_posteriors get_all: "},
      {err(post.Upsert(ctx(), {"c", "k", 0.3, 1, 1, {}})), "camera_bandit_posteriors upsert: "},
      {err(post.Reset(ctx(), "c")), "camera_bandit_posteriors reset: "},
      {err(post.DecayAll(ctx(), 0.5, {})), "camera_bandit_posteriors decay: "},
      {err(rewards.Insert(ctx(), rrow)), "camera_bandit_rewards insert: "},
      {err(rewards.RecentByDevice(ctx(), "c", 0)), "camera_bandit_rewards recent: "},
      {err(rewards.DeleteOlderThan(ctx(), 1h)), "camera_bandit_rewards delete_older: "},
  };
  {
    // The transaction variants use "insert tx: ", which tells them apart from the plain inserts,
    // although their validation message is shared. The second insert runs after the first has
    // failed in the same transaction and must still report its own table.
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    cases.emplace_back(err(stats.InsertTx(*tx, srow)), "camera_stats insert tx: ");
    cases.emplace_back(err(rewards.InsertTx(*tx, rrow)), "camera_bandit_rewards insert tx: ");
  }
  for (const auto& [got, prefix] : cases) {
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with check.
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
    // The database's own message must survive behind the prefix, or the cause would be lost.
    EXPECT_NE(got.find("no such table"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace fp::repositories
