/*
 * Carries calls made on one package's interface to the repository or service behind it. On the way
 * in, loose arguments are packed into row structs where the repository wants one; on the way out,
 * results are rebuilt in the caller's types. The adapters add no state of their own to the objects
 * they hold. Errors go back to the caller without a retry, and only the batch insert adds which
 * step failed.
 */
#include "app/adapters.h"

#include "core/timefmt.h"

namespace fp::app {

Status AuditRepoStore::Insert(const Context& ctx, std::string_view kind, std::string_view payload) {
  return repo_.Insert(ctx, kind, payload);
}

// Every insert goes through the one transaction, and the first failure returns before Commit is
// reached. With three entries and a failure on the second, the third is never tried. An empty span
// still begins and commits.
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
  // The value returned on success is dropped, because the interface reports only a status.
  auto id = held_.Insert(ctx, row);
  if (!id) return Fail(id.error());
  return Ok();
}

std::optional<nlohmann::ordered_json> SpeedtestConsole::Latest() const {
  speedtest::Result r = held_->Latest();
  // An empty Trigger is the sole sign of "no result", so a result must carry one to be shown.
  if (r.Trigger.empty()) return std::nullopt;  // no run has ended yet
  return r.ToJSON();
}

std::optional<motiongate::Knobs> TuningKnobStore::Get(std::string_view deviceID) {
  // Without a provider the caller gets nullopt, not a set of zero knobs.
  if (!held_) return std::nullopt;
  const tuning::Tuning t = held_->For(deviceID);
  return motiongate::Knobs{.Threshold = static_cast<double>(t.MotionThreshold),
                           .MinAreaFrac = static_cast<double>(t.MotionMinAreaFrac),
                           .StationaryInterval = t.MotionStationaryWindow};
}

Status CameraQualitySink::Insert(const Context& ctx, std::string_view deviceID, std::string_view metric,
                                 std::string_view state, std::string_view detailJSON, SysTime at) {
  // The event holds its own copies of the text, made from the views passed in.
  repositories::CameraQualityEvent e;
  e.DeviceID = std::string(deviceID);
  e.Metric = std::string(metric);
  e.State = std::string(state);
  e.At = at;
  e.DetailJSON = std::string(detailJSON);
  return held_.InsertQualityEvent(ctx, e);
}

Status MaskSuggestionStore::Upsert(const Context& ctx, std::string_view deviceID, std::string_view stream,
                                   std::string_view masksJSON, std::string_view statsJSON, int64_t derivedAtUnix) {
  return held_.Upsert(ctx, deviceID, stream, masksJSON, statsJSON, derivedAtUnix);
}

Result<std::vector<debugstream::Detection>> ProbeInfererAdapter::Detect(const Context& ctx, std::string_view jpeg) {
  auto got = held_->Detect(ctx, jpeg);
  if (!got) return std::unexpected(got.error());
  std::vector<debugstream::Detection> out;
  out.reserve(got->size());
  // Taken by non-const reference so the moves below really move; got is local and its elements
  // aren't read again. No detections gives an empty vector, not an error.
  for (auto& d : *got) {
    debugstream::Detection o;
    o.Kind = std::move(d.Kind);
    o.Class = std::move(d.Class);
    o.X = d.X;
    o.Y = d.Y;
    o.W = d.W;
    o.H = d.H;
    o.Score = d.Score;
    o.Text = std::move(d.Text);
    o.At = std::move(d.At);
    o.EventID = std::move(d.EventID);
    o.Crops = std::move(d.Crops);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace fp::app
