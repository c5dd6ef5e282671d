#include "app/adapters.h"

namespace fp::app {

Status AuditRepoStore::Insert(const Context& ctx, std::string_view kind, std::string_view payload) {
  return repo_.Insert(ctx, kind, payload);
}

Status AuditRepoStore::InsertBatch(const Context& ctx, std::span<const auditbus::Entry> entries) {
  auto tx = db_.Begin(ctx, storage::TxMode::Immediate);
  if (!tx) return FailWrap("auditbus batch begin", tx.error());
  for (const auto& e : entries) {
    if (auto st = repo_.InsertTx(*tx, e.Kind, e.Payload); !st) return FailWrap("auditbus batch insert", st.error());
  }
  if (auto st = tx->Commit(); !st) return FailWrap("auditbus batch commit", st.error());
  return Ok();
}

}  // namespace fp::app
