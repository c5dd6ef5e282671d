#pragma once
// Start-up migration of pending events written by the earlier blob layout:
// a single "crop.jpg" and no "crops" key in the payload. Each such event
// gets its crop renamed after its kind ("crop-" + name + ".jpg") and the
// name listed under "crops". The layout of each directory is the only
// state, so running it at every start is harmless.
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "logging/logger.h"

namespace fp::blobmigrate {

// What the migration needs of the event queue.
class EventsRepo {
 public:
  virtual ~EventsRepo() = default;
  // Every pending event (ID, Kind, BlobDir, PayloadJSON), oldest first.
  virtual Result<std::vector<domain::Event>> ListPendingForMigration(const Context& ctx) = 0;
  // An event that no longer exists is an error.
  virtual Status UpdatePayload(const Context& ctx, std::string_view id, std::string_view payload) = 0;
};

// Adapts the event queue repository (or anything of that shape).
template <typename Repo>
class EventsRepoOf final : public EventsRepo {
 public:
  explicit EventsRepoOf(const Repo& repo) : repo_(repo) {}
  Result<std::vector<domain::Event>> ListPendingForMigration(const Context& ctx) override {
    return repo_.ListPendingForMigration(ctx);
  }
  Status UpdatePayload(const Context& ctx, std::string_view id, std::string_view payload) override {
    return repo_.UpdatePayload(ctx, id, payload);
  }

 private:
  const Repo& repo_;
};

// Migrates every pending event of the legacy layout under base (the
// `events` directory of `blobs`). A failed event is audited as
// "blobmigrate.row_failed" and the others go on; only a failed listing is
// an error. Returns the number of events migrated.
Result<int> Run(const Context& ctx, const std::string& base, EventsRepo& repo, const AuditFunc& audit);

// The start-up step: runs the migration with a context that is never
// cancelled and an audit function that inserts at once; a failed run logs
// the warning "blob migration failed" and start-up goes on, otherwise
// "blobmigrate.completed" {"renamed":n} is inserted when n > 0. Returns n
// (0 after a failure).
int RunAtStartup(const std::string& base, EventsRepo& repo, const AuditFunc& direct_audit,
                 const logging::Logger& log);

// Lower-case letters, digits and '_' of kind ("A"-"Z" lowered), every other
// byte dropped; "crop" when nothing is left.
std::string SanitizeCropName(std::string_view kind);

// The payload with "crops" set to [name]. A payload that is empty, not a
// JSON object or null starts from an empty object. Keys sorted, no blanks,
// numbers written back from their double values, and <, >, & escaped.
Result<std::string> InjectCrops(std::string_view payload, std::string_view name);

}  // namespace fp::blobmigrate
