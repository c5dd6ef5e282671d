#include "inference/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inference/intake.h"
#include "inference/owed_sample.h"
#include "inference/plate_reading.h"
#include "inference/tuning/stats.h"
#include "streamcapture/frame.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

// Jobs the fake runner was given, in order; the runner lets every frame go.
struct Ran {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> jobs;
  JobFunc Func() {
    return [this](Job j) {
      j.Frame.Reset();
      std::lock_guard lk(mu);
      jobs.push_back(std::move(j));
      cv.notify_all();
    };
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return jobs.size();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return jobs.size() >= n; });
  }
};

Job NewJob(streamcapture::FramePool& pool, SteadyTime enqueued = {}) {
  Job j;
  j.DeviceID = "cam";
  j.Task = "vehicle";
  j.Frame = pool.Get(4, 4);
  j.EnqueuedAt = enqueued;
  return j;
}

TEST(Sink, RoutesByTaskAndReleasesUnroutedFrames) {
  streamcapture::FramePool pool;
  auto coco = std::make_shared<Queue>(8);
  auto plate = std::make_shared<Queue>(8);
  auto clock = std::make_shared<ManualClock>();
  // "face" routes to a model without a queue.
  Sink sink({.Queues = {{kQueueCoco, coco}, {kQueuePlate, plate}}, .TaskToModel = DefaultTaskToModel(), .Clock = clock});

  sink.OnFrame("cam-1", "vehicle", pool.Get(4, 4));
  sink.OnFrameRegions("cam-2", "person", pool.Get(4, 4), {{0.1f, 0.2f, 0.3f, 0.4f}});
  sink.OnFrame("cam-3", "motion", pool.Get(4, 4));
  sink.OnFrame("cam-4", "face", pool.Get(4, 4));
  sink.OnFrame("cam-5", "plate", pool.Get(4, 4));

  EXPECT_EQ(pool.InFlight(), 3);
  EXPECT_EQ(sink.Accepted(), 3u);
  EXPECT_EQ(coco->Depth(), 2);
  EXPECT_EQ(plate->Depth(), 1);
  auto a = coco->TryPop();
  auto b = coco->TryPop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->DeviceID, "cam-1");
  EXPECT_EQ(a->Seq, 1u);
  EXPECT_TRUE(a->Regions.empty());
  EXPECT_EQ(a->EnqueuedAt, clock->Steady());
  EXPECT_EQ(b->Task, "person");
  EXPECT_EQ(b->Seq, 2u);
  ASSERT_EQ(b->Regions.size(), 1u);
  EXPECT_EQ(b->Regions[0], (Rect{0.1f, 0.2f, 0.3f, 0.4f}));
  auto c = plate->TryPop();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Seq, 3u);
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(Queue, FullQueueDropsTheOldestAndReleasesItsFrame) {
  streamcapture::FramePool pool;
  std::vector<streamcapture::Frame*> frames;
  {
    Queue q(8);
    for (int i = 1; i <= 9; ++i) {
      Job j = NewJob(pool);
      frames.push_back(j.Frame.Get());
      q.Push(std::move(j), static_cast<uint64_t>(i));
    }
    EXPECT_EQ(q.Depth(), 8);
    EXPECT_EQ(q.Dropped(), 1u);
    EXPECT_EQ(pool.InFlight(), 8);
    auto first = q.TryPop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Seq, 2u);
    EXPECT_EQ(first->Frame.Get(), frames[1]);
    first.reset();
    EXPECT_EQ(pool.InFlight(), 7);
  }
  // Jobs left in a destroyed queue give their frames back.
  EXPECT_EQ(pool.InFlight(), 0);
  Queue empty(0);
  EXPECT_EQ(empty.Cap(), 1);
  EXPECT_FALSE(empty.TryPop());
}

struct GuardFixture {
  streamcapture::FramePool pool;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::AuditRecorder audits;
  std::unique_ptr<Quarantine> quarantine = NewQuarantine(60s, 60s, nullptr, clock);
  LatencyHist latency;
  std::atomic<uint64_t> panics{0};
  Ran ran;
  bool throttled = false;

  JobGuardOpts Opts() {
    return {.Model = kQueueCoco,
            .Quarantine = quarantine.get(),
            .CapacityThrottled = [this] { return throttled; },
            .Chaos = nullptr,
            .Audit = audits.Func(),
            .Latency = &latency,
            .Panics = &panics,
            .Clock = clock,
            .Runner = ran.Func()};
  }
};

TEST(JobGuard, StaleJobsAreDroppedOnlyWhileThrottled) {
  struct Case {
    const char* name;
    bool throttled;
    Duration age;  // negative: no EnqueuedAt
    bool runs;
  } cases[] = {
      {"1.0 s old under pressure", true, 1000ms, true},
      {"1.2 s old under pressure", true, 1200ms, false},
      {"no enqueue time", true, -1ms, true},
      {"1.2 s old, no pressure", false, 1200ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFixture f;
    f.throttled = c.throttled;
    auto fn = GuardedJobFunc(f.Opts());
    SteadyTime at = c.age < Duration::zero() ? SteadyTime{} : f.clock->Steady() - c.age;
    fn(NewJob(f.pool, at));
    EXPECT_EQ(f.ran.Size(), c.runs ? 1u : 0u);
    EXPECT_EQ(f.pool.InFlight(), 0);
    EXPECT_EQ(f.latency.Count(), 1);  // dropped jobs are timed too
  }
}

TEST(JobGuard, QuarantinedModelDropsJobsAndHalfOpenRunsOneProbe) {
  GuardFixture f;
  auto fn = GuardedJobFunc(f.Opts());
  for (int i = 0; i < 3; ++i) f.quarantine->RecordPanic(kQueueCoco);
  ASSERT_EQ(f.quarantine->State(kQueueCoco), QuarantineState::Quarantined);
  fn(NewJob(f.pool));
  EXPECT_EQ(f.ran.Size(), 0u);
  EXPECT_EQ(f.pool.InFlight(), 0);

  f.clock->Advance(61s);
  ASSERT_EQ(f.quarantine->State(kQueueCoco), QuarantineState::HalfOpen);
  // The probe runs even when it is stale under pressure; the job after it
  // runs on a healthy model.
  f.throttled = true;
  fn(NewJob(f.pool, f.clock->Steady() - 5s));
  EXPECT_EQ(f.ran.Size(), 1u);
  EXPECT_EQ(f.quarantine->State(kQueueCoco), QuarantineState::Healthy);
  f.throttled = false;
  fn(NewJob(f.pool));
  EXPECT_EQ(f.ran.Size(), 2u);
  EXPECT_EQ(f.pool.InFlight(), 0);
}

TEST(JobGuard, HalfOpenGrantsOnlyOneProbeAtATime) {
  GuardFixture f;
  for (int i = 0; i < 3; ++i) f.quarantine->RecordPanic(kQueueCoco);
  f.clock->Advance(61s);
  auto opts = f.Opts();
  JobFunc inner;
  // The probe's runner submits a second job while it is still running.
  opts.Runner = [&](Job j) {
    j.Frame.Reset();
    inner(NewJob(f.pool));
  };
  inner = GuardedJobFunc(f.Opts());
  auto fn = GuardedJobFunc(opts);
  fn(NewJob(f.pool));
  EXPECT_EQ(f.ran.Size(), 0u);  // the second job was dropped during the probe
  EXPECT_EQ(f.pool.InFlight(), 0);
  EXPECT_EQ(f.quarantine->State(kQueueCoco), QuarantineState::Healthy);
}

TEST(JobGuard, FaultsReleaseTheFrameOnceAndFeedTheQuarantine) {
  struct Case {
    const char* name;
    bool chaos;  // fault before the runner starts
  } cases[] = {{"chaos hook", true}, {"runner", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFixture f;
    auto opts = f.Opts();
    int runnerCalls = 0;
    if (c.chaos) {
      opts.Chaos = [](std::string_view scenario, const std::function<void()>& fault) {
        if (scenario == "inference.session_panic") fault();
      };
    } else {
      opts.Runner = [&](Job) {
        ++runnerCalls;
        throw std::runtime_error("session blew up");
      };
    }
    auto fn = GuardedJobFunc(opts);
    for (int i = 0; i < 3; ++i) {
      Job j = NewJob(f.pool);
      streamcapture::FrameRef watch = j.Frame.Share();  // watch the count after the job is gone
      fn(std::move(j));
      EXPECT_EQ(watch->Refs(), 1);
    }
    EXPECT_EQ(f.pool.InFlight(), 0);
    EXPECT_EQ(f.panics.load(), 3u);
    EXPECT_EQ(runnerCalls, c.chaos ? 0 : 3);
    EXPECT_EQ(f.quarantine->State(kQueueCoco), QuarantineState::Quarantined);
    auto entries = f.audits.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Kind, "inference.session_panicked");
    std::string want = std::string("{\"error\":\"") +
                       (c.chaos ? "chaos: simulated native panic" : "session blew up") +
                       "\",\"model\":\"coco-detection\",\"stack\":\"";
    EXPECT_EQ(entries[0].Payload.substr(0, want.size()), want);
  }
}

// A busy camera is counted in full: every plate detection leaves one
// statistics sample, whether its reading job runs, is dropped from the full
// "plate-ocr" queue, is dropped as stale or by quarantine, or is still
// queued when the queue goes.
TEST(JobGuard, SaturatedPlateQueueLeavesOneSamplePerDetection) {
  GuardFixture f;
  auto stats = std::make_shared<tuning::StatsCollector>(2000, f.clock);
  constexpr int kDetections = 40;
  {
    Queue q(16);
    for (int i = 0; i < kDetections; ++i) {
      Job j = NewJob(f.pool, f.clock->Steady());
      j.Task = kQueuePlateOCR;
      j.PlateBBox = Rect{0.4f, 0.4f, 0.1f, 0.05f};
      j.PlateScore = 0.7f;
      j.Sample = PlateSampleOwed(stats, j.DeviceID, f.clock->Now(), j.PlateScore);
      q.Push(std::move(j), 0);
    }
    ASSERT_EQ(q.Dropped(), 24u);

    auto opts = f.Opts();
    opts.Model = kQueuePlateOCR;
    int read = 0;
    // The reading runner as the service binds it; no recogniser here, so
    // the plate goes unread.
    opts.Runner = [&read](Job j) {
      ++read;
      PlateOCRJob job;
      job.DeviceID = j.DeviceID;
      job.PlateBBox = j.PlateBBox;
      job.Sample = std::move(j.Sample);
      job.Release = [&j] { j.Frame.Reset(); };
      RunPlateOCR(std::move(job), PlateOCRDeps{});
    };
    auto fn = GuardedJobFunc(opts);
    for (int i = 0; i < 4; ++i) fn(std::move(*q.TryPop()));
    EXPECT_EQ(read, 4);
    // Stale under capacity pressure.
    f.clock->Advance(2s);
    f.throttled = true;
    for (int i = 0; i < 4; ++i) fn(std::move(*q.TryPop()));
    f.throttled = false;
    // Refused by quarantine.
    for (int i = 0; i < 3; ++i) f.quarantine->RecordPanic(kQueuePlateOCR);
    for (int i = 0; i < 4; ++i) fn(std::move(*q.TryPop()));
    EXPECT_EQ(read, 4);
    EXPECT_EQ(q.Depth(), 4);
  }
  const auto samples = stats->Drain("cam", "plate");
  EXPECT_EQ(samples.size(), static_cast<size_t>(kDetections));
  for (const auto& s : samples) {
    EXPECT_FLOAT_EQ(s.Score, 0.7f);
    EXPECT_FALSE(s.Invalid || s.Dedup) << "an unread plate is neither";
  }
  EXPECT_EQ(f.pool.InFlight(), 0);
}

TEST(LatencyHist, KeepsTheNewestSamplesAndPicksPercentiles) {
  LatencyHist h;
  EXPECT_EQ(h.Percentile(50), 0);
  EXPECT_EQ(h.Count(), 0);
  // 300 samples of 1..300 ms: only 45..300 are kept.
  for (int i = 1; i <= 300; ++i) h.Observe(std::chrono::milliseconds(i));
  EXPECT_EQ(h.Count(), 256);
  struct Case {
    double p, want;
  } cases[] = {{0, 45}, {-5, 45}, {50, 45 + 128}, {95, 45 + 243}, {99, 45 + 253}, {100, 300}, {250, 300}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(h.Percentile(c.p), c.want) << c.p;
  h.Observe(-5ms);
  EXPECT_DOUBLE_EQ(h.Percentile(0), 0);
}

TEST(Pool, RunsQueuedJobsUntilStoppedAndLeavesTheRest) {
  streamcapture::FramePool pool;
  auto q = std::make_shared<Queue>(16);
  Ran ran;
  testing::AuditRecorder audits;
  Pool p({.Queue = q, .Workers = 1, .Run = ran.Func(), .Model = "co\"co", .AffinityMask = {-1},
          .AffinityAudit = audits.Func()});
  fp::testing::BackgroundRun run([&](const Context& ctx) { return p.Run(ctx); });
  for (int i = 1; i <= 3; ++i) q->Push(NewJob(pool), static_cast<uint64_t>(i));
  ASSERT_TRUE(ran.WaitFor(3));
  Status result = run.Stop();
  EXPECT_FALSE(result.has_value());
  q->Push(NewJob(pool), 4);  // not run: the pool has stopped
  EXPECT_EQ(ran.Size(), 3u);
  EXPECT_EQ(q->Depth(), 1);
  auto entries = audits.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "inference.cpu_affinity_set");
  EXPECT_EQ(entries[0].Payload, R"({"model":"co\"co","worker":0,"cpu":-1})");
  // Control characters in a model name are escaped, so the payload stays JSON.
  EXPECT_EQ(AffinityPayload("m\x01\x1f", 1, 2), R"({"model":"m\u0001\u001f","worker":1,"cpu":2})");
}

// Wherever the road lets go of a job, its frame goes back to the pool by
// itself: the oldest job of a full queue, a job the guard drops for a
// quarantined model, and jobs still queued or running when the workers stop.
TEST(Pool, FramesComeBackFromDropsAndFromAShutdownInFlight) {
  streamcapture::FramePool frames(8);
  GuardFixture f;
  auto q = std::make_shared<Queue>(2);
  SinkOpts so;
  so.Queues = {{kQueueCoco, q}};
  so.TaskToModel = DefaultTaskToModel();
  auto sink = std::make_unique<Sink>(std::move(so));
  auto poolOpts = [&](int workers, JobFunc run) {
    PoolOpts o;
    o.Queue = q;
    o.Workers = workers;
    o.Run = std::move(run);
    o.Model = kQueueCoco;
    return o;
  };

  // A full queue drops its oldest jobs.
  for (int i = 0; i < 5; ++i) sink->OnFrame("cam", "vehicle", frames.Get(4, 4));
  EXPECT_EQ(q->Dropped(), 3u);
  EXPECT_EQ(frames.InFlight(), 2);

  // A quarantined model's jobs are dropped by the guard.
  for (int i = 0; i < kQuarantineThreshold; ++i) f.quarantine->RecordPanic(kQueueCoco);
  {
    Pool p(poolOpts(2, GuardedJobFunc(f.Opts())));
    fp::testing::BackgroundRun run([&](const Context& ctx) { return p.Run(ctx); });
    EXPECT_TRUE(testing::Eventually([&] { return q->Depth() == 0 && frames.InFlight() == 0; }));
    EXPECT_EQ(f.ran.Size(), 0u);
  }

  // A stop while one job runs and two wait.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, finish = false;
  JobFunc hold = [&](Job j) {
    std::unique_lock lk(mu);
    running = true;
    cv.notify_all();
    cv.wait(lk, [&] { return finish; });
    j.Frame.Reset();
  };
  {
    Pool p(poolOpts(1, hold));
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread t([&, ctx = ctx] { (void)p.Run(ctx); });
    testing::CancelOnExit stop{[&] {
      cancel();
      {
        std::lock_guard lk(mu);
        finish = true;
      }
      cv.notify_all();
      if (t.joinable()) t.join();
    }};
    sink->OnFrame("cam", "vehicle", frames.Get(4, 4));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return running; }));
    }
    sink->OnFrame("cam", "person", frames.Get(4, 4));
    sink->OnFrame("cam", "vehicle", frames.Get(4, 4));
    EXPECT_EQ(frames.InFlight(), 3);
  }
  EXPECT_EQ(q->Depth(), 2);  // left unrun by the stopped pool
  sink.reset();
  q.reset();
  EXPECT_EQ(frames.InFlight(), 0);
}

}  // namespace
}  // namespace fp::inference
