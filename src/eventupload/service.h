#pragma once
// The upload service drains the durable event queue to the ingest service.
// A drainer first returns events left "in_flight" by an interrupted run to
// "pending", then starts a fixed pool of workers; each worker claims one due
// event at a time, uploads it and settles it as sent, pending again with a
// retry time, or dead. Beside the workers run the daily blob clean-up, a
// 10 s refresh of the status counters and, when no rate is pinned, the
// bandwidth adapter.
//
// Nothing is marked "sent" without a 2xx (or 409) answer: a row whose answer
// never came back stays claimable (pending again, or "in_flight" until the
// next start recovers it), so an event is delivered at least once.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "auditbus/limiter.h"
#include "chaos/chaos.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/strings.h"
#include "domain/credential_holder.h"
#include "eventupload/client.h"
#include "eventupload/flow.h"
#include "httptransport/http.h"
#include "logging/logger.h"
#include "storage/repositories/events.h"

namespace fp::eventupload {

// What the workers need of the event queue.
class EventStore {
 public:
  virtual ~EventStore() = default;
  virtual Result<std::optional<repositories::ClaimedEvent>> ClaimNext(const Context& ctx) = 0;
  virtual Status MarkSent(const Context& ctx, std::string_view id) = 0;
  virtual Status MarkPendingRetry(const Context& ctx, std::string_view id, Duration backoff,
                                  std::string_view reason) = 0;
  virtual Status MarkDead(const Context& ctx, std::string_view id, std::string_view reason) = 0;
};

// What the drainer needs of it at start.
class RecoveryStore {
 public:
  virtual ~RecoveryStore() = default;
  virtual Result<int64_t> RecoverInFlight(const Context& ctx) = 0;
};

// The events repository as both (the repository is shared).
class EventsQueue final : public EventStore, public RecoveryStore {
 public:
  explicit EventsQueue(std::shared_ptr<repositories::EventsRepo> r) : r_(std::move(r)) {}
  Result<std::optional<repositories::ClaimedEvent>> ClaimNext(const Context& ctx) override { return r_->ClaimNext(ctx); }
  Status MarkSent(const Context& ctx, std::string_view id) override { return r_->MarkSent(ctx, id); }
  Status MarkPendingRetry(const Context& ctx, std::string_view id, Duration backoff, std::string_view reason) override {
    return r_->MarkPendingRetry(ctx, id, backoff, reason);
  }
  Status MarkDead(const Context& ctx, std::string_view id, std::string_view reason) override {
    return r_->MarkDead(ctx, id, reason);
  }
  Result<int64_t> RecoverInFlight(const Context& ctx) override { return r_->RecoverInFlight(ctx); }

 private:
  std::shared_ptr<repositories::EventsRepo> r_;
};

// How often a repeated audit of the workers goes out while its condition
// lasts.
inline constexpr Duration kRepeatedAuditEvery = std::chrono::minutes(1);

// The retry delay for an event claimed with that many earlier attempts:
// 1, 2, 4, 8, 16 s, then 30 s.
Duration BackoffFor(int64_t attempts);

struct WorkerOpts {
  std::shared_ptr<EventStore> Repo;
  std::shared_ptr<UploadClient> Client;
  std::string BlobDir;  // the events blob base directory
  std::function<bool()> IsOnline;      // absent: online
  std::function<bool()> IsKeyRevoked;  // absent: never revoked
  // Waits while the credential is refused (until it changes or at most
  // 5 s); absent: a plain 5 s sleep.
  std::function<void(const Context&)> WaitWhileRevoked;
  std::function<AgentInfo()> Agent;  // stamped into every metadata document
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  Duration MaxBackoff = std::chrono::seconds(60);  // positive
  std::function<void()> OnAuth;
  std::shared_ptr<Bucket> RateLimit;           // may be absent
  std::function<void(int64_t)> SizeObserver;   // may be absent
  std::function<bool()> SkippedByBreaker;      // may be absent
  // Folds the audits that repeat while a condition lasts (the breaker
  // open, a body limit on the way): one entry per kind and interval, with
  // the count of the ones folded into it. Shared by the workers; absent:
  // every entry goes out.
  std::shared_ptr<auditbus::Limiter> RepeatedAudits;
  std::shared_ptr<Limiter> Concurrency;        // may be absent
  ChaosHook Chaos;                           // may be absent
  std::shared_ptr<fp::Clock> Clock;            // sleeps; the system clock when absent
  // Bounds each settling write made after the task's context ended, so an
  // answered upload is still recorded at shutdown. Positive.
  Duration SettleTimeout = std::chrono::seconds(2);
};

class Worker {
 public:
  explicit Worker(WorkerOpts opts);
  // Claims and uploads until ctx ends; returns ctx's error.
  Status Run(const Context& ctx);
  // Uploads one claimed event and settles it. The result is ErrAuth when
  // the credential was refused, ctx's error when it ended while waiting
  // for a token or a slot, else ok.
  Status UploadOne(const Context& ctx, const repositories::ClaimedEvent& ev);

 private:
  bool Sleep(const Context& ctx, Duration d) const;
  void Dead(const Context& ctx, const repositories::ClaimedEvent& ev, std::string_view reason);
  void Retry(const Context& ctx, const repositories::ClaimedEvent& ev, Duration backoff, std::string_view reason);
  void AuditRepeated(std::string_view kind, JsonObject payload);

  WorkerOpts opts_;
  logging::Logger log_;
};

struct DrainerOpts {
  std::shared_ptr<RecoveryStore> RecoveryRepo;
  std::function<std::unique_ptr<Worker>()> NewWorker;
  int Workers = 4;
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
};

class Drainer {
 public:
  explicit Drainer(DrainerOpts opts);
  // Recovers the in-flight rows, runs the workers until ctx ends and
  // returns ctx's error once they have all returned.
  Status Run(const Context& ctx);

 private:
  DrainerOpts opts_;
  logging::Logger log_;
};

struct UploadStatus {
  int64_t EventsPending = 0;
  int64_t EventsDead = 0;
  int64_t BlobBytesPending = 0;
  int64_t WorkersActive = 0;
  bool Paused = false;
  std::string PauseReason;  // "key_revoked" while paused

  // {"events_pending", "events_dead", "blob_bytes_pending", "workers_active",
  // "paused", "pause_reason" (left out when empty)}.
  std::string JSON() const;
};

class Registry {
 public:
  UploadStatus Snapshot() const;
  void SetPaused(bool paused, std::string_view reason);
  void UpdateCounters(int64_t pending, int64_t dead, int64_t blob_bytes, int64_t workers);

 private:
  mutable std::shared_mutex mu_;
  UploadStatus s_;
};

struct ServiceOptions {
  std::string DataDir;
  // The ingest base URL used while the credential names none.
  std::string BaseURL;
  // The process's one credential; each upload reads it, so a rotation or a
  // re-enrolment reaches the uploads at once. Absent: an empty one.
  std::shared_ptr<domain::CredentialHolder> Credentials;
  std::string AgentVersion;
  std::shared_ptr<repositories::EventsRepo> Events;  // required
  std::function<bool()> IsOnline;                    // absent: online
  std::function<void()> OnAuth;
  // Upload workers, the overall time-out of the own client, the days a sent
  // event is kept and the longest retry back-off: used as given, so each
  // must be positive.
  int Workers = 4;
  int TimeoutSec = 60;
  int RetainDays = 7;
  std::string Path;  // empty: "/v1/events"
  int MaxBackoffSec = 60;
  // Pinned events per second; 0: not pinned.
  double RateLimitEPS = 0;
  // Capacity of the pinned bucket; 0 or less: twice the rate.
  double RateLimitBurst = 0;
  // Upload bandwidth budget in Mbps (0: no limit); used only when the rate
  // is not pinned.
  std::function<double()> BandwidthBudget;
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  // The client of every upload; absent: one on a transport of its own with
  // a TimeoutSec overall time-out.
  std::shared_ptr<httptransport::Client> HTTPClient;
  std::function<bool()> SkippedByBreaker;
  int MaxConcurrency = 4;  // positive
  ChaosHook Chaos;
  std::shared_ptr<fp::Clock> Clock;
  Duration CounterEvery = std::chrono::seconds(10);
};

class Service {
 public:
  explicit Service(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The task body; returns ctx's error once everything inside has stopped.
  Status Run(const Context& ctx);

  UploadStatus StatusSnapshot() const { return registry_.Snapshot(); }
  int ConcurrencyInFlight() const;
  double ConcurrencyAcquireWaitP99Ms() const;
  // The bandwidth adapter's last rate; 0 without an adapter.
  double ResolvedRateEPS() const;
  int ConcurrencyCap() const { return limiter_->Cap(); }
  // The bucket every worker takes a token from; absent: no rate limit.
  const std::shared_ptr<Bucket>& RateLimit() const { return bucket_; }
  const ServiceOptions& Options() const { return opts_; }

 private:
  class HolderClient;
  friend class HolderClient;

  std::unique_ptr<Worker> MakeWorker();
  void OnAuthRefused();
  bool KeyRevoked();
  void WaitWhileRevoked(const Context& ctx);
  AgentInfo CurrentAgent() const;
  void RefreshCounters(const Context& ctx);

  ServiceOptions opts_;
  logging::Logger log_;
  Registry registry_;
  std::shared_ptr<EventsQueue> queue_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<UploadClient> upload_;
  std::string blob_base_;
  // The refused credential's version while paused; workers claim nothing
  // until the holder's version moves past it.
  std::atomic<bool> revoked_{false};
  std::atomic<uint64_t> refused_version_{0};
  std::atomic<uint64_t> last_used_version_{0};
  // Fixed at construction; the metric readers read them from other threads.
  std::shared_ptr<Limiter> limiter_;
  std::shared_ptr<auditbus::Limiter> repeated_audits_;
  std::shared_ptr<Bucket> bucket_;              // absent: no rate limit
  std::shared_ptr<BandwidthAdapter> adapter_;   // absent: rate pinned or no budget
};

std::unique_ptr<Service> NewService(ServiceOptions opts);

}  // namespace fp::eventupload
