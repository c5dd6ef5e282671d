/*
 * Stores an entity together with its observations and reads them back for lists, counts and single
 * lookups. Insert opens a transaction, runs InsertTx in it and commits, while a batch can call
 * InsertTx itself to put several items in one transaction. Times go in as text and are compared as
 * text, so bounds and rows must share one format, that of FormatDBTime. An empty event id is
 * stored as NULL and read back as empty text.
 */
#include "storage/repositories/entities.h"

#include <nlohmann/json.hpp>

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;

// A list item is the stored entity without its creation time, and reads
// like the entity.
void to_json(nlohmann::json& j, const EntityListItem& e) {
  domain::to_json(j, domain::Entity{.ID = e.ID,
                                    .DeviceID = e.DeviceID,
                                    .Kind = e.Kind,
                                    .FirstSeen = e.FirstSeen,
                                    .LastSeen = e.LastSeen,
                                    .TrajectoryN = static_cast<int>(e.TrajectoryN),
                                    .PayloadJSON = e.PayloadJSON,
                                    .EventID = e.EventID});
  // The entity's own conversion writes the creation time too; it is not filled in above, so a zero
  // time would show without this.
  j.erase("created_at");
}

// Insert, List, CountSince and Get return this before using the handle; InsertTx needs none, as it
// works on the caller's transaction.
FP_DEFINE_SENTINEL(ErrEntitiesNilDB, "entities: nil db")

Status EntitiesRepo::InsertTx(storage::Tx& tx, const EntityBatchItem& item) const {
  const Context bg = Context::Background();
  const domain::Entity& e = item.Entity;
  if (auto st = storage::ExecAs(tx, bg, "entities insert",
                                "INSERT INTO entities (id, device_id, kind, first_seen, last_seen, trajectory_n, "
                                "payload_json, event_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                {e.ID, e.DeviceID, e.Kind, FormatDBTime(e.FirstSeen), FormatDBTime(e.LastSeen),
                                 e.TrajectoryN, e.PayloadJSON, NullIfEmpty(e.EventID)});
      !st) {
    return st;
  }
  // Each row takes its key from o.EntityID, not from the entity just inserted, so the caller must
  // set the two alike. The error text names the pair, as in "e1/vehicle", to tell which
  // observation failed.
  for (const auto& o : item.Observations) {
    if (auto st = storage::ExecAs(tx, bg, fmt::format("entity_observations insert ({}/{})", o.EntityID, o.Role),
                                  "INSERT INTO entity_observations (entity_id, role, source, observed_at, bbox_x, "
                                  "bbox_y, bbox_w, bbox_h, score, meta_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  {o.EntityID, o.Role, o.Source, FormatDBTime(o.ObservedAt),
                                   static_cast<double>(o.BBoxX), static_cast<double>(o.BBoxY),
                                   static_cast<double>(o.BBoxW), static_cast<double>(o.BBoxH),
                                   static_cast<double>(o.Score), o.MetaJSON});
        !st) {
      return st;
    }
  }
  return Ok();
}

Status EntitiesRepo::Insert(const Context& ctx, const EntityBatchItem& item) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("entities begin", tx.error());
  // The rollback's own result is dropped so that the caller gets the insert's error.
  if (auto st = InsertTx(*tx, item); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

Result<std::vector<EntityListItem>> EntitiesRepo::List(const Context& ctx, SysTime since, int limit) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  // Out of range means the default, not the nearest bound: 5000 gives 100, not 1000.
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  return storage::QueryAll<EntityListItem>(
      db_, ctx, "entities list",
      "SELECT id, device_id, kind, first_seen, last_seen, trajectory_n, payload_json, "
      "COALESCE(event_id, '') FROM entities WHERE last_seen >= ? ORDER BY last_seen DESC LIMIT ?",
      {FormatDBTime(since), limit}, [](const Row& r, EntityListItem& e) {
        // One unreadable time fails the whole list, with "entities scan" telling it apart from a
        // failed query.
        return WrapFailure("entities scan", r.Scan(&e.ID, &e.DeviceID, &e.Kind, DBTime{&e.FirstSeen},
                                                   DBTime{&e.LastSeen}, &e.TrajectoryN, &e.PayloadJSON, &e.EventID));
      });
}

// The bound is inclusive as in List, but there is no limit, so the count can exceed a list's
// length.
Result<int64_t> EntitiesRepo::CountSince(const Context& ctx, SysTime since) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  return storage::QueryInt(db_, ctx, "entities count", "SELECT COUNT(*) FROM entities WHERE last_seen >= ?",
                           {FormatDBTime(since)});
}

Result<EntityWithObservations> EntitiesRepo::Get(const Context& ctx, std::string_view id) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  EntityWithObservations out;
  auto e = storage::QueryOne<domain::Entity>(
      db_, ctx, "entities get",
      "SELECT id, device_id, kind, first_seen, last_seen, trajectory_n, payload_json, "
      "COALESCE(event_id, ''), created_at FROM entities WHERE id = ?",
      {id}, [](const Row& r, domain::Entity& e) {
        return r.Scan(&e.ID, &e.DeviceID, &e.Kind, DBTime{&e.FirstSeen}, DBTime{&e.LastSeen}, &e.TrajectoryN,
                      &e.PayloadJSON, &e.EventID, DBTime{&e.CreatedAt});
      });
  if (!e) return Fail(e.error());
  // An unknown id is a success with no entity and no observations.
  if (!*e) return out;
  out.Entity = std::move(*e);

  auto obs = storage::QueryAll<domain::EntityObservation>(
      db_, ctx, "entity_observations list",
      "SELECT entity_id, role, source, observed_at, bbox_x, bbox_y, bbox_w, bbox_h, score, meta_json "
      "FROM entity_observations WHERE entity_id = ? ORDER BY role ASC",
      {id}, [](const Row& r, domain::EntityObservation& o) {
        return WrapFailure("entity_observations scan",
                           r.Scan(&o.EntityID, &o.Role, &o.Source, DBTime{&o.ObservedAt}, &o.BBoxX, &o.BBoxY,
                                  &o.BBoxW, &o.BBoxH, &o.Score, &o.MetaJSON));
      });
  if (!obs) return Fail(obs.error());
  out.Observations = std::move(*obs);
  return out;
}

}  // namespace fp::repositories
