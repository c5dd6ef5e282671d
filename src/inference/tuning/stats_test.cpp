/*
 * Tests the path from single samples to stored statistics rows: the percentile arithmetic, the
 * bounded collector and the aggregator that links it to a writer. A manual clock drives the timed
 * test, and a recording writer lets the test thread wait for rows written by the aggregator's
 * thread. Scores are floats widened to double by the code under test, so expected values are
 * written as double(0.8f) and not as 0.8, which differs.
 */
#include "inference/tuning/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace fp::tuning {
namespace {

using std::chrono::minutes;

// Sets a time one second after the epoch, since a zero time would make Push stamp the sample. The
// default overlap and speed mean unknown.
Sample S(float score, float iou = -1, float speed = 0, bool invalid = false, bool dedup = false) {
  Sample s;
  s.At = SysTime{} + std::chrono::seconds(1);
  s.Score = score;
  s.MotionIoU = iou;
  s.Speed = speed;
  s.Invalid = invalid;
  s.Dedup = dedup;
  return s;
}

TEST(SummariseTest, Cases) {
  EXPECT_FALSE(Summarise({}));

  // With one sample each percentile has to land on index 0: q = 0.95 gives 1.45, index 1, lowered
  // to 0. Its overlap and speed are unknown, so the motion figures fall back to 0.
  auto one = Summarise({S(0.8f)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->SampleCount, 1);
  EXPECT_EQ(one->ScoreP10, double(0.8f));
  EXPECT_EQ(one->ScoreP50, double(0.8f));
  EXPECT_EQ(one->ScoreP95, double(0.8f));
  EXPECT_EQ(one->MotionP50IoU, 0);
  EXPECT_EQ(one->MotionSpeedP50, 0);
  EXPECT_EQ(one->MotionSpeedP95, 0);

  // The scores are out of order, so correct percentiles also show that they are sorted first. One
  // sample of four is invalid and another is a duplicate, giving 0.25 for both rates.
  auto four = Summarise({S(0.4f, 0.5f, 2, true), S(0.1f, -1, 0, false, true), S(0.3f, 0.1f, -1), S(0.2f, 0, 4)});
  ASSERT_TRUE(four);
  EXPECT_EQ(four->ScoreP10, double(0.1f));  // index 0
  EXPECT_EQ(four->ScoreP50, double(0.3f));  // index 2
  EXPECT_EQ(four->ScoreP95, double(0.4f));  // index 4 lowered to 3
  EXPECT_EQ(four->InvalidRate, 0.25);
  EXPECT_EQ(four->DedupRate, 0.25);
  // Overlaps 0, 0.1, 0.5 (the negative one left out): index 2.
  EXPECT_EQ(four->MotionP50IoU, double(0.5f));
  // Speeds 2, 4: p50 index 1, p95 index 2 lowered to 1.
  EXPECT_EQ(four->MotionSpeedP50, 4);
  EXPECT_EQ(four->MotionSpeedP95, 4);
}

TEST(StatsCollectorTest, PushDrainSnapshot) {
  auto clock = std::make_shared<ManualClock>();
  StatsCollector c(3, clock);
  c.Push("", "coco", S(0.5f));
  c.Push("cam", "", S(0.5f));
  EXPECT_TRUE(c.Snapshot().empty());

  // Without a time of its own, this sample must come back carrying the collector's clock, which
  // the last part of the test checks.
  Sample zero = S(0.9f);
  zero.At = SysTime{};
  c.Push("cam", "plate", zero);
  for (int i = 1; i <= 5; ++i) c.Push("cam", "coco", S(float(i) / 10));
  auto keys = c.Snapshot();
  // Snapshot walks hash maps and promises no order, so the keys are sorted before being compared
  // by position.
  std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.Detector < b.Detector; });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (BucketKey{"cam", "coco"}));
  EXPECT_EQ(keys[1], (BucketKey{"cam", "plate"}));

  auto coco = c.Drain("cam", "coco");
  ASSERT_EQ(coco.size(), 3u);  // the newest three, oldest first
  EXPECT_EQ(coco[0].Score, 0.3f);
  EXPECT_EQ(coco[2].Score, 0.5f);
  // The first drain removed the list, so a second one finds nothing.
  EXPECT_TRUE(c.Drain("cam", "coco").empty());

  auto plate = c.Drain("cam", "plate");
  ASSERT_EQ(plate.size(), 1u);
  EXPECT_EQ(plate[0].At, clock->Now());
  EXPECT_TRUE(c.Snapshot().empty());
  EXPECT_TRUE(c.Drain("other", "coco").empty());
}

TEST(StatsCollectorTest, KeepsNewest2000) {
  StatsCollector c(kStatsSampleLimit);
  // Pushes 2001 samples scored 0 to 2000. The one over the limit drops score 0, leaving 1 to 2000;
  // floats hold these whole numbers exactly.
  for (int i = 0; i < kStatsSampleLimit + 1; ++i) c.Push("cam", "face", S(float(i)));
  auto all = c.Drain("cam", "face");
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Score, 1.0f);
  EXPECT_EQ(all.back().Score, 2000.0f);
}

// Records inserts; fails for one device.
class RecordingWriter final : public StatsWriter {
 public:
  // The failure returns before anything is recorded, so rows holds successful inserts only.
  Result<int64_t> Insert(const Context&, const StatsBucket& b) const override {
    std::lock_guard lk(mu);
    if (b.DeviceID == "broken") return Fail("database is locked");
    rows.push_back(b);
    cv.notify_all();
    return int64_t(rows.size());
  }
  // Waits on a condition and returns as soon as n rows exist; the ten seconds merely keep a broken
  // aggregator from hanging the test.
  bool WaitFor(size_t n) const {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return rows.size() >= n; });
  }
  std::vector<StatsBucket> Rows() const {
    std::lock_guard lk(mu);
    return rows;
  }
  // These members are mutable because the StatsWriter interface makes Insert const while the
  // recorder has to change them.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable std::vector<StatsBucket> rows;
};

TEST(AggregatorTest, NeedsCollectorAndWriter) {
  StatsCollector c(10);
  RecordingWriter w;
  EXPECT_EQ(NewAggregator({}), nullptr);
  EXPECT_EQ(NewAggregator({.Collector = &c}), nullptr);
  EXPECT_EQ(NewAggregator({.Writer = &w}), nullptr);
  auto a = NewAggregator({.Collector = &c, .Writer = &w});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Period(), minutes(5));
}

TEST(AggregatorTest, TickWritesOneBucketPerListAndLogsFailures) {
  auto clock = std::make_shared<ManualClock>();
  auto capture = std::make_shared<logging::CaptureWriter>();
  auto log = logging::New("debug", "text", capture);
  ASSERT_TRUE(log);
  StatsCollector c(100, clock);
  RecordingWriter w;
  auto a = NewAggregator({.Collector = &c,
                          .Writer = &w,
                          .FPS = [](std::string_view id) { return id == "cam" ? 12.5 : 0.0; },
                          .Logger = *log,
                          .Clock = clock});
  c.Push("cam", "coco", S(0.5f));
  c.Push("cam", "coco", S(0.7f));
  c.Push("broken", "plate", S(0.5f));
  a->Tick(Context::Background());
  auto rows = w.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DeviceID, "cam");
  EXPECT_EQ(rows[0].Detector, "coco");
  EXPECT_EQ(rows[0].SampleCount, 2);
  // For two samples the median index is floor(0.5 * 2 + 0.5) = 1, the higher score, not the mean
  // of both.
  EXPECT_EQ(rows[0].ScoreP50, double(0.7f));
  EXPECT_EQ(rows[0].FPSObserved, 12.5);
  EXPECT_EQ(rows[0].ObservedAt, clock->Now());
  EXPECT_EQ(capture->Count("camera_stats insert failed"), 1);
  EXPECT_EQ(capture->Count("database is locked"), 1);
  EXPECT_EQ(capture->Count("broken"), 1);
  // The failed bucket's samples are gone; an idle list yields nothing.
  a->Tick(Context::Background());
  EXPECT_EQ(w.Rows().size(), 1u);
  EXPECT_TRUE(c.Snapshot().empty());
}

TEST(AggregatorTest, RunTicksEveryPeriodAndFlushesOnStop) {
  auto clock = std::make_shared<ManualClock>();
  StatsCollector c(100, clock);
  RecordingWriter w;
  RecordingWriter last;
  auto a = NewAggregator({.Collector = &c, .Writer = &w, .FinalWriter = &last, .Period = minutes(5), .Clock = clock});
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Written by the runner thread and read after join, which makes the access free of a race.
  Status result = Ok();
  std::thread runner([&, rctx = ctx] { result = a->Run(rctx); });

  // Run must already be waiting on the clock. If time advanced earlier, its period would start
  // from the later time and the expected pass would not come.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  c.Push("cam", "coco", S(0.4f));
  EXPECT_TRUE(w.Rows().empty());  // no pass at start
  clock->Advance(minutes(5));
  ASSERT_TRUE(w.WaitFor(1));
  EXPECT_EQ(w.Rows()[0].SampleCount, 1);

  // Waits until the first pass is over and the loop sleeps again, so the face sample cannot slip
  // into that pass and is left for the one at shutdown.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  c.Push("cam", "face", S(0.6f));
  cancel();
  runner.join();
  // Ending by cancellation is reported through the context's error, even though the last pass
  // succeeded.
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  // The pass at shutdown goes to the final writer only.
  EXPECT_EQ(w.Rows().size(), 1u);
  auto rows = last.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Detector, "face");
}

}  // namespace
}  // namespace fp::tuning
