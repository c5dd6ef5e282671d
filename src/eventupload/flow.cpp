/*
 * Paces event uploads and measures how long they queue. Bucket has no thread of its own: it
 * credits tokens from elapsed steady time when it is called. BandwidthAdapter keeps a ring of
 * recent event sizes, and each Tick turns the budget and their mean into a rate that it pushes
 * into the bucket through SetRate. Limiter hands out slots under a condition variable, then feeds
 * each successful wait into the percentile history and the saturation check. Both send their
 * audits with none of their own locks held.
 */
#include "eventupload/flow.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/strings.h"

namespace fp::eventupload {

namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration FromSeconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

}  // namespace

// By the time last_ is set the parameter has been moved from, so it reads the member clock_, which
// is ready because the class declares it first. A negative rate becomes 0, meaning no limit.
Bucket::Bucket(double rate, double capacity, std::shared_ptr<fp::Clock> clock)
    : clock_(OrSystem(std::move(clock))),
      rate_(std::max(rate, 0.0)),
      cap_(capacity),
      tokens_(capacity),
      last_(clock_->Steady()) {}

std::shared_ptr<Bucket> NewBucket(double rate, double capacity, std::shared_ptr<fp::Clock> clock) {
  return std::make_shared<Bucket>(rate, capacity, std::move(clock));
}

// The caller holds mu_. Moving last_ along with the credit keeps an interval from being counted
// twice.
void Bucket::RefillLocked(SteadyTime now) {
  const double elapsed = Seconds(now - last_);
  if (elapsed > 0) tokens_ += elapsed * rate_;
  tokens_ = std::min(tokens_, cap_);
  last_ = now;
}

Status Bucket::Acquire(const Context& ctx) {
  for (;;) {
    Duration wait{};
    {
      std::lock_guard lk(mu_);
      if (rate_ <= 0) return Ok();
      RefillLocked(clock_->Steady());
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return Ok();
      }
      // Time to earn the missing fraction: 0.998 tokens at 2 per second leaves 0.002 / 2, or 1 ms.
      // Another caller may take that token during the sleep, hence the loop.
      wait = FromSeconds((1 - tokens_) / rate_);
    }
    // The conversion truncates, so a tiny shortfall could become a zero wait and spin.
    if (wait < std::chrono::microseconds(1)) wait = std::chrono::microseconds(1);
    if (!clock_->Sleep(ctx, wait)) return ctx.Err();
  }
}

void Bucket::SetRate(double rate, double capacity) {
  std::lock_guard lk(mu_);
  const SteadyTime now = clock_->Steady();
  // Credits the time so far at the old rate before it is replaced.
  if (last_ != SteadyTime{} && rate_ > 0) {
    const double elapsed = Seconds(now - last_);
    if (elapsed > 0) tokens_ += elapsed * rate_;
  }
  rate_ = std::max(rate, 0.0);
  if (capacity > 0) cap_ = capacity;
  // A smaller capacity discards surplus tokens; a larger one adds none.
  tokens_ = std::min(tokens_, cap_);
  last_ = now;
}

double Bucket::Rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

double Bucket::Capacity() const {
  std::lock_guard lk(mu_);
  return cap_;
}

BandwidthAdapter::BandwidthAdapter(BandwidthAdapterOptions opts) : opts_(std::move(opts)) {
  opts_.Clock = OrSystem(std::move(opts_.Clock));
}

void BandwidthAdapter::Observe(int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lk(mu_);
  if (ring_.empty()) ring_.assign(static_cast<std::size_t>(opts_.AvgWindow), 0);
  ring_[ring_index_] = bytes;
  ring_index_ = (ring_index_ + 1) % ring_.size();
  if (ring_index_ == 0) ring_filled_ = true;
}

int64_t BandwidthAdapter::AvgEventBytes() const {
  std::lock_guard lk(mu_);
  // Until the first wrap only the slots below ring_index_ hold sizes; afterwards the whole ring
  // does.
  const std::size_t n = ring_filled_ ? ring_.size() : ring_index_;
  if (n < 5) return opts_.DefaultEventBytes;
  int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += ring_[i];
  if (sum <= 0) return opts_.DefaultEventBytes;
  return sum / static_cast<int64_t>(n);
}

void BandwidthAdapter::Tick() {
  if (!opts_.Bucket || !opts_.BudgetMbps) return;
  const double mbps = opts_.BudgetMbps();
  const int64_t avg = AvgEventBytes();
  // 1 Mbps is 125000 bytes per second, so 5 Mbps over 102400-byte events gives about 6.1 events
  // per second. A budget of 0 gives 0, which the minimum below leaves alone.
  double eps = 125000.0 * mbps > 0 ? 125000.0 * mbps / static_cast<double>(avg) : 0.0;
  if (eps > 0 && eps < opts_.MinRate) eps = opts_.MinRate;
  double burst = opts_.Burst.value_or(2 * eps);
  // Acquire needs a whole token, so a capacity below 1 would never let an event through.
  if (burst < 1 && eps > 0) burst = 1;
  opts_.Bucket->SetRate(eps, burst);
  last_resolved_eps_.store(eps, std::memory_order_relaxed);

  const SteadyTime now = opts_.Clock->Steady();
  {
    std::lock_guard lk(mu_);
    // The new rate is already in force here; only the audit is skipped.
    if (last_audit_ != SteadyTime{} && now - last_audit_ < opts_.AuditEvery) return;
    last_audit_ = now;
  }
  Audit(opts_.Audit, "eventupload.bandwidth_adapted",
        JsonObject()
            .Fixed("budget_mbps", mbps, 2)
            .Fixed("avg_event_kb", static_cast<double>(avg) / 1024.0, 2)
            .Fixed("resolved_eps", eps, 3)
            .Text());
}

Status BandwidthAdapter::Run(const Context& ctx) {
  if (!opts_.Bucket || !opts_.BudgetMbps) {
    ctx.WaitDone();
    return ctx.Err();
  }
  Ticker ticker(opts_.Clock, opts_.TickEvery);
  Tick();
  while (ticker.Wait(ctx)) Tick();
  return ctx.Err();
}

Limiter::Limiter(LimiterOptions opts) : opts_(std::move(opts)) {
  opts_.Now = OrSystem(std::move(opts_.Now));
  cap_ = opts_.Max;
}

std::shared_ptr<Limiter> NewLimiter(LimiterOptions opts) { return std::make_shared<Limiter>(std::move(opts)); }

Status Limiter::Acquire(const Context& ctx) {
  const SteadyTime start = opts_.Now->Steady();
  {
    std::unique_lock lk(sem_mu_);
    if (!ctx.Wait(sem_cv_, lk, [&] { return held_ < cap_; })) return ctx.Err();
    ++held_;
  }
  // Counted before RecordWait, so a saturation audit includes this upload in its in_flight.
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  RecordWait(opts_.Now->Steady() - start);
  return Ok();
}

void Limiter::Release() {
  {
    std::lock_guard lk(sem_mu_);
    // Returning here leaves in_flight_ alone too, so neither count drops below zero.
    if (held_ == 0) return;
    --held_;
  }
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  sem_cv_.notify_one();
}

void Limiter::RecordWait(Duration wait) {
  {
    std::lock_guard lk(hist_mu_);
    if (hist_.size() >= static_cast<std::size_t>(opts_.HistSize)) hist_.pop_front();
    hist_.push_back(std::chrono::duration<double, std::milli>(wait).count());
  }
  if (wait < opts_.SaturationThreshold || !opts_.Audit) return;
  const SteadyTime now = opts_.Now->Steady();
  {
    std::lock_guard lk(sat_mu_);
    if (sat_last_ != SteadyTime{} && now - sat_last_ < opts_.SaturationCooldown) return;
    sat_last_ = now;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  Audit(opts_.Audit, "eventupload.concurrency_saturated",
        JsonObject().Int("wait_ms", ms).Int("cap", cap_).Int("in_flight", InFlight()).Text());
}

double Limiter::WaitP99Ms() const {
  std::vector<double> v;
  {
    // Copied so that sorting does not hold up callers recording their waits.
    std::lock_guard lk(hist_mu_);
    v.assign(hist_.begin(), hist_.end());
  }
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds the rank down: 256 waits give 255 * 0.99 = 252.45, so index 252.
  return v[static_cast<std::size_t>(std::floor(static_cast<double>(v.size() - 1) * 0.99))];
}

}  // namespace fp::eventupload
