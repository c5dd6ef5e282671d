/*
 * Connects the entity manager to the rest of the pipeline in both directions. On the way in, the
 * Observe methods pack a detection into one observation and hand it to the manager, two of them
 * returning a speed. On the way out, the callback set by Install receives a flushed entity,
 * renders its payload, emits an event and then persists the entity with that event's ID. Emission
 * has to come before persistence because the record carries the ID, yet a failed emission does not
 * stop the record.
 */
#include "inference/entity_bridge.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/timefmt.h"
#include "inference/blob_writer.h"
#include "jsonpool/jsonpool.h"
#include "storage/batchwriter/batchwriter.h"

namespace fp::inference {

namespace em = entitymanager;
using nlohmann::json;

namespace {

// Offers two ways to save an entity: Submit puts it on the writer's queue and may refuse, while
// Store inserts it directly when there is a repository and falls back to the queue otherwise.
class WriterPersister final : public EntityPersister {
 public:
  WriterPersister(std::shared_ptr<batchwriter::BatchWriter<repositories::EntityBatchItem>> w,
                  std::shared_ptr<const repositories::EntitiesRepo> repo)
      : w_(std::move(w)), repo_(std::move(repo)) {}
  // A missing writer answers false, the same as a refused item, so callers need one check for
  // both.
  bool Submit(repositories::EntityBatchItem item) override { return w_ && w_->Submit(std::move(item)); }
  Status Store(const Context& ctx, const repositories::EntityBatchItem& item) override {
    // With a repository its result is final: a failed insert is returned and not retried through
    // the queue.
    if (repo_) return repo_->Insert(ctx, item);
    if (Submit(item)) return Ok();
    return Fail("entity persister: queue full");
  }

 private:
  std::shared_ptr<batchwriter::BatchWriter<repositories::EntityBatchItem>> w_;
  std::shared_ptr<const repositories::EntitiesRepo> repo_;
};

json BoxJSON(const em::Rect& r) {
  return json{{"X", F32(r.X)}, {"Y", F32(r.Y)}, {"W", F32(r.W)}, {"H", F32(r.H)}};
}

json LandmarksJSON(const std::array<float, 10>& l) {
  json a = json::array();
  for (float v : l) a.push_back(F32(v));
  return a;
}

// A crop with no usable pixels travels as an empty crop.
Picture OrEmpty(const Picture& p) { return p.Valid() ? p : Picture{}; }

// The members every observation carries, whatever its kind.
em::Observation BaseObservation(std::string_view deviceID, const char* kind, const char* source, SysTime at,
                                const em::Rect& box, const Picture& crop) {
  em::Observation o;
  o.DeviceID = std::string(deviceID);
  o.Kind = kind;
  o.Source = source;
  o.At = at;
  o.BBox = box;
  o.Crop = OrEmpty(crop);
  return o;
}

// A value that cannot be marshalled becomes an empty string, so the observation row is kept
// without its details.
std::string Meta(const json& j) {
  auto s = jsonpool::Marshal(j);
  return s ? *s : std::string();
}

}  // namespace

std::shared_ptr<EntityPersister> BatchWriterPersister(
    std::shared_ptr<batchwriter::BatchWriter<repositories::EntityBatchItem>> writer,
    std::shared_ptr<const repositories::EntitiesRepo> repo) {
  return std::make_shared<WriterPersister>(std::move(writer), std::move(repo));
}

// Renders what is known of the entity as JSON. A part it lacks is left out rather than written as
// null, so readers must test for the member. A marshalling failure is returned, and OnFlushed then
// falls back to "{}".
Result<std::string> EntityPayload(const em::Entity& e, float frameWidthMeters) {
  json p = json::object();
  p["entity_id"] = e.ID;
  p["kind"] = e.Kind;
  p["duration_seconds"] = std::chrono::duration<double>(e.Duration()).count();
  p["first_seen"] = FormatRFC3339(e.FirstSeen);
  p["last_seen"] = FormatRFC3339(e.LastSeen);
  p["trajectory_points"] = e.Trajectory.size();
  p["crops"] = e.CropNames();
  const em::MotionProfile m = e.MotionWithCalibration(frameWidthMeters);
  // Without motion points there is no "motion" member at all, which keeps an unmeasured entity
  // apart from one that stood still.
  if (m.Points > 0) {
    json mj = {{"avg_speed", F32(m.AvgSpeed)},
               {"peak_speed", F32(m.PeakSpeed)},
               {"direction_rad", F32(m.DirectionRad)},
               {"samples", m.Points}};
    // The km/h pair is written together as soon as one of the two is above zero, and left out when
    // neither is.
    if (m.AvgSpeedKmh > 0 || m.PeakSpeedKmh > 0) {
      mj["avg_speed_kmh"] = F32(m.AvgSpeedKmh);
      mj["peak_speed_kmh"] = F32(m.PeakSpeedKmh);
    }
    p["motion"] = std::move(mj);
  }
  if (e.Vehicle) {
    p["vehicle"] = {{"bbox", BoxJSON(e.Vehicle->BBox)}, {"class", e.Vehicle->Class}, {"score", F32(e.Vehicle->Score)}};
  }
  // A plate enters the payload with exactly seven bytes of text and a known format: "ABC1D23" with
  // a format passes, a six-character reading does not. EntityRecord has no such test, so the
  // rejected reading still gets its observation row.
  if (e.Plate && e.Plate->Text.size() == 7 && !e.Plate->Format.empty()) {
    p["plate"] = {{"bbox", BoxJSON(e.Plate->BBox)},
                  {"text", e.Plate->Text},
                  {"ocr_score", F32(e.Plate->OCRScore)},
                  {"det_score", F32(e.Plate->DetScore)},
                  {"format", e.Plate->Format}};
  }
  if (e.Person) p["person"] = {{"bbox", BoxJSON(e.Person->BBox)}, {"score", F32(e.Person->Score)}};
  if (e.Face) {
    p["face"] = {{"bbox", BoxJSON(e.Face->BBox)}, {"score", F32(e.Face->Score)}, {"landmarks", LandmarksJSON(e.Face->Landmarks)}};
  }
  return jsonpool::Marshal(p);
}

// Chooses the event's pictures and main box from the entity. The event is dated to when the entity
// was first seen, not to when it was flushed.
EmitInput EntityEmitInput(const em::Entity& e, std::string payload) {
  EmitInput in;
  in.DeviceID = e.DeviceID;
  in.Kind = e.Kind;
  in.CapturedAt = e.FirstSeen;
  in.PayloadJSON = std::move(payload);
  // Roles that may supply the snapshot, best first. A person seen just by the face gets the face
  // crop. If none of the listed roles has a crop the snapshot stays empty, and Emit then fails
  // with an invalid frame.
  std::vector<const char*> order;
  if (e.Kind == em::kRolePerson) {
    order = {em::kRolePerson, em::kRoleFace};
  } else if (e.Kind == em::kRoleVehicle) {
    order = {em::kRoleVehicle, em::kRolePlate};
  } else {
    order = {em::kRoleVehicle, em::kRolePlate, em::kRolePerson, em::kRoleFace};
  }
  for (const char* role : order) {
    if (e.HasCrop(role)) {
      in.Snapshot = e.CropOf(role);
      break;
    }
  }
  // The crop chosen as snapshot is listed here as well, so it is stored both as snapshot.jpg and
  // under its own crop name.
  for (const auto& name : e.CropNames()) in.Crops.push_back(NamedCrop{name, e.CropOf(name)});
  in.JPEGQuality = 0;
  // Goes by which parts are present, not by the entity's kind, with the vehicle first. With no
  // part the box keeps its default. The view is left at the whole picture, so the boxes are taken
  // as fractions of it.
  if (e.Vehicle) {
    in.PrimaryBBox = e.Vehicle->BBox;
  } else if (e.Person) {
    in.PrimaryBBox = e.Person->BBox;
  } else if (e.Plate) {
    in.PrimaryBBox = e.Plate->BBox;
  } else if (e.Face) {
    in.PrimaryBBox = e.Face->BBox;
  }
  if (e.Face) in.FaceEmbedding = e.Face->Embedding;
  return in;
}

// Builds the entity row and up to one observation row per role. An empty eventID means no event
// was stored, because emission failed or was skipped as a repeat.
repositories::EntityBatchItem EntityRecord(const em::Entity& e, const std::string& payload, const std::string& eventID,
                                           SysTime createdAt) {
  repositories::EntityBatchItem item;
  item.Entity.ID = e.ID;
  item.Entity.DeviceID = e.DeviceID;
  item.Entity.Kind = e.Kind;
  item.Entity.FirstSeen = e.FirstSeen;
  item.Entity.LastSeen = e.LastSeen;
  item.Entity.TrajectoryN = static_cast<int>(e.Trajectory.size());
  item.Entity.PayloadJSON = payload;
  item.Entity.EventID = eventID;
  item.Entity.CreatedAt = createdAt;
  // Fills the members the four roles share; the caller supplies the role's own score and details.
  auto row = [&](const char* role, const char* source, SysTime at, const em::Rect& box, float score,
                 std::string meta) {
    domain::EntityObservation o;
    o.EntityID = e.ID;
    o.Role = role;
    o.Source = source;
    o.ObservedAt = at;
    o.BBoxX = box.X;
    o.BBoxY = box.Y;
    o.BBoxW = box.W;
    o.BBoxH = box.H;
    o.Score = score;
    o.MetaJSON = std::move(meta);
    item.Observations.push_back(std::move(o));
  };
  if (e.Vehicle) {
    row("vehicle", "coco", e.Vehicle->At, e.Vehicle->BBox, e.Vehicle->Score, Meta(json{{"class", e.Vehicle->Class}}));
  }
  if (e.Plate) {
    // The row's single score is that of the text reading; the detection score is kept in the
    // details, beside a copy of the reading score.
    row("plate", "plate", e.Plate->At, e.Plate->BBox, e.Plate->OCRScore,
        Meta(json{{"det_score", F32(e.Plate->DetScore)},
                  {"format", e.Plate->Format},
                  {"ocr_score", F32(e.Plate->OCRScore)},
                  {"text", e.Plate->Text}}));
  }
  if (e.Person) row("person", "coco", e.Person->At, e.Person->BBox, e.Person->Score, "{}");
  if (e.Face) {
    row("face", "scrfd", e.Face->At, e.Face->BBox, e.Face->Score,
        Meta(json{{"landmarks", LandmarksJSON(e.Face->Landmarks)}}));
  }
  return item;
}

EntityBridge::EntityBridge(EntityBridgeOpts opts)
    : opts_(std::move(opts)),
      clock_(OrSystem(opts_.Clock)),
      frameWidth_(opts_.FrameWidthMeters == 0 ? kDefaultFrameWidthMeters
                                              : (opts_.FrameWidthMeters < 0 ? 0.0f : opts_.FrameWidthMeters)) {}

// Returns the entity's latest instant speed as the manager computes it with this observation.
// Without a manager the result is 0, which a caller cannot tell from standing still.
float EntityBridge::ObserveVehicle(std::string_view deviceID, std::string_view className, SysTime at,
                                   const em::Rect& box, float score, const Picture& crop) {
  if (!opts_.Manager) return 0;
  em::Observation o = BaseObservation(deviceID, em::kRoleVehicle, "coco", at, box, crop);
  o.Class = std::string(className);
  o.Score = score;
  return opts_.Manager->ObserveAndProfile(o).LastInstantSpeed;
}

float EntityBridge::ObservePerson(std::string_view deviceID, const Picture& crop, const em::Rect& box, float score,
                                  SysTime at) {
  if (!opts_.Manager) return 0;
  em::Observation o = BaseObservation(deviceID, em::kRolePerson, "coco", at, box, crop);
  o.Score = score;
  return opts_.Manager->ObserveAndProfile(o).LastInstantSpeed;
}

// Uses the manager's plain Observe, since no speed is returned for a plate. The two scores stay
// separate because the payload and the record report both.
void EntityBridge::ObservePlate(std::string_view deviceID, std::string_view text, std::string_view format,
                                const em::Rect& box, float detScore, float ocrScore, const Picture& crop, SysTime at) {
  if (!opts_.Manager) return;
  em::Observation o = BaseObservation(deviceID, em::kRolePlate, "plate", at, box, crop);
  o.OCRText = std::string(text);
  o.Format = std::string(format);
  o.DetScore = detScore;
  o.OCRScore = ocrScore;
  opts_.Manager->Observe(o);
}

void EntityBridge::ObserveFace(std::string_view deviceID, std::vector<float> embedding, SysTime at,
                               const em::Rect& box, float score, const std::array<float, 10>& landmarks,
                               const Picture& crop) {
  if (!opts_.Manager) return;
  em::Observation o = BaseObservation(deviceID, em::kRoleFace, "scrfd", at, box, crop);
  // The embedding was taken by value, so it can be moved in here without another copy.
  o.Embedding = std::move(embedding);
  o.Score = score;
  o.Landmarks = landmarks;
  opts_.Manager->Observe(o);
}

// The entity is taken by value and lives until the method returns, so the reference below stays
// valid through emission and persistence. Failures end up in the audit log, as there is no result
// to return.
void EntityBridge::OnFlushed(const Context& ctx, em::FlushedEntity flushed) {
  const em::Entity& e = flushed.Entity;
  auto built = EntityPayload(e, frameWidth_);
  const std::string payload = built ? *built : std::string("{}");

  std::string eventID;
  // A missing emitter is turned into an error here, so it takes the same path as a failed
  // emission. A skipped repeat counts as success with an empty ID and is not audited again.
  Result<domain::Event> ev =
      opts_.Emitter ? opts_.Emitter->Emit(ctx, EntityEmitInput(e, payload)) : Fail("entity bridge: no event emitter");
  if (!ev) {
    Audit(opts_.Audit, "entitymanager.emit_failed",
          JsonObject().Str("entity_id", e.ID).Str("error", ev.error().Text()).Text());
  } else {
    eventID = ev->ID;
  }

  if (!opts_.Persister) return;
  auto record = EntityRecord(e, payload, eventID, clock_->Now());
  // A final flush goes through Store, which can write directly and gives a reason on failure.
  // Other flushes are queued, and a refused item is dropped with an audit record that has no error
  // text.
  if (flushed.Final) {
    if (auto st = opts_.Persister->Store(ctx, record); !st) {
      Audit(opts_.Audit, "entitymanager.persist_dropped",
            JsonObject().Str("entity_id", e.ID).Str("error", st.error().Text()).Text());
    }
    return;
  }
  if (!opts_.Persister->Submit(std::move(record))) {
    Audit(opts_.Audit, "entitymanager.persist_dropped", JsonObject().Str("entity_id", e.ID).Text());
  }
}

void EntityBridge::Install() {
  if (!opts_.Manager) return;
  // The callback keeps a plain pointer to this bridge, so the bridge must stay alive and at the
  // same address for as long as the manager may flush.
  opts_.Manager->SetEmit([this](const Context& ctx, em::FlushedEntity f) { OnFlushed(ctx, std::move(f)); });
}

}  // namespace fp::inference
