#include "inference/tuning/provider.h"

#include <mutex>

namespace fp::tuning {

CachedProvider::CachedProvider(const Store& store) : store_(store), fallback_(Defaults()) {}

Result<std::unique_ptr<CachedProvider>> CachedProvider::New(const Context& ctx, const Store& store) {
  std::unique_ptr<CachedProvider> p(new CachedProvider(store));
  if (Status s = p->Refresh(ctx); !s) return std::unexpected(s.error());
  return p;
}

Status CachedProvider::Refresh(const Context& ctx) {
  auto rows = store_.List(ctx);
  if (!rows) return std::unexpected(rows.error());
  // Built before the lock is taken so a slow store never holds up readers.
  Map fresh;
  fresh.reserve(rows->size());
  for (const StoredTuning& row : *rows) fresh.insert_or_assign(row.DeviceID, FromStored(row));
  std::unique_lock lk(mu_);
  by_device_.swap(fresh);
  return Ok();
}

void CachedProvider::Invalidate(const Context& ctx, std::string_view device_id) {
  auto row = store_.Get(ctx, device_id);
  std::unique_lock lk(mu_);
  if (!row) {
    if (auto it = by_device_.find(device_id); it != by_device_.end()) by_device_.erase(it);
    return;
  }
  by_device_.insert_or_assign(std::string(device_id), FromStored(*row));
}

Tuning CachedProvider::For(std::string_view device_id) const {
  std::shared_lock lk(mu_);
  if (auto it = by_device_.find(device_id); it != by_device_.end()) return it->second;
  return fallback_;
}

}  // namespace fp::tuning
