#pragma once
// Test helpers shared by the suites: an audit function that records what it
// is given, and a guard that runs a function on every way out of a scope.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"

namespace fp::testing {

struct Recorded {
  std::string Kind;
  std::string Payload;
};

class AuditRecorder {
 public:
  AuditFunc Func() {
    return [this](std::string_view k, std::string_view p) {
      std::lock_guard lk(mu_);
      entries_.push_back({std::string(k), std::string(p)});
    };
  }
  std::vector<Recorded> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> entries_;
};

// Cancels on every way out of a test, so a failed assertion never leaves a
// joined thread waiting forever.
struct CancelOnExit {
  std::function<void()> f;
  ~CancelOnExit() { f(); }
};

}  // namespace fp::testing
