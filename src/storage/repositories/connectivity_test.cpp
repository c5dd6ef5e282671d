/*
 * Runs the connectivity repository against a test store holding one device, cam1, and reads the
 * three columns back as one text to compare. The cases cover plain writes, a zero probe time under
 * a manual clock, a device without a row, and a closed store.
 */
#include "storage/repositories/connectivity.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/test_util.h"

namespace fp::repositories {
namespace {

using namespace std::chrono_literals;

class ConnectivityRepoTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base sets up the store, so it runs first; the device row is needed because
    // SetConnectivity inserts none.
    StoreTest::SetUp();
    DevicesRepo devices(db());
    domain::Device d;
    d.ID = "cam1";
    d.Name = "Gate";
    d.Kind = "rtsp";
    d.StreamURL = "rtsp://127.0.0.1:1/cam";
    d.Enabled = true;
    ASSERT_TRUE(devices.Replace(ctx(), {d}));
  }
  std::string Row(std::string_view id) {
    // IFNULL is needed because joining a NULL with || makes the whole text NULL.
    return Text(
        "SELECT connectivity_status || '|' || IFNULL(connectivity_last_probe_at, 'null') || '|' || "
        "connectivity_consec_failures FROM devices WHERE cindral_device_id = ?",
        {id});
  }
};

TEST_F(ConnectivityRepoTest, WritesTheThreeColumns) {
  EXPECT_EQ(Row("cam1"), "unknown|null|0");
  CameraConnectivityRepo repo(db());
  // The 999 ms are dropped, not rounded up: the column holds whole seconds.
  ASSERT_TRUE(repo.SetConnectivity(ctx(), "cam1", "degraded", 2, FromUnixSeconds(1700000000) + 999ms));
  EXPECT_EQ(Row("cam1"), "degraded|1700000000|2");
  ASSERT_TRUE(repo.SetConnectivity(ctx(), "cam1", "online", 0, FromUnixSeconds(1700000300)));
  EXPECT_EQ(Row("cam1"), "online|1700000300|0");
}

TEST_F(ConnectivityRepoTest, ZeroTimeIsNowAndUnknownDeviceIsNoError) {
  auto clock = std::make_shared<ManualClock>(FromUnixSeconds(1800000000));
  CameraConnectivityRepo repo(db(), clock);
  ASSERT_TRUE(repo.SetConnectivity(ctx(), "cam1", "offline", 3, SysTime{}));
  EXPECT_EQ(Row("cam1"), "offline|1800000000|3");
  ASSERT_TRUE(repo.SetConnectivity(ctx(), "nope", "online", 0, SysTime{}));
  // No row was added for the unknown device.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM devices"), 1);
}

TEST_F(ConnectivityRepoTest, ClosedStoreWrapsTheError) {
  CameraConnectivityRepo repo(db());
  ASSERT_TRUE(store_->Close());
  auto st = repo.SetConnectivity(ctx(), "cam1", "online", 0, SysTime{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("camera health set connectivity: ", 0), 0u) << st.error().Text();
}

}  // namespace
}  // namespace fp::repositories
