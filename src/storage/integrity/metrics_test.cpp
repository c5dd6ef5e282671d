/*
 * Checks that the gauge follows the checker's status through a real registry. One checker is read
 * before and after a healthy check, and a second one after a check of a damaged copy.
 */
#include "storage/integrity/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/integrity/checker.h"
#include "storage/storage.h"
#include "telemetry/registry.h"
#include "testing/damaged_store.h"
#include "testing/metric_readings.h"
#include "testing/tempdir.h"

namespace fp::integrity {
namespace {

// No audit, logger or clock is set, since these tests call Tick themselves and read only the
// status.
std::shared_ptr<Checker> CheckerOf(const storage::DB& db) {
  Options o;
  o.DB = db;
  return std::make_shared<Checker>(std::move(o));
}

// Each call registers the checker in a new registry, so the same checker can be read repeatedly
// without registering a name twice. It also compares the registered metrics with Metrics().
double StatusNumber(const std::shared_ptr<const Checker>& checker) {
  telemetry::Registry reg;
  RegisterMetrics(reg, checker);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  return testing::MetricReadings(reg).Gauge("agent.storage.db_integrity_status");
}

// The status as its number: unknown before the first check, then what the
// check of a healthy store and of a damaged copy found.
TEST(IntegrityMetrics, StatusNumbers) {
  testing::TempDir dir;
  const std::string good = dir.file("state.db");
  ASSERT_TRUE(testing::FillStore(good));
  const std::string bad = dir.file("damaged.db");
  std::filesystem::copy_file(good, bad);
  ASSERT_TRUE(testing::DamageStore(bad));

  auto healthy = storage::DB::Open("file:" + good, {});
  ASSERT_TRUE(healthy);
  auto checker = CheckerOf(*healthy);
  EXPECT_EQ(StatusNumber(checker), 0);
  checker->Tick(Context::Background());
  EXPECT_EQ(StatusNumber(checker), 1);

  auto damaged = storage::DB::Open("file:" + bad, {});
  ASSERT_TRUE(damaged);
  auto failing = CheckerOf(*damaged);
  failing->Tick(Context::Background());
  EXPECT_EQ(StatusNumber(failing), 2);
  (void)damaged->Close();
  (void)healthy->Close();
}

}  // namespace
}  // namespace fp::integrity
