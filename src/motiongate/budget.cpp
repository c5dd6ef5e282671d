/*
 * Limits regions per second: Allow first refills the bucket for the time passed, then grants whole
 * tokens and counts the refused regions as dropped.
 */
#include "motiongate/budget.h"

#include <algorithm>
#include <cmath>

namespace fp::motiongate {

Budget::Budget(double baseEPS, std::function<double()> mult) : baseEPS_(baseEPS), mult_(std::move(mult)) {}

std::shared_ptr<Budget> NewBudget(double baseEPS, std::function<double()> mult) {
  return std::make_shared<Budget>(baseEPS, std::move(mult));
}

double Budget::rate() const {
  double m = 1;
  if (mult_) {
    const double v = mult_();
    if (v > 0) m = v;
  }
  return baseEPS_ * m;
}

void Budget::refill(SysTime t) {
  const double r = rate();
  if (!seeded_) {
    tokens_ = r;
    last_ = t;
    seeded_ = true;
    return;
  }
  // A clock that steps back adds no tokens, and last_ follows it back.
  const double secs = std::max(0.0, std::chrono::duration<double>(t - last_).count());
  tokens_ = std::min(tokens_ + secs * r, r);
  last_ = t;
}

int Budget::Allow(SysTime now, int want) {
  if (baseEPS_ <= 0) return want;
  std::lock_guard lk(mu_);
  refill(now);
  if (want <= 0) return 0;
  const double whole = std::trunc(tokens_);
  int granted = want;
  if (whole < want) granted = static_cast<int>(whole);
  // With 0.4 tokens and want 3, one region passes, tokens_ falls to -0.6 and 2 count as dropped.
  if (granted < 1) granted = 1;
  tokens_ -= granted;
  if (granted < want) dropped_.fetch_add(static_cast<uint64_t>(want - granted), std::memory_order_relaxed);
  return granted;
}

}  // namespace fp::motiongate
