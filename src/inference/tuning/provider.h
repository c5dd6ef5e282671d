#pragma once
// The local Provider: every camera's clamped knobs held in memory, so that a
// read at frame rate costs one map lookup under a shared lock. It loads all
// stored rows once when built and learns of a change only through
// Invalidate.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "inference/tuning/tuning.h"

namespace fp::tuning {

// What the provider needs of the tuning table.
class Store {
 public:
  virtual ~Store() = default;
  // The camera's row; an error when there is none or the read fails.
  virtual Result<StoredTuning> Get(const Context& ctx, std::string_view device_id) const = 0;
  // Every stored row.
  virtual Result<std::vector<StoredTuning>> List(const Context& ctx) const = 0;
};

// Orders concurrent reloads of cached entries: a reload takes a ticket
// before it reads the store, and its result is kept only when no reload
// that started later has been kept already. A slow read therefore never
// replaces a newer one, whatever order the reads finish in.
class ReloadOrder {
 public:
  // Before the read.
  uint64_t Begin();
  // After the read, under the owner's write lock: true when the result of
  // the reload with this ticket is to be kept for the camera.
  bool Commit(std::string_view device_id, uint64_t ticket);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;  // guards next_ and kept_
  uint64_t next_ = 0;
  std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> kept_;
};

// Called after a camera's entry was reloaded.
using InvalidateHook = std::function<void(const Context&, std::string_view device_id)>;

class CachedProvider final : public Provider {
 public:
  // Loads every stored row; a failed load gives that error unchanged and no
  // provider. The store must outlive the provider.
  static Result<std::unique_ptr<CachedProvider>> New(const Context& ctx, const Store& store);

  // Reloads the whole cache; on error the cache stays as it was.
  Status Refresh(const Context& ctx);
  // Reloads one camera. A camera whose row is gone is dropped from the
  // cache and runs on the default set; one whose row cannot be read keeps
  // its last good knobs and is reloaded again by RetryFailed.
  void Invalidate(const Context& ctx, std::string_view device_id);
  // Reloads the cameras whose last reload failed to read the store.
  void RetryFailed(const Context& ctx);
  // The cameras whose last reload failed, sorted.
  std::vector<std::string> FailedReloads() const;
  // Lets a provider layered over this one reload its own view of a camera
  // on every invalidation. Set at start-up, before the provider is shared.
  void OnInvalidate(InvalidateHook hook) { on_invalidate_ = std::move(hook); }
  // The camera's cached knobs, or Defaults() for a camera not in the cache.
  Tuning For(std::string_view device_id) const override;

 private:
  explicit CachedProvider(const Store& store);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Tuning, Hash, std::equal_to<>>;

  const Store& store_;
  const Tuning fallback_;
  ReloadOrder order_;
  InvalidateHook on_invalidate_;
  mutable std::shared_mutex mu_;  // guards by_device_ and failed_
  Map by_device_;
  std::set<std::string, std::less<>> failed_;
};

// NewCachedProvider as a free function, for symmetry with the other
// constructors of the package.
inline Result<std::unique_ptr<CachedProvider>> NewCachedProvider(const Context& ctx, const Store& store) {
  return CachedProvider::New(ctx, store);
}

}  // namespace fp::tuning
