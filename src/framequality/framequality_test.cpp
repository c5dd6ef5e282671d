/*
 * Checks brightness, sharpness and hash results on generated checkerboards, then drives a Sampler
 * with such pictures as frames. In the sampler tests a pooled frame enters OnFrame, is measured in
 * a job if a sample is due, and goes on to the inner sink; a lasting change in picture quality
 * comes out as a health row and an audit event. Rig ties these parts to one manual clock, so an
 * interval passes only when a test advances it. Results that depend on a job are read after Drain,
 * because until then the job may still hold a frame or have its events to write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "framequality/metrics.h"
#include "framequality/sampler.h"
#include "streamcapture/frame.h"

namespace fp::framequality {
namespace {

using namespace std::chrono_literals;
using streamcapture::Frame;
using streamcapture::FramePool;

// A picture whose green channel alternates between lo and hi in a
// checkerboard (blue and red follow green), so it is sharp unless lo == hi.
std::vector<std::uint8_t> Checker(int w, int h, std::uint8_t lo, std::uint8_t hi, int stride = 0) {
  if (stride == 0) stride = 3 * w;
  // Padding gets 0xEE rather than a picture value, so a function that reads beyond the 3 * w
  // picture bytes of a row gives a different result.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t v = (x + y) % 2 ? hi : lo;
      std::memset(px.data() + static_cast<std::size_t>(y) * stride + 3 * x, v, 3);
    }
  return px;
}

// All of px is copied to the start of the frame's buffer, so it must hold packed rows of the same
// w and h.
streamcapture::FrameRef FrameOf(FramePool& pool, const std::vector<std::uint8_t>& px, int w, int h,
                                std::string stream = "main") {
  streamcapture::FrameRef f = pool.Get(w, h);
  std::memcpy(f->BGR.data(), px.data(), px.size());
  f->DeviceID = "cam-1";
  f->Stream = std::move(stream);
  return f;
}

TEST(Metrics, MeanLumaWeightsChannels) {
  // B 10, G 20, R 30: (299*30 + 587*20 + 114*10) / 1000 = 21 (integer division).
  const std::vector<std::uint8_t> px = {10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30};
  EXPECT_DOUBLE_EQ(MeanLuma(px, 2, 2, 0), 21.0);
  EXPECT_DOUBLE_EQ(MeanLuma(px, 0, 2, 0), 0.0);
  EXPECT_DOUBLE_EQ(MeanLuma({}, 2, 2, 0), 0.0);
}

// A 255 surrounded by zeros gives 0 - 4 * 255 = -1020, and a 0 surrounded by 255s gives +1020; the
// 4 x 4 interior has two of each.
TEST(Metrics, LaplacianVariance) {
  // 4 x 4 checkerboard of 0 and 255: the four interior Laplacians are
  // +-1020, mean 0, variance 1020^2.
  EXPECT_DOUBLE_EQ(VarianceOfLaplacian(Checker(4, 4, 0, 255), 4, 4, 0), 1020.0 * 1020.0);
  EXPECT_DOUBLE_EQ(VarianceOfLaplacian(Checker(8, 8, 90, 90), 8, 8, 0), 0.0);
  // Two columns leave no interior pixel, and that case must yield 0.
  EXPECT_DOUBLE_EQ(VarianceOfLaplacian(Checker(2, 8, 0, 255), 2, 8, 0), 0.0);
}

TEST(Metrics, StrideIsHonoured) {
  const int w = 40, h = 30;
  auto packed = Checker(w, h, 10, 200);
  auto padded = Checker(w, h, 10, 200, 3 * w + 17);  // padding bytes 0xEE
  EXPECT_DOUBLE_EQ(MeanLuma(padded, w, h, 3 * w + 17), MeanLuma(packed, w, h, 0));
  EXPECT_DOUBLE_EQ(VarianceOfLaplacian(padded, w, h, 3 * w + 17), VarianceOfLaplacian(packed, w, h, 0));
  EXPECT_EQ(FrozenHash(padded, w, h, 3 * w + 17), FrozenHash(packed, w, h, 0));
  // Raising half the pixels from 200 to 202 must already change the hash, so a small change in the
  // scene does not count as frozen.
  EXPECT_NE(FrozenHash(Checker(w, h, 10, 202), w, h, 0), FrozenHash(packed, w, h, 0));
  EXPECT_EQ(FrozenHash({}, w, h, 0), Hash{});
}

TEST(Metrics, VerdictBoundaries) {
  const Thresholds t{15, 245, 80};
  struct Case {
    std::uint8_t grey;
    bool dark, blown;
  };
  // A grey pixel's luma is its value: 15 is not dark, 245 not blown.
  for (Case c : {Case{14, true, false}, Case{15, false, false}, Case{245, false, false}, Case{246, false, true}}) {
    // A flat picture has Laplacian variance 0, below the limit of 80, so each case is also blurry
    // whatever its grey.
    auto m = ComputeMetrics(Checker(16, 16, c.grey, c.grey), 16, 16, 0, t);
    EXPECT_EQ(m.Dark, c.dark) << int(c.grey);
    EXPECT_EQ(m.Blown, c.blown) << int(c.grey);
    EXPECT_TRUE(m.Blurry);
    EXPECT_TRUE(m.HashAvailable);
  }
  auto empty = ComputeMetrics({}, 0, 0, 0, t);
  EXPECT_FALSE(empty.Dark || empty.Blurry || empty.HashAvailable);
  // One or two pixels across: always blurry.
  EXPECT_TRUE(ComputeMetrics(Checker(2, 50, 0, 255), 2, 50, 0, t).Blurry);
}

// The row is stored before the failure is returned, so rows counts attempted inserts, failed ones
// included. The mutex covers inserts from job threads; tests read rows without it only once Drain
// has returned.
struct Recorder final : QualityEventSink {
  struct Row {
    std::string device, metric, state, detail;
    SysTime at;
  };
  std::mutex mu;
  std::vector<Row> rows;
  bool fail = false;
  Status Insert(const Context&, std::string_view d, std::string_view m, std::string_view s, std::string_view detail,
                SysTime at) override {
    std::lock_guard lk(mu);
    rows.push_back({std::string(d), std::string(m), std::string(s), std::string(detail), at});
    if (fail) return Fail("camera quality insert: database is locked");
    return Ok();
  }
};

// The frame reference is dropped when OnFrame returns, which lets the pool's in-flight count fall
// back to 0. The counter is atomic because some tests deliver frames from several threads at once.
struct Inner final : streamcapture::FrameSink {
  std::atomic<int> frames{0};
  void OnFrame(std::string_view, std::string_view, streamcapture::FrameRef) override { frames++; }
};

// Members are destroyed in reverse order, so s must stay last: its audit callback uses mu and
// audits through this, and its frames belong to pool. Both have to outlive the sampler.
struct Rig {
  FramePool pool;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> health = std::make_shared<Recorder>();
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> audits;
  std::shared_ptr<Sampler> s;

  explicit Rig(bool withHealth = true) {
    SamplerOptions o;
    o.Inner = inner;
    if (withHealth) o.Health = health;
    o.Audit = [this](std::string_view k, std::string_view p) {
      std::lock_guard lk(mu);
      audits.emplace_back(k, p);
    };
    o.Now = clock;
    auto made = NewSampler(o);
    EXPECT_TRUE(made) << made.error().Text();
    if (made) s = std::move(*made);
  }
  // One sample: a frame, its job finished, then one interval on.
  void Sample(const std::vector<std::uint8_t>& px, int w, int h, std::string stream = "main") {
    s->OnFrame("cam-1", "vehicle", FrameOf(pool, px, w, h, std::move(stream)));
    s->Drain();
    // The step equals the default sample interval, so the next call is due again. It comes after
    // Drain so that the job ends while the clock still shows the sample's own time.
    clock->Advance(10s);
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lk(mu);
    std::vector<std::string> k;
    for (auto& a : audits) k.push_back(a.first);
    return k;
  }
};

TEST(Sampler, DefaultsFilledIn) {
  Sampler s(SamplerOptions{});
  EXPECT_EQ(s.Options().SampleInterval, 10s);
  EXPECT_EQ(s.Options().BadStreak, 3);
  EXPECT_EQ(s.Options().RecoveredStreak, 3);
  EXPECT_EQ(s.Options().Thresholds.BlownMinLuma, 245);
  SamplerOptions o;
  o.Thresholds.BlurryMaxLapVar = 5;  // one set: all three kept as given
  EXPECT_EQ(Sampler(o).Options().Thresholds.DarkMaxLuma, 0);
}

// Calls 0, 100 and 200 fall at 0, 10 and 20 s and are sampled; the last call is at 29.9 s. With a
// separate interval for each task the count would be 6. Frames that are not sampled must still be
// forwarded, hence 300.
TEST(Sampler, OneSampleEveryIntervalWhateverTheTask) {
  Rig rig;
  auto px = Checker(32, 24, 60, 160);
  for (int i = 0; i < 300; ++i) {  // 30 s of two tasks at 100 ms
    rig.s->OnFrame("cam-1", i % 2 ? "person" : "vehicle", FrameOf(rig.pool, px, 32, 24));
    rig.s->Drain();
    rig.clock->Advance(100ms);
  }
  EXPECT_EQ(rig.s->Sampled(), 3u);
  EXPECT_EQ(rig.inner->frames.load(), 300);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

TEST(Sampler, StreaksOpenAndCloseProblems) {
  // D: a dark sharp picture, G: a good one; each sample differs from the
  // previous one so that nothing is frozen.
  struct Case {
    const char* seq;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"DDDDGGG", {"camera.quality.dark_started", "camera.quality.dark_recovered"}},
      {"DDGDD", {}},
      {"DDDGGDGGG", {"camera.quality.dark_started", "camera.quality.dark_recovered"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    int i = 0;
    for (const char* p = c.seq; *p; ++p, ++i) {
      // At i = 0 a D alternates 0 and 20, mean 10; at i = 4 a G alternates 68 and 200, mean 134.
      // The gap of 20 keeps a D sharp, so that blurry events do not join the expected list.
      const std::uint8_t base = static_cast<std::uint8_t>(2 * i);
      rig.Sample(*p == 'D' ? Checker(32, 24, base, static_cast<std::uint8_t>(base + 20))
                           : Checker(32, 24, static_cast<std::uint8_t>(60 + base), 200),
                 32, 24);
    }
    EXPECT_EQ(rig.Kinds(), c.kinds) << c.seq;
    EXPECT_EQ(rig.health->rows.size(), c.kinds.size()) << c.seq;
  }
}

TEST(Sampler, StartedEventCarriesDetailAndSampleTime) {
  Rig rig;
  // Samples fall at 0, 10 and 20 s and the third opens the problem. The clock has moved on to 30 s
  // by the time of the checks, so a row stamped with the current time would fail.
  const SysTime third = rig.clock->Now() + 20s;
  for (int i = 0; i < 3; ++i) rig.Sample(Checker(4, 4, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(9 + i)), 4, 4);
  ASSERT_EQ(rig.health->rows.size(), 1u);
  const auto& row = rig.health->rows[0];
  EXPECT_EQ(row.metric, "dark");
  EXPECT_EQ(row.state, "started");
  EXPECT_EQ(row.detail, R"({"mean_luma":6.50})");  // half the pixels 2, half 11
  EXPECT_EQ(row.at, third);
  ASSERT_EQ(rig.audits.size(), 1u);
  EXPECT_EQ(rig.audits[0].second, R"({"device_id":"cam-1","detail":{"mean_luma":6.50}})");
}

// The first sample has nothing to match, so three matches in a row, the default bad streak, are
// reached only at the fourth.
TEST(Sampler, FrozenAfterFourIdenticalSamples) {
  Rig rig;
  auto px = Checker(32, 24, 60, 160);
  for (int i = 0; i < 3; ++i) rig.Sample(px, 32, 24);
  EXPECT_TRUE(rig.Kinds().empty());
  rig.Sample(px, 32, 24);
  ASSERT_EQ(rig.Kinds(), std::vector<std::string>{"camera.quality.frozen_started"});
  const std::string hex = HexEncode(FrozenHash(px, 32, 24, 0).data(), 8);
  EXPECT_EQ(rig.health->rows[0].detail, "{\"hash\":\"" + hex + "\"}");
}

TEST(Sampler, AlternatingStreamsAreNeverFrozen) {
  Rig rig;
  auto a = Checker(32, 24, 60, 160), b = Checker(32, 24, 70, 180);
  // Main shows a four times and sub shows b four times, enough to open frozen if each stream kept
  // its own count. Nothing opens because consecutive samples of the camera differ.
  for (int i = 0; i < 8; ++i) rig.Sample(i % 2 ? a : b, 32, 24, i % 2 ? "main" : "sub");
  EXPECT_TRUE(rig.Kinds().empty());
}

// The empty frame arrives at 0 s and uses up the interval without adding to Sampled. The frame at
// 5 s is therefore too early, and the one at 10 s is the first to be measured.
TEST(Sampler, FrameWithoutPixelsIsForwardedWithoutJob) {
  Rig rig;
  rig.s->OnFrame("cam-1", "vehicle", rig.pool.Get(0, 0));
  EXPECT_EQ(rig.s->Sampled(), 0u);
  EXPECT_EQ(rig.inner->frames.load(), 1);
  auto px = Checker(32, 24, 60, 160);
  rig.clock->Advance(5s);
  rig.s->OnFrame("cam-1", "vehicle", FrameOf(rig.pool, px, 32, 24));
  EXPECT_EQ(rig.s->Sampled(), 0u);  // the empty frame counted as this interval's sample
  rig.clock->Advance(5s);
  rig.s->OnFrame("cam-1", "vehicle", FrameOf(rig.pool, px, 32, 24));
  rig.s->Drain();
  EXPECT_EQ(rig.s->Sampled(), 1u);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

TEST(Sampler, AuditWithoutHealthAndDespiteFailingInsert) {
  for (bool withHealth : {false, true}) {
    Rig rig(withHealth);
    // Without health the recorder is not attached and this has no effect; with it, each insert
    // reports an error. The audit event must appear in both runs.
    rig.health->fail = true;
    for (int i = 0; i < 3; ++i) rig.Sample(Checker(8, 8, static_cast<std::uint8_t>(i), 20), 8, 8);
    EXPECT_EQ(rig.Kinds(), std::vector<std::string>{"camera.quality.dark_started"}) << withHealth;
  }
}

TEST(Sampler, NoInnerReleasesFrames) {
  FramePool pool;
  Sampler s(SamplerOptions{});
  auto px = Checker(8, 8, 0, 30);
  for (int i = 0; i < 5; ++i) s.OnFrame("cam-1", "vehicle", FrameOf(pool, px, 8, 8));
  s.Drain();
  EXPECT_EQ(pool.InFlight(), 0);
}

// The clock stands still, so each of the four cameras gets one sample from its 50 frames: 4
// samples and 200 forwarded frames. Joining the threads before Drain makes sure no new job starts
// after it.
TEST(Sampler, CamerasSampleInParallel) {
  Rig rig;
  auto px = Checker(64, 48, 60, 160);
  std::vector<std::jthread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      const std::string dev = "cam-" + std::to_string(c);
      for (int i = 0; i < 50; ++i) rig.s->OnFrame(dev, "vehicle", FrameOf(rig.pool, px, 64, 48));
    });
  }
  for (auto& t : threads) t.join();
  rig.s->Drain();
  EXPECT_EQ(rig.s->Sampled(), 4u);
  EXPECT_EQ(rig.inner->frames.load(), 200);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

// The tasks of one camera reach the sampler on their own threads while
// samples keep coming due: a job thread is never joined under the lock it
// takes on its way out, so nothing hangs.
TEST(Sampler, TasksOfOneCameraRaceForSamples) {
  Rig rig;
  auto px = Checker(16, 12, 60, 160);
  std::atomic<bool> done{false};
  std::jthread ticker([&] {
    while (!done.load()) {
      rig.clock->Advance(10s);
      std::this_thread::yield();
    }
  });
  {
    std::vector<std::jthread> tasks;
    for (const char* task : {"vehicle", "person", "plate", "face"}) {
      tasks.emplace_back([&, task] {
        for (int i = 0; i < 200; ++i) rig.s->OnFrame("cam-1", task, FrameOf(rig.pool, px, 16, 12));
      });
    }
  }
  done = true;
  rig.s->Drain();
  // How many samples come due depends on thread scheduling, so only the first is certain. The
  // forwarded count is exact: 4 tasks * 200 frames = 800.
  EXPECT_GE(rig.s->Sampled(), 1u);
  EXPECT_EQ(rig.inner->frames.load(), 800);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

}  // namespace
}  // namespace fp::framequality
