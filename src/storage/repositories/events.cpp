/*
 * Keeps the queue of events in one table and moves rows from status to status. A new event is
 * pending by default; ClaimNext hands one out, and MarkSent, MarkPendingRetry or MarkDead writes
 * its outcome, while RecoverInFlight returns in_flight rows to pending. Time windows are measured
 * from the repository's clock and compared as text. Other methods count rows, look up duplicates
 * and neighbours, and list blob directories old enough to go, with ClearBlobDir detaching a
 * directory from its row.
 */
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


Status EventsRepo::Insert(const Context& ctx, const domain::Event& e) const {
  const std::string_view status = e.Status.empty() ? std::string_view(domain::kEventPending) : e.Status;
  // Empty blob_dir and dedup_key go in as NULL. Stats and BlobGCCandidates test blob_dir IS NOT
  // NULL, so an empty text would count as a directory.
  return storage::ExecAs(db_, ctx, "events insert",
                         "INSERT INTO events (id, device_id, captured_at, kind, payload_json, blob_dir, blob_bytes, "
                         "status, attempts, created_at, dedup_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                         {e.ID, e.DeviceID, FormatDBTime(e.CapturedAt), e.Kind, e.PayloadJSON, NullIfEmpty(e.BlobDir),
                          static_cast<long long>(e.BlobBytes), status, FormatSQLiteTime(clock_->Now()),
                          NullIfEmpty(e.DedupKey)});
}

// The bound is exclusive: with a window of 30 s at 12:00:30, an event captured at 12:00:00 sharp
// no longer counts.
Result<bool> EventsRepo::HasRecentDedup(const Context& ctx, std::string_view device_id, std::string_view kind,
                                        std::string_view dedup_key, Duration window) const {
  // Events without a key are never duplicates of each other.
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
  // Read once, so that both text forms passed below name the same instant.
  const SysTime now = clock_->Now();
  return storage::QueryOne<ClaimedEvent>(
      db_, ctx, "events claim", kClaimNextSQL, {FormatSQLiteTime(now), FormatDBTime(now)},
      [](const Row& r, ClaimedEvent& c) {
        return r.Scan(&c.ID, &c.DeviceID, DBTime{&c.CapturedAt}, &c.Kind, &c.PayloadJSON, &c.BlobDir, &c.Attempts);
      });
}

Status EventsRepo::MarkSent(const Context& ctx, std::string_view id) const {
  // Clearing last_error keeps a sent row from showing the reason of an earlier failed try.
  return storage::ExecAs(db_, ctx, "events mark sent",
                         "UPDATE events SET status = 'sent', sent_at = ?, last_error = NULL WHERE id = ?",
                         {FormatSQLiteTime(clock_->Now()), id});
}

Status EventsRepo::MarkPendingRetry(const Context& ctx, std::string_view id, Duration backoff,
                                    std::string_view reason) const {
  // The count goes up inside the statement, not from a value read earlier. With a backoff of 30 s
  // at 12:00:00, next_retry_at becomes 12:00:30.
  return storage::ExecAs(db_, ctx, "events mark pending",
                         "UPDATE events SET status = 'pending', attempts = attempts + 1, next_retry_at = ?, "
                         "last_error = ? WHERE id = ?",
                         {FormatDBTime(clock_->Now() + backoff), reason, id});
}

// Leaves blob_dir in place: BlobGCCandidates finds the files later, once the retention is over.
Status EventsRepo::MarkDead(const Context& ctx, std::string_view id, std::string_view reason) const {
  return storage::ExecAs(db_, ctx, "events mark dead", "UPDATE events SET status = 'dead', last_error = ? WHERE id = ?",
                         {reason, id});
}

// Updating and listing are one statement, so the result holds exactly the rows that changed. The
// caller must deal with the returned directories, because BlobGCCandidates picks only sent and
// dead rows and will not offer them. A row captured exactly at the cutoff stays pending.
Result<std::vector<ExpiredEvent>> EventsRepo::ExpireOldPending(const Context& ctx, SysTime cutoff) const {
  return storage::QueryAll<ExpiredEvent>(
      db_, ctx, "events expire",
      "UPDATE events SET status = 'expired', last_error = 'aged out' "
      "WHERE status = 'pending' AND captured_at < ? RETURNING id, COALESCE(blob_dir, '')",
      {FormatDBTime(cutoff)}, [](const Row& r, ExpiredEvent& e) { return r.Scan(&e.ID, &e.BlobDir); });
}

// Takes every in_flight row, however recent, so calling it while a claimed event is still being
// sent would let that event be claimed again. attempts stays as it was.
Result<int64_t> EventsRepo::RecoverInFlight(const Context& ctx) const {
  return storage::ExecChanges(db_, ctx, "events recover",
                              "UPDATE events SET status = 'pending', next_retry_at = ? WHERE status = 'in_flight'",
                              {FormatSQLiteTime(clock_->Now())});
}

Result<Duration> EventsRepo::OldestPendingAge(const Context& ctx) const {
  std::optional<std::string> oldest;
  auto st = db_.QueryRow(ctx, "SELECT MIN(captured_at) FROM events WHERE status = 'pending'", {}, [&](const Row& r) {
    // MIN over no rows still gives one row, holding NULL; oldest then stays unset and the age is
    // 0.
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
                        // A kind with nothing pending has no entry, rather than a 0.
                        out[r.Text(0)] = r.Int(1);
                        return Ok();
                      });
  if (!st) return FailWrap("events by kind", st.error());
  return out;
}

// sent_at is in the database's form and the bound in the agent's. For a bound of 12:00:05.25, a
// row sent at 12:00:05 stays out, as its text is a shorter beginning of the bound's, and one sent
// at 12:00:06 counts.
Result<int64_t> EventsRepo::SentInLastWindow(const Context& ctx, Duration window) const {
  return storage::QueryInt(db_, ctx, "events sent window",
                           "SELECT COUNT(*) FROM events WHERE status = 'sent' AND sent_at IS NOT NULL AND sent_at > ?",
                           {FormatDBTime(clock_->Now() - window)});
}

// Counts the device's events of every status. Both sides are in the agent's form, so fractions of
// a second matter here.
Result<int64_t> EventsRepo::CapturedByDeviceLastWindow(const Context& ctx, std::string_view device_id,
                                                       Duration window) const {
  return storage::QueryInt(db_, ctx, "events device window",
                           "SELECT COUNT(*) FROM events WHERE device_id = ? AND captured_at > ?",
                           {device_id, FormatDBTime(clock_->Now() - window)});
}

Result<int64_t> EventsRepo::SentByKindLastWindow(const Context& ctx, std::string_view kind, Duration window) const {
  return storage::QueryInt(db_, ctx, "events kind window",
                           "SELECT COUNT(*) FROM events WHERE status = 'sent' AND kind = ? AND sent_at IS NOT NULL "
                           "AND sent_at > ?",
                           {kind, FormatDBTime(clock_->Now() - window)});
}

Result<EventsStats> EventsRepo::Stats(const Context& ctx) const {
  // SUM over an empty table is NULL, hence the COALESCE to 0. With 100 bytes sent, 50 pending and
  // 30 expired, all with a directory, BlobBytes is 150 and PendingBlobBytes 50.
  EventsStats s;
  auto st = db_.QueryRow(ctx,
                         "SELECT COALESCE(SUM(status = 'pending'), 0), COALESCE(SUM(status = 'dead'), 0), "
                         "COALESCE(SUM(CASE WHEN blob_dir IS NOT NULL AND status <> 'expired' THEN blob_bytes "
                         "ELSE 0 END), 0), "
                         "COALESCE(SUM(CASE WHEN status IN ('pending', 'in_flight') THEN blob_bytes ELSE 0 END), 0) "
                         "FROM events",
                         {},
                         [&](const Row& r) { return r.Scan(&s.Pending, &s.Dead, &s.BlobBytes, &s.PendingBlobBytes); });
  if (!st) return FailWrap("events stats", st.error());
  return s;
}

// Pages by position instead of offset: the caller passes the last candidate back as after, so rows
// cleared in between do not shift the next page. The id breaks ties: with a and b at the same
// gc_at and a limit of 1, the first page gives a and the next gives b. At keeps the column's own
// text, so that it compares equal on the next call.
Result<std::vector<BlobCandidate>> EventsRepo::BlobGCCandidates(const Context& ctx, Duration retention, int limit,
                                                                const BlobCandidate* after) const {
  if (limit <= 0) limit = kDefaultGCLimit;
  // A dead event is never sent, and an ingest that refuses everything makes
  // every event dead at once: its files age from its last attempt, or they
  // would fill the disk.
  return storage::QueryAll<BlobCandidate>(
      db_, ctx, "events blob gc list",
      "SELECT id, blob_dir, gc_at FROM (SELECT id, blob_dir, CASE status WHEN 'sent' THEN sent_at "
      "ELSE COALESCE(last_attempt_at, created_at) END AS gc_at FROM events "
      "WHERE blob_dir IS NOT NULL AND ((status = 'sent' AND sent_at IS NOT NULL) OR status = 'dead')) "
      "WHERE gc_at < ?1 AND (gc_at > ?2 OR (gc_at = ?2 AND id > ?3)) ORDER BY gc_at ASC, id ASC LIMIT ?4",
      {FormatDBTime(clock_->Now() - retention), after ? after->At : std::string(), after ? after->ID : std::string(),
       limit},
      [](const Row& r, BlobCandidate& c) { return r.Scan(&c.ID, &c.BlobDir, &c.At); });
}

Result<std::optional<EventNear>> EventsRepo::FindNearest(const Context& ctx, std::string_view device_id,
                                                         std::string_view kind, SysTime at,
                                                         Duration tolerance) const {
  // A negative tolerance would put the lower bound above the upper one and match nothing.
  if (tolerance < Duration::zero()) tolerance = -tolerance;
  auto rows = storage::QueryAll<EventNear>(
      db_, ctx, "events find nearest",
      "SELECT id, captured_at, payload_json FROM events WHERE device_id = ? AND kind = ? "
      "AND captured_at >= ? AND captured_at <= ? ORDER BY captured_at ASC LIMIT ?",
      {device_id, kind, FormatDBTime(at - tolerance), FormatDBTime(at + tolerance), kNearestScanLimit},
      [](const Row& r, EventNear& e) { return r.Scan(&e.ID, DBTime{&e.CapturedAt}, &e.PayloadJSON); });
  if (!rows) return std::unexpected(rows.error());
  std::optional<EventNear> best;
  auto gap = [at](SysTime t) { return t > at ? t - at : at - t; };
  for (auto& e : *rows) {
    // Strictly less, so on a tie the earlier event stays: for 12:00:10, events at 12:00:08 and
    // 12:00:12 are both 2 s off and the first wins.
    if (!best || gap(e.CapturedAt) < gap(best->CapturedAt)) best = std::move(e);
  }
  return best;
}

Status EventsRepo::ClearBlobDir(const Context& ctx, std::string_view id) const {
  // Takes the row out of BlobGCCandidates and out of BlobBytes in Stats; blob_bytes keeps its
  // value and no file is touched.
  return storage::ExecAs(db_, ctx, "events clear blob_dir", "UPDATE events SET blob_dir = NULL WHERE id = ?", {id});
}

// Fills just the id, kind, blob directory, payload and status; the other fields keep their
// defaults. created_at has whole seconds, so the id settles the order within one.
Result<std::vector<domain::Event>> EventsRepo::ListPendingForMigration(const Context& ctx) const {
  return storage::QueryAll<domain::Event>(
      db_, ctx, "list pending for migration",
      "SELECT id, kind, COALESCE(blob_dir, ''), payload_json FROM events WHERE status = 'pending' "
      "ORDER BY created_at ASC, id ASC",
      {}, [](const Row& r, domain::Event& e) {
        e.Status = domain::kEventPending;
        return r.Scan(&e.ID, &e.Kind, &e.BlobDir, &e.PayloadJSON);
      });
}

Result<std::string> EventsRepo::BlobDirFor(std::string_view id) const {
  auto dir = storage::QueryOne<std::string>(db_, Context::Background(), "events blob dir",
                                            "SELECT COALESCE(blob_dir, '') FROM events WHERE id = ?", {id},
                                            [](const Row& r, std::string& d) { return r.Scan(&d); });
  if (!dir) return Fail(dir.error());
  // An unknown id and a row without a directory look the same: empty text.
  return dir->value_or(std::string());
}

Status EventsRepo::UpdatePayload(const Context& ctx, std::string_view id, std::string_view payload) const {
  auto n = storage::ExecChanges(db_, ctx, "update payload", "UPDATE events SET payload_json = ? WHERE id = ?",
                                {payload, id});
  if (!n) return Fail(n.error());
  // No changed row means an unknown id, which is an error here, unlike in BlobDirFor.
  if (*n == 0) return Fail(storage::ErrNoRows());
  return Ok();
}

}  // namespace fp::repositories
