/*
 * Runs the adapters against the real repositories over a fresh state.db, with a manual clock so
 * that times can be compared exactly. Each test writes through an adapter and reads back through
 * it, comparing whole records where a lost column would matter. The statistics and reward tests
 * cover both insert paths: directly, where the new id comes back, and through a batch writer,
 * where the id is 0 and the row can be read only after Stop has stored the queue.
 */
#include "inference/tuning/store_adapters.h"

#include <gtest/gtest.h>

#include "inference/tuning/test_store.h"
#include "storage/batchwriter/batchwriter.h"

namespace fp::tuning {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class AdapterTest : public StateDBTest {
 protected:
  // A batch writer over the repository's insert inside a transaction, as
  // the agent wires one.
  template <typename Row, typename Repo>
  std::shared_ptr<batchwriter::BatchWriter<Row>> WriterOver(const char* name, const Repo& repo) {
    // The insert callback holds its own copy of the repository, so the writer does not depend on
    // the caller's object staying alive.
    return batchwriter::New<Row>({
        .Name = name,
        .DB = store_->DB(),
        .Insert = [repo](storage::Tx& tx, const Row& r) { return repo.InsertTx(tx, r); },
        .Clock = clock_,
    });
  }
  template <typename Row>
  static std::function<bool(Row)> SubmitTo(std::shared_ptr<batchwriter::BatchWriter<Row>> bw) {
    // The returned function shares ownership of the writer, so an adapter built with it can submit
    // for as long as the adapter lives.
    return [bw = std::move(bw)](Row r) { return bw->Submit(std::move(r)); };
  }
  // Stopping the writer stores what is queued.
  template <typename Row>
  void Stop(batchwriter::BatchWriter<Row>& bw) {
    // The context is cancelled before Run starts, so Run stores the queue and returns on this
    // thread; with a live context the call would not come back to the test.
    auto [ctx, cancel] = ctx_.WithCancel();
    cancel();
    (void)bw.Run(ctx);
  }
};

TEST_F(AdapterTest, TuningGetAndRecordOfMissingCamera) {
  CameraTuningAdapter a(repositories::NewCameraTuning(store_->DB(), clock_));
  // The same missing camera is asked for in three ways: Get must fail with the not-found error,
  // GetRecord must succeed with nothing in it, and PolicyFor must give an empty string.
  auto got = a.Get(ctx_, "nope");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), repositories::ErrCameraTuningNotFound()));
  auto rec = a.GetRecord(ctx_, "nope");
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_FALSE(rec->has_value());
  EXPECT_EQ(a.PolicyFor(ctx_, "nope"), "");
}

TEST_F(AdapterTest, TuningUpsertKeepsStoredPolicyAndProfile) {
  CameraTuningAdapter a(repositories::NewCameraTuning(store_->DB(), clock_));
  // A camera without a row: the repository's defaults.
  ASSERT_TRUE(a.Upsert(ctx_, {"cam-b", false, 0.3, 0.4, 0.4, 0.2, 1000, 2000, {}, "", "", ""}, ""));
  // Both look-ups inside Upsert found no row, so policy and profile reached the repository empty
  // and it chose these values.
  auto b = a.Get(ctx_, "cam-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Policy, "rules");
  EXPECT_EQ(b->SceneProfile, "unknown");

  ASSERT_TRUE(
      a.Upsert(ctx_, {"cam-a", false, 0.3, 0.4, 0.4, 0.2, 1000, 2000, {}, "", "bandit", "highway"}, "manual"));
  // The second write changes every knob and the lock but leaves policy and profile empty; those
  // two must survive from the first write.
  ASSERT_TRUE(a.Upsert(ctx_, {"cam-a", true, 0.35, 0.45, 0.5, 0.25, 1200, 2500, {}, "", "", ""}, "auto:bootstrap"));
  const SysTime now = std::chrono::floor<seconds>(clock_->Now());
  // The row passed in had no time and no reason. The expected time comes from the clock, which has
  // not moved since the write, and the expected reason from the argument.
  const StoredTuning want{"cam-a", true, 0.35, 0.45, 0.5, 0.25, 1200, 2500, now, "auto:bootstrap", "bandit", "highway"};
  auto got = a.Get(ctx_, "cam-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(a.PolicyFor(ctx_, "cam-a"), "bandit");

  auto rec = a.GetRecord(ctx_, "cam-a");
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_EQ(**rec, want);

  // A row read back and written again takes the time and reason of the new
  // write, not the ones it was read with.
  clock_->Advance(hours(2));
  // The row in got still carries the earlier time and "auto:bootstrap", so this fails if
  // RowToWrite ever lets either through.
  ASSERT_TRUE(a.Upsert(ctx_, *got, "manual:locked"));
  auto again = a.Get(ctx_, "cam-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UpdatedAt, now + hours(2));
  EXPECT_EQ(again->UpdatedReason, "manual:locked");

  // Cam-b was written first, so finding cam-a at the front of the list shows that the order is not
  // that of insertion.
  ASSERT_TRUE(a.SetSceneProfile(ctx_, "cam-a", "parking"));
  auto list = a.List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].DeviceID, "cam-a");  // by device id
  EXPECT_EQ((*list)[0].SceneProfile, "parking");
  EXPECT_EQ((*list)[1].DeviceID, "cam-b");
}

// A bucket with every figure set, so a field lost on the way shows.
StatsBucket FullBucket(std::string device, std::string detector, SysTime at, int64_t n) {
  StatsBucket b = Bucket(std::move(device), std::move(detector), at, n);
  // These figures are all exact in binary, such as 0.125 and 3.25, so they compare equal after the
  // database even if a column or field is narrower than a double.
  b.ScoreP10 = 0.125;
  b.ScoreP50 = 0.5;
  b.ScoreP95 = 0.875;
  b.InvalidRate = 0.25;
  b.DedupRate = 0.5;
  b.MotionP50IoU = 0.375;
  b.FPSObserved = 12.5;
  b.MotionSpeedP50 = 1.5;
  b.MotionSpeedP95 = 3.25;
  return b;
}

TEST_F(AdapterTest, StatsDirectInsertRecentAndTrim) {
  CameraStatsAdapter a(repositories::NewCameraStats(store_->DB(), clock_));
  const SysTime now = std::chrono::floor<seconds>(clock_->Now());
  // The three ages are chosen for the checks below: 30 hours lies outside the default hour and the
  // 24 hour trim but inside the 48 hour window.
  auto id1 = a.Insert(ctx_, FullBucket("cam", "coco", now - hours(30), 1));
  auto id2 = a.Insert(ctx_, FullBucket("cam", "coco", now - seconds(60), 2));
  auto id3 = a.Insert(ctx_, FullBucket("cam", "coco", now, 3));
  ASSERT_TRUE(id1 && id2 && id3);
  EXPECT_GT(*id1, 0);
  EXPECT_LT(*id1, *id2);
  // A row of the same camera and time but another detector, which must not turn up in the "coco"
  // results.
  ASSERT_TRUE(a.Insert(ctx_, FullBucket("cam", "plate", now, 9)));

  auto recent = a.Recent(ctx_, "cam", "coco", Duration::zero(), 0);  // 1 hour, all
  ASSERT_TRUE(recent) << recent.error().Text();
  ASSERT_EQ(recent->size(), 2u);
  StatsBucket newest = FullBucket("cam", "coco", now, 3);
  newest.ID = *id3;
  EXPECT_EQ((*recent)[0], newest);  // newest first, fields intact
  EXPECT_EQ((*recent)[1].SampleCount, 2);
  // All three "coco" rows fall within 48 hours, so the single result is the limit's doing and not
  // the window's.
  auto limited = a.Recent(ctx_, "cam", "coco", hours(48), 1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);

  auto trimmed = a.TrimOlderThan(ctx_, hours(24));
  ASSERT_TRUE(trimmed);
  // Only the 30 hour old row is past 24 hours; the other three, the "plate" row included, stay.
  EXPECT_EQ(*trimmed, 1);
}

TEST_F(AdapterTest, StatsInsertThroughBatchWriter) {
  repositories::CameraStatsRepo repo = repositories::NewCameraStats(store_->DB(), clock_);
  auto bw = WriterOver<StatsBucket>("camera_stats", repo);
  CameraStatsAdapter a(repo, SubmitTo(bw));
  const SysTime now = std::chrono::floor<seconds>(clock_->Now());
  auto id = a.Insert(ctx_, FullBucket("cam", "face", now, 4));
  ASSERT_TRUE(id);
  // No row exists yet when Insert returns, so there is no id to give; the bucket is waiting in the
  // queue.
  EXPECT_EQ(*id, 0);
  EXPECT_EQ(bw->Queued(), 1u);

  // Must come before the read, since Recent looks at the database and not at the queue.
  Stop(*bw);
  auto recent = a.Recent(ctx_, "cam", "face", hours(1), 0);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  StatsBucket want = FullBucket("cam", "face", now, 4);
  want.ID = (*recent)[0].ID;  // given by the store
  EXPECT_GT(want.ID, 0);
  EXPECT_EQ((*recent)[0], want);
}

TEST_F(AdapterTest, HistoryInsertRecentAndPrune) {
  CameraTuningHistoryAdapter a(repositories::NewCameraTuningHistory(store_->DB(), clock_));
  const SysTime t0 = std::chrono::floor<seconds>(clock_->Now());
  // The times are one second apart, so newest first has a single right answer: the row with i = 2.
  for (int i = 0; i < 3; ++i) {
    HistoryRow r{0, "cam", t0 + seconds(i), "{\"i\":" + std::to_string(i) + "}", "{}", "{}", "low_fps"};
    ASSERT_TRUE(a.Insert(ctx_, r));
  }
  // A second camera shows that pruning counts per camera. Keeping one row removes two of the three
  // from "cam" and none from "other"; counted over the whole table it would have removed three of
  // four.
  ASSERT_TRUE(a.Insert(ctx_, HistoryRow{0, "other", t0, "{}", "{}", "{}", ""}));
  auto recent = a.Recent(ctx_, "cam", 0);
  ASSERT_TRUE(recent) << recent.error().Text();
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_GT((*recent)[0].ID, (*recent)[1].ID);  // given by the store
  EXPECT_EQ((*recent)[0], (HistoryRow{(*recent)[0].ID, "cam", t0 + seconds(2), "{\"i\":2}", "{}", "{}", "low_fps"}));
  auto pruned = a.PruneToLast(ctx_, 1);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(a.Recent(ctx_, "cam", 0)->size(), 1u);
  EXPECT_EQ(a.Recent(ctx_, "other", 0)->size(), 1u);
}

TEST_F(AdapterTest, BanditPosteriorsRoundTripAndReset) {
  CameraBanditPosteriorsAdapter a(repositories::NewCameraBanditPosteriors(store_->DB(), clock_));
  const SysTime t0 = std::chrono::floor<seconds>(clock_->Now());
  // Stored in the opposite order to the one expected from GetAll, so the check does not pass by
  // insertion order.
  ASSERT_TRUE(a.Upsert(ctx_, {"cam", "stacker_iou", 0.3, 2, 5, t0}));
  ASSERT_TRUE(a.Upsert(ctx_, {"cam", "coco_threshold", 0.25, 4, 1, t0}));
  ASSERT_TRUE(a.Upsert(ctx_, {"cam", "coco_threshold", 0.25, 6, 1, t0}));  // same arm: replaced
  auto all = a.GetAll(ctx_, "cam");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (BanditPosteriorRecord{"cam", "coco_threshold", 0.25, 6, 1, t0}));
  EXPECT_EQ((*all)[1], (BanditPosteriorRecord{"cam", "stacker_iou", 0.3, 2, 5, t0}));
  ASSERT_TRUE(a.DecayAll(ctx_, 0.5, t0));
  // The replaced arm had Alpha 6, and 6 × 0.5 = 3.
  EXPECT_EQ((*a.GetAll(ctx_, "cam"))[0].Alpha, 3);
  ASSERT_TRUE(a.Reset(ctx_, "cam"));
  EXPECT_TRUE(a.GetAll(ctx_, "cam")->empty());
}

TEST_F(AdapterTest, BanditRewardsDirectAndThroughBatchWriter) {
  repositories::CameraBanditRewardsRepo repo = repositories::NewCameraBanditRewards(store_->DB(), clock_);
  const SysTime now = std::chrono::floor<seconds>(clock_->Now());
  CameraBanditRewardsAdapter direct(repo);
  // Eight days old, so it falls to the seven day deletion at the end while the fresh record stays.
  BanditRewardRecord old{0, "cam", now - hours(24 * 8), now - hours(24 * 8) + seconds(300), "{}", 0.1, "{}", false};
  auto id = direct.Insert(ctx_, old);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_GT(*id, 0);

  auto bw = WriterOver<BanditRewardRecord>("camera_bandit_rewards", repo);
  // Both adapters use copies of one repository over the same database, so the batched one also
  // reads the row that the direct one inserted.
  CameraBanditRewardsAdapter batched(repo, SubmitTo(bw));
  BanditRewardRecord fresh{0, "cam", now, now + seconds(300), "{\"stacker_iou\":0.3}", 0.8, "{\"recall_proxy\":1}", true};
  auto queued = batched.Insert(ctx_, fresh);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, 0);
  Stop(*bw);

  auto recent = batched.RecentByDevice(ctx_, "cam", 0);
  ASSERT_TRUE(recent) << recent.error().Text();
  ASSERT_EQ(recent->size(), 2u);
  fresh.ID = (*recent)[0].ID;
  // The fresh row reached the database only when the writer was stopped, after the direct insert,
  // so its id is the higher one.
  EXPECT_GT(fresh.ID, *id);
  EXPECT_EQ((*recent)[0], fresh);  // newest first, every column intact
  auto gone = direct.DeleteOlderThan(ctx_, hours(24 * 7));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);
}

}  // namespace
}  // namespace fp::tuning
