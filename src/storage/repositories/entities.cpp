#include "storage/repositories/entities.h"

#include <nlohmann/json.hpp>

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;

void to_json(nlohmann::json& j, const EntityListItem& e) {
  j = nlohmann::json{
      {"id", e.ID},
      {"device_id", e.DeviceID},
      {"kind", e.Kind},
      {"first_seen", FormatRFC3339(e.FirstSeen)},
      {"last_seen", FormatRFC3339(e.LastSeen)},
      {"trajectory_n", e.TrajectoryN},
      {"payload_json", e.PayloadJSON},
  };
  if (!e.EventID.empty()) j["event_id"] = e.EventID;
}

const Error& ErrEntitiesNilDB() {
  static const Error e = Error::Sentinel("entities: nil db");
  return e;
}

Status EntitiesRepo::InsertTx(storage::Tx& tx, const EntityBatchItem& item) const {
  const Context bg = Context::Background();
  const domain::Entity& e = item.Entity;
  auto r = tx.Exec(bg,
                   "INSERT INTO entities (id, device_id, kind, first_seen, last_seen, trajectory_n, payload_json, "
                   "event_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {e.ID, e.DeviceID, e.Kind, FormatDBTime(e.FirstSeen), FormatDBTime(e.LastSeen), e.TrajectoryN,
                    e.PayloadJSON, NullIfEmpty(e.EventID)});
  if (!r) return FailWrap("entities insert", r.error());
  for (const auto& o : item.Observations) {
    auto res = tx.Exec(bg,
                       "INSERT INTO entity_observations (entity_id, role, source, observed_at, bbox_x, bbox_y, "
                       "bbox_w, bbox_h, score, meta_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {o.EntityID, o.Role, o.Source, FormatDBTime(o.ObservedAt), static_cast<double>(o.BBoxX),
                        static_cast<double>(o.BBoxY), static_cast<double>(o.BBoxW), static_cast<double>(o.BBoxH),
                        static_cast<double>(o.Score), o.MetaJSON});
    if (!res) return FailWrap(fmt::format("entity_observations insert ({}/{})", o.EntityID, o.Role), res.error());
  }
  return Ok();
}

Status EntitiesRepo::Insert(const Context& ctx, const EntityBatchItem& item) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("entities begin", tx.error());
  if (auto st = InsertTx(*tx, item); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

Result<std::vector<EntityListItem>> EntitiesRepo::List(const Context& ctx, SysTime since, int limit) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  std::vector<EntityListItem> out;
  bool scan_failed = false;
  auto st = db_.Query(ctx,
                      "SELECT id, device_id, kind, first_seen, last_seen, trajectory_n, payload_json, "
                      "COALESCE(event_id, '') FROM entities WHERE last_seen >= ? ORDER BY last_seen DESC LIMIT ?",
                      {FormatDBTime(since), limit}, [&](const Row& r) -> Status {
                        EntityListItem e;
                        e.ID = r.Text(0);
                        e.DeviceID = r.Text(1);
                        e.Kind = r.Text(2);
                        auto first = ReadTime(r, 3);
                        auto last = ReadTime(r, 4);
                        if (!first || !last) {
                          scan_failed = true;
                          return FailWrap("entities scan", first ? last.error() : first.error());
                        }
                        e.FirstSeen = *first;
                        e.LastSeen = *last;
                        e.TrajectoryN = r.Int(5);
                        e.PayloadJSON = r.Text(6);
                        e.EventID = r.Text(7);
                        out.push_back(std::move(e));
                        return Ok();
                      });
  if (!st) {
    if (scan_failed) return Fail(st.error());
    return FailWrap("entities list", st.error());
  }
  return out;
}

Result<int64_t> EntitiesRepo::CountSince(const Context& ctx, SysTime since) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  int64_t n = 0;
  auto st = db_.QueryRow(ctx, "SELECT COUNT(*) FROM entities WHERE last_seen >= ?", {FormatDBTime(since)},
                         [&](const Row& r) {
                           n = r.Int(0);
                           return Ok();
                         });
  if (!st) return FailWrap("entities count", st.error());
  return n;
}

Result<EntityWithObservations> EntitiesRepo::Get(const Context& ctx, std::string_view id) const {
  if (!db_.Valid()) return Fail(ErrEntitiesNilDB());
  EntityWithObservations out;
  domain::Entity e;
  auto st = db_.QueryRow(ctx,
                         "SELECT id, device_id, kind, first_seen, last_seen, trajectory_n, payload_json, "
                         "COALESCE(event_id, ''), created_at FROM entities WHERE id = ?",
                         {id}, [&](const Row& r) -> Status {
                           e.ID = r.Text(0);
                           e.DeviceID = r.Text(1);
                           e.Kind = r.Text(2);
                           auto first = ReadTime(r, 3);
                           if (!first) return Fail(first.error());
                           auto last = ReadTime(r, 4);
                           if (!last) return Fail(last.error());
                           auto created = ReadTime(r, 8);
                           if (!created) return Fail(created.error());
                           e.FirstSeen = *first;
                           e.LastSeen = *last;
                           e.TrajectoryN = static_cast<int>(r.Int(5));
                           e.PayloadJSON = r.Text(6);
                           e.EventID = r.Text(7);
                           e.CreatedAt = *created;
                           return Ok();
                         });
  if (!st) {
    if (Is(st.error(), storage::ErrNoRows())) return out;
    return FailWrap("entities get", st.error());
  }
  out.Entity = std::move(e);

  bool scan_failed = false;
  st = db_.Query(ctx,
                 "SELECT entity_id, role, source, observed_at, bbox_x, bbox_y, bbox_w, bbox_h, score, meta_json "
                 "FROM entity_observations WHERE entity_id = ? ORDER BY role ASC",
                 {id}, [&](const Row& r) -> Status {
                   domain::EntityObservation o;
                   o.EntityID = r.Text(0);
                   o.Role = r.Text(1);
                   o.Source = r.Text(2);
                   auto at = ReadTime(r, 3);
                   if (!at) {
                     scan_failed = true;
                     return FailWrap("entity_observations scan", at.error());
                   }
                   o.ObservedAt = *at;
                   o.BBoxX = static_cast<float>(r.Double(4));
                   o.BBoxY = static_cast<float>(r.Double(5));
                   o.BBoxW = static_cast<float>(r.Double(6));
                   o.BBoxH = static_cast<float>(r.Double(7));
                   o.Score = static_cast<float>(r.Double(8));
                   o.MetaJSON = r.Text(9);
                   out.Observations.push_back(std::move(o));
                   return Ok();
                 });
  if (!st) {
    if (scan_failed) return Fail(st.error());
    return FailWrap("entity_observations list", st.error());
  }
  return out;
}

}  // namespace fp::repositories
