#pragma once
// The audit log table. The audit bus writes batches through InsertBatch (one
// transaction) and retries a failed batch row by row through Insert; the
// entries that start-up writes itself go through Insert directly.
#include <memory>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"
#include "storage/repositories/clocked.h"

namespace fp::repositories {

struct AuditEntry {
  int64_t ID = 0;
  SysTime OccurredAt{};
  std::string Kind;
  std::string PayloadJSON;
};

class AuditRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // An empty payload is stored as "{}"; occurred_at takes the column default.
  Status Insert(const Context& ctx, std::string_view kind, std::string_view payload_json) const;
  // The same inside the caller's transaction, which it neither commits nor
  // rolls back.
  Status InsertTx(storage::Tx& tx, std::string_view kind, std::string_view payload_json) const;
  // Every entry in one transaction: all or nothing. Only Kind and
  // PayloadJSON are used.
  Status InsertBatch(const Context& ctx, const std::vector<AuditEntry>& entries) const;
  Result<int64_t> TrimOlderThan(const Context& ctx, Duration age) const;
  // Newest first; the limit goes to the statement as given.
  Result<std::vector<AuditEntry>> Recent(const Context& ctx, int limit) const;
  // An audit function that inserts at once and drops the error.
  AuditFunc Direct() const;
};

inline AuditRepo NewAudit(storage::DB db) { return AuditRepo(std::move(db)); }

}  // namespace fp::repositories
