#pragma once
// Housekeeping of the event queue and its blob directory.
//
// Aging gives up on events that stayed "pending" too long: they become
// "expired" and their blob directories are deleted. The blob clean-up deletes
// the blob directories of events sent a week ago or more, and of dead events
// a week after their last attempt, and clears their blob directory column.
// Rows stay in the table in both cases; only their status and files change.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "storage/repositories/events.h"

namespace fp::eventupload {

inline constexpr Duration kDefaultAgingEvery = std::chrono::hours(1);
inline constexpr Duration kDefaultPendingTTL = std::chrono::hours(24 * 7);
// The pending TTL while the store's disk is degraded.
inline constexpr Duration kDegradedPendingTTL = std::chrono::hours(24);
inline constexpr Duration kBlobRetention = std::chrono::hours(24 * 7);
inline constexpr Duration kBlobGCPeriod = std::chrono::hours(24);
inline constexpr int kDefaultBlobGCBatch = 500;

// Deletes one event's blob directory, given relative to the events blob base.
using BlobRemoveFunc = std::function<void(std::string_view blob_dir)>;

struct AgingOptions {
  std::shared_ptr<repositories::EventsRepo> Events;  // required
  // The process logger; records carry component "aging".
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  BlobRemoveFunc BlobGC;  // absent: expired events keep their files
  // Both positive: a negative TTL would expire every pending event at once.
  Duration Every = kDefaultAgingEvery;
  Duration PendingTTL = kDefaultPendingTTL;
  // A replacement TTL while it answers one.
  std::function<std::optional<Duration>()> PendingTTLOverride;
  std::shared_ptr<fp::Clock> Clock;  // the system clock when absent
};

class Aging {
 public:
  explicit Aging(AgingOptions opts);

  // The task body: one pass at once, then one every Every, until ctx ends;
  // returns ctx's error. A failed pass does not stop the loop.
  Status Run(const Context& ctx);
  // Events expired since start.
  int64_t ExpiredTotal() const { return expired_.load(std::memory_order_relaxed); }

  // One pass; exposed for the loop and tests.
  void Tick(const Context& ctx);
  Duration Every() const { return opts_.Every; }
  Duration PendingTTL() const { return opts_.PendingTTL; }

 private:
  AgingOptions opts_;
  logging::Logger log_;
  std::atomic<int64_t> expired_{0};
};

std::unique_ptr<Aging> NewAging(AgingOptions opts);

// 24 h while degraded() reports the store's disk degraded, else none.
std::function<std::optional<Duration>()> DegradedTTLOverride(std::function<bool()> degraded);

// What the clean-up needs of the event queue.
class BlobGCRepo {
 public:
  virtual ~BlobGCRepo() = default;
  // Sent or dead events whose files are older than age, oldest first; with
  // after, only those after it in that order.
  virtual Result<std::vector<repositories::BlobCandidate>> BlobGCCandidates(
      const Context& ctx, Duration age, int limit, const repositories::BlobCandidate* after) = 0;
  virtual Status ClearBlobDir(const Context& ctx, std::string_view id) = 0;
};

// The events repository as a clean-up repository (the repository is shared).
std::shared_ptr<BlobGCRepo> EventsBlobGCRepo(std::shared_ptr<repositories::EventsRepo> events);

struct BlobGCOpts {
  std::shared_ptr<BlobGCRepo> Repo;  // required
  std::string BlobBaseDir;           // <data dir>/blobs/events
  Duration Retention = kBlobRetention;
  int BatchLimit = kDefaultBlobGCBatch;  // positive
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  std::shared_ptr<fp::Clock> Clock;  // paces RunBlobGCDaily; the system clock when absent
};

// One clean-up pass; the number of events whose directory was removed and
// column cleared.
Result<int64_t> RunBlobGC(const Context& ctx, const BlobGCOpts& opts);
// One pass at once, then one every 24 h, until ctx ends; returns ctx's error.
Status RunBlobGCDaily(const Context& ctx, const BlobGCOpts& opts);

// A blob directory from a database row names a place under the events
// blob base only when it is relative, not empty and holds no "..".
Status ValidateBlobDir(std::string_view blob_dir);

// Removes base/blob_dir with everything in it; a directory already gone is
// no failure. The blob directory comes from a database row, so it is refused
// when it is empty, absolute, holds ".." or ".", or when any step of it
// below the base is a link or no directory. The directory is opened step by
// step without following links and emptied through that descriptor, so what
// is removed is what was checked; links inside it are removed, not followed.
Status RemoveBlobDir(const std::string& base, std::string_view blob_dir);
// A remover over RemoveBlobDir that ignores failures (the aging BlobGC).
BlobRemoveFunc BlobDirRemover(std::string base);

}  // namespace fp::eventupload
