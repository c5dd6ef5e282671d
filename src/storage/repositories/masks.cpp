#include "storage/repositories/masks.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

StoredMasks CameraMask::Get(const Context& ctx, std::string_view device_id, std::string_view stream) const {
  StoredMasks out;
  std::string masks, source;
  auto st = db_.QueryRow(ctx, "SELECT masks_json, source FROM camera_motion_masks WHERE device_id = ? AND stream = ?",
                         {device_id, stream}, [&](const Row& r) {
                           masks = r.Text(0);
                           source = r.Text(1);
                           return Ok();
                         });
  if (!st) {
    if (!Is(st.error(), storage::ErrNoRows())) out.Err = FailWrap("camera_motion_masks get", st.error());
    return out;
  }
  out.MasksJSON = std::move(masks);
  out.Source = std::move(source);
  return out;
}

Status CameraMask::Upsert(const Context& ctx, std::string_view device_id, std::string_view stream,
                          std::string_view masks_json, std::string_view source, int64_t updated_at) const {
  auto r = db_.Exec(ctx,
                    "INSERT INTO camera_motion_masks (device_id, stream, masks_json, source, updated_at) "
                    "VALUES (?, ?, ?, ?, ?) ON CONFLICT(device_id, stream) DO UPDATE SET "
                    "masks_json = excluded.masks_json, source = excluded.source, updated_at = excluded.updated_at",
                    {device_id, stream, masks_json, source, updated_at});
  if (!r) return FailWrap("camera_motion_masks upsert", r.error());
  return Ok();
}

StoredSuggestion CameraMaskSuggestions::Get(const Context& ctx, std::string_view device_id,
                                            std::string_view stream) const {
  StoredSuggestion out;
  std::string masks, stats;
  int64_t at = 0;
  auto st = db_.QueryRow(ctx,
                         "SELECT masks_json, stats_json, derived_at FROM camera_motion_mask_suggestions "
                         "WHERE device_id = ? AND stream = ?",
                         {device_id, stream}, [&](const Row& r) {
                           masks = r.Text(0);
                           stats = r.Text(1);
                           at = r.Int(2);
                           return Ok();
                         });
  if (!st) {
    if (!Is(st.error(), storage::ErrNoRows())) out.Err = FailWrap("camera_motion_mask_suggestions get", st.error());
    return out;
  }
  out.MasksJSON = std::move(masks);
  out.StatsJSON = std::move(stats);
  out.DerivedAt = at;
  return out;
}

Status CameraMaskSuggestions::Upsert(const Context& ctx, std::string_view device_id, std::string_view stream,
                                     std::string_view masks_json, std::string_view stats_json,
                                     int64_t derived_at) const {
  auto r = db_.Exec(ctx,
                    "INSERT INTO camera_motion_mask_suggestions (device_id, stream, masks_json, stats_json, "
                    "derived_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(device_id, stream) DO UPDATE SET "
                    "masks_json = excluded.masks_json, stats_json = excluded.stats_json, "
                    "derived_at = excluded.derived_at",
                    {device_id, stream, masks_json, stats_json, derived_at});
  if (!r) return FailWrap("camera_motion_mask_suggestions upsert", r.error());
  return Ok();
}

Status CameraMaskSuggestions::Delete(const Context& ctx, std::string_view device_id, std::string_view stream) const {
  auto r = db_.Exec(ctx, "DELETE FROM camera_motion_mask_suggestions WHERE device_id = ? AND stream = ?",
                    {device_id, stream});
  if (!r) return FailWrap("camera_motion_mask_suggestions delete", r.error());
  return Ok();
}

}  // namespace fp::repositories
