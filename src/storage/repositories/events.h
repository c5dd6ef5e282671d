#pragma once
// The durable event queue: every event from the cameras waits here until an
// upload worker claims it and settles the claim as sent, retry or dead.
// Every operation is one statement, so a claim can never be handed to two
// workers and a killed process leaves at most "in_flight" rows, which
// RecoverInFlight returns to the queue.
//
// Times come from the injected clock: times compared with retry times and
// windows are bound as parameters rather than read from the database's own
// clock, so the queue follows the clock it is given.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "storage/db.h"
#include "storage/repositories/clocked.h"

namespace fp::repositories {

struct ClaimedEvent {
  std::string ID;
  std::string DeviceID;
  SysTime CapturedAt{};
  std::string Kind;
  std::string PayloadJSON;
  std::string BlobDir;   // empty when none
  int64_t Attempts = 0;  // before this claim
};

struct ExpiredEvent {
  std::string ID;
  std::string BlobDir;
};

// An event whose files have outlived their retention: sent (counted from
// its send time) or dead (from its last attempt).
struct BlobCandidate {
  std::string ID;
  std::string BlobDir;
  std::string At;  // the time the retention counts from, as stored
};

struct EventsStats {
  int64_t Pending = 0;
  int64_t Dead = 0;
  // Bytes of the blob directories still on disk: every event's, sent and
  // dead ones included, until the clean-up removes its directory. An
  // expired event is left out: aging removes its files when it expires it.
  int64_t BlobBytes = 0;
  // Bytes of the blob directories still waiting to go out: the rows that
  // are "pending" or "in_flight". Falls when an event is sent, expires or
  // dies.
  int64_t PendingBlobBytes = 0;
};

// The claim: one statement, so two workers never get the same row. The
// priority expression must stay exactly as the index idx_events_claim
// writes it, or the claim sorts the whole backlog again.
inline constexpr const char* kClaimNextSQL =
    "UPDATE events SET status = 'in_flight', last_attempt_at = ? "
    "WHERE id = (SELECT id FROM events WHERE status = 'pending' "
    "AND (next_retry_at IS NULL OR next_retry_at <= ?) "
    "ORDER BY CASE kind WHEN 'plate' THEN 4 WHEN 'vehicle' THEN 3 WHEN 'person' THEN 2 ELSE 1 END DESC, "
    "captured_at ASC LIMIT 1) "
    "RETURNING id, device_id, captured_at, kind, payload_json, COALESCE(blob_dir, ''), attempts";

// A stored event found by its camera, kind and capture time.
struct EventNear {
  std::string ID;
  SysTime CapturedAt{};
  std::string PayloadJSON;
};

class EventsRepo : private ClockedRepo {
 public:
  // Blob GC lists at most this many rows when given a limit of 0 or less.
  static constexpr int kDefaultGCLimit = 100;

  using ClockedRepo::ClockedRepo;

  // An empty status is stored as "pending": a row without a status would
  // never be claimed.
  Status Insert(const Context& ctx, const domain::Event& e) const;
  Result<bool> HasRecentDedup(const Context& ctx, std::string_view device_id, std::string_view kind,
                              std::string_view dedup_key, Duration window) const;
  // The next due pending event by kind priority (plate, vehicle, person,
  // others), oldest capture first; none when nothing is due.
  Result<std::optional<ClaimedEvent>> ClaimNext(const Context& ctx) const;
  Status MarkSent(const Context& ctx, std::string_view id) const;
  Status MarkPendingRetry(const Context& ctx, std::string_view id, Duration backoff, std::string_view reason) const;
  Status MarkDead(const Context& ctx, std::string_view id, std::string_view reason) const;
  Result<std::vector<ExpiredEvent>> ExpireOldPending(const Context& ctx, SysTime cutoff) const;
  // Rows left "in_flight" by an earlier run become claimable at once.
  Result<int64_t> RecoverInFlight(const Context& ctx) const;
  Result<Duration> OldestPendingAge(const Context& ctx) const;
  Result<std::map<std::string, int64_t>> PendingByKind(const Context& ctx) const;
  Result<int64_t> SentInLastWindow(const Context& ctx, Duration window) const;
  Result<int64_t> SentByKindLastWindow(const Context& ctx, std::string_view kind, Duration window) const;
  // The camera's events captured within the window before now, whatever
  // their status.
  Result<int64_t> CapturedByDeviceLastWindow(const Context& ctx, std::string_view device_id, Duration window) const;
  Result<EventsStats> Stats(const Context& ctx) const;
  // Oldest first (then by id); with after, only those that sort after it,
  // so a pass can walk past candidates it could not clear.
  Result<std::vector<BlobCandidate>> BlobGCCandidates(const Context& ctx, Duration retention, int limit,
                                                      const BlobCandidate* after = nullptr) const;
  Status ClearBlobDir(const Context& ctx, std::string_view id) const;
  Result<std::vector<domain::Event>> ListPendingForMigration(const Context& ctx) const;
  // Runs without a deadline; empty for an unknown id or no directory.
  Result<std::string> BlobDirFor(std::string_view id) const;
  // The event of the device and kind captured closest to `at`, at most
  // `tolerance` away on either side; none when there is none. Looks at no
  // more than kNearestScanLimit rows of that window.
  static constexpr int kNearestScanLimit = 16;
  Result<std::optional<EventNear>> FindNearest(const Context& ctx, std::string_view device_id, std::string_view kind,
                                               SysTime at, Duration tolerance) const;
  // storage::ErrNoRows() (unwrapped) when no row has the id.
  Status UpdatePayload(const Context& ctx, std::string_view id, std::string_view payload) const;
};

inline EventsRepo NewEvents(storage::DB db, std::shared_ptr<Clock> clock = nullptr) {
  return EventsRepo(std::move(db), std::move(clock));
}

}  // namespace fp::repositories
