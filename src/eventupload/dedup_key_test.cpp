/*
 * Checks the de-duplication key at three depths: literal payloads against literal keys, payloads
 * made by the inference builders, and a real emitter storing into a database on disk. The later
 * two matter because the key is found by member name: if a builder renamed a member, the table
 * would still pass while real events lost their keys or began to share one. The emitter test also
 * shows the effect of a key, a second event with the same one being skipped and counted.
 */
#include "eventupload/dedup_key.h"

#include <gtest/gtest.h>

#include "entitymanager/entity.h"
#include "inference/detect_runner.h"
#include "inference/emit_test_support.h"
#include "inference/emitter.h"
#include "inference/entity_bridge.h"

namespace fp::eventupload {
namespace {

using namespace std::chrono_literals;

TEST(DedupKey, Table) {
  struct Case {
    const char* kind;
    const char* payload;
    const char* key;
  };
  // For the box [1,2,3,4] the hashed bytes are 01 00 02 00 03 00 04 00, and the first four digest
  // bytes give e9e8a66a. A missing class still yields a key that starts with ":", but a class of
  // the wrong type yields none.
  const Case cases[] = {
      // Plates: the trimmed, upper-cased text.
      {"plate", R"({"plate":"  abc1d23 \t"})", "ABC1D23"},
      {"plate", R"({"PLATE":"abc1d23"})", "ABC1D23"},
      {"plate", R"({"plate":""})", ""},
      {"plate", R"({"plate":"   "})", ""},
      {"plate", R"({"other":"abc1d23"})", ""},
      {"plate", R"({"plate":7})", ""},
      {"plate", R"({"plate":{"text":"ABC1D23"}})", ""},
      {"plate", R"({"ocr_text":"ABC1D23","plate_bbox":{"X":0.1,"Y":0.1,"W":0.1,"H":0.1}})", ""},
      // Kinds are compared exactly.
      {"Plate", R"({"plate":"abc1d23"})", ""},
      {"face", R"({"plate":"abc1d23"})", ""},
      {"person", R"({"class":"car","box":[1,2,3,4]})", ""},
      {"Vehicle", R"({"class":"car","box":[1,2,3,4]})", ""},
      // Vehicles with an integer box: class, ":", SHA-1 of the box bytes.
      {"vehicle", R"({"class":"car","box":[1,2,3,4]})", "car:e9e8a66a"},
      {"vehicle", R"({"Class":"car","BOX":[1,2,3,4]})", "car:e9e8a66a"},
      {"vehicle", R"({"box":[1,2,3,4]})", ":e9e8a66a"},
      {"vehicle", R"({"class":"car","box":[1.5,2,3,4]})", ""},
      {"vehicle", R"({"class":"car","box":"1,2,3,4"})", ""},
      {"vehicle", R"({"class":7,"box":[1,2,3,4]})", ""},
      // Nothing tells such a vehicle from another: no key.
      {"vehicle", R"({})", ""},
      {"vehicle", R"({"class":"car"})", ""},
      {"vehicle", R"({"class":"car","box":[]})", ""},
      // Unreadable payloads.
      {"vehicle", R"([1,2,3])", ""},
      {"vehicle", R"(not json)", ""},
      {"plate", R"("ABC1D23")", ""},
      {"plate", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.payload);
    EXPECT_EQ(DedupKey(c.kind, c.payload), c.key);
  }
  // Only the low 16 bits of a coordinate count (65546 is 2^16 + 10).
  EXPECT_EQ(DedupKey("vehicle", R"({"class":"car","box":[65546,2,3,4]})"),
            DedupKey("vehicle", R"({"class":"car","box":[10,2,3,4]})"));
  // -1 masked to 16 bits is 65535, so both hash the bytes FF FF. A box of one number is accepted,
  // as its length is not checked.
  EXPECT_EQ(DedupKey("vehicle", R"({"class":"car","box":[-1]})"),
            DedupKey("vehicle", R"({"class":"car","box":[65535]})"));
  EXPECT_NE(DedupKey("vehicle", R"({"class":"car","box":[10,2,3,4]})"),
            DedupKey("vehicle", R"({"class":"car","box":[10,2,3,5]})"));
  // The digests are equal here, so only the class before the colon keeps the two apart.
  EXPECT_NE(DedupKey("vehicle", R"({"class":"car","box":[1,2,3,4]})"),
            DedupKey("vehicle", R"({"class":"truck","box":[1,2,3,4]})"));
}

// Device, kind, class and times are fixed, so two results can differ only by the id and box passed
// in.
entitymanager::Entity Vehicle(const std::string& id, entitymanager::Rect box) {
  entitymanager::Entity e;
  e.ID = id;
  e.DeviceID = "cam-1";
  e.Kind = "vehicle";
  e.FirstSeen = SysTime{} + std::chrono::seconds(1740830405);
  e.LastSeen = e.FirstSeen + 2s;
  entitymanager::VehicleObs v;
  v.BBox = box;
  v.Class = "car";
  v.Score = 0.9f;
  v.At = e.FirstSeen;
  e.Vehicle = v;
  return e;
}

// The payloads the emitter really builds: distinct vehicles get distinct
// keys, the same one the same key.
TEST(DedupKey, EmitterPayloads) {
  // The boxes differ only in X, which scales to 1000 for a and 5500 for b before hashing.
  const entitymanager::Rect a{0.10f, 0.20f, 0.30f, 0.25f};
  const entitymanager::Rect b{0.55f, 0.20f, 0.30f, 0.25f};

  // Both entities use box a on purpose: the ids alone must separate their keys.
  auto pa = inference::EntityPayload(Vehicle("ent-a", a), 0);
  auto pb = inference::EntityPayload(Vehicle("ent-b", a), 0);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(DedupKey("vehicle", *pa), "car:ent-a");
  EXPECT_EQ(DedupKey("vehicle", *pb), "car:ent-b");
  // The same id at another place keeps its key, so a vehicle that moves between two emissions
  // still counts as one.
  EXPECT_EQ(DedupKey("vehicle", *pa), DedupKey("vehicle", *inference::EntityPayload(Vehicle("ent-a", b), 0)));

  // Detection payloads are told apart by the box instead of an entity id.
  const auto da = inference::DetectionPayload(a, "car", "coco", "1", "cpu", 0.9f);
  const auto db = inference::DetectionPayload(b, "car", "coco", "1", "cpu", 0.9f);
  ASSERT_FALSE(DedupKey("vehicle", da).empty());
  EXPECT_TRUE(DedupKey("vehicle", da).starts_with("car:"));
  // The score takes no part in the key: the same box seen at 0.9 and at 0.5 is the same vehicle.
  EXPECT_EQ(DedupKey("vehicle", da), DedupKey("vehicle", inference::DetectionPayload(a, "car", "coco", "1", "cpu", 0.5f)));
  EXPECT_NE(DedupKey("vehicle", da), DedupKey("vehicle", db));
  // da39a3ee begins the SHA-1 of no bytes at all. Seeing it would mean the box had been read as
  // empty, giving all cars one shared key.
  EXPECT_NE(DedupKey("vehicle", da), "car:da39a3ee");
}

// Through the real emitter and state.db: two vehicles in the same minute are
// both stored; the same entity emitted twice is stored once.
TEST(DedupKey, EmitterStoresEveryDistinctVehicle) {
  fp::testing::TempDir dir;
  const Context ctx = Context::Background();
  auto s = storage::OpenWith(ctx, dir.file("state.db"), {});
  ASSERT_TRUE(s) << s.error().Text();
  // The repository and the emitter share this clock, so advancing it moves both. It starts at
  // second 5 of a minute, and the two 5s steps below end at second 15.
  auto clock = std::make_shared<ManualClock>(SysTime{} + std::chrono::seconds(1740830405));
  auto repo = std::make_shared<repositories::EventsRepo>((*s)->DB(), clock);
  inference::EmitterOpts o;
  o.BaseDir = dir.file("blobs/events");
  o.Events = inference::EventsRepoStore(repo);
  o.DedupKey = DedupKey;
  // A shared counter, so the test can read through o what the emitter adds.
  o.DedupSkipped = std::make_shared<std::atomic<int64_t>>(0);
  o.Clock = clock;
  inference::EventEmitter em(o);

  // Returns the stored event's id. A suppressed event is a success with an empty id, so the check
  // on r keeps a real failure from passing as a duplicate.
  auto emit = [&](const entitymanager::Entity& e) {
    auto payload = inference::EntityPayload(e, 0);
    EXPECT_TRUE(payload);
    auto in = inference::EntityEmitInput(e, *payload);
    in.Snapshot = inference::testsupport::Solid(32, 24);
    auto r = em.Emit(ctx, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->ID : std::string();
  };
  EXPECT_FALSE(emit(Vehicle("ent-a", {0.1f, 0.2f, 0.3f, 0.25f})).empty());
  clock->Advance(5s);
  EXPECT_FALSE(emit(Vehicle("ent-b", {0.5f, 0.2f, 0.3f, 0.25f})).empty());
  clock->Advance(5s);
  // Same id as the first emission 10 seconds earlier, so it is suppressed, even with another
  // vehicle stored in between.
  EXPECT_TRUE(emit(Vehicle("ent-a", {0.1f, 0.2f, 0.3f, 0.25f})).empty());
  EXPECT_EQ(o.DedupSkipped->load(), 1);
  auto pending = repo->PendingByKind(ctx);
  ASSERT_TRUE(pending);
  // Counted from the database, which proves that the third emission left no row and that the
  // second was not lost.
  EXPECT_EQ((*pending)["vehicle"], 2);
}

}  // namespace
}  // namespace fp::eventupload
