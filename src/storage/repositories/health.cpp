#include "storage/repositories/health.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;

HealthRepo::HealthRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Status HealthRepo::Insert(const Context& ctx, const HealthSample& s) const {
  // rtt_ms is NULL when no positive time was measured.
  auto r = s.RTTMs > 0 ? db_.Exec(ctx, "INSERT INTO health_samples (target, success, rtt_ms) VALUES (?, ?, ?)",
                                  {s.Target, s.Success, static_cast<long long>(s.RTTMs)})
                       : db_.Exec(ctx, "INSERT INTO health_samples (target, success, rtt_ms) VALUES (?, ?, NULL)",
                                  {s.Target, s.Success});
  if (!r) return FailWrap("health insert", r.error());
  return Ok();
}

Result<double> HealthRepo::OnlineRatio24h(const Context& ctx) const {
  int64_t ok = 0, n = 0;
  auto st = db_.QueryRow(ctx,
                         "SELECT COALESCE(SUM(success), 0), COUNT(*) FROM health_samples WHERE sampled_at >= ?",
                         {FormatDBTime(clock_->Now() - std::chrono::hours(24))}, [&](const Row& r) {
                           ok = r.Int(0);
                           n = r.Int(1);
                           return Ok();
                         });
  if (!st) return FailWrap("health online ratio", st.error());
  if (n == 0) return 0.0;
  return static_cast<double>(ok) / static_cast<double>(n);
}

Result<int64_t> HealthRepo::TrimOlderThan(const Context& ctx, Duration age) const {
  auto r = db_.Exec(ctx, "DELETE FROM health_samples WHERE sampled_at < ?", {FormatDBTime(clock_->Now() - age)});
  if (!r) return FailWrap("health trim", r.error());
  return r->RowsAffected;
}

Result<int64_t> HealthRepo::Count(const Context& ctx) const {
  int64_t n = 0;
  auto st = db_.QueryRow(ctx, "SELECT COUNT(*) FROM health_samples", {}, [&](const Row& r) {
    n = r.Int(0);
    return Ok();
  });
  if (!st) return FailWrap("health count", st.error());
  return n;
}

SpeedtestRepo::SpeedtestRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Result<int64_t> SpeedtestRepo::Insert(const Context& ctx, const SpeedtestRow& s) const {
  auto r = db_.Exec(ctx,
                    "INSERT INTO speedtest_results (at, download_mbps, upload_mbps, latency_ms, jitter_ms, "
                    "server_name, server_loc, trigger, err) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {FormatDBTime(OrNow(s.At, *clock_)), s.DownloadMbps, s.UploadMbps, s.LatencyMs, s.JitterMs,
                     NullIfEmpty(s.ServerName), NullIfEmpty(s.ServerLoc),
                     s.Trigger.empty() ? std::string_view("schedule") : std::string_view(s.Trigger),
                     NullIfEmpty(s.Err)});
  if (!r) return FailWrap("speedtest insert", r.error());
  return r->LastInsertID;
}

Result<std::vector<SpeedtestRow>> SpeedtestRepo::List(const Context& ctx, int limit) const {
  if (limit <= 0) limit = 50;
  std::vector<SpeedtestRow> out;
  bool scan_failed = false;
  auto st = db_.Query(ctx,
                      "SELECT id, at, download_mbps, upload_mbps, latency_ms, jitter_ms, COALESCE(server_name, ''), "
                      "COALESCE(server_loc, ''), trigger, COALESCE(err, '') FROM speedtest_results "
                      "ORDER BY at DESC, id DESC LIMIT ?",
                      {limit}, [&](const Row& r) -> Status {
                        SpeedtestRow s;
                        s.ID = r.Int(0);
                        auto at = ReadTime(r, 1);
                        if (!at) {
                          scan_failed = true;
                          return FailWrap("speedtest scan", at.error());
                        }
                        s.At = *at;
                        s.DownloadMbps = r.Double(2);
                        s.UploadMbps = r.Double(3);
                        s.LatencyMs = r.Double(4);
                        s.JitterMs = r.Double(5);
                        s.ServerName = r.Text(6);
                        s.ServerLoc = r.Text(7);
                        s.Trigger = r.Text(8);
                        s.Err = r.Text(9);
                        out.push_back(std::move(s));
                        return Ok();
                      });
  if (!st) {
    if (scan_failed) return Fail(st.error());
    return FailWrap("speedtest list", st.error());
  }
  return out;
}

}  // namespace fp::repositories
