#pragma once
// Motion ignore masks per camera stream, and the masks the motion heat map
// suggests. Both are opaque JSON text here; their key is (device id,
// stream), compared exactly: the empty stream is a key of its own and no
// fallback between streams happens here. Times are Unix seconds, passed in
// and returned as integers.
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"

namespace fp::repositories {

// A mask read never leaves the caller without a value: without a row, and
// on a failed read, the fields keep their empty defaults; Err tells the two
// apart.
struct StoredMasks {
  std::string MasksJSON = "[]";
  std::string Source;
  Status Err;
};

class CameraMask {
 public:
  explicit CameraMask(storage::DB db) : db_(std::move(db)) {}
  StoredMasks Get(const Context& ctx, std::string_view device_id, std::string_view stream) const;
  // Values are written as given.
  Status Upsert(const Context& ctx, std::string_view device_id, std::string_view stream,
                std::string_view masks_json, std::string_view source, int64_t updated_at) const;

 private:
  mutable storage::DB db_;
};

struct StoredSuggestion {
  std::string MasksJSON = "[]";
  std::string StatsJSON = "{}";
  int64_t DerivedAt = 0;
  Status Err;
};

class CameraMaskSuggestions {
 public:
  explicit CameraMaskSuggestions(storage::DB db) : db_(std::move(db)) {}
  StoredSuggestion Get(const Context& ctx, std::string_view device_id, std::string_view stream) const;
  Status Upsert(const Context& ctx, std::string_view device_id, std::string_view stream,
                std::string_view masks_json, std::string_view stats_json, int64_t derived_at) const;
  // No row is no error.
  Status Delete(const Context& ctx, std::string_view device_id, std::string_view stream) const;

 private:
  mutable storage::DB db_;
};

inline CameraMask NewCameraMask(storage::DB db) { return CameraMask(std::move(db)); }
inline CameraMaskSuggestions NewCameraMaskSuggestions(storage::DB db) { return CameraMaskSuggestions(std::move(db)); }

}  // namespace fp::repositories
