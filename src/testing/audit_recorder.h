#pragma once
// Test helpers shared by the suites: an audit function that records what it
// is given, and a guard that runs a function on every way out of a scope.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audit.h"

namespace fp::testing {

struct Recorded {
  std::string Kind;
  std::string Payload;
};

// The one audit recorder of the test suites: safe to call from any thread,
// every read a copy taken under the lock.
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
  // The payloads of one kind, in order.
  std::vector<std::string> Payloads(std::string_view kind) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      if (e.Kind == kind) out.push_back(e.Payload);
    }
    return out;
  }
  // Every kind, in order.
  std::vector<std::string> Kinds() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.Kind);
    return out;
  }
  // "kind payload" of each entry, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.Kind + " " + e.Payload);
    return out;
  }
  std::size_t Count(std::string_view kind) const { return Payloads(kind).size(); }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  // What was recorded so far; the recorder starts empty again.
  std::vector<Recorded> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(entries_, {});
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
