#include "storage/repositories/audit.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

namespace {
constexpr const char* kInsert = "INSERT INTO audit_log (kind, payload_json) VALUES (?, ?)";
}

AuditRepo::AuditRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Status AuditRepo::Insert(const Context& ctx, std::string_view kind, std::string_view payload_json) const {
  auto r = db_.Exec(ctx, kInsert, {kind, JsonOrEmpty(payload_json)});
  if (!r) return FailWrap("audit insert", r.error());
  return Ok();
}

Status AuditRepo::InsertTx(storage::Tx& tx, std::string_view kind, std::string_view payload_json) const {
  auto r = tx.Exec(Context::Background(), kInsert, {kind, JsonOrEmpty(payload_json)});
  if (!r) return FailWrap("audit insert tx", r.error());
  return Ok();
}

Status AuditRepo::InsertBatch(const Context& ctx, const std::vector<AuditEntry>& entries) const {
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("audit batch: begin tx", tx.error());
  for (const auto& e : entries) {
    if (auto st = InsertTx(*tx, e.Kind, e.PayloadJSON); !st) return st;
  }
  return tx->Commit();
}

Result<int64_t> AuditRepo::TrimOlderThan(const Context& ctx, Duration age) const {
  auto r = db_.Exec(ctx, "DELETE FROM audit_log WHERE occurred_at < ?", {FormatDBTime(clock_->Now() - age)});
  if (!r) return FailWrap("audit trim", r.error());
  return r->RowsAffected;
}

Result<std::vector<AuditEntry>> AuditRepo::Recent(const Context& ctx, int limit) const {
  std::vector<AuditEntry> out;
  bool scan_failed = false;
  auto st = db_.Query(ctx,
                      "SELECT id, occurred_at, kind, payload_json FROM audit_log "
                      "ORDER BY occurred_at DESC, id DESC LIMIT ?",
                      {limit}, [&](const Row& r) -> Status {
                        AuditEntry e;
                        e.ID = r.Int(0);
                        auto t = ReadTime(r, 1);
                        if (!t) {
                          scan_failed = true;
                          return FailWrap("audit scan", t.error());
                        }
                        e.OccurredAt = *t;
                        e.Kind = r.Text(2);
                        e.PayloadJSON = r.Text(3);
                        out.push_back(std::move(e));
                        return Ok();
                      });
  if (!st) {
    if (scan_failed) return Fail(st.error());
    return FailWrap("audit recent", st.error());
  }
  return out;
}

AuditFunc AuditRepo::Direct() const {
  AuditRepo self = *this;
  return [self](std::string_view kind, std::string_view payload) {
    (void)self.Insert(Context::Background(), kind, payload);
  };
}

}  // namespace fp::repositories
