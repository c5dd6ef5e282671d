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

Status SpeedtestPersister::InsertSpeedtest(const Context& ctx, SysTime at, double download_mbps, double upload_mbps,
                                           double latency_ms, double jitter_ms, const std::string& server_name,
                                           const std::string& server_loc, const std::string& trigger,
                                           const std::string& err) {
  repositories::SpeedtestRow row;
  row.At = at;
  row.DownloadMbps = download_mbps;
  row.UploadMbps = upload_mbps;
  row.LatencyMs = latency_ms;
  row.JitterMs = jitter_ms;
  row.ServerName = server_name;
  row.ServerLoc = server_loc;
  row.Trigger = trigger;
  row.Err = err;
  auto id = repo_.Insert(ctx, row);
  if (!id) return Fail(id.error());
  return Ok();
}

}  // namespace fp::app
