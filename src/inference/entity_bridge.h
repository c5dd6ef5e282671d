#pragma once
// Connects the entity manager to the rest of the inference service. On the
// way in, the runners' detections become observations; on the way out,
// every flushed entity becomes one event (through the emitter) and one
// stored entity record with its best sightings (through the persister).
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "entitymanager/manager.h"
#include "inference/emit_types.h"
#include "inference/emitter.h"
#include "storage/repositories/entities.h"

namespace fp::batchwriter {
template <typename T>
class BatchWriter;
}

namespace fp::inference {

// Frame width used for km/h figures when the option is 0.
inline constexpr float kDefaultFrameWidthMeters = 10;

// Stores flushed entities.
class EntityPersister {
 public:
  virtual ~EntityPersister() = default;
  // Queues the record; false when it was refused.
  virtual bool Submit(repositories::EntityBatchItem item) = 0;
  // Stores the record before returning: the path of the entities flushed
  // while the service stops, when a queue's writer may already have
  // drained and would never take the record.
  virtual Status Store(const Context& ctx, const repositories::EntityBatchItem& item) = 0;
};

// The entities batch writer as a persister (it refuses when its queue is
// full). Store writes through the repository; without one it queues the
// record like Submit.
std::shared_ptr<EntityPersister> BatchWriterPersister(
    std::shared_ptr<batchwriter::BatchWriter<repositories::EntityBatchItem>> writer,
    std::shared_ptr<const repositories::EntitiesRepo> repo = nullptr);

// The entity event payload (keys sorted, no trailing newline).
Result<std::string> EntityPayload(const entitymanager::Entity& e, float frameWidthMeters);

// The input the emitter gets for a flushed entity (pixels shared, not
// copied).
EmitInput EntityEmitInput(const entitymanager::Entity& e, std::string payload);

// The stored record of a flushed entity with one observation row per best
// sighting held (vehicle, plate, person, face).
repositories::EntityBatchItem EntityRecord(const entitymanager::Entity& e, const std::string& payload,
                                           const std::string& eventID, SysTime createdAt);

struct EntityBridgeOpts {
  std::shared_ptr<entitymanager::Manager> Manager;  // absent: the entry points do nothing
  std::shared_ptr<EventEmitter> Emitter;
  std::shared_ptr<EntityPersister> Persister;       // absent: records are not stored
  AuditFunc Audit;                                  // may be absent
  // Metres the frame spans for km/h figures: 0 gives 10, negative none.
  float FrameWidthMeters = 0;
  std::shared_ptr<fp::Clock> Clock;                 // record creation times; system clock when absent
};

class EntityBridge {
 public:
  explicit EntityBridge(EntityBridgeOpts opts);

  // Entry points of the runners, with boxes as fractions of the whole
  // picture (each task's view mapped out, so a plate found in the plate
  // task's region meets the vehicle found in the vehicle task's); each does
  // nothing (and returns 0) without an entity manager. The two container kinds return the entity's last
  // instant speed.
  float ObserveVehicle(std::string_view deviceID, std::string_view className, SysTime at,
                       const entitymanager::Rect& box, float score, const Picture& crop);
  float ObservePerson(std::string_view deviceID, const Picture& crop, const entitymanager::Rect& box, float score,
                      SysTime at);
  void ObservePlate(std::string_view deviceID, std::string_view text, std::string_view format,
                    const entitymanager::Rect& box, float detScore, float ocrScore, const Picture& crop, SysTime at);
  void ObserveFace(std::string_view deviceID, std::vector<float> embedding, SysTime at, const entitymanager::Rect& box,
                   float score, const std::array<float, 10>& landmarks, const Picture& crop);

  // Stores one flushed entity: its event, then its record (queued, or for a
  // final flush stored at once).
  void OnFlushed(const Context& ctx, entitymanager::FlushedEntity flushed);
  // Installs OnFlushed as the manager's emit callback (the bridge must
  // outlive the manager's sweeps).
  void Install();
  float FrameWidthMeters() const { return frameWidth_; }

 private:
  EntityBridgeOpts opts_;
  std::shared_ptr<fp::Clock> clock_;
  float frameWidth_;
};

}  // namespace fp::inference
