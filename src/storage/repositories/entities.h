#pragma once
// Tracked entities with their best observations, written when the entity
// manager flushes an entity (through the entities batch writer) and read by
// the console. An entity and its observations go in one transaction, so a
// reader never sees an entity without them. Times are written as given, in
// the agent's UTC text form, so the text comparisons of List and
// CountSince hold.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "storage/db.h"

namespace fp::repositories {

struct EntityBatchItem {
  domain::Entity Entity;
  std::vector<domain::EntityObservation> Observations;
};

// As JSON: "id", "device_id", "kind", "first_seen", "last_seen",
// "trajectory_n", "payload_json" and "event_id" (left out when empty).
struct EntityListItem {
  std::string ID;
  std::string DeviceID;
  std::string Kind;
  SysTime FirstSeen{};
  SysTime LastSeen{};
  int64_t TrajectoryN = 0;
  std::string PayloadJSON;
  std::string EventID;
};
void to_json(nlohmann::json& j, const EntityListItem& e);

struct EntityWithObservations {
  std::optional<domain::Entity> Entity;  // none when no such entity
  std::vector<domain::EntityObservation> Observations;
};

// "entities: nil db": the repository holds no database handle.
const Error& ErrEntitiesNilDB();

class EntitiesRepo {
 public:
  static constexpr int kDefaultListLimit = 100;
  static constexpr int kMaxListLimit = 1000;

  explicit EntitiesRepo(storage::DB db) : db_(std::move(db)) {}
  // Inside the caller's transaction: the entity, then each observation in
  // list order; stops at the first failing statement. Neither commits nor
  // rolls back.
  Status InsertTx(storage::Tx& tx, const EntityBatchItem& item) const;
  // InsertTx in a transaction of its own: all of the item or nothing.
  Status Insert(const Context& ctx, const EntityBatchItem& item) const;
  // Entities last seen at or after since, newest first; a limit outside
  // 1..1000 gives 100.
  Result<std::vector<EntityListItem>> List(const Context& ctx, SysTime since, int limit) const;
  Result<int64_t> CountSince(const Context& ctx, SysTime since) const;
  // The entity with its observations by role.
  Result<EntityWithObservations> Get(const Context& ctx, std::string_view id) const;

 private:
  mutable storage::DB db_;
};

inline EntitiesRepo NewEntities(storage::DB db) { return EntitiesRepo(std::move(db)); }

}  // namespace fp::repositories
