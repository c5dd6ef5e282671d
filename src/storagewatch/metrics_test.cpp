/*
 * Reads the disk metrics through a registry while the test swaps the file system figures
 * underneath. The service's Stat returns whatever the shared result holds at that moment, so
 * assigning to it changes the next measurement without touching the service.
 */
#include "storagewatch/metrics.h"

#include <gtest/gtest.h>

#include <memory>

#include "storagewatch/watch.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"

namespace fp::storagewatch {
namespace {

// Every sample measures afresh; a file system that cannot be read gives no
// figures, while the degraded flag still reads.
TEST(DiskWatchMetrics, MeasureAfreshForEverySample) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // 1024 MiB in 4 KiB blocks is 262,144 blocks with 65,536 available, so 768 MiB or 75 % is used.
  auto stats = std::make_shared<Result<FsStats>>(FsStats{.BlockSize = 4096, .Blocks = 1024 * kMiB / 4096,
                                                         .Available = 256 * kMiB / 4096});
  Options o;
  o.Path = "/data";
  o.Stat = [stats](const std::string&) { return *stats; };
  auto disk = *New(std::move(o));
  telemetry::Registry reg;
  RegisterMetrics(reg, disk);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  {
    testing::MetricReadings now(reg);
    EXPECT_EQ(now.Gauge("agent.storage.disk_pct"), 75);
    EXPECT_EQ(now.Gauge("agent.storage.disk_total_mb"), 1024);
    EXPECT_EQ(now.Gauge("agent.storage.disk_used_mb"), 768);
    EXPECT_EQ(now.Gauge("agent.storage.disk_degraded"), 0);
  }
  *stats = FsStats{.BlockSize = 4096, .Blocks = 1024 * kMiB / 4096, .Available = 512 * kMiB / 4096};
  EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.storage.disk_used_mb"), 512);

  *stats = Fail("statvfs: no such file");
  // Forcing the flag needs no measurement. The failing query returns before the flag is judged, so
  // the forced value survives the reads below.
  disk->ForceDegradedForTest(true);
  testing::MetricReadings failed(reg);
  for (auto name : {"agent.storage.disk_pct", "agent.storage.disk_total_mb", "agent.storage.disk_used_mb"}) {
    // An unreadable disk must give no sample at all; a 0 would look like an empty disk.
    EXPECT_TRUE(failed.Of(name).empty()) << name;
  }
  EXPECT_EQ(failed.Gauge("agent.storage.disk_degraded"), 1);
}

}  // namespace
}  // namespace fp::storagewatch
