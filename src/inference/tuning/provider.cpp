#include "inference/tuning/provider.h"

#include <mutex>

namespace fp::tuning {

CachedProvider::CachedProvider(const Store& store) : store_(store), fallback_(Defaults()) {}

Result<std::unique_ptr<CachedProvider>> CachedProvider::New(const Context& ctx, const Store& store) {
  std::unique_ptr<CachedProvider> p(new CachedProvider(store));
  if (Status s = p->Refresh(ctx); !s) return std::unexpected(s.error());
  return p;
}

uint64_t ReloadOrder::Begin() {
  std::lock_guard lk(mu_);
  return ++next_;
}

bool ReloadOrder::Commit(std::string_view device_id, uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = kept_.find(device_id);
  if (it == kept_.end()) {
    kept_.emplace(std::string(device_id), ticket);
    return true;
  }
  if (it->second > ticket) return false;
  it->second = ticket;
  return true;
}

Status CachedProvider::Refresh(const Context& ctx) {
  const uint64_t ticket = order_.Begin();
  auto rows = store_.List(ctx);
  if (!rows) return std::unexpected(rows.error());
  // Built before the lock is taken so a slow store never holds up readers.
  Map fresh;
  fresh.reserve(rows->size());
  for (const StoredTuning& row : *rows) fresh.insert_or_assign(row.DeviceID, FromStored(row));
  std::unique_lock lk(mu_);
  // Cameras reloaded since the list was read keep their newer entry.
  Map next;
  next.reserve(fresh.size());
  for (auto& [id, t] : fresh) {
    if (order_.Commit(id, ticket)) {
      next.insert_or_assign(id, t);
    } else if (auto cur = by_device_.find(id); cur != by_device_.end()) {
      next.insert_or_assign(id, cur->second);
    }
  }
  for (auto& [id, t] : by_device_) {
    if (!fresh.contains(id) && !order_.Commit(id, ticket)) next.insert_or_assign(id, t);
  }
  by_device_.swap(next);
  failed_.clear();
  return Ok();
}

void CachedProvider::Invalidate(const Context& ctx, std::string_view device_id) {
  const uint64_t ticket = order_.Begin();
  auto row = store_.Get(ctx, device_id);
  {
    std::unique_lock lk(mu_);
    if (order_.Commit(device_id, ticket)) {
      if (row) {
        by_device_.insert_or_assign(std::string(device_id), FromStored(*row));
        if (auto f = failed_.find(device_id); f != failed_.end()) failed_.erase(f);
      } else if (Is(row.error(), repositories::ErrCameraTuningNotFound())) {
        if (auto it = by_device_.find(device_id); it != by_device_.end()) by_device_.erase(it);
        if (auto f = failed_.find(device_id); f != failed_.end()) failed_.erase(f);
      } else {
        // A read that failed says nothing about the row: the camera keeps
        // the knobs it had (a transient error must not put it on the
        // defaults) until a reload reads the store again.
        failed_.emplace(device_id);
      }
    }
  }
  if (on_invalidate_) on_invalidate_(ctx, device_id);
}

void CachedProvider::RetryFailed(const Context& ctx) {
  for (const std::string& id : FailedReloads()) {
    if (ctx.Done()) return;
    Invalidate(ctx, id);
  }
}

std::vector<std::string> CachedProvider::FailedReloads() const {
  std::shared_lock lk(mu_);
  return {failed_.begin(), failed_.end()};
}

Tuning CachedProvider::For(std::string_view device_id) const {
  std::shared_lock lk(mu_);
  if (auto it = by_device_.find(device_id); it != by_device_.end()) return it->second;
  return fallback_;
}

}  // namespace fp::tuning
