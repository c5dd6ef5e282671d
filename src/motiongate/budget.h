#pragma once
// A token bucket of regions per second whose capacity is one second of its
// rate; the rate follows the frame-rate multiplier.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"

namespace fp::motiongate {

class Budget {
 public:
  // baseEPS at or below 0 grants everything; mult, when set and positive,
  // scales the rate.
  Budget(double baseEPS, std::function<double()> mult);

  // Regions granted out of want; at least 1 when want > 0 (the bucket may
  // run into debt).
  int Allow(SysTime now, int want);
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  double rate() const;
  void refill(SysTime t);  // callers hold mu_

  const double baseEPS_;
  const std::function<double()> mult_;
  std::mutex mu_;
  double tokens_ = 0;
  SysTime last_{};
  bool seeded_ = false;
  std::atomic<uint64_t> dropped_{0};
};

std::shared_ptr<Budget> NewBudget(double baseEPS, std::function<double()> mult);

}  // namespace fp::motiongate
