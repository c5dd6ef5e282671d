/*
 * Appends kind-and-payload rows to audit_log, reads them back and deletes them by age. The inserts
 * share one statement that leaves id and occurred_at to the database, so callers cannot backdate
 * an entry. A batch opens its own transaction and sends each entry through InsertTx, while Direct
 * wraps the single insert as a plain function.
 */
#include "storage/repositories/audit.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

namespace {
constexpr const char* kInsert = "INSERT INTO audit_log (kind, payload_json) VALUES (?, ?)";
}


Status AuditRepo::Insert(const Context& ctx, std::string_view kind, std::string_view payload_json) const {
  return storage::ExecAs(db_, ctx, "audit insert", kInsert, {kind, JsonOrEmpty(payload_json)});
}

Status AuditRepo::InsertTx(storage::Tx& tx, std::string_view kind, std::string_view payload_json) const {
  return storage::ExecAs(tx, Context::Background(), "audit insert tx", kInsert, {kind, JsonOrEmpty(payload_json)});
}

// The first failing entry returns before Commit, so nothing of the batch is committed. An empty
// vector still begins and commits a transaction.
Status AuditRepo::InsertBatch(const Context& ctx, const std::vector<AuditEntry>& entries) const {
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("audit batch: begin tx", tx.error());
  for (const auto& e : entries) {
    if (auto st = InsertTx(*tx, e.Kind, e.PayloadJSON); !st) return st;
  }
  return tx->Commit();
}

// The comparison is strict: an entry exactly age old stays.
Result<int64_t> AuditRepo::TrimOlderThan(const Context& ctx, Duration age) const {
  return storage::ExecChanges(db_, ctx, "audit trim", "DELETE FROM audit_log WHERE occurred_at < ?",
                              {FormatDBTime(clock_->Now() - age)});
}

Result<std::vector<AuditEntry>> AuditRepo::Recent(const Context& ctx, int limit) const {
  return storage::QueryAll<AuditEntry>(
      db_, ctx, "audit recent",
      "SELECT id, occurred_at, kind, payload_json FROM audit_log ORDER BY occurred_at DESC, id DESC LIMIT ?", {limit},
      [](const Row& r, AuditEntry& e) {
        return WrapFailure("audit scan", r.Scan(&e.ID, DBTime{&e.OccurredAt}, &e.Kind, &e.PayloadJSON));
      });
}

AuditFunc AuditRepo::Direct() const {
  // The function captures a copy of the repo, so it does not depend on this object's lifetime.
  AuditRepo self = *this;
  return [self](std::string_view kind, std::string_view payload) {
    (void)self.Insert(Context::Background(), kind, payload);
  };
}

}  // namespace fp::repositories
