/*
 * Checks the one-second cache with a manual clock and a counting reader, the meminfo parser with
 * fixed texts, and the real readings only by loose bounds, since their values depend on the
 * machine.
 */
#include "runtimeinfo/runtimeinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/tempdir.h"

namespace fp::runtimeinfo {
namespace {

TEST(MemStatsCache, ServesOneReadingPerSecond) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> reads{0};
  StatsCache cache(
      [&] {
        MemoryStats m;
        // Each reading returns its own number times 100, so the value shows which reading was
        // served.
        m.HeapInuse = static_cast<uint64_t>(++reads) * 100;
        return m;
      },
      clock);
  EXPECT_EQ(cache.MemStats().HeapInuse, 100u);
  clock->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(cache.MemStats().HeapInuse, 100u);
  EXPECT_EQ(reads.load(), 1);
  // At exactly one second the reading has expired, so the second one, 200, is taken.
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.MemStats().HeapInuse, 200u);
  EXPECT_EQ(reads.load(), 2);
  // The age is measured on the monotonic clock: a wall clock stepped back
  // neither pins a stale reading nor forces a new one.
  clock->StepWall(-std::chrono::seconds(10));
  EXPECT_EQ(cache.MemStats().HeapInuse, 200u);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.MemStats().HeapInuse, 300u);
}

TEST(MemStatsCache, ConcurrentCallersShareOneReading) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> reads{0};
  StatsCache cache([&] { ++reads; return MemoryStats{}; }, clock);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The clock stands still, so the 1600 calls from eight threads must all be served by the
      // first reading.
      for (int k = 0; k < 200; ++k) cache.MemStats();
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is checked.
  threads.clear();
  EXPECT_EQ(reads.load(), 1);
}

TEST(MemStats, ReadsTheAllocatorAndResidentSize) {
  // 8 MiB held live gives HeapInuse a known lower bound; the read of keep at the end uses the
  // buffer after the measurement.
  std::vector<char> keep(8 << 20, 1);
  MemoryStats m = ReadMemoryStats();
  EXPECT_GT(m.ResidentBytes, 0u);
  EXPECT_EQ(m.NumGC, 0u);
  EXPECT_EQ(m.PauseTotalNs, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer allocators report no mallinfo figures.
  EXPECT_GE(m.HeapInuse, keep.size());
#endif
  EXPECT_EQ(keep[100], 1);
}

TEST(MachineMemory, ParsesMemTotal) {
  // The cases cover a match on a later line, a missing line, a missing figure and a figure with
  // trailing letters; all failures yield 0.
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"MemTotal:       16384000 kB\nMemFree: 1 kB\n", 16384000ull * 1024},
      {"MemFree: 1 kB\nMemTotal: 2 kB\n", 2048},
      {"MemFree: 1 kB\n", 0},
      {"MemTotal:\n", 0},
      {"MemTotal: 12x kB\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMemTotal(c.text), c.want) << c.text;
}

TEST(MachineMemory, ReadsFromTheProcRoot) {
  fp::testing::TempDir dir;
  EXPECT_EQ(ReadMachineMemory(dir.str()), 0u);  // no meminfo
  // The temporary stream closes at the end of the statement, so the text is on file before it is
  // read.
  std::ofstream(dir.file("meminfo")) << "MemTotal: 1024 kB\n";
  EXPECT_EQ(ReadMachineMemory(dir.str()), 1024u * 1024);
  // These two read the real machine, so only a lower bound can be expected.
  EXPECT_GT(MachineMemoryBytes(), 0u);
  EXPECT_GE(NumCPU(), 1);
}

}  // namespace
}  // namespace fp::runtimeinfo
