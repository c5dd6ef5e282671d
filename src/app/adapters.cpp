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

std::optional<motiongate::Knobs> TuningKnobStore::Get(std::string_view deviceID) {
  if (!provider_) return std::nullopt;
  const tuning::Tuning t = provider_->For(deviceID);
  return motiongate::Knobs{.Threshold = static_cast<double>(t.MotionThreshold),
                           .MinAreaFrac = static_cast<double>(t.MotionMinAreaFrac),
                           .StationaryInterval = t.MotionStationaryWindow};
}

Status CameraQualitySink::Insert(const Context& ctx, std::string_view deviceID, std::string_view metric,
                                 std::string_view state, std::string_view detailJSON, SysTime at) {
  repositories::CameraQualityEvent e;
  e.DeviceID = std::string(deviceID);
  e.Metric = std::string(metric);
  e.State = std::string(state);
  e.At = at;
  e.DetailJSON = std::string(detailJSON);
  return repo_.InsertQualityEvent(ctx, e);
}

Status MaskSuggestionStore::Upsert(const Context& ctx, std::string_view deviceID, std::string_view stream,
                                   std::string_view masksJSON, std::string_view statsJSON, int64_t derivedAtUnix) {
  return repo_.Upsert(ctx, deviceID, stream, masksJSON, statsJSON, derivedAtUnix);
}

}  // namespace fp::app
