/*
 * Feeds observations into the bridge as the runners would, lets the entity manager flush them, and
 * reads back what was left: event rows, entity rows, crop files and audit entries. One settable
 * clock drives the manager, emitter, writer and bridge, so the tests choose when an entity
 * expires. Entity records pass through a queue drained by a writer thread, so a test runs and
 * stops that thread before it reads the rows; only final flushes with a repository behind the
 * persister skip the queue. The tests outside the fixture need no store and check the bridge
 * without a manager, the payload text and the choice of a parent box.
 */
#include "inference/entity_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/timefmt.h"
#include "inference/parent.h"
#include "inference/emit_test_support.h"
#include "inference/plate_reading.h"
#include "inference/stacker.h"
#include "storage/batchwriter/batchwriter.h"
#include "testing/audit_recorder.h"

namespace fp::inference {
namespace {

namespace em = entitymanager;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Solid;
using ::testing::HasSubstr;

using EntityWriter = batchwriter::BatchWriter<repositories::EntityBatchItem>;

// Holds the whole chain from manager to store. A test may call Build again for other settings: the
// chain is replaced, while the database, the clock and the audit recorder carry over. Tests that
// rebuild in a loop therefore use a device name per round to find their own rows.
class BridgeTest : public testsupport::StoreFixture {
 protected:
  // The start instant is 2025-03-01T12:00:00Z, which the expected first_seen and last_seen texts
  // rely on. The repository must exist before Build, which copies it into the writer's callbacks.
  void SetUp() override {
    StoreFixture::SetUp();
    clock_->Set(FromUnixSeconds(1740830400));
    t0_ = clock_->Now();
    entities_ = std::make_shared<repositories::EntitiesRepo>(db());
    Build();
  }
  // The thread listens to stop_, not to the stop source built into std::jthread, so the thread's
  // destructor alone would join without ever asking the writer to end.
  void TearDown() override { StopWriter(); }

  // (Re)builds manager, emitter, writer and bridge with the given settings.
  void Build(float frameWidth = 0, int bufferSize = 0, bool diskOK = true) {
    // The running thread works on the object writer_ points to, so it has to end before that
    // pointer is replaced below.
    StopWriter();
    em::Options mo = em::Defaults();
    mo.Now = clock_;
    manager_ = std::make_shared<em::Manager>(mo);
    EmitterOpts eo;
    eo.BaseDir = dir_.file("blobs/events");
    eo.Events = EventsRepoStore(events_);
    eo.Audit = audit_.Func();
    eo.Clock = clock_;
    eo.BlobWritesAllowed = [diskOK] { return diskOK; };
    // Every vehicle event of a camera shares one key, as the entity-path
    // payloads give.
    eo.DedupKey = [](std::string_view kind, std::string_view) {
      return kind == "vehicle" ? std::string(":da39a3ee") : std::string();
    };
    emitter_ = std::make_shared<EventEmitter>(eo);
    // A copy of the repository goes into both callbacks, so they don't depend on the fixture's
    // pointer.
    auto repo = *entities_;
    writer_ = batchwriter::New(batchwriter::Options<repositories::EntityBatchItem>{
        .Name = "entities",
        .DB = db(),
        .Insert = [repo](storage::Tx& tx, const repositories::EntityBatchItem& it) { return repo.InsertTx(tx, it); },
        .Fallback = [repo](const Context& c, const repositories::EntityBatchItem& it) { return repo.Insert(c, it); },
        .BufferSize = bufferSize,
        .Clock = clock_,
    });
    bridge_ = std::make_unique<EntityBridge>(EntityBridgeOpts{
        .Manager = manager_,
        .Emitter = emitter_,
        .Persister = BatchWriterPersister(writer_),
        .Audit = audit_.Func(),
        .FrameWidthMeters = frameWidth,
        .Clock = clock_,
    });
    // Until this call the new manager has no link to the bridge, and flushed entities would reach
    // neither the emitter nor the writer.
    bridge_->Install();
  }
  // A bridge whose final records go through the repository, as the agent
  // wires it.
  void UseRepositoryPersister() {
    // The assignment destroys the bridge that Build installed while the manager still holds its
    // callback. Install must follow before anything is flushed.
    bridge_ = std::make_unique<EntityBridge>(EntityBridgeOpts{
        .Manager = manager_,
        .Emitter = emitter_,
        .Persister = BatchWriterPersister(writer_, entities_),
        .Audit = audit_.Func(),
        .Clock = clock_,
    });
    bridge_->Install();
  }
  void RunWriter() {
    // A stop source stays stopped once a stop was requested, so each run needs a fresh one; with
    // the old one a second run would start already cancelled.
    stop_ = std::stop_source();
    writerThread_ = std::jthread([this, tok = stop_.get_token()] { (void)writer_->Run(Context::FromStopToken(tok)); });
  }
  // Stops the writer, which stores every queued record first.
  void StopWriter() {
    if (writerThread_.joinable()) {
      stop_.request_stop();
      writerThread_.join();
    }
  }
  // Flushes every open entity and stores the records.
  void FlushAndStore() {
    // The order matters: the writer runs while the flush queues its records, and the stop then
    // waits until the last of them is stored, so rows can be read as soon as this returns.
    RunWriter();
    manager_->FlushAll(Context::Background());
    StopWriter();
  }
  // Turns seconds after the start into an instant; fractions count, so At(0.75) is 750 ms after
  // t0_.
  SysTime At(double s) { return t0_ + std::chrono::duration_cast<fp::Duration>(std::chrono::duration<double>(s)); }
  json EventPayload(const std::string& id) { return json::parse(Text("SELECT payload_json FROM events WHERE id = ?", {id})); }
  repositories::EntityWithObservations Entity(const std::string& id) { return *entities_->Get(ctx_, id); }
  std::string OnlyEntityID() { return Text("SELECT id FROM entities"); }

  SysTime t0_;
  fp::testing::AuditRecorder audit_;
  std::shared_ptr<repositories::EntitiesRepo> entities_;
  std::shared_ptr<em::Manager> manager_;
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<EntityWriter> writer_;
  std::unique_ptr<EntityBridge> bridge_;
  std::stop_source stop_;
  // Declared last and so destroyed first: the thread is gone before the writer and the stop source
  // it uses.
  std::jthread writerThread_;
};

TEST_F(BridgeTest, VehicleWithPlateBecomesOneEventAndOneRecord) {
  // The plate's centre (0.35, 0.525) lies inside both car boxes, which is what ties the plate to
  // the car instead of giving it a vehicle of its own.
  const em::Rect car{0.1f, 0.2f, 0.5f, 0.5f}, plate{0.3f, 0.5f, 0.1f, 0.05f};
  bridge_->ObserveVehicle("cam-1", "car", At(0), car, 0.7f, Solid(120, 90));
  float speed = bridge_->ObserveVehicle("cam-1", "car", At(0.5), {0.2f, 0.2f, 0.5f, 0.5f}, 0.8f, Solid(130, 90));
  // Speed is in frame fractions per second: the box moved 0.1 to the right in 0.5 s, which gives
  // 0.2.
  EXPECT_FLOAT_EQ(speed, 0.2f);
  bridge_->ObservePlate("cam-1", "ABC1D23", "mercosul", plate, 0.6f, 0.9f, Solid(40, 20), At(0.75));
  // The sweep after the TTL stores it.
  RunWriter();
  // The last sighting, the plate, was at 0.75 s, so at 3.75 s the entity has been idle for 3 s.
  clock_->Set(At(3.75));
  manager_->Sweep(Context::Background());
  StopWriter();

  ASSERT_EQ(Int("SELECT COUNT(*) FROM events"), 1);
  const std::string eventID = Text("SELECT id FROM events");
  // The event carries the time of the first sighting, not that of the sweep almost four seconds
  // later.
  EXPECT_EQ(Text("SELECT captured_at FROM events"), FormatDBTime(t0_));
  json p = EventPayload(eventID);
  EXPECT_EQ(p["kind"], "vehicle");
  EXPECT_EQ(p["crops"], json::array({"vehicle", "plate"}));
  // The plate counts as a sighting of the car: it stretches the visit from 0.5 to 0.75 s and adds
  // the third trajectory point.
  EXPECT_EQ(p["duration_seconds"], 0.75);
  EXPECT_EQ(p["first_seen"], "2025-03-01T12:00:00Z");
  EXPECT_EQ(p["last_seen"], "2025-03-01T12:00:00.75Z");
  EXPECT_EQ(p["trajectory_points"], 3);
  // The second car sighting wins with 0.8 over 0.7, and box and score come from that same
  // sighting. The comparison is exact, so the payload must write floats in short form: 0.8f
  // widened to double would read 0.800000011920929 and fail.
  EXPECT_EQ(p["vehicle"], json::parse(R"({"bbox":{"X":0.2,"Y":0.2,"W":0.5,"H":0.5},"class":"car","score":0.8})"));
  EXPECT_EQ(p["plate"], json::parse(R"({"bbox":{"X":0.3,"Y":0.5,"W":0.1,"H":0.05},"text":"ABC1D23",
                                        "ocr_score":0.9,"det_score":0.6,"format":"mercosul"})"));
  ASSERT_TRUE(p.contains("motion"));
  // The two vehicle boxes make the one pair: the plate, a part of the car,
  // pairs only with another box of the plate.
  EXPECT_EQ(p["motion"]["samples"], 1);
  EXPECT_TRUE(p["motion"].contains("avg_speed_kmh"));  // 10 m by default
  EXPECT_FALSE(p.contains("person"));
  const std::string dir = dir_.file("blobs/events") + "/" + Text("SELECT blob_dir FROM events");
  EXPECT_TRUE(std::filesystem::exists(dir + "/crop-vehicle.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/crop-plate.jpg"));

  auto rec = Entity(OnlyEntityID());
  ASSERT_TRUE(rec.Entity);
  EXPECT_EQ(rec.Entity->EventID, eventID);
  EXPECT_EQ(rec.Entity->TrajectoryN, 3);
  EXPECT_EQ(json::parse(rec.Entity->PayloadJSON)["entity_id"], rec.Entity->ID);
  // There is one row per best sighting held, not one per trajectory point: three sightings leave a
  // vehicle row and a plate row.
  ASSERT_EQ(rec.Observations.size(), 2u);
  std::map<std::string, domain::EntityObservation> byRole;
  // Keyed by role so that the checks don't depend on the order in which the rows come back.
  for (const auto& o : rec.Observations) byRole[o.Role] = o;
  EXPECT_EQ(byRole["vehicle"].Source, "coco");
  EXPECT_EQ(byRole["vehicle"].MetaJSON, R"({"class":"car"})");
  EXPECT_FLOAT_EQ(byRole["vehicle"].Score, 0.8f);
  EXPECT_EQ(byRole["plate"].Source, "plate");
  EXPECT_EQ(byRole["plate"].MetaJSON, R"({"det_score":0.6,"format":"mercosul","ocr_score":0.9,"text":"ABC1D23"})");
  EXPECT_FLOAT_EQ(byRole["plate"].BBoxW, 0.1f);
  EXPECT_TRUE(audit_.Payloads("entitymanager.emit_failed").empty());
}

// A vehicle whose first reading is a misread and whose later, surer
// reading is valid: the filter holds the later one back from the plate
// stacker, yet the entity manager sees it, so the vehicle's event carries
// the valid plate while one plate event leaves the stacker.
TEST_F(BridgeTest, LaterValidReadingOfAVisitReachesTheEventWithOnePlateEvent) {
  Dedup dedup;
  int plateEvents = 0;
  PlateStacker plates(
      PlateStackerOptions{seconds(2), 1, [&](const PlateReading&) { ++plateEvents; }, clock_, seconds(6)});
  // The recogniser stub returns whatever this holds at the time of the call, so each round of the
  // loop below sets its reading before it runs the job.
  std::vector<OCRReading> next;
  PlateOCRDeps deps;
  deps.HasRecogniser = deps.HasDetector = deps.HasCharset = true;
  deps.OCR = [&](const RawFrame&) -> Result<std::vector<OCRReading>> { return next; };
  deps.Duplicates = &dedup;
  deps.Plates = &plates;
  deps.ObservePlate = [&](const PlateObservation& o) {
    bridge_->ObservePlate(o.DeviceID, o.Text, o.Format, o.BBox, o.DetectorScore, o.OCRScore, ToPicture(o.Crop), o.At);
  };
  bridge_->ObserveVehicle("cam-1", "car", At(0), {0.3f, 0.3f, 0.4f, 0.4f}, 0.9f, Solid(120, 90));
  struct Read {
    double at;
    const char* text;
    float score;
  };
  // The car moves a little between frames; its plate box still overlaps.
  const Read reads[] = {{0, "ABC1DX3", 0.6f}, {0.07, "ABC1D23", 0.8f}, {0.13, "ABC1D23", 0.95f}, {0.2, "ABC1DX3", 0.7f}};
  float x = 0.45f;
  for (const auto& r : reads) {
    next = {{r.text, r.score}};
    PlateOCRJob job;
    job.DeviceID = "cam-1";
    job.CapturedAt = At(r.at);
    job.PlateBBox = Rect{x, 0.6f, 0.1f, 0.05f};
    job.PlateScore = 0.8f;
    job.Crop = [](const Rect&) {
      Picture p = Solid(40, 20);
      return RawFrame{p.Width, p.Height, std::vector<uint8_t>(p.BGR->begin(), p.BGR->end())};
    };
    // A 2 x 1 picture of three bytes per pixel, hence the six bytes.
    job.Snapshot = [] { return RawFrame{2, 1, std::vector<uint8_t>(6, 9)}; };
    job.Release = [] {};
    RunPlateOCR(std::move(job), deps);
    // Each step shifts the 0.1 wide box by 0.005, so neighbouring boxes share 0.095 of a joint
    // width of 0.105, an overlap of about 0.9.
    x += 0.005f;
  }
  // The jobs ran with the clock still at the start; moving it to 3 s makes the stacker's open
  // visit due, so CloseDue can hand out its reading.
  clock_->Set(At(3));
  plates.CloseDue(clock_->Now());
  EXPECT_EQ(plateEvents, 1);
  FlushAndStore();

  // The stacker's callback only counts, so the single stored event is the vehicle's.
  ASSERT_EQ(Int("SELECT COUNT(*) FROM events"), 1);
  json p = EventPayload(Text("SELECT id FROM events"));
  ASSERT_TRUE(p.contains("plate")) << p.dump();
  EXPECT_EQ(p["plate"]["text"], "ABC1D23");
  // 0.95 is the score of the third reading, which shows that the surest valid reading reached the
  // manager and not just the first valid one at 0.8.
  EXPECT_EQ(p["plate"]["ocr_score"], 0.95);
  EXPECT_EQ(p["plate"]["format"], "mercosul");
}

// With no vehicle in view the plate gets a made-up parent, recognisable by its empty class and
// zero score.
TEST_F(BridgeTest, PlaceholderParentUsesThePlateCropAndShortPlatesStayOutOfThePayload) {
  bridge_->ObservePlate("cam-1", "ABC123", "pre-mercosul", {0.05f, 0.4f, 0.1f, 0.1f}, 0.6f, 0.9f, Solid(40, 20),
                        At(0.25));
  FlushAndStore();
  const std::string eventID = Text("SELECT id FROM events");
  json p = EventPayload(eventID);
  EXPECT_EQ(p["vehicle"]["class"], "");
  EXPECT_EQ(p["vehicle"]["score"], 0);
  // The numbers fit a box five times the plate's size around its centre (0.1, 0.45): y runs from
  // 0.2 to 0.7, and x from -0.15 to 0.35, cut at the picture's edge to a width of 0.35. The sides
  // are computed floats, so they are compared with a tolerance.
  const json want = json::parse(R"({"X":0,"Y":0.2,"W":0.35,"H":0.5})");
  for (const char* k : {"X", "Y", "W", "H"}) EXPECT_NEAR(p["vehicle"]["bbox"][k].get<double>(), want[k].get<double>(), 1e-6) << k;
  // The six-character text stays out of the payload, yet its crop is still listed and stored.
  EXPECT_FALSE(p.contains("plate"));
  EXPECT_EQ(p["crops"], json::array({"plate"}));
  EXPECT_EQ(p["first_seen"], "2025-03-01T12:00:00.25Z");
  // The made-up vehicle and the plate count as one point each.
  EXPECT_EQ(p["trajectory_points"], 2);
  const std::string dir = dir_.file("blobs/events") + "/" + Text("SELECT blob_dir FROM events");
  EXPECT_TRUE(std::filesystem::exists(dir + "/snapshot.jpg"));

  auto rec = Entity(OnlyEntityID());
  ASSERT_EQ(rec.Observations.size(), 2u);  // the placeholder vehicle and the plate row
  bool plateRow = false;
  for (const auto& o : rec.Observations) plateRow |= o.Role == "plate";
  EXPECT_TRUE(plateRow);
}

TEST_F(BridgeTest, PersonWithOnlyAFaceCropAndFrameWidthSettings) {
  // A negative width turns km/h figures off and 0 falls back to 10 m, so only the second round may
  // report them.
  for (float width : {-1.0f, 0.0f}) {
    Build(width);
    std::array<float, 10> lm{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
    const std::string dev = "cam-w" + std::to_string(static_cast<int>(width));
    // Neither person sighting carries pixels, one with an empty picture and one with a zero width,
    // so the face supplies the only crop. The two boxes still give the motion its pair.
    bridge_->ObservePerson(dev, Picture{}, {0.4f, 0.1f, 0.2f, 0.8f}, 0.8f, At(0));
    bridge_->ObservePerson(dev, Picture{0, 10, nullptr}, {0.42f, 0.1f, 0.2f, 0.8f}, 0.7f, At(0.5));
    // The face's centre (0.5, 0.17) lies inside the latest person box, so it joins that person.
    bridge_->ObserveFace(dev, std::vector<float>(8, 0.5f), At(0.6), {0.45f, 0.12f, 0.1f, 0.1f}, 0.75f, lm,
                         Solid(90, 90));
    FlushAndStore();
    const std::string eventID = Text("SELECT id FROM events WHERE device_id = ?", {dev});
    json p = EventPayload(eventID);
    EXPECT_EQ(p["kind"], "person");
    EXPECT_EQ(p["crops"], json::array({"face"}));
    EXPECT_EQ(p["face"]["landmarks"].size(), 10u);
    EXPECT_EQ(p["face"]["landmarks"][0], 0.1);
    EXPECT_EQ(p["motion"].contains("avg_speed_kmh"), width == 0) << width;
    const std::string dir =
        dir_.file("blobs/events") + "/" + Text("SELECT blob_dir FROM events WHERE id = ?", {eventID});
    EXPECT_TRUE(std::filesystem::exists(dir + "/face-embedding.json"));
    auto rec = Entity(Text("SELECT id FROM entities WHERE device_id = ?", {dev}));
    ASSERT_EQ(rec.Observations.size(), 2u);
    for (const auto& o : rec.Observations) {
      if (o.Role == "person") {
        EXPECT_EQ(o.MetaJSON, "{}");
      }
      if (o.Role == "face") {
        EXPECT_EQ(o.Source, "scrfd");
        EXPECT_EQ(json::parse(o.MetaJSON)["landmarks"].size(), 10u);
      }
    }
  }
}

TEST_F(BridgeTest, FailuresStillStoreTheEntityWithoutEvent) {
  struct Case {
    std::string name;
    bool diskOK;
    bool withCrop;
    std::string error;
  };
  // Each case breaks the event in a different place: without a crop there is no picture to make
  // the snapshot from, and with a degraded disk the emitter refuses to write.
  for (const auto& c : {Case{"no crop", true, false, "snapshot decode: invalid frame"},
                        Case{"disk degraded", false, true, "event emitter: disk degraded; refusing new blob"}}) {
    Build(0, 0, c.diskOK);
    const std::string dev = "cam-" + c.name;
    bridge_->ObserveVehicle(dev, "car", At(0), {0.1f, 0.1f, 0.2f, 0.2f}, 0.9f,
                            c.withCrop ? Solid(100, 100) : Picture{});
    FlushAndStore();
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE device_id = ?", {dev}), 0) << c.name;
    auto rec = Entity(Text("SELECT id FROM entities WHERE device_id = ?", {dev}));
    ASSERT_TRUE(rec.Entity) << c.name;
    EXPECT_EQ(rec.Entity->EventID, "");
    auto failed = audit_.Payloads("entitymanager.emit_failed");
    ASSERT_FALSE(failed.empty());
    // The recorder keeps the entries of earlier rounds, so only the last one belongs to this case.
    EXPECT_EQ(failed.back(), "{\"entity_id\":\"" + rec.Entity->ID + "\",\"error\":\"" + c.error + "\"}");
  }
}

TEST_F(BridgeTest, DuplicateEventLeavesRecordWithoutEventAndWithoutAudit) {
  bridge_->ObserveVehicle("cam-1", "car", At(0), {0.1f, 0.1f, 0.2f, 0.2f}, 0.9f, Solid(100, 100));
  // Same instant but boxes far apart, so these are two entities; their events still share the
  // fixture's one vehicle key, and the second is skipped as a duplicate. That is an expected
  // outcome, audited as a skip and not as a failure.
  bridge_->ObserveVehicle("cam-1", "bus", At(0), {0.6f, 0.6f, 0.2f, 0.2f}, 0.9f, Solid(100, 100));
  FlushAndStore();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entities"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entities WHERE event_id IS NULL OR event_id = ''"), 1);
  EXPECT_TRUE(audit_.Payloads("entitymanager.emit_failed").empty());
  EXPECT_EQ(audit_.Payloads("event.dedup_skipped").size(), 1u);
}

TEST_F(BridgeTest, FullEntitiesQueueDropsTheRecordButKeepsTheEvent) {
  Build(0, 1);
  bridge_->ObserveVehicle("cam-1", "car", At(0), {0.1f, 0.1f, 0.2f, 0.2f}, 0.9f, Solid(100, 100));
  // A person, because a second vehicle would lose its event to the shared key and blur the count
  // of two events.
  bridge_->ObservePerson("cam-1", Solid(100, 100), {0.6f, 0.1f, 0.2f, 0.6f}, 0.9f, At(0));
  manager_->FlushAll(Context::Background());  // the writer is not running: its one slot fills
  RunWriter();
  StopWriter();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entities"), 1);
  const std::string dropped = Text("SELECT id FROM entities") ;
  auto drops = audit_.Payloads("entitymanager.persist_dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_THAT(drops[0], HasSubstr("{\"entity_id\":\""));
  // The audited entity must be the one that is missing from the store, whichever of the two was
  // flushed first.
  EXPECT_EQ(drops[0].find(dropped), std::string::npos);
}

// The service stops: its context has ended and the entities writer task
// has already drained and returned. What FlushAll then flushes still lands
// in the store, event and record, with none of the stopping context's
// cancellation.
TEST_F(BridgeTest, EntitiesFlushedAtShutdownAreStoredAfterTheWriterStopped) {
  UseRepositoryPersister();
  bridge_->ObserveVehicle("cam-1", "car", At(0), {0.1f, 0.1f, 0.2f, 0.2f}, 0.9f, Solid(100, 100));
  bridge_->ObservePerson("cam-1", Solid(100, 100), {0.6f, 0.1f, 0.2f, 0.6f}, 0.9f, At(0));
  // Nothing has been flushed yet, so the writer finds an empty queue and returns. A record queued
  // after this would never be stored.
  RunWriter();
  StopWriter();
  auto stopping = Context::Background().WithCancel();
  stopping.cancel();
  manager_->FlushAll(stopping.ctx);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entities"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entities WHERE event_id IS NULL OR event_id = ''"), 0);
  EXPECT_GE(Int("SELECT COUNT(*) FROM entity_observations"), 2);
  EXPECT_TRUE(audit_.Payloads("entitymanager.emit_failed").empty());
  EXPECT_TRUE(audit_.Payloads("entitymanager.persist_dropped").empty());
}

// The stop arrives while a sweep hands idle entities over, and the entities
// writer task stops with it: every entity still ends as an event and a
// stored record, the first one queued before the writer's last drain, the
// rest stored through the repository.
TEST_F(BridgeTest, StopDuringASweepStoresEveryEntity) {
  UseRepositoryPersister();
  auto stopping = Context::Background().WithCancel();
  bool writerStopped = false;
  // Replaces the callback set by Install with one that still calls the bridge, then stops the
  // service once, right after the first entity. The join inside the callback ensures that the
  // writer is gone before the second entity arrives.
  manager_->SetEmit([&](const Context& c, em::FlushedEntity f) {
    bridge_->OnFlushed(c, std::move(f));
    if (!writerStopped) {
      stopping.cancel();
      StopWriter();
      writerStopped = true;
    }
  });
  for (int i = 0; i < 3; ++i) {
    // The boxes start at 0, 0.3 and 0.6 and are 0.2 wide, so they never touch and stay three
    // entities.
    bridge_->ObservePerson("cam-1", Solid(100, 100), {0.3f * static_cast<float>(i), 0.1f, 0.2f, 0.6f}, 0.9f, At(0));
  }
  RunWriter();
  clock_->Set(At(4));
  manager_->Sweep(stopping.ctx);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 3);
  // Three rows prove that the later entities bypassed the queue, since nobody was left to drain
  // it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entities"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entities WHERE event_id IS NULL OR event_id = ''"), 0);
  EXPECT_TRUE(audit_.Payloads("entitymanager.emit_failed").empty());
  EXPECT_TRUE(audit_.Payloads("entitymanager.persist_dropped").empty());
}

TEST(EntityBridgeWithoutManager, EntryPointsDoNothing) {
  EntityBridge b(EntityBridgeOpts{});
  EXPECT_EQ(b.ObserveVehicle("cam", "car", SysTime{}, {0, 0, 0.1f, 0.1f}, 0.9f, Picture{}), 0);
  EXPECT_EQ(b.ObservePerson("cam", Picture{}, {0, 0, 0.1f, 0.1f}, 0.9f, SysTime{}), 0);
  b.ObservePlate("cam", "ABC1D23", "mercosul", {0, 0, 0.1f, 0.1f}, 0.5f, 0.5f, Picture{}, SysTime{});
  b.Install();
  EXPECT_EQ(b.FrameWidthMeters(), 10);
}

// One trajectory point makes no pair, so motion is absent. The text is compared as a whole, which
// also fixes the sorted keys, the times without a fraction and the empty crops list of a vehicle
// that has no picture.
TEST(EntityPayload, SingleSightingHasNoMotionAndWholeSecondTimes) {
  em::Entity e;
  e.ID = "e1";
  e.DeviceID = "cam";
  e.Kind = "vehicle";
  e.FirstSeen = e.LastSeen = FromUnixSeconds(1740830400);
  e.Vehicle = em::VehicleObs{{0.1f, 0.2f, 0.3f, 0.4f}, "car", 0.7f, e.FirstSeen};
  e.Trajectory = {{e.FirstSeen, {0.1f, 0.2f, 0.3f, 0.4f}, 0.7f, "coco"}};
  auto p = EntityPayload(e, 10);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p,
            R"({"crops":[],"duration_seconds":0.0,"entity_id":"e1","first_seen":"2025-03-01T12:00:00Z","kind":"vehicle",)"
            R"("last_seen":"2025-03-01T12:00:00Z","trajectory_points":1,)"
            R"("vehicle":{"bbox":{"H":0.4,"W":0.3,"X":0.1,"Y":0.2},"class":"car","score":0.7}})");
}

TEST(FindParent, SmallestContainingCandidate) {
  const std::vector<em::Rect> cands = {{0, 0, 1, 1}, {0.4f, 0.4f, 0.2f, 0.2f}, {0.3f, 0.3f, 0.2f, 0.2f}};
  // The child's centre (0.475, 0.475) lies in all three candidates; the two small ones tie on
  // area.
  auto p = FindParent(cands, {0.45f, 0.45f, 0.05f, 0.05f});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, cands[1]);  // equal area to cands[2]: the first stays
  EXPECT_EQ(*FindParent(cands, {0.9f, 0.9f, 0.05f, 0.05f}), cands[0]);
  // The centre, not the overlap, decides: (1.15, 1.15) is outside even the full frame.
  EXPECT_FALSE(FindParent(cands, {1.1f, 1.1f, 0.1f, 0.1f}));
  EXPECT_FALSE(FindParent({}, {0.1f, 0.1f, 0.1f, 0.1f}));
  // Edges count: a centre on the border is inside.
  EXPECT_TRUE(FindParent(std::vector<em::Rect>{{0.5f, 0.5f, 0.25f, 0.25f}}, {0.45f, 0.45f, 0.1f, 0.1f}));
}

}  // namespace
}  // namespace fp::inference
