#pragma once
// A one-way flag that threads wait on: raised once, it stays raised. The
// shutdown drain, the inference run's end and the tests' stuck tasks wait
// on it. The flag is a stop source; the condition variable's stop-token
// waits wake every waiter when it is raised.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/clock.h"
#include "core/context.h"

namespace fp::app {

class Latch {
 public:
  void Raise() { flag_.request_stop(); }
  bool Raised() const { return flag_.stop_requested(); }

  // Waits with no deadline and no cancellation.
  void Wait() {
    std::unique_lock lk(mu_);
    const std::stop_token raised = flag_.get_token();
    cv_.wait(lk, raised, [&] { return raised.stop_requested(); });
  }

  // False when the wait ran out first.
  bool WaitFor(Duration d) { return WaitUntil(Context::SaturatingAdd(std::chrono::steady_clock::now(), d)); }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    const std::stop_token raised = flag_.get_token();
    // GCC 12's stop-token wait answers false when the stop comes just as it
    // starts to wait, whatever the predicate says; the flag is the answer.
    (void)cv_.wait_until(lk, raised, deadline, [&] { return raised.stop_requested(); });
    return raised.stop_requested();
  }

 private:
  std::stop_source flag_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace fp::app
