/*
 * Pins the JSON form of the records, key by key for events and as whole texts for entities and
 * observations, along with the status words. A renamed key or a changed time or number format
 * fails here.
 */
#include "domain/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonpool/jsonpool.h"

namespace fp::domain {
namespace {

using namespace std::chrono_literals;


TEST(Records, EventJSON) {
  Event e;
  e.ID = "e1";
  e.DeviceID = "d1";
  e.CapturedAt = SysTime{} + 1700000000s + 250ms;
  e.Kind = "plate";
  e.PayloadJSON = "{\"a\":1}";
  e.Status = kEventPending;
  e.Attempts = 2;
  e.BlobBytes = 1234;
  e.CreatedAt = SysTime{} + 1700000001s;
  auto j = nlohmann::json(e);
  EXPECT_EQ(j["ID"], "e1");
  // The 250 ms print as ".25": trailing zeros of the fraction are dropped.
  EXPECT_EQ(j["CapturedAt"], "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(j["Status"], "pending");
  EXPECT_EQ(j["BlobBytes"], 1234);
  EXPECT_TRUE(j["SentAt"].is_null());
  EXPECT_FALSE(j.contains("dedup_key"));
  EXPECT_FALSE(j.contains("DedupKey"));
  // Null times and empty strings count towards the 13; only the empty dedup key is left out. A new
  // event field written to JSON must raise this number.
  EXPECT_EQ(j.size(), 13u);
  e.DedupKey = "ABC1234";
  e.SentAt = SysTime{} + 1700000002s;
  j = nlohmann::json(e);
  EXPECT_EQ(j["dedup_key"], "ABC1234");
  EXPECT_EQ(j["SentAt"], "2023-11-14T22:13:22Z");
}

TEST(Records, EntityAndObservationJSON) {
  Entity en;
  en.ID = "x";
  en.DeviceID = "d";
  en.Kind = "vehicle";
  en.FirstSeen = SysTime{} + 1700000000s;
  en.LastSeen = en.FirstSeen + 3s;
  en.TrajectoryN = 4;
  en.PayloadJSON = "{}";
  en.CreatedAt = en.LastSeen;
  // The whole text can be compared because the library's default object keeps its keys sorted,
  // whatever order they were written in. The unset event ID must leave no key.
  auto out = jsonpool::Marshal(en);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"created_at":"2023-11-14T22:13:23Z","device_id":"d","first_seen":"2023-11-14T22:13:20Z","id":"x",)"
            R"("kind":"vehicle","last_seen":"2023-11-14T22:13:23Z","payload_json":"{}","trajectory_n":4})");
  en.EventID = "ev";
  EXPECT_EQ(nlohmann::json(en)["event_id"], "ev");

  EntityObservation o;
  o.EntityID = "x";
  o.Role = "plate";
  o.Source = "ocr";
  o.ObservedAt = SysTime{} + 1700000000s;
  o.BBoxX = 0.1f;
  o.BBoxY = 0.25f;
  o.BBoxW = 0.3f;
  // A whole number must still come out as a float, 1.0 and not 1.
  o.BBoxH = 1;
  o.Score = 0.97f;
  o.MetaJSON = "{\"t\":\"<b>\"}";
  auto obs = jsonpool::Marshal(o);
  ASSERT_TRUE(obs);
  EXPECT_EQ(*obs,
            R"({"bbox_h":1.0,"bbox_w":0.3,"bbox_x":0.1,"bbox_y":0.25,"entity_id":"x",)"
            R"("meta_json":"{\"t\":\"\u003cb\u003e\"}","observed_at":"2023-11-14T22:13:20Z","role":"plate",)"
            R"("score":0.97,"source":"ocr"})");
}

TEST(Records, StatusStrings) {
  EXPECT_STREQ(String(StateUnknown), "unknown");
  EXPECT_STREQ(String(StateOnline), "online");
  EXPECT_STREQ(String(StateOffline), "offline");
  // The enum has a fixed int base, so casting 7 is well defined and reaches the default branch.
  EXPECT_STREQ(String(static_cast<ConnectivityState>(7)), "unknown");
  EXPECT_STREQ(ConnectivityStateString(7), "unknown");
  EXPECT_STREQ(ConnectivityStateString(2), "offline");
  StorageStatus s = "degraded";
  EXPECT_EQ(String(s), "degraded");
}

TEST(Records, DeviceCarriesGeolocation) {
  Device d;
  d.Geolocation.Lat = -23.5;
  d.Geolocation.Lng = -46.6;
  EXPECT_DOUBLE_EQ(d.Geolocation.Lat, -23.5);
}

}  // namespace
}  // namespace fp::domain
