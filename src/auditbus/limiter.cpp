/*
 * Entries within the interval are folded; one mutex makes checking and changing a key's slot a
 * single step for concurrent callers.
 */
#include "auditbus/limiter.h"

namespace fp::auditbus {

Limiter::Limiter(Duration every, std::shared_ptr<Clock> clock) : every_(every), clock_(OrSystem(std::move(clock))) {}

std::optional<uint64_t> Limiter::Admit(std::string_view key) {
  const SteadyTime now = clock_->Steady();
  std::lock_guard lk(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    slots_.emplace(std::string(key), Slot{now, 0});
    return 0;
  }
  Slot& s = it->second;
  // With an interval of 10, entries at 0, 4 and 12 return 0, nullopt and 1.
  if (every_ > Duration::zero() && now - s.last < every_) {
    ++s.folded;
    return std::nullopt;
  }
  const uint64_t folded = s.folded;
  s = Slot{now, 0};
  return folded;
}

}  // namespace fp::auditbus
