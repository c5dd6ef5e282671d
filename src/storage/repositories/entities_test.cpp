/*
 * Checks the entities repository against a test store, through its own reads and through plain SQL
 * that shows the stored text. Obs and Item build rows around the fixed time kT0, whose quarter
 * second shows that fractions survive storage. The last test breaks the schema and the data step
 * by step, so its order matters: each step must leave the statements before the point under test
 * working.
 */
#include "storage/repositories/entities.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "storage/repositories/test_util.h"

namespace fp::repositories {
namespace {

using namespace std::chrono_literals;

const SysTime kT0 = FromUnixSeconds(1740830405) + 250ms;  // 2025-03-01 12:00:05.25 UTC

// Values such as 0.45f have no exact binary form, so equality on reading shows that the trip from
// float to double and back loses nothing.
domain::EntityObservation Obs(const std::string& entity, std::string role, float score) {
  domain::EntityObservation o;
  o.EntityID = entity;
  o.Role = std::move(role);
  o.Source = "coco-detection";
  o.ObservedAt = kT0 + 1s;
  o.BBoxX = 0.1f;
  o.BBoxY = 0.2f;
  o.BBoxW = 0.3f;
  o.BBoxH = 0.45f;
  o.Score = score;
  o.MetaJSON = R"({"class":"car"})";
  return o;
}

// Each role gives one observation carrying the item's id. Passing a role twice makes a key
// conflict, and an empty list gives an entity alone.
EntityBatchItem Item(std::string id, SysTime last_seen, std::vector<std::string> roles = {"vehicle", "plate"}) {
  EntityBatchItem it;
  it.Entity.ID = std::move(id);
  it.Entity.DeviceID = "cam-1";
  it.Entity.Kind = "vehicle";
  it.Entity.FirstSeen = last_seen - 2s;
  it.Entity.LastSeen = last_seen;
  it.Entity.TrajectoryN = 7;
  it.Entity.PayloadJSON = R"({"kind":"vehicle"})";
  for (auto& r : roles) it.Observations.push_back(Obs(it.Entity.ID, r, 0.91f));
  return it;
}

using Entities = StoreTest;

TEST_F(Entities, InsertAndGetRoundTrip) {
  auto repo = NewEntities(db());
  auto item = Item("e1", kT0);
  // Index 1 is the plate here but index 0 when read back, since Get orders by role.
  item.Observations[1].Score = 0.731f;
  ASSERT_TRUE(repo.Insert(ctx(), item));
  EXPECT_EQ(Text("SELECT last_seen FROM entities"), "2025-03-01 12:00:05.25 +0000 UTC");
  // The empty event id went in as NULL; Get turns it back into empty text below.
  EXPECT_EQ(Text("SELECT event_id FROM entities"), "<null>");
  EXPECT_EQ(Text("SELECT observed_at FROM entity_observations WHERE role = 'plate'"),
            "2025-03-01 12:00:06.25 +0000 UTC");

  auto got = repo.Get(ctx(), "e1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Entity.has_value());
  const auto& e = *got->Entity;
  EXPECT_EQ(e.DeviceID, "cam-1");
  EXPECT_EQ(e.Kind, "vehicle");
  EXPECT_EQ(e.FirstSeen, kT0 - 2s);
  EXPECT_EQ(e.LastSeen, kT0);
  EXPECT_EQ(e.TrajectoryN, 7);
  EXPECT_EQ(e.PayloadJSON, R"({"kind":"vehicle"})");
  EXPECT_EQ(e.EventID, "");
  EXPECT_GT(e.CreatedAt, FromUnixSeconds(1700000000));  // the column default: the database's clock
  ASSERT_EQ(got->Observations.size(), 2u);
  EXPECT_EQ(got->Observations[0].Role, "plate");  // by role
  EXPECT_EQ(got->Observations[0].Score, 0.731f);
  EXPECT_EQ(got->Observations[1].Role, "vehicle");
  EXPECT_EQ(got->Observations[1].BBoxH, 0.45f);
  EXPECT_EQ(got->Observations[1].ObservedAt, kT0 + 1s);
  EXPECT_EQ(got->Observations[1].MetaJSON, R"({"class":"car"})");

  auto none = repo.Get(ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Entity.has_value());
  EXPECT_TRUE(none->Observations.empty());
}

TEST_F(Entities, AFailingObservationLeavesNothingOfTheItem) {
  auto repo = NewEntities(db());
  auto item = Item("e1", kT0, {"vehicle", "vehicle"});  // the pair (entity, role) is the key
  auto st = repo.Insert(ctx(), item);
  ASSERT_FALSE(st);
  // The entity and the first vehicle row went in before the second one failed, so the empty tables
  // below show that the rollback took them out.
  EXPECT_EQ(st.error().Text().rfind("entity_observations insert (e1/vehicle): ", 0), 0u) << st.error().Text();
  EXPECT_EQ(Int("SELECT count(*) FROM entities"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM entity_observations"), 0);

  ASSERT_TRUE(repo.Insert(ctx(), Item("e2", kT0)));
  // This time the entity's own key repeats, so the failure comes before any observation is tried.
  // The two observations left are those of the first e2.
  auto dup = repo.Insert(ctx(), Item("e2", kT0));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text().rfind("entities insert: ", 0), 0u) << dup.error().Text();
  EXPECT_EQ(Int("SELECT count(*) FROM entity_observations"), 2);
}

TEST_F(Entities, InsertTxLeavesTheTransactionToTheCaller) {
  auto repo = NewEntities(db());
  auto item = Item("e1", kT0);
  item.Entity.EventID = "ev-1";
  {
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo.InsertTx(*tx, item));
    // InsertTx must not have committed, or this rollback could not remove the row.
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Int("SELECT count(*) FROM entities"), 0);
  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(repo.InsertTx(*tx, item));
  ASSERT_TRUE(repo.InsertTx(*tx, Item("e2", kT0)));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Text("SELECT event_id FROM entities WHERE id = 'e1'"), "ev-1");
  EXPECT_EQ(Int("SELECT count(*) FROM entity_observations"), 4);
}

TEST_F(Entities, ListAndCountSince) {
  auto repo = NewEntities(db());
  {
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    // 1100 rows exceed the largest limit, so the 1000 case shows a real cut. They lie 10 ms apart,
    // from kT0 to kT0 + 10990ms.
    for (int i = 0; i < 1100; ++i) {
      auto item = Item(fmt::format("e{}", i), kT0 + std::chrono::milliseconds(i * 10), {});
      if (i == 1099) item.Entity.EventID = "ev-last";
      ASSERT_TRUE(repo.InsertTx(*tx, item));
    }
    ASSERT_TRUE(tx->Commit());
  }
  struct Case {
    int limit;
    std::size_t want;
  };
  // 0, -1 and 5000 lie outside 1..1000 and fall back to 100.
  for (const Case& c : {Case{0, 100}, Case{-1, 100}, Case{5000, 100}, Case{1000, 1000}, Case{1, 1}, Case{7, 7}}) {
    auto got = repo.List(ctx(), SysTime{}, c.limit);
    ASSERT_TRUE(got) << c.limit;
    EXPECT_EQ(got->size(), c.want) << c.limit;
  }
  auto newest = repo.List(ctx(), kT0 + 10980ms, 0);  // since is inclusive
  ASSERT_TRUE(newest);
  // e1098 lies exactly on the bound: 1098 * 10 ms = 10980 ms.
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].ID, "e1099");
  EXPECT_EQ((*newest)[0].EventID, "ev-last");
  EXPECT_EQ((*newest)[0].LastSeen, kT0 + 10990ms);
  EXPECT_EQ((*newest)[0].FirstSeen, kT0 + 8990ms);
  EXPECT_EQ((*newest)[0].TrajectoryN, 7);
  EXPECT_EQ((*newest)[1].ID, "e1098");
  EXPECT_EQ((*newest)[1].EventID, "");

  // 10 s is the offset of e1000, so e1000 to e1099 count: 100 rows.
  auto n = repo.CountSince(ctx(), kT0 + 10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100);
  EXPECT_EQ(*repo.CountSince(ctx(), SysTime{}), 1100);
}

TEST_F(Entities, ListItemJSONLeavesOutAnEmptyEventID) {
  EntityListItem e{"e1", "cam-1", "person", kT0 - 1s, kT0, 3, "{}", ""};
  nlohmann::json j = e;
  // The keys come out sorted because nlohmann::json keeps objects in a sorted map; created_at must
  // be absent too.
  EXPECT_EQ(j.dump(),
            R"({"device_id":"cam-1","first_seen":"2025-03-01T12:00:04.25Z","id":"e1","kind":"person",)"
            R"("last_seen":"2025-03-01T12:00:05.25Z","payload_json":"{}","trajectory_n":3})");
  e.EventID = "ev-9";
  j = e;
  EXPECT_EQ(j["event_id"], "ev-9");
}

TEST_F(Entities, NilDatabaseAndFailurePrefixes) {
  EntitiesRepo nil{storage::DB()};
  auto err = [](const auto& r) { return r ? std::string("<ok>") : r.error().Text(); };
  for (const auto& got : {err(nil.Insert(ctx(), Item("e", kT0))), err(nil.List(ctx(), SysTime{}, 0)),
                          err(nil.CountSince(ctx(), SysTime{})), err(nil.Get(ctx(), "e"))}) {
    EXPECT_EQ(got, "entities: nil db");
  }

  auto repo = NewEntities(db());
  ASSERT_TRUE(repo.Insert(ctx(), Item("e1", kT0)));
  // The entity query does not use this column, so Get gets past it and fails in the second query.
  ASSERT_TRUE(db().Exec(ctx(), "ALTER TABLE entity_observations RENAME COLUMN meta_json TO other"));
  auto obs = repo.Get(ctx(), "e1");
  ASSERT_FALSE(obs);
  EXPECT_EQ(obs.error().Text().rfind("entity_observations list: ", 0), 0u) << obs.error().Text();
  // As text, 'yesterday' sorts after any digit, so the row passes the last_seen bound and fails
  // only when its time is parsed.
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE entities SET last_seen = 'yesterday'"));
  auto scan = repo.List(ctx(), SysTime{}, 0);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().Text().rfind("entities scan: ", 0), 0u) << scan.error().Text();
  // Insert, List and Get all name payload_json in their first statement, so each now fails there,
  // before a row is scanned.
  ASSERT_TRUE(db().Exec(ctx(), "ALTER TABLE entities RENAME COLUMN payload_json TO other"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {err(repo.Insert(ctx(), Item("e2", kT0))), "entities insert: "},
      {err(repo.List(ctx(), SysTime{}, 0)), "entities list: "},
      {err(repo.Get(ctx(), "e1")), "entities get: "},
  };
  for (const auto& [got, prefix] : cases) EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
}

}  // namespace
}  // namespace fp::repositories
