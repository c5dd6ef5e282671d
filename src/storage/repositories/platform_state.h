#pragma once
// Repositories of the platform state: identity, devices, configuration,
// sync bookkeeping, host capabilities and host tags. Each holds only the
// shared handle and serves every thread at once.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "storage/db.h"
#include "storage/repositories/clocked.h"

namespace fp::repositories {

// The single identity row (id 1).
class IdentityRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // None when no identity is stored. A failed read is an error, never
  // "no identity".
  Result<std::optional<domain::EdgeServer>> Get(const Context& ctx) const;
  Status Upsert(const Context& ctx, const domain::EdgeServer& e) const;
};

class DevicesRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // All or nothing: upserts every device in list order, then deletes every
  // row not in the list (all rows for an empty list).
  Status Replace(const Context& ctx, const std::vector<domain::Device>& devices) const;
  Result<std::vector<domain::Device>> List(const Context& ctx) const;
  // Enabled devices with a stream URL.
  Result<std::vector<domain::Device>> ListEnabled(const Context& ctx) const;

 private:
  Result<std::vector<domain::Device>> Read(const Context& ctx, std::string_view sql, const char* prefix) const;
};

class ConfigRepo {
 public:
  explicit ConfigRepo(storage::DB db) : db_(std::move(db)) {}
  Result<std::map<std::string, std::string>> All(const Context& ctx) const;
  Status Replace(const Context& ctx, const std::map<std::string, std::string>& kv) const;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) const;

 private:
  mutable storage::DB db_;
};

struct SyncStateRow {
  std::string Endpoint;
  std::string ETag;
  SysTime LastSuccessAt{};
  SysTime LastAttemptAt{};
  std::string LastError;
  int64_t ConsecutiveFailures = 0;
};

class SyncStateRepo {
 public:
  explicit SyncStateRepo(storage::DB db) : db_(std::move(db)) {}
  // A row holding only the endpoint when none was recorded.
  Result<SyncStateRow> Get(const Context& ctx, std::string_view endpoint) const;
  Status RecordSuccess(const Context& ctx, std::string_view endpoint, std::string_view etag) const;
  Status RecordFailure(const Context& ctx, std::string_view endpoint, const Error& cause) const;

 private:
  mutable storage::DB db_;
};

// The single host capability document (id 1).
class CapabilitiesRepo {
 public:
  explicit CapabilitiesRepo(storage::DB db) : db_(std::move(db)) {}
  // Empty text when none is stored.
  Result<std::string> Get(const Context& ctx) const;
  Status Set(const Context& ctx, std::string_view payload_json) const;

 private:
  mutable storage::DB db_;
};

class HostTagsRepo {
 public:
  explicit HostTagsRepo(storage::DB db) : db_(std::move(db)) {}
  // Replaces the tags of one source, all or nothing.
  Status Replace(const Context& ctx, const std::map<std::string, std::string>& kv, std::string_view source) const;
  Result<std::map<std::string, std::string>> All(const Context& ctx) const;

 private:
  mutable storage::DB db_;
};

inline IdentityRepo NewIdentity(storage::DB db) { return IdentityRepo(std::move(db)); }
inline DevicesRepo NewDevices(storage::DB db) { return DevicesRepo(std::move(db)); }
inline ConfigRepo NewConfig(storage::DB db) { return ConfigRepo(std::move(db)); }
inline SyncStateRepo NewSyncState(storage::DB db) { return SyncStateRepo(std::move(db)); }
inline CapabilitiesRepo NewCapabilities(storage::DB db) { return CapabilitiesRepo(std::move(db)); }
inline HostTagsRepo NewHostTags(storage::DB db) { return HostTagsRepo(std::move(db)); }

}  // namespace fp::repositories
