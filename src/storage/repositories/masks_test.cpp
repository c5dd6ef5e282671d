/*
 * Tests the two mask repositories and the camera health repository on the fixture's database. The
 * mask tests flatten each read into one text and compare it whole, while the health tests set a
 * manual clock so that default times are predictable. The failure tests first write rows where the
 * defaults must be told from stored values, then rename columns or drop tables so that the
 * repositories' own statements fail.
 */
#include "storage/repositories/masks.h"

#include "core/timefmt.h"
#include "storage/repositories/camera_health.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/test_util.h"

namespace fp::repositories {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1740830405;  // 2025-03-01 12:00:05 UTC
// The repositories never parse this text, so the tests expect it back character for character.
constexpr const char* kMasks = R"([{"points":[{"x":0.1,"y":0.1},{"x":0.5,"y":0.1},{"x":0.5,"y":0.4}]}])";

using CameraState = StoreTest;

// A read as one text, "<ok or error>|<field>|...", so that one comparison
// checks every field.
std::string Read(const StoredMasks& m) {
  // Err converts to true on success, so the error is read only when there is one.
  return (m.Err ? std::string("ok") : m.Err.error().Text()) + "|" + m.MasksJSON + "|" + m.Source;
}
std::string Read(const StoredSuggestion& s) {
  return (s.Err ? std::string("ok") : s.Err.error().Text()) + "|" + s.MasksJSON + "|" + s.StatsJSON + "|" +
         std::to_string(s.DerivedAt);
}

// ---------------------------------------------------------------- masks

TEST_F(CameraState, MasksAreKeyedByTheExactStream) {
  auto repo = NewCameraMask(db());
  EXPECT_EQ(Read(repo.Get(ctx(), "cam-1", "")), "ok|[]|");

  ASSERT_TRUE(repo.Upsert(ctx(), "cam-1", "", kMasks, "cindral", kNow));
  EXPECT_EQ(Read(repo.Get(ctx(), "cam-1", "main")), "ok|[]|");  // no fallback to the device-wide masks
  EXPECT_EQ(Read(repo.Get(ctx(), "cam-1", "")), std::string("ok|") + kMasks + "|cindral");

  // A later write replaces the row; values go in as given, an empty text too.
  ASSERT_TRUE(repo.Upsert(ctx(), "cam-1", "", "", "local", kNow + 5));
  // The stored empty text comes back as it is; the "[]" default stands in only for a missing row
  // or a failed read.
  EXPECT_EQ(Read(repo.Get(ctx(), "cam-1", "")), "ok||local");
  EXPECT_EQ(Int("SELECT updated_at FROM camera_motion_masks"), kNow + 5);
  ASSERT_TRUE(repo.Upsert(ctx(), "cam-1", "sub", kMasks, "local", kNow));
  // Three writes but two keys: the empty stream was written twice and "sub" once.
  EXPECT_EQ(Int("SELECT count(*) FROM camera_motion_masks"), 2);
}

TEST_F(CameraState, SuggestionsUpsertGetAndDelete) {
  auto repo = NewCameraMaskSuggestions(db());
  EXPECT_EQ(Read(repo.Get(ctx(), "cam-1", "")), "ok|[]|{}|0");

  ASSERT_TRUE(repo.Upsert(ctx(), "cam-1", "", kMasks, R"({"motion_frames":40,"polygons":1})", kNow));
  // The same key with other stats and a later time: the read below must show 90 frames and kNow +
  // 60, with nothing left of the first write.
  ASSERT_TRUE(repo.Upsert(ctx(), "cam-1", "", kMasks, R"({"motion_frames":90,"polygons":1})", kNow + 60));
  EXPECT_EQ(Read(repo.Get(ctx(), "cam-1", "")),
            std::string("ok|") + kMasks + R"(|{"motion_frames":90,"polygons":1}|)" + std::to_string(kNow + 60));
  EXPECT_EQ(repo.Get(ctx(), "cam-1", "main").DerivedAt, 0);

  ASSERT_TRUE(repo.Delete(ctx(), "cam-1", ""));
  ASSERT_TRUE(repo.Delete(ctx(), "cam-1", ""));  // no row: no error
  EXPECT_EQ(Int("SELECT count(*) FROM camera_motion_mask_suggestions"), 0);
}

TEST_F(CameraState, FailedMaskReadsStillGiveTheDefaults) {
  auto masks = NewCameraMask(db());
  auto sugg = NewCameraMaskSuggestions(db());
  ASSERT_TRUE(masks.Upsert(ctx(), "cam-1", "", kMasks, "cindral", kNow));
  ASSERT_TRUE(sugg.Upsert(ctx(), "cam-1", "", kMasks, "{}", kNow));
  // The SELECT and the upsert both name this column, so both fail while the row itself is still
  // there. The defaults seen below therefore come from the failure, not from a missing row.
  ASSERT_TRUE(db().Exec(ctx(), "ALTER TABLE camera_motion_masks RENAME COLUMN source TO origin"));
  ASSERT_TRUE(db().Exec(ctx(), "ALTER TABLE camera_motion_mask_suggestions RENAME COLUMN stats_json TO other"));

  auto m = masks.Get(ctx(), "cam-1", "");
  ASSERT_FALSE(m.Err);
  // With a start position of 0, rfind can match only at the beginning, which makes this a "starts
  // with" check: 0 on a match, npos otherwise.
  EXPECT_EQ(m.Err.error().Text().rfind("camera_motion_masks get: ", 0), 0u) << m.Err.error().Text();
  // The row still holds kMasks and "cindral", yet neither shows: a failed read gives the defaults,
  // not part of the stored values.
  EXPECT_EQ(Read(m), m.Err.error().Text() + "|[]|");

  auto s = sugg.Get(ctx(), "cam-1", "");
  ASSERT_FALSE(s.Err);
  EXPECT_EQ(s.Err.error().Text().rfind("camera_motion_mask_suggestions get: ", 0), 0u);
  EXPECT_EQ(Read(s), s.Err.error().Text() + "|[]|{}|0");

  auto up = masks.Upsert(ctx(), "cam-1", "", kMasks, "local", kNow);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text().rfind("camera_motion_masks upsert: ", 0), 0u);
  auto sup = sugg.Upsert(ctx(), "cam-1", "", kMasks, "{}", kNow);
  ASSERT_FALSE(sup);
  EXPECT_EQ(sup.error().Text().rfind("camera_motion_mask_suggestions upsert: ", 0), 0u);
  // The DELETE does not name the renamed column and would still work, so the whole table has to go
  // to make it fail.
  ASSERT_TRUE(db().Exec(ctx(), "DROP TABLE camera_motion_mask_suggestions"));
  auto del = sugg.Delete(ctx(), "cam-1", "");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text().rfind("camera_motion_mask_suggestions delete: ", 0), 0u);
}

// ---------------------------------------------------------------- camera health

domain::Device Dev(std::string id, std::string name) {
  // Fields not set here keep the defaults of domain::Device. The id also ends the stream URL, so
  // each device gets a URL of its own.
  domain::Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Kind = "ipcam";
  d.StreamURL = "rtsp://127.0.0.1/" + d.ID;
  d.Enabled = true;
  return d;
}

TEST_F(CameraState, ConnectivityUpdatesKnownDevicesOnly) {
  auto clock = std::make_shared<ManualClock>(FromUnixSeconds(kNow));
  auto repo = NewCameraHealth(db(), clock);
  // The devices go in as b, a, c, so the order a, b, c checked below cannot be mere insertion
  // order.
  ASSERT_TRUE(NewDevices(db()).Replace(ctx(), {Dev("b", "Beta"), Dev("a", "Alpha"), Dev("c", "Gamma")}));

  auto list = repo.ListConnectivity(ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // A device that has not been probed reads as "unknown", with a zero time and no failures.
  for (const auto& h : *list) {
    EXPECT_EQ(h.Status, "unknown") << h.DeviceID;
    EXPECT_EQ(h.LastProbeAt, SysTime{}) << h.DeviceID;
    EXPECT_EQ(h.ConsecFailures, 0) << h.DeviceID;
  }

  // The column holds whole seconds, so the 700 ms are dropped and the probe time reads back as
  // exactly kNow.
  ASSERT_TRUE(repo.SetConnectivity(ctx(), "a", "offline", 3, FromUnixSeconds(kNow) + 700ms));
  ASSERT_TRUE(repo.SetConnectivity(ctx(), "b", "online", 0, FromUnixSeconds(0)));  // 0 s reads as never
  // An id without a device row is no error, but it adds no row either: the count stays at 3.
  ASSERT_TRUE(repo.SetConnectivity(ctx(), "ghost", "online", 0, FromUnixSeconds(kNow)));
  EXPECT_EQ(Int("SELECT count(*) FROM devices"), 3);

  list = repo.ListConnectivity(ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].DeviceID, "a");
  EXPECT_EQ((*list)[0].Name, "Alpha");
  EXPECT_EQ((*list)[0].Status, "offline");
  EXPECT_EQ((*list)[0].LastProbeAt, FromUnixSeconds(kNow));
  EXPECT_EQ((*list)[0].ConsecFailures, 3);
  EXPECT_EQ((*list)[1].DeviceID, "b");
  EXPECT_EQ((*list)[1].Status, "online");
  EXPECT_EQ((*list)[1].LastProbeAt, SysTime{});
  EXPECT_EQ((*list)[2].Name, "Gamma");
  EXPECT_EQ(Int("SELECT connectivity_last_probe_at FROM devices WHERE cindral_device_id = 'a'"), kNow);
}

TEST_F(CameraState, QualityEventsDefaultsOrderAndLimit) {
  auto clock = std::make_shared<ManualClock>(FromUnixSeconds(kNow) + 400ms);
  auto repo = NewCameraHealth(db(), clock);
  // The given id 99 is ignored, the empty time is taken from the clock and cut to whole seconds,
  // and the empty detail is stored as NULL.
  ASSERT_TRUE(repo.InsertQualityEvent(ctx(), {99, "cam-1", "dark", "started", {}, ""}));
  EXPECT_EQ(Int("SELECT at FROM camera_quality_events"), kNow);
  EXPECT_EQ(Text("SELECT detail_json FROM camera_quality_events"), "<null>");
  EXPECT_NE(Int("SELECT id FROM camera_quality_events"), 99);

  // i / 2 puts two events in each second: i = 102 and 103 both fall on kNow - 949, the odd one
  // being "recovered". With the "dark" event cam-1 then has 105 events, more than the 100 that a
  // limit of 0 returns.
  for (int i = 0; i < 104; ++i) {
    ASSERT_TRUE(repo.InsertQualityEvent(
        ctx(), {0, "cam-1", "blurry", i % 2 ? "recovered" : "started", FromUnixSeconds(kNow - 1000 + i / 2),
                R"({"laplacian_var":12.5})"}));
  }
  ASSERT_TRUE(repo.InsertQualityEvent(ctx(), {0, "cam-2", "frozen", "started", FromUnixSeconds(kNow), ""}));

  auto recent = repo.RecentQualityEvents(ctx(), "cam-1", 0);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 100u);
  // The "dark" event was inserted first but has the latest time, so the order goes by time before
  // it goes by id.
  EXPECT_EQ((*recent)[0].Metric, "dark");
  EXPECT_EQ((*recent)[0].DetailJSON, "");
  EXPECT_EQ((*recent)[0].At, FromUnixSeconds(kNow));
  EXPECT_EQ((*recent)[1].State, "recovered");  // same second: the later id first
  EXPECT_EQ((*recent)[2].State, "started");
  EXPECT_EQ((*recent)[1].At, (*recent)[2].At);
  EXPECT_EQ((*recent)[1].DetailJSON, R"({"laplacian_var":12.5})");
  EXPECT_EQ(repo.RecentQualityEvents(ctx(), "cam-1", 7)->size(), 7u);
  // A negative limit is accepted and does not empty the result. The single row also shows that
  // cam-1's events are filtered out.
  EXPECT_EQ(repo.RecentQualityEvents(ctx(), "cam-2", -1)->size(), 1u);
}

TEST_F(CameraState, HealthFailuresCarryTheirPrefixes) {
  auto repo = NewCameraHealth(db());
  // The dropped table breaks both quality event methods, the renamed column both connectivity
  // methods.
  ASSERT_TRUE(db().Exec(ctx(), "DROP TABLE camera_quality_events"));
  ASSERT_TRUE(db().Exec(ctx(), "ALTER TABLE devices RENAME COLUMN connectivity_status TO other"));
  // The lambda is generic because the four methods return different result types. A call that
  // succeeds gives "<ok>", which starts with none of the prefixes and so fails the check.
  auto err = [](const auto& r) { return r ? std::string("<ok>") : r.error().Text(); };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {err(repo.SetConnectivity(ctx(), "a", "online", 0, FromUnixSeconds(kNow))), "camera health set connectivity: "},
      {err(repo.ListConnectivity(ctx())), "camera health list: "},
      {err(repo.InsertQualityEvent(ctx(), {0, "a", "dark", "started", {}, ""})), "camera quality insert: "},
      {err(repo.RecentQualityEvents(ctx(), "a", 0)), "camera quality recent: "},
  };
  for (const auto& [got, prefix] : cases) EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
}

}  // namespace
}  // namespace fp::repositories
