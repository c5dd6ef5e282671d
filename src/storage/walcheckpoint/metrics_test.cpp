/*
 * Drives the coordinator's metric through a real registry against a temporary file. The file is
 * written, grown and then removed, and the gauge is read after each step, so a cached size would
 * show up as a stale figure.
 */
#include "storage/walcheckpoint/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "storage/walcheckpoint/coordinator.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"
#include "testing/tempdir.h"

namespace fp::walcheckpoint {
namespace {

// Each sample reads the log file afresh; once it is gone the last size
// known stays.
TEST(WALMetrics, ReadTheLogFileForEverySample) {
  testing::TempDir t;
  const std::string wal = t.file("state.db-wal");
  // Opening truncates, so each call sets the whole size: 8192 after 4096 gives 8192, not 12288.
  // The temporary stream closes, and so flushes, at the end of the statement.
  auto write = [&wal](std::size_t bytes) { std::ofstream(wal, std::ios::binary) << std::string(bytes, 'x'); };
  write(4096);
  Options o;
  o.WALPath = wal;
  auto coordinator = std::make_shared<Coordinator>(std::move(o));
  telemetry::Registry reg;
  RegisterMetrics(reg, coordinator);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.storage.wal_size_bytes"), 4096);
  write(8192);
  EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.storage.wal_size_bytes"), 8192);
  std::filesystem::remove(wal);
  EXPECT_EQ(testing::MetricReadings(reg).Gauge("agent.storage.wal_size_bytes"), 8192);
}

}  // namespace
}  // namespace fp::walcheckpoint
