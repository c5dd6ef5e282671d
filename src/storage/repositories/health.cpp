/*
 * Stores connectivity samples and speed-test results, and answers questions about them with one
 * SQL statement per call. Time limits are computed from the injected clock and bound as text, so
 * the comparisons in SQL rely on that text sorting in time order. Failures come back with a short
 * label naming the operation.
 */
#include "storage/repositories/health.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;


// The two statements differ only in the last value, so a change to the columns has to be made in
// both.
Status HealthRepo::Insert(const Context& ctx, const HealthSample& s) const {
  // rtt_ms is NULL when no positive time was measured.
  return s.RTTMs > 0 ? storage::ExecAs(db_, ctx, "health insert",
                                        "INSERT INTO health_samples (target, success, rtt_ms) VALUES (?, ?, ?)",
                                        {s.Target, s.Success, static_cast<long long>(s.RTTMs)})
                     : storage::ExecAs(db_, ctx, "health insert",
                                        "INSERT INTO health_samples (target, success, rtt_ms) VALUES (?, ?, NULL)",
                                        {s.Target, s.Success});
}

// The average of the success flags: 3 successes in 4 samples give 0.75. SUM is NULL over no rows,
// hence the COALESCE.
Result<double> HealthRepo::OnlineRatio24h(const Context& ctx) const {
  int64_t ok = 0, n = 0;
  auto st = db_.QueryRow(ctx,
                         "SELECT COALESCE(SUM(success), 0), COUNT(*) FROM health_samples WHERE sampled_at >= ?",
                         {FormatDBTime(clock_->Now() - std::chrono::hours(24))},
                         [&](const Row& r) { return r.Scan(&ok, &n); });
  if (!st) return FailWrap("health online ratio", st.error());
  // Without this check an empty window would divide zero by zero and return NaN.
  if (n == 0) return 0.0;
  return static_cast<double>(ok) / static_cast<double>(n);
}

// A sample exactly as old as the limit is kept. A negative age moves the limit into the future and
// so deletes current samples too.
Result<int64_t> HealthRepo::TrimOlderThan(const Context& ctx, Duration age) const {
  return storage::ExecChanges(db_, ctx, "health trim", "DELETE FROM health_samples WHERE sampled_at < ?",
                              {FormatDBTime(clock_->Now() - age)});
}

Result<int64_t> HealthRepo::Count(const Context& ctx) const {
  return storage::QueryInt(db_, ctx, "health count", "SELECT COUNT(*) FROM health_samples");
}


// Empty names and errors are stored as NULL, which List turns back into empty strings. An empty
// trigger is stored as "schedule".
Result<int64_t> SpeedtestRepo::Insert(const Context& ctx, const SpeedtestRow& s) const {
  return storage::ExecInsert(db_, ctx, "speedtest insert",
                             "INSERT INTO speedtest_results (at, download_mbps, upload_mbps, latency_ms, jitter_ms, "
                             "server_name, server_loc, trigger, err) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             {FormatDBTime(OrNow(s.At, *clock_)), s.DownloadMbps, s.UploadMbps, s.LatencyMs,
                              s.JitterMs, NullIfEmpty(s.ServerName), NullIfEmpty(s.ServerLoc),
                              s.Trigger.empty() ? std::string_view("schedule") : std::string_view(s.Trigger),
                              NullIfEmpty(s.Err)});
}

Result<std::vector<SpeedtestRow>> SpeedtestRepo::List(const Context& ctx, int limit) const {
  if (limit <= 0) limit = 50;
  // Rows with the same time are ordered by id, so the list is stable. The selected columns must
  // stay in the order Scan reads them.
  return storage::QueryAll<SpeedtestRow>(
      db_, ctx, "speedtest list",
      "SELECT id, at, download_mbps, upload_mbps, latency_ms, jitter_ms, COALESCE(server_name, ''), "
      "COALESCE(server_loc, ''), trigger, COALESCE(err, '') FROM speedtest_results "
      "ORDER BY at DESC, id DESC LIMIT ?",
      {limit}, [](const Row& r, SpeedtestRow& s) {
        return WrapFailure("speedtest scan", r.Scan(&s.ID, DBTime{&s.At}, &s.DownloadMbps, &s.UploadMbps,
                                                    &s.LatencyMs, &s.JitterMs, &s.ServerName, &s.ServerLoc,
                                                    &s.Trigger, &s.Err));
      });
}

}  // namespace fp::repositories
