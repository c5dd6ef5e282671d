#include "storage/repositories/events.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;

// Time texts: columns that the database would fill with CURRENT_TIMESTAMP
// (created_at, last_attempt_at, sent_at, a recovered next_retry_at) keep
// that form, "2006-01-02 15:04:05", but take the time from the clock; times
// the agent schedules or compares (captured_at, a retry's next_retry_at,
// window and cut-off bounds) take the agent's form. A database-form value
// sorts before every agent-form value of the same second, so a recovered
// row is due at once.

EventsRepo::EventsRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Status EventsRepo::Insert(const Context& ctx, const domain::Event& e) const {
  const std::string_view status = e.Status.empty() ? std::string_view(domain::kEventPending) : e.Status;
  auto r = db_.Exec(ctx,
                    "INSERT INTO events (id, device_id, captured_at, kind, payload_json, blob_dir, blob_bytes, status, "
                    "attempts, created_at, dedup_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                    {e.ID, e.DeviceID, FormatDBTime(e.CapturedAt), e.Kind, e.PayloadJSON, NullIfEmpty(e.BlobDir),
                     static_cast<long long>(e.BlobBytes), status, FormatSQLiteTime(clock_->Now()),
                     NullIfEmpty(e.DedupKey)});
  if (!r) return FailWrap("events insert", r.error());
  return Ok();
}

Result<bool> EventsRepo::HasRecentDedup(const Context& ctx, std::string_view device_id, std::string_view kind,
                                        std::string_view dedup_key, Duration window) const {
  if (dedup_key.empty()) return false;
  bool found = false;
  auto st = db_.Query(ctx,
                      "SELECT 1 FROM events WHERE device_id = ? AND kind = ? AND dedup_key = ? AND captured_at > ? "
                      "LIMIT 1",
                      {device_id, kind, dedup_key, FormatDBTime(clock_->Now() - window)}, [&](const Row&) {
                        found = true;
                        return Ok();
                      });
  if (!st) return FailWrap("events dedup check", st.error());
  return found;
}

Result<std::optional<ClaimedEvent>> EventsRepo::ClaimNext(const Context& ctx) const {
  const SysTime now = clock_->Now();
  ClaimedEvent c;
  auto st = db_.QueryRow(
      ctx, kClaimNextSQL, {FormatSQLiteTime(now), FormatDBTime(now)}, [&](const Row& r) -> Status {
        c.ID = r.Text(0);
        c.DeviceID = r.Text(1);
        auto t = ReadTime(r, 2);
        if (!t) return Fail(t.error());
        c.CapturedAt = *t;
        c.Kind = r.Text(3);
        c.PayloadJSON = r.Text(4);
        c.BlobDir = r.Text(5);
        c.Attempts = r.Int(6);
        return Ok();
      });
  if (!st) {
    if (Is(st.error(), storage::ErrNoRows())) return std::optional<ClaimedEvent>{};
    return FailWrap("events claim", st.error());
  }
  return std::optional<ClaimedEvent>(std::move(c));
}

Status EventsRepo::MarkSent(const Context& ctx, std::string_view id) const {
  auto r = db_.Exec(ctx, "UPDATE events SET status = 'sent', sent_at = ?, last_error = NULL WHERE id = ?",
                    {FormatSQLiteTime(clock_->Now()), id});
  if (!r) return FailWrap("events mark sent", r.error());
  return Ok();
}

Status EventsRepo::MarkPendingRetry(const Context& ctx, std::string_view id, Duration backoff,
                                    std::string_view reason) const {
  auto r = db_.Exec(ctx,
                    "UPDATE events SET status = 'pending', attempts = attempts + 1, next_retry_at = ?, last_error = ? "
                    "WHERE id = ?",
                    {FormatDBTime(clock_->Now() + backoff), reason, id});
  if (!r) return FailWrap("events mark pending", r.error());
  return Ok();
}

Status EventsRepo::MarkDead(const Context& ctx, std::string_view id, std::string_view reason) const {
  auto r = db_.Exec(ctx, "UPDATE events SET status = 'dead', last_error = ? WHERE id = ?", {reason, id});
  if (!r) return FailWrap("events mark dead", r.error());
  return Ok();
}

Result<std::vector<ExpiredEvent>> EventsRepo::ExpireOldPending(const Context& ctx, SysTime cutoff) const {
  std::vector<ExpiredEvent> out;
  auto st = db_.Query(ctx,
                      "UPDATE events SET status = 'expired', last_error = 'aged out' "
                      "WHERE status = 'pending' AND captured_at < ? RETURNING id, COALESCE(blob_dir, '')",
                      {FormatDBTime(cutoff)}, [&](const Row& r) {
                        out.push_back({r.Text(0), r.Text(1)});
                        return Ok();
                      });
  if (!st) return FailWrap("events expire", st.error());
  return out;
}

Result<int64_t> EventsRepo::RecoverInFlight(const Context& ctx) const {
  auto r = db_.Exec(ctx, "UPDATE events SET status = 'pending', next_retry_at = ? WHERE status = 'in_flight'",
                    {FormatSQLiteTime(clock_->Now())});
  if (!r) return FailWrap("events recover", r.error());
  return r->RowsAffected;
}

Result<Duration> EventsRepo::OldestPendingAge(const Context& ctx) const {
  std::optional<std::string> oldest;
  auto st = db_.QueryRow(ctx, "SELECT MIN(captured_at) FROM events WHERE status = 'pending'", {}, [&](const Row& r) {
    if (!r.IsNull(0)) oldest = r.Text(0);
    return Ok();
  });
  if (!st) return FailWrap("events oldest", st.error());
  if (!oldest || oldest->empty()) return Duration(0);
  auto t = ParseDBTime(*oldest);
  if (!t) return Fail(fmt::format("events oldest: unparseable timestamp {}", Quote(*oldest)));
  return std::chrono::duration_cast<Duration>(clock_->Now() - *t);
}

Result<std::map<std::string, int64_t>> EventsRepo::PendingByKind(const Context& ctx) const {
  std::map<std::string, int64_t> out;
  auto st = db_.Query(ctx, "SELECT kind, COUNT(*) FROM events WHERE status = 'pending' GROUP BY kind", {},
                      [&](const Row& r) {
                        out[r.Text(0)] = r.Int(1);
                        return Ok();
                      });
  if (!st) return FailWrap("events by kind", st.error());
  return out;
}

Result<int64_t> EventsRepo::CountOne(const Context& ctx, std::string_view sql, const storage::Args& args,
                                     const char* prefix) const {
  int64_t n = 0;
  auto st = db_.QueryRow(ctx, sql, args, [&](const Row& r) {
    n = r.Int(0);
    return Ok();
  });
  if (!st) return FailWrap(prefix, st.error());
  return n;
}

Result<int64_t> EventsRepo::SentInLastWindow(const Context& ctx, Duration window) const {
  return CountOne(ctx,
                  "SELECT COUNT(*) FROM events WHERE status = 'sent' AND sent_at IS NOT NULL AND sent_at > ?",
                  {FormatDBTime(clock_->Now() - window)}, "events sent window");
}

Result<int64_t> EventsRepo::SentByKindLastWindow(const Context& ctx, std::string_view kind, Duration window) const {
  return CountOne(ctx,
                  "SELECT COUNT(*) FROM events WHERE status = 'sent' AND kind = ? AND sent_at IS NOT NULL "
                  "AND sent_at > ?",
                  {kind, FormatDBTime(clock_->Now() - window)}, "events kind window");
}

Result<EventsStats> EventsRepo::Stats(const Context& ctx) const {
  EventsStats s;
  auto st = db_.QueryRow(ctx,
                         "SELECT COALESCE(SUM(status = 'pending'), 0), COALESCE(SUM(status = 'dead'), 0), "
                         "COALESCE(SUM(CASE WHEN status IN ('pending', 'in_flight') THEN blob_bytes ELSE 0 END), 0) "
                         "FROM events",
                         {}, [&](const Row& r) {
                           s.Pending = r.Int(0);
                           s.Dead = r.Int(1);
                           s.BlobBytes = r.Int(2);
                           return Ok();
                         });
  if (!st) return FailWrap("events stats", st.error());
  return s;
}

Result<std::vector<BlobCandidate>> EventsRepo::BlobGCCandidates(const Context& ctx, Duration retention,
                                                                int limit) const {
  if (limit <= 0) limit = kDefaultGCLimit;
  std::vector<BlobCandidate> out;
  auto st = db_.Query(ctx,
                      "SELECT id, blob_dir FROM events WHERE status = 'sent' AND sent_at IS NOT NULL AND sent_at < ? "
                      "AND blob_dir IS NOT NULL ORDER BY sent_at ASC LIMIT ?",
                      {FormatDBTime(clock_->Now() - retention), limit}, [&](const Row& r) {
                        out.push_back({r.Text(0), r.Text(1)});
                        return Ok();
                      });
  if (!st) return FailWrap("events blob gc list", st.error());
  return out;
}

Status EventsRepo::ClearBlobDir(const Context& ctx, std::string_view id) const {
  auto r = db_.Exec(ctx, "UPDATE events SET blob_dir = NULL WHERE id = ?", {id});
  if (!r) return FailWrap("events clear blob_dir", r.error());
  return Ok();
}

Result<std::vector<domain::Event>> EventsRepo::ListPendingForMigration(const Context& ctx) const {
  std::vector<domain::Event> out;
  auto st = db_.Query(ctx,
                      "SELECT id, kind, COALESCE(blob_dir, ''), payload_json FROM events WHERE status = 'pending' "
                      "ORDER BY created_at ASC, id ASC",
                      {}, [&](const Row& r) {
                        domain::Event e;
                        e.ID = r.Text(0);
                        e.Kind = r.Text(1);
                        e.BlobDir = r.Text(2);
                        e.PayloadJSON = r.Text(3);
                        e.Status = domain::kEventPending;
                        out.push_back(std::move(e));
                        return Ok();
                      });
  if (!st) return FailWrap("list pending for migration", st.error());
  return out;
}

Result<std::string> EventsRepo::BlobDirFor(std::string_view id) const {
  std::string dir;
  auto st = db_.QueryRow(Context::Background(), "SELECT COALESCE(blob_dir, '') FROM events WHERE id = ?", {id},
                         [&](const Row& r) {
                           dir = r.Text(0);
                           return Ok();
                         });
  if (!st) {
    if (Is(st.error(), storage::ErrNoRows())) return std::string();
    return FailWrap("events blob dir", st.error());
  }
  return dir;
}

Status EventsRepo::UpdatePayload(const Context& ctx, std::string_view id, std::string_view payload) const {
  auto r = db_.Exec(ctx, "UPDATE events SET payload_json = ? WHERE id = ?", {payload, id});
  if (!r) return FailWrap("update payload", r.error());
  if (r->RowsAffected == 0) return Fail(storage::ErrNoRows());
  return Ok();
}

}  // namespace fp::repositories
