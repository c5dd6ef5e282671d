/*
 * Reads and writes two tables that hold one row per device and stream, one for masks and one for
 * suggested masks. Reads go through QueryOne and then OrDefault, which turns its nested result
 * into a plain struct; writes are single statements run through ExecAs. The label given to either
 * call names the table and the operation, and error texts start with it.
 */
#include "storage/repositories/masks.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

namespace {
// A read that never leaves the caller without a value: the stored one, or
// the type's defaults, with Err set when the read failed.
template <class T>
T OrDefault(Result<std::optional<T>> r) {
  // The outer Result says whether the query worked, the inner optional whether a row was found.
  // Only a failed query sets Err.
  if (!r) {
    T out;
    out.Err = Fail(r.error());
    return out;
  }
  return r->value_or(T{});
}
}  // namespace

StoredMasks CameraMask::Get(const Context& ctx, std::string_view device_id, std::string_view stream) const {
  // The scan targets follow the column order of the SELECT, so a change to one needs the same
  // change in the other.
  auto m = storage::QueryOne<StoredMasks>(
      db_, ctx, "camera_motion_masks get",
      "SELECT masks_json, source FROM camera_motion_masks WHERE device_id = ? AND stream = ?", {device_id, stream},
      [](const Row& r, StoredMasks& m) { return r.Scan(&m.MasksJSON, &m.Source); });
  return OrDefault(std::move(m));
}

Status CameraMask::Upsert(const Context& ctx, std::string_view device_id, std::string_view stream,
                          std::string_view masks_json, std::string_view source, int64_t updated_at) const {
  // A second write for the same device and stream lands in the conflict branch and replaces all
  // three value columns, so the pair keeps a single row.
  return storage::ExecAs(db_, ctx, "camera_motion_masks upsert",
                         "INSERT INTO camera_motion_masks (device_id, stream, masks_json, source, updated_at) "
                         "VALUES (?, ?, ?, ?, ?) ON CONFLICT(device_id, stream) DO UPDATE SET "
                         "masks_json = excluded.masks_json, source = excluded.source, updated_at = excluded.updated_at",
                         {device_id, stream, masks_json, source, updated_at});
}

StoredSuggestion CameraMaskSuggestions::Get(const Context& ctx, std::string_view device_id,
                                            std::string_view stream) const {
  auto s = storage::QueryOne<StoredSuggestion>(
      db_, ctx, "camera_motion_mask_suggestions get",
      "SELECT masks_json, stats_json, derived_at FROM camera_motion_mask_suggestions WHERE device_id = ? AND stream = ?",
      {device_id, stream},
      [](const Row& r, StoredSuggestion& s) { return r.Scan(&s.MasksJSON, &s.StatsJSON, &s.DerivedAt); });
  return OrDefault(std::move(s));
}

Status CameraMaskSuggestions::Upsert(const Context& ctx, std::string_view device_id, std::string_view stream,
                                     std::string_view masks_json, std::string_view stats_json,
                                     int64_t derived_at) const {
  // Masks, stats and time are replaced together, so the stats in a row belong to the masks they
  // were written with.
  return storage::ExecAs(db_, ctx, "camera_motion_mask_suggestions upsert",
                         "INSERT INTO camera_motion_mask_suggestions (device_id, stream, masks_json, stats_json, "
                         "derived_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(device_id, stream) DO UPDATE SET "
                         "masks_json = excluded.masks_json, stats_json = excluded.stats_json, "
                         "derived_at = excluded.derived_at",
                         {device_id, stream, masks_json, stats_json, derived_at});
}

Status CameraMaskSuggestions::Delete(const Context& ctx, std::string_view device_id, std::string_view stream) const {
  // Both key columns must match, so deleting the empty stream's suggestion leaves those of the
  // device's named streams in place.
  return storage::ExecAs(db_, ctx, "camera_motion_mask_suggestions delete",
                         "DELETE FROM camera_motion_mask_suggestions WHERE device_id = ? AND stream = ?",
                         {device_id, stream});
}

}  // namespace fp::repositories
