#include "core/clock.h"

namespace fp {

bool RealClock::SleepUntil(const Context& ctx, SysTime t) const {
  auto d = t - std::chrono::system_clock::now();
  if (d <= Duration::zero()) return !ctx.Done();
  return SleepFor(ctx, std::chrono::duration_cast<Duration>(d));
}

bool SleepFor(const Context& ctx, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  auto until = Context::SaturatingAdd(std::chrono::steady_clock::now(), d);
  ctx.WaitUntil(cv, lk, until, [] { return false; });
  if (ctx.Done()) return false;
  // A deadline earlier than the wake-up time also ends the wait.
  return std::chrono::steady_clock::now() >= until;
}

std::shared_ptr<Clock> SystemClock() {
  static std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

ManualClock::ManualClock(SysTime start) : now_(start) {}

SysTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(const Context& ctx, SysTime t) const {
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();
  bool reached = ctx.Wait(cv_, lk, [&] { return now_ >= t; });
  --sleepers_;
  return reached && !ctx.Done();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  cv_.notify_all();
}

void ManualClock::Set(SysTime t) {
  std::lock_guard lk(mu_);
  now_ = t;
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

Ticker::Ticker(std::shared_ptr<Clock> clock, Duration period)
    : clock_(OrSystem(std::move(clock))), period_(period), next_(clock_->Now() + std::chrono::duration_cast<SysTime::duration>(period)) {}

bool Ticker::Wait(const Context& ctx) {
  if (!clock_->SleepUntil(ctx, next_)) return false;
  auto now = clock_->Now();
  auto p = std::chrono::duration_cast<SysTime::duration>(period_);
  next_ += p;
  if (p.count() > 0 && next_ <= now) {
    auto behind = (now - next_) / p + 1;
    next_ += behind * p;
  }
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = clock_->Now() + std::chrono::duration_cast<SysTime::duration>(period);
}

}  // namespace fp
