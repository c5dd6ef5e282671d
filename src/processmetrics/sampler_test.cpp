/*
 * Checks the sampler against a made-up /proc directory and a clock moved by hand, so the expected
 * rates are exact numbers. A test writes the files, ticks, advances the clock, rewrites the files
 * and ticks again, since rates need two samples a known time apart. The parsers are also fed text
 * directly for malformed input, and one test reads the real process. The last test follows the
 * same figures through the registry's gauges.
 */
#include "processmetrics/sampler.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "iocounters/iocounters.h"
#include "processmetrics/metrics.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"
#include "testing/tempdir.h"

namespace fp::processmetrics {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fake /proc with the five files the sampler reads.
struct FakeProc {
  fp::testing::TempDir dir;
  // Opening a file for writing does not create its directory, so these must exist before Write().
  FakeProc() { fs::create_directories(dir.path() / "self" / "net"); fs::create_directories(dir.path() / "net"); }
  // Opening truncates, so each Set() replaces the earlier figures, as a fresh read of /proc would
  // show them.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir.path() / rel) << text; }
  // Memory is in kB, CPU times in clock ticks and network figures in bytes. Host memory is fixed
  // at 2048 MB with half of it available.
  void Set(int64_t rss_kb, int64_t utime, int64_t stime, int64_t host_user, int64_t host_idle, int64_t rx, int64_t tx) {
    Write("self/status", "Name:\tagent\nVmPeak:\t 9 kB\nVmRSS:\t " + std::to_string(rss_kb) + " kB\n");
    // The command name may hold blanks and parentheses.
    Write("self/stat", "42 (ferrand (x) y) S 1 42 42 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
                           std::to_string(stime) + " 0 0 20 0 9 0 100 0 0\n");
    Write("meminfo", "MemTotal:       2097152 kB\nMemFree:        100 kB\nMemAvailable:   1048576 kB\n");
    // The cpu0 line must not be added to the totals; only the first line counts.
    Write("stat", "cpu  " + std::to_string(host_user) + " 0 0 " + std::to_string(host_idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    // The large lo figures would swamp the rates if loopback were counted, so the network checks
    // also prove that it is skipped.
    Write("net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
          "    lo: 999999 1 0 0 0 0 0 0 999999 1 0 0 0 0 0 0\n"
          "  eth0: " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n");
  }
};

struct Fixture {
  FakeProc proc;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::pair<int64_t, int64_t> own_net{0, 0};
  // The network callback reads own_net through this, so a test can change it between ticks. The
  // Fixture must therefore stay in place and outlive the sampler.
  std::unique_ptr<Sampler> Make() {
    // Heap is fixed at 5 MB. Tasks reports 0 on purpose, to reach the floor of 1 in Tick().
    return New(Options{.ProcRoot = proc.dir.str(),
                       .Now = clock,
                       .ProcessNetBytes = [this] { return own_net; },
                       .HeapAlloc = [] { return int64_t{5} << 20; },
                       .Tasks = [] { return int64_t{0}; }});
  }
};

TEST(Sampler, FirstTickReportsSizesButNoRates) {
  Fixture f;
  f.proc.Set(204800, 100, 50, 1000, 9000, 1000, 2000);
  auto s = f.Make();
  s->Tick(Context::Background());
  // 204800 kB divided by 1024.
  EXPECT_EQ(s->ProcessRSSMB(), 200);
  EXPECT_EQ(s->ProcessHeapMB(), 5);
  EXPECT_EQ(s->ProcessTasks(), 1);  // at least 1
  EXPECT_EQ(s->SystemRAMTotalMB(), 2048);
  // 2097152 kB in total less 1048576 kB available leaves 1024 MB.
  EXPECT_EQ(s->SystemRAMUsedMB(), 1024);
  EXPECT_EQ(s->ProcessCPUPercent(), 0);
  EXPECT_EQ(s->SystemCPUPercent(), 0);
  EXPECT_EQ(s->SystemNetBytesPerSec(), 0);
  EXPECT_EQ(s->ProcessNetBytesPerSec(), 0);
}

TEST(Sampler, RatesBetweenTheLastTwoSamples) {
  Fixture f;
  f.proc.Set(1024, 100, 50, 1000, 9000, 1000, 2000);
  auto s = f.Make();
  s->Tick(Context::Background());
  // 2 s later: 0.5 s of process CPU (50 ticks), host 100 busy of 400 ticks,
  // 6,000 bytes more on eth0, 1,000 more of the agent's own.
  f.clock->Advance(2s);
  f.proc.Set(1024, 130, 70, 1100, 9300, 4000, 5000);
  f.own_net = {600, 400};
  s->Tick(Context::Background());
  EXPECT_DOUBLE_EQ(s->ProcessCPUPercent(), 25);
  EXPECT_DOUBLE_EQ(s->SystemCPUPercent(), 25);
  // The sum of both directions goes from 3000 to 9000 bytes, and 6000 over 2 s is 3000.
  EXPECT_DOUBLE_EQ(s->SystemNetBytesPerSec(), 3000);
  EXPECT_DOUBLE_EQ(s->ProcessNetBytesPerSec(), 500);
  // A counter that went backwards (an interface removed) gives 0.
  f.clock->Advance(2s);
  // The totals drop from 9000 to 20 on eth0 and from 1000 to 0 for the agent.
  f.proc.Set(1024, 130, 70, 1100, 9300, 10, 10);
  f.own_net = {0, 0};
  s->Tick(Context::Background());
  EXPECT_EQ(s->SystemNetBytesPerSec(), 0);
  EXPECT_EQ(s->ProcessNetBytesPerSec(), 0);
  EXPECT_EQ(s->ProcessCPUPercent(), 0);  // no CPU time used
}

// Without a source of its own the sampler reads the connection byte
// counters that every outbound connection of the agent feeds.
TEST(Sampler, OwnNetworkRateComesFromTheConnectionCounters) {
  FakeProc proc;
  proc.Set(1024, 100, 50, 1000, 9000, 1000, 2000);
  auto clock = std::make_shared<ManualClock>();
  // ProcessNetBytes is left out, so the constructor installs the counter reader.
  auto s = New(Options{.ProcRoot = proc.dir.str(), .Now = clock});
  s->Tick(Context::Background());
  // Added between the ticks, so only these 2000 bytes fall into the 2 s interval, whatever the
  // counters held before.
  iocounters::AddRead(1500);
  iocounters::AddWritten(500);
  clock->Advance(2s);
  s->Tick(Context::Background());
  EXPECT_DOUBLE_EQ(s->ProcessNetBytesPerSec(), 1000);
  EXPECT_DOUBLE_EQ(s->SystemNetBytesPerSec(), 0);  // the host's figures did not move
}

TEST(Sampler, UnreadableFilesGiveZeros) {
  Fixture f;  // no files at all
  auto s = f.Make();
  s->Tick(Context::Background());
  // Moving the clock gives two valid samples, so the CPU figure of 0 comes from counters that did
  // not move and not from a missing sample.
  f.clock->Advance(2s);
  s->Tick(Context::Background());
  EXPECT_EQ(s->ProcessRSSMB(), 0);
  EXPECT_EQ(s->SystemRAMTotalMB(), 0);
  EXPECT_EQ(s->SystemCPUPercent(), 0);
}

TEST(Parsers, ProcFiles) {
  EXPECT_EQ(ParseVmRSSBytes("VmRSS: 10 kB\n"), 10240);
  EXPECT_EQ(ParseVmRSSBytes("VmRSS:\n"), 0);
  EXPECT_EQ(ParseVmRSSBytes("VmRSS: x kB\n"), 0);
  EXPECT_EQ(ParseVmRSSBytes("VmHWM: 10 kB\n"), 0);

  std::string stat = "1 (a b) S";
  // Builds the shortest line that is accepted: the state and twelve numbers, where 12 lands in
  // f[11] and 13 in f[12].
  for (int i = 2; i <= 13; ++i) stat += fmt::format(" {}", i);
  EXPECT_EQ(ParseProcCPUNs(stat), (std::pair<int64_t, int64_t>{12 * 10'000'000LL, 13 * 10'000'000LL}));
  EXPECT_EQ(ParseProcCPUNs("1 (a) S 1 2 3"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(ParseProcCPUNs("no paren"), (std::pair<int64_t, int64_t>{0, 0}));

  // With no total, nothing can be said about used memory, so both are 0.
  EXPECT_EQ(ParseHostMemory("MemAvailable: 10 kB\n"), (std::pair<int64_t, int64_t>{0, 0}));
  // Available above total: used is not below 0.
  EXPECT_EQ(ParseHostMemory("MemTotal: 1 kB\nMemAvailable: 5 kB\n"), (std::pair<int64_t, int64_t>{1024, 0}));

  HostCPU c = ParseHostCPU("cpu 1 2 3 4 5\n");
  EXPECT_EQ(c.User, 10'000'000);
  EXPECT_EQ(c.Idle, 40'000'000);
  // The summary is looked for on the first line only, not searched for further down.
  EXPECT_EQ(ParseHostCPU("intr 1 2 3 4 5\ncpu 1 2 3 4 5\n").User, 0);
  // The label and three numbers are one column short, so even the readable ones are dropped.
  EXPECT_EQ(ParseHostCPU("cpu 1 2 3\n").User, 0);
  // A bad user column does not spoil the next: nice is still 2 ticks, or 20 ms.
  EXPECT_EQ(ParseHostCPU("cpu x 2 3 4\n").Nice, 20'000'000);

  // Received is 1 + 3 and sent 2 + 4; lo is skipped and "bad" has too few columns.
  EXPECT_EQ(ParseNetDev("eth0: 1 0 0 0 0 0 0 0 2\nwlan0:3 0 0 0 0 0 0 0 4\nlo: 5 0 0 0 0 0 0 0 6\nbad: 1 2\n"),
            (std::pair<int64_t, int64_t>{4, 6}));
}

TEST(Sampler, ReadsTheRealProcess) {
  auto s = New();
  s->Tick(Context::Background());
  // The two ticks come almost at once and the kernel's counters may not have moved, so the CPU
  // figure is only required not to be negative.
  s->Tick(Context::Background());
  EXPECT_GT(s->ProcessRSSMB(), 0);
  EXPECT_GE(s->ProcessTasks(), 1);
  EXPECT_GT(s->SystemRAMTotalMB(), 0);
  EXPECT_GE(s->SystemCPUPercent(), 0);
}

// The sampler's rows read its last two samples over the fake /proc.
TEST(SamplerMetrics, ReadTheSampler) {
  Fixture f;
  f.proc.Set(204800, 100, 50, 1000, 9000, 1000, 2000);
  // New() returns a unique_ptr; it becomes shared here because the registry keeps a share while
  // the test goes on ticking.
  std::shared_ptr<Sampler> s = f.Make();
  telemetry::Registry reg;
  RegisterMetrics(reg, s);
  // Registration comes before the first tick, so the rows have to exist without any sample.
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  s->Tick(Context::Background());
  f.clock->Advance(2s);
  f.proc.Set(204800, 130, 70, 1100, 9300, 4000, 5000);
  f.own_net = {600, 400};
  s->Tick(Context::Background());
  // Taken after the second tick; any earlier and the rate gauges would read 0.
  testing::MetricReadings now(reg);
  struct Want {
    const char* name;
    double value;
  } wants[] = {
      {"agent.process.rss_mb", 200},          {"agent.process.cpu_pct", 25},
      {"agent.process.heap_mb", 5},           {"agent.system.ram_used_mb", 1024},
      {"agent.system.ram_total_mb", 2048},    {"agent.system.cpu_pct", 25},
      {"agent.system.net_bytes_per_sec", 3000}, {"agent.process.net_bytes_per_sec", 500},
  };
  for (const auto& w : wants) EXPECT_DOUBLE_EQ(now.Gauge(w.name), w.value) << w.name;
}

}  // namespace
}  // namespace fp::processmetrics
