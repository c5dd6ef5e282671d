#pragma once
// Pacing of the upload workers. A token bucket limits how many events per
// second start uploading; its rate is pinned by a setting or steered by the
// bandwidth adapter from the speed test's budget and the observed event
// sizes. A concurrency limiter bounds the uploads in flight, keeps a history
// of slot waits and audits saturation. A worker takes a bucket token first,
// then a limiter slot.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace fp::eventupload {

class Bucket {
 public:
  // Full (tokens = capacity). A rate of 0 lets everything through.
  Bucket(double rate, double capacity, std::shared_ptr<fp::Clock> clock = nullptr);

  // Waits for one token; ctx's error when it ends first. Never waits while
  // holding the lock.
  Status Acquire(const Context& ctx);
  // Tokens earned at the old rate are kept, none are added; the capacity
  // changes only when the new one is positive.
  void SetRate(double rate, double capacity);

  double Rate() const;
  double Capacity() const;

 private:
  void RefillLocked(SteadyTime now);

  std::shared_ptr<fp::Clock> clock_;
  mutable std::mutex mu_;  // guards the four below
  double rate_;
  double cap_;
  double tokens_;
  SteadyTime last_;
};

std::shared_ptr<Bucket> NewBucket(double rate, double capacity, std::shared_ptr<fp::Clock> clock = nullptr);

struct BandwidthAdapterOptions {
  std::function<double()> BudgetMbps;
  std::shared_ptr<eventupload::Bucket> Bucket;
  std::optional<double> Burst;        // absent: twice the rate
  // The sizes averaged, the size assumed before five are known, the least
  // time between two audits and the period of Run: each positive.
  int AvgWindow = 100;
  int64_t DefaultEventBytes = 204800;
  double MinRate = 0;                 // the lowest non-zero rate it sets
  AuditFunc Audit;
  Duration AuditEvery = std::chrono::seconds(60);
  Duration TickEvery = std::chrono::seconds(30);
  std::shared_ptr<fp::Clock> Clock;
};

class BandwidthAdapter {
 public:
  explicit BandwidthAdapter(BandwidthAdapterOptions opts);

  // Records one event's size (ignored when not positive).
  void Observe(int64_t bytes);
  // The mean of the recorded sizes, or the default while fewer than 5.
  int64_t AvgEventBytes() const;
  // Recomputes the events-per-second rate from the budget and sets it.
  void Tick();
  // Ticks at once, then every 30 s, until ctx ends.
  Status Run(const Context& ctx);
  double ResolvedEPS() const { return last_resolved_eps_.load(std::memory_order_relaxed); }

 private:
  BandwidthAdapterOptions opts_;
  mutable std::mutex mu_;  // guards the ring and last_audit_
  std::vector<int64_t> ring_;
  std::size_t ring_index_ = 0;
  bool ring_filled_ = false;
  SteadyTime last_audit_{};
  std::atomic<double> last_resolved_eps_{0};
};

struct LimiterOptions {
  // Slots, waits kept for the percentile, the wait that counts as
  // saturation and the least time between two such audits: each positive.
  int Max = 1;
  AuditFunc Audit;
  int HistSize = 256;
  Duration SaturationThreshold = std::chrono::seconds(1);
  Duration SaturationCooldown = std::chrono::seconds(60);
  std::shared_ptr<fp::Clock> Now;
};

class Limiter {
 public:
  explicit Limiter(LimiterOptions opts);

  // Waits for a free slot; ctx's error when it ends first.
  Status Acquire(const Context& ctx);
  // Gives a slot back; a release without a held slot does nothing.
  void Release();

  // The 99th percentile of the recent slot waits in milliseconds; 0 without.
  double WaitP99Ms() const;
  int InFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  int Cap() const { return cap_; }

 private:
  void RecordWait(Duration wait);

  LimiterOptions opts_;
  int cap_;
  mutable std::mutex sem_mu_;  // guards held_
  std::condition_variable_any sem_cv_;
  int held_ = 0;
  std::atomic<int> in_flight_{0};
  mutable std::mutex hist_mu_;  // guards hist_
  std::deque<double> hist_;
  std::mutex sat_mu_;  // guards sat_last_
  SteadyTime sat_last_{};
};

std::shared_ptr<Limiter> NewLimiter(LimiterOptions opts);

}  // namespace fp::eventupload
