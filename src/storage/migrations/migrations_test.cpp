/*
 * Runs the migrations on real database files and compares the schemas and rows they leave. Tests
 * that need an older store open a bare handle, migrate it part of the way with UpTo, add rows, and
 * then upgrade it with Up or by opening it through storage::OpenWith. SchemaDump turns a schema
 * into text, so that databases reached by different routes can be compared as strings. Other tests
 * cover the numbering of the table and a migration that fails halfway up.
 */
#include "storage/migrations/migrations.h"

#include <gtest/gtest.h>

#include "storage/migrations/runner.h"
#include "storage/storage.h"
#include "testing/tempdir.h"

namespace fp::migrations {
namespace {

using storage::DB;
using storage::Row;

// Opens the file without migrating it, so the test decides which version it reaches.
DB RawDB(const std::string& path) {
  auto db = DB::Open("file:" + path, {});
  EXPECT_TRUE(db);
  return *db;
}

// A version that cannot be read gives -1, which matches no real version, so the caller's
// comparison fails too.
int64_t Version(DB& db) {
  auto v = CurrentVersion(Context::Background(), db);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return v ? *v : -1;
}

// Columns of every table and the text of every index: the same schema
// reads the same whatever order of steps built it.
std::string SchemaDump(DB& db) {
  // SQLite's own tables and the runner's version table are left out. The version table outlives a
  // full down, so including it would keep the dump from being empty at version 0.
  std::string out;
  EXPECT_TRUE(db.Query(Context::Background(),
                       "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", coalesce(p.dflt_value, 'NULL'), p.pk "
                       "FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' "
                       "AND m.name NOT LIKE 'sqlite_%' AND m.name != 'schema_migrations' ORDER BY m.name, p.cid",
                       {}, [&](const Row& r) {
                         // The seven values include the column's position, so the same columns in
                         // another order count as a difference. A missing default is written as
                         // NULL.
                         for (int i = 0; i < 7; ++i) out += r.Text(i) + "|";
                         out += "\n";
                         return Ok();
                       }));
  EXPECT_TRUE(db.Query(Context::Background(),
                       "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name",
                       {}, [&](const Row& r) {
                         // Index texts are compared to the letter, so even a change of spacing or
                         // quoting shows up.
                         out += r.Text(0) + " " + r.Text(1) + "\n";
                         return Ok();
                       }));
  return out;
}

TEST(Migrations, NumberedOneToTwentyFourInOrder) {
  auto all = All();
  ASSERT_EQ(all.size(), 24u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Latest and lookups by position both depend on index i holding version i + 1.
    EXPECT_EQ(all[i].Version, static_cast<int>(i) + 1);
    EXPECT_FALSE(all[i].Up.empty());
    EXPECT_FALSE(all[i].Down.empty());
  }
  EXPECT_EQ(Latest(), 24);
}

TEST(Migrations, OlderDatabaseAtVersion15UpgradesWithRowsIntact) {
  testing::TempDir dir;
  const std::string path = dir.file("state.db");
  auto ctx = Context::Background();
  {
    DB db = RawDB(path);
    // Version 15 comes before both the connectivity columns of 16 and the column rename of 19, so
    // the rows below have to survive both changes.
    ASSERT_TRUE(UpTo(ctx, db, 15));
    EXPECT_EQ(Version(db), 15);
    ASSERT_TRUE(db.Exec(ctx,
                        "INSERT INTO identity (id, edge_server_id, name, workspace_id, api_key, cindral_base_url, "
                        "ferrand_base_url) VALUES (1, 'es-1', 'edge', 'ws', 'secret-token', 'https://c', 'https://f')"));
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO devices (cindral_device_id, name, kind, stream_url) VALUES (?, ?, ?, ?)",
                        {"cam-1", "Gate", "ipcam", "rtsp://u:p@10.0.0.5/s"}));
    // The first handle is closed before the same file is opened again through the storage layer.
    ASSERT_TRUE(db.Close());
  }
  auto s = storage::OpenWith(ctx, path, {});
  ASSERT_TRUE(s) << s.error().Text();
  DB& db = (*s)->DB();
  EXPECT_EQ(Version(db), Latest());
  std::string token, url, status;
  int64_t failures = -1;
  // Version 19 renames api_key, so the value inserted under the old name is read under the new
  // one.
  ASSERT_TRUE(db.QueryRow(ctx, "SELECT refresh_token FROM identity WHERE id = 1", {}, [&](const Row& r) {
    token = r.Text(0);
    return Ok();
  }));
  EXPECT_EQ(token, "secret-token");
  ASSERT_TRUE(db.QueryRow(ctx,
                          "SELECT stream_url, connectivity_status, connectivity_consec_failures FROM devices "
                          "WHERE cindral_device_id = 'cam-1'",
                          {}, [&](const Row& r) {
                            url = r.Text(0);
                            status = r.Text(1);
                            failures = r.Int(2);
                            return Ok();
                          }));
  EXPECT_EQ(url, "rtsp://u:p@10.0.0.5/s");
  // The row was inserted before these columns existed, so it reads the defaults given by version
  // 16.
  EXPECT_EQ(status, "unknown");
  EXPECT_EQ(failures, 0);
}

TEST(Migrations, TuningRowsFromBeforeTheMotionKnobsReadTheirDefaults) {
  testing::TempDir dir;
  const std::string path = dir.file("state.db");
  auto ctx = Context::Background();
  {
    DB db = RawDB(path);
    // Version 22 is the last one without the motion columns.
    ASSERT_TRUE(UpTo(ctx, db, 22));
    // The values differ from the column defaults, such as 0.4 against 0.25 and 3000 against 1500,
    // so a row that was reset instead of kept would be noticed.
    ASSERT_TRUE(db.Exec(ctx,
                        "INSERT INTO camera_tuning (device_id, coco_threshold, plate_threshold, scrfd_threshold, "
                        "stacker_iou, stacker_window_ms, plate_window_ms, updated_at, updated_reason) "
                        "VALUES ('cam-old', 0.4, 0.6, 0.55, 0.2, 3000, 4000, 1700000000, 'auto:low_fps')"));
    ASSERT_TRUE(db.Close());
  }
  auto s = storage::OpenWith(ctx, path, {});
  ASSERT_TRUE(s) << s.error().Text();
  DB& db = (*s)->DB();
  double threshold = 0, area = 0, coco = 0;
  int64_t window = 0, stacker = 0;
  ASSERT_TRUE(db.QueryRow(ctx,
                          "SELECT motion_threshold, motion_min_area_frac, motion_stationary_window_ms, "
                          "coco_threshold, stacker_window_ms FROM camera_tuning WHERE device_id = 'cam-old'",
                          {}, [&](const Row& r) {
                            threshold = r.Double(0);
                            area = r.Double(1);
                            window = r.Int(2);
                            coco = r.Double(3);
                            stacker = r.Int(4);
                            return Ok();
                          }));
  EXPECT_EQ(threshold, 25);
  EXPECT_EQ(area, 0.0015);
  EXPECT_EQ(window, 2000);
  EXPECT_EQ(coco, 0.4);  // the knobs it had are kept
  EXPECT_EQ(stacker, 3000);
}

TEST(Migrations, EveryOlderVersionUpgradesInPlace) {
  auto ctx = Context::Background();
  testing::TempDir fresh;
  std::string want;
  {
    DB db = RawDB(fresh.file("state.db"));
    ASSERT_TRUE(Up(ctx, db));
    // The schema of a new database brought up in one go is the reference for each of the older
    // ones.
    want = SchemaDump(db);
    (void)db.Close();
  }
  // Starts from versions 1 to 23, each in its own directory, so that every stopping point is
  // continued to the newest version.
  for (int v = 1; v < Latest(); ++v) {
    testing::TempDir dir;
    DB db = RawDB(dir.file("state.db"));
    ASSERT_TRUE(UpTo(ctx, db, v));
    ASSERT_EQ(Version(db), v);
    ASSERT_TRUE(Up(ctx, db)) << v;
    EXPECT_EQ(Version(db), Latest());
    EXPECT_EQ(SchemaDump(db), want) << "from version " << v;
    (void)db.Close();
  }
}

TEST(Migrations, DownThenUpAgainGivesTheSameSchema) {
  auto ctx = Context::Background();
  testing::TempDir dir;
  DB db = RawDB(dir.file("state.db"));
  ASSERT_TRUE(Up(ctx, db));
  const std::string want = SchemaDump(db);
  // This row has to come through the copy that the down script of version 16 makes while it
  // rebuilds devices.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO devices (cindral_device_id, name, kind) VALUES ('d1', 'n', 'k')"));
  // Past migration 18 and 16 (the devices rebuild), then all the way.
  ASSERT_TRUE(DownTo(ctx, db, 15));
  EXPECT_EQ(Version(db), 15);
  int64_t n = 0;
  ASSERT_TRUE(db.QueryRow(ctx, "SELECT count(*) FROM devices", {}, [&](const Row& r) {
    n = r.Int(0);
    return Ok();
  }));
  EXPECT_EQ(n, 1);
  // A down script that left a column or table behind would make this second up fail or change the
  // dump.
  ASSERT_TRUE(Up(ctx, db));
  EXPECT_EQ(SchemaDump(db), want);
  // Version 0 is the state before the first migration, so no table or index of the schema may
  // remain.
  ASSERT_TRUE(DownTo(ctx, db, 0));
  EXPECT_EQ(Version(db), 0);
  EXPECT_EQ(SchemaDump(db), "");
  ASSERT_TRUE(Up(ctx, db));
  EXPECT_EQ(SchemaDump(db), want);
}

TEST(Migrations, FailingMigrationKeepsThePreviousVersion) {
  auto ctx = Context::Background();
  testing::TempDir dir;
  const std::string path = dir.file("state.db");
  {
    DB db = RawDB(path);
    // Stopping at 14 makes version 15 the first step that OpenWith has to run.
    ASSERT_TRUE(UpTo(ctx, db, 14));
    // Something already holds the name that migration 15 creates.
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE camera_tuning_server (x INTEGER)"));
    (void)db.Close();
  }
  auto s = storage::OpenWith(ctx, path, {});
  ASSERT_FALSE(s);
  // A result of 0 means that the text begins with this prefix; what SQLite adds after it is left
  // open.
  EXPECT_EQ(s.error().Text().rfind("migrations up: ", 0), 0u) << s.error().Text();
  DB db = RawDB(path);
  // The failed step must not be recorded, so the version stays at the last one that completed.
  EXPECT_EQ(Version(db), 14);
  int64_t n = -1;
  ASSERT_TRUE(db.QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_cts_expires_at'", {},
                          [&](const Row& r) {
                            n = r.Int(0);
                            return Ok();
                          }));
  // The index is created after the table in version 15, so none may exist once the table statement
  // has failed.
  EXPECT_EQ(n, 0);
  (void)db.Close();
}

}  // namespace
}  // namespace fp::migrations
