/*
 * Drives the memory ceiling with injected heap, trim, audit and hook functions and a manual clock,
 * so that each crossing happens at a chosen reading and time. The Sample tests step the clock
 * themselves and call Sample directly, while the Run tests go through the loop with a context that
 * is then cancelled. One test leaves the heap reading and the trim at their defaults to exercise
 * the real allocator, and the last one reads the state back through the metrics registry.
 */
#include "memceiling/service.h"
#include "memceiling/metrics.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fp::memceiling {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGiB = 1ull << 30;

// The accessors copy under the lock, so a test compares a stable list even if a sampling thread
// appends meanwhile.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> audits;
  std::vector<bool> hooks;
  int frees = 0;
  std::vector<std::string> Audits() {
    std::lock_guard lk(mu);
    return audits;
  }
  std::vector<bool> Hooks() {
    std::lock_guard lk(mu);
    return hooks;
  }
};

// The service's functions capture this fixture by pointer, so it must stay in place and outlive
// the service; tests declare it first for that reason.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Recorder rec;
  std::atomic<uint64_t> heap{0};
  // Heap figure after a trim; 0 keeps the heap as it is.
  std::atomic<uint64_t> after_free{0};

  std::unique_ptr<Service> Make(uint64_t machine = 1000, int64_t percent = 70) {
    Options o;
    o.MaxHeapPercent = percent;
    // A figure of 0 alone would make the constructor read the real machine's memory, so zero is
    // also supplied through the function, whose answer is taken as it is.
    o.MachineMemoryBytes = machine;
    // Unreadable machine memory.
    if (machine == 0) o.MachineMemory = [] { return uint64_t{0}; };
    o.HeapInuse = [this] { return heap.load(); };
    o.FreeOSMemory = [this] {
      std::lock_guard lk(rec.mu);
      ++rec.frees;
      // Sample reads the heap again right after the trim, so this store decides whether the flag
      // is raised.
      if (after_free.load() != 0) heap = after_free.load();
    };
    o.Audit = [this](std::string_view k, std::string_view p) {
      std::lock_guard lk(rec.mu);
      rec.audits.push_back(std::string(k) + " " + std::string(p));
    };
    o.OnThrottle = [this](bool on) {
      std::lock_guard lk(rec.mu);
      rec.hooks.push_back(on);
    };
    o.Now = clock;
    return std::move(*New(std::move(o)));
  }
};

TEST(Ceiling, IsAShareOfTheMachineMemory) {
  // 17,179,869,184 bytes split into 171,798,691 hundreds and 84 left over: 12,025,908,370 plus 84
  // * 70 / 100 = 58, rounded down.
  EXPECT_EQ(Ceiling(70, 16 * kGiB), 12025908428ull);
  EXPECT_EQ(Ceiling(70, 0), 0u);
  Options o;
  o.MachineMemoryBytes = 16 * kGiB;  // percent left to its default 70
  EXPECT_EQ((*New(o))->CapBytes(), 12025908428ull);
  // The operation wins over the figure.
  o.MachineMemory = [] { return 1000ull; };
  EXPECT_EQ((*New(o))->CapBytes(), 700u);
}

TEST(Sample, HotHeapAfterTrimThrottlesAndAuditsOnce) {
  Fixture f;
  auto s = f.Make();  // ceiling 700
  f.heap = 800;
  // after_free is 0, so the trim leaves 800 in place, the second reading is still hot and the flag
  // goes up.
  s->Sample();
  EXPECT_TRUE(s->ShouldThrottle());
  EXPECT_EQ(f.rec.Audits(), std::vector<std::string>{"runtime.memory_ceiling_hit {\"heap_inuse_bytes\":800,\"cap_bytes\":700}"});
  EXPECT_EQ(f.rec.Hooks(), std::vector<bool>{true});
  EXPECT_EQ(f.rec.frees, 1);
  // Only Calm clears hit_audited_, and a heap of 800 never gets there; the hook fires on changes
  // of the flag alone. Further hot samples therefore add nothing.
  for (int i = 0; i < 5; ++i) {
    f.clock->Advance(10s);
    s->Sample();
  }
  EXPECT_EQ(f.rec.Audits().size(), 1u);
  EXPECT_EQ(f.rec.frees, 1);
  EXPECT_EQ(f.rec.Hooks().size(), 1u);
}

TEST(Sample, TrimThatBringsTheHeapBackRaisesNoFlag) {
  Fixture f;
  auto s = f.Make();
  f.heap = 700;  // at the ceiling counts as hot
  f.after_free = 500;
  // The trim takes 700 to 500, so Calm runs with the flag down and clears hit_audited_ at once,
  // which lets the next rise audit and trim again.
  s->Sample();
  EXPECT_FALSE(s->ShouldThrottle());
  EXPECT_EQ(f.rec.Audits().size(), 1u);
  EXPECT_TRUE(f.rec.Hooks().empty());
  // Each new rise while unthrottled audits again.
  f.heap = 900;
  f.after_free = 600;
  f.clock->Advance(10s);
  s->Sample();
  EXPECT_EQ(f.rec.Audits().size(), 2u);
  EXPECT_EQ(f.rec.frees, 2);
}

TEST(Sample, ReleasedAtTheFourthCalmSampleThenAuditsAgain) {
  Fixture f;
  auto s = f.Make();
  f.heap = 900;
  s->Sample();
  ASSERT_TRUE(s->ShouldThrottle());
  f.heap = 100;
  // Calm at 10, 20, 30 s; a hot sample at 40 s restarts the count.
  for (int i = 0; i < 3; ++i) {
    f.clock->Advance(10s);
    s->Sample();
  }
  // hit_audited_ is still set here, so this sample neither audits nor trims; it only discards the
  // start of the calm span.
  f.heap = 900;
  f.clock->Advance(10s);
  s->Sample();
  f.heap = 100;
  // Calm at 50, 60 and 70 s spans 20 s at most, short of the default 30 s window.
  for (int i = 0; i < 3; ++i) {
    f.clock->Advance(10s);
    s->Sample();
    EXPECT_TRUE(s->ShouldThrottle()) << i;
  }
  // At 80 s the span since 50 s is exactly 30 s, which is enough because the comparison includes
  // equality.
  f.clock->Advance(10s);
  s->Sample();
  EXPECT_FALSE(s->ShouldThrottle());
  EXPECT_EQ(f.rec.Hooks(), (std::vector<bool>{true, false}));
  auto audits = f.rec.Audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1], "runtime.memory_ceiling_released {}");
  f.heap = 900;
  f.clock->Advance(10s);
  s->Sample();
  EXPECT_EQ(f.rec.Audits().size(), 3u);
  EXPECT_TRUE(s->ShouldThrottle());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizer allocators report no mallinfo figures.
TEST(Sample, RealAllocatorAboveATinyCeiling) {
  std::vector<std::string> audits;
  Options o;
  o.MachineMemoryBytes = 1 << 20;  // ceiling 716,800 bytes
  o.Audit = [&](std::string_view k, std::string_view) { audits.emplace_back(k); };
  auto s = std::move(*New(o));
  // These 4 MiB stay allocated, so returning free memory cannot bring the reading below a ceiling
  // of less than 1 MiB.
  std::vector<char> held(4 << 20, 1);
  s->Sample();
  EXPECT_TRUE(s->ShouldThrottle());
  EXPECT_EQ(audits, std::vector<std::string>{"runtime.memory_ceiling_hit"});
  EXPECT_EQ(held[7], 1);
}
#endif

TEST(Run, ZeroCeilingOnlyWaits) {
  Fixture f;
  auto s = f.Make(0);
  EXPECT_EQ(s->CapBytes(), 0u);
  // No heap is below a cap of 0, so a single sample would raise the flag; it stays down only
  // because Run does not sample.
  f.heap = 1ull << 40;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread t([&] { cancel(); });
  // Joined before Run starts, so Run finds the context already cancelled and returns instead of
  // blocking the test.
  t.join();
  EXPECT_TRUE(Is(s->Run(ctx).error(), ErrCanceled()));
  EXPECT_FALSE(s->ShouldThrottle());
  EXPECT_FALSE(ShouldThrottle(nullptr));
  EXPECT_TRUE(f.rec.Audits().empty());
}

TEST(Run, FirstSampleOneIntervalAfterStart) {
  Fixture f;
  auto s = f.Make();
  f.heap = 900;
  auto [ctx, cancel] = Context::Background().WithCancel();
  Status result;
  std::jthread t([&, c = ctx] { result = s->Run(c); });
  // The loop must be asleep on the manual clock before time moves, or the advance could come
  // before the ticker has started its interval.
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_FALSE(s->ShouldThrottle());
  f.clock->Advance(10s);
  // Advance only wakes the other thread, so the flag is polled; the 10 s of real time bound a
  // failing run.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!s->ShouldThrottle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(s->ShouldThrottle());
  cancel();
  // The thread writes result, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

// The ceiling's rows: its cap, and the throttle flag once a hot heap
// survives the trim.
TEST(CeilingMetrics, ReadTheCeiling) {
  Fixture f;
  std::shared_ptr<Service> s = f.Make();  // ceiling 700
  telemetry::Registry reg;
  RegisterMetrics(reg, s);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  {
    testing::MetricReadings now(reg);
    EXPECT_EQ(now.Gauge("agent.runtime.memory_ceiling_bytes"), 700);
    EXPECT_EQ(now.Gauge("agent.runtime.memory_throttled"), 0);
  }
  // The gauge follows the flag and not the heap, so Sample has to run before the next reading.
  f.heap = 800;
  s->Sample();
  EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.runtime.memory_throttled"), 1);
}

}  // namespace
}  // namespace fp::memceiling
