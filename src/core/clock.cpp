/*
 * Provides cancellable sleeps on the system clocks and on a clock moved by hand, and a ticker that
 * runs on either. A sleep returns true only if its time was reached and the context has not ended.
 * The manual clock guards its two times and its sleepers with one mutex; each move wakes the
 * sleepers, which check their own target again.
 */
#include "core/clock.h"

namespace fp {

bool RealClock::SleepUntilSteady(const Context& ctx, SteadyTime t) const {
  auto d = t - std::chrono::steady_clock::now();
  if (d <= Duration::zero()) return !ctx.Done();
  return SleepFor(ctx, std::chrono::duration_cast<Duration>(d));
}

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
  // The predicate stays false, so only the time limit or the end of the context stops this wait.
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

SteadyTime ManualClock::Steady() const {
  std::lock_guard lk(mu_);
  return mono_;
}

bool ManualClock::SleepOn(const Context& ctx, Sleeper s) const {
  std::unique_lock lk(mu_);
  auto it = sleepers_.insert(sleepers_.end(), s);
  // Wakes WaitForSleepers, which waits on the same condition variable.
  cv_.notify_all();
  bool ok = ctx.Wait(cv_, lk, [&] { return Reached(*it); });
  sleepers_.erase(it);
  return ok && !ctx.Done();
}

int ManualClock::WaitingLocked() const {
  int n = 0;
  // A sleeper whose time has come but whose thread has not yet removed it is not counted, so after
  // Advance a wait for sleepers needs a new sleep.
  for (const auto& s : sleepers_) n += Reached(s) ? 0 : 1;
  return n;
}

bool ManualClock::SleepUntilSteady(const Context& ctx, SteadyTime t) const {
  return SleepOn(ctx, Sleeper{true, t, {}});
}

bool ManualClock::SleepUntil(const Context& ctx, SysTime t) const {
  return SleepOn(ctx, Sleeper{false, {}, t});
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  // Steady time does not run backwards: a negative d moves only the wall time.
  if (d > Duration::zero()) mono_ += d;
  cv_.notify_all();
}

void ManualClock::Set(SysTime t) {
  std::lock_guard lk(mu_);
  if (t > now_) mono_ += std::chrono::duration_cast<Duration>(t - now_);
  now_ = t;
  cv_.notify_all();
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return WaitingLocked();
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return WaitingLocked() >= n; });
}

Ticker::Ticker(std::shared_ptr<Clock> clock, Duration period)
    : clock_(OrSystem(std::move(clock))), period_(period), next_(Context::SaturatingAdd(clock_->Steady(), period)) {}

bool Ticker::Wait(const Context& ctx) {
  if (!clock_->SleepUntilSteady(ctx, next_)) return false;
  auto now = clock_->Steady();
  next_ = Context::SaturatingAdd(next_, period_);
  // Skips missed ticks but keeps the grid. With period 10, a deadline of 10 and a wake-up at 35,
  // next_ is first 20, behind is (35 - 20) / 10 + 1 = 2, and the next tick is at 40.
  if (period_.count() > 0 && next_ <= now) {
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = Context::SaturatingAdd(clock_->Steady(), period);
}

}  // namespace fp
