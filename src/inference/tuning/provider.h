#pragma once
// The local Provider: every camera's clamped knobs held in memory, so that a
// read at frame rate costs one map lookup under a shared lock. It loads all
// stored rows once when built and learns of a change only through
// Invalidate.
#include <memory>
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

class CachedProvider final : public Provider {
 public:
  // Loads every stored row; a failed load gives that error unchanged and no
  // provider. The store must outlive the provider.
  static Result<std::unique_ptr<CachedProvider>> New(const Context& ctx, const Store& store);

  // Reloads the whole cache; on error the cache stays as it was.
  Status Refresh(const Context& ctx);
  // Reloads one camera. A camera whose row is missing or cannot be read is
  // dropped from the cache and runs on the default set.
  void Invalidate(const Context& ctx, std::string_view device_id);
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
  mutable std::shared_mutex mu_;
  Map by_device_;
};

// NewCachedProvider as a free function, for symmetry with the other
// constructors of the package.
inline Result<std::unique_ptr<CachedProvider>> NewCachedProvider(const Context& ctx, const Store& store) {
  return CachedProvider::New(ctx, store);
}

}  // namespace fp::tuning
