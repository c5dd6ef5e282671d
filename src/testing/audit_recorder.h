#pragma once
// Test helpers shared by the suites: an audit function that records what it
// is given, and a guard that runs a function on every way out of a scope.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"

namespace fp::testing {

struct Recorded {
  std::string Kind;
  std::string Payload;
  bool operator==(const Recorded&) const = default;
};

inline void PrintTo(const Recorded& r, std::ostream* os) { *os << r.Kind << " " << r.Payload; }

// The one audit recorder of the test suites: safe to call from any thread,
// every read a copy taken under the lock.
class AuditRecorder {
 public:
  AuditRecorder() = default;
  // Also notes the clock's time at which each entry arrives (ArrivalsOf).
  explicit AuditRecorder(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  AuditFunc Func() {
    return [this](std::string_view k, std::string_view p) {
      {
        std::lock_guard lk(mu_);
        entries_.push_back({std::string(k), std::string(p)});
        arrivals_.push_back(clock_ ? clock_->Now() : SysTime{});
      }
      cv_.notify_all();
    };
  }
  // Waits until at least n entries are recorded, or until the timeout.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return entries_.size() >= n; });
  }
  // Waits until at least n entries of one kind are recorded, or until the
  // timeout.
  bool WaitCount(std::string_view kind, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::count_if(entries_.begin(), entries_.end(), [&](const Recorded& e) { return e.Kind == kind; }) >= n;
    });
  }
  std::vector<Recorded> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // The entries of one kind, in order.
  std::vector<Recorded> Of(std::string_view kind) const {
    std::lock_guard lk(mu_);
    std::vector<Recorded> out;
    for (const auto& e : entries_) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
  // When each entry of one kind arrived, in order, by the recorder's clock
  // (the epoch for a recorder without one).
  std::vector<SysTime> ArrivalsOf(std::string_view kind) const {
    std::lock_guard lk(mu_);
    std::vector<SysTime> out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].Kind == kind) out.push_back(arrivals_[i]);
    }
    return out;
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
  // The first payload of a kind; empty while there is none.
  std::string First(std::string_view kind) const {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) {
      if (e.Kind == kind) return e.Payload;
    }
    return "";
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
  int Count(std::string_view kind) const { return static_cast<int>(Payloads(kind).size()); }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  void Clear() { Take(); }
  // What was recorded so far; the recorder starts empty again.
  std::vector<Recorded> Take() {
    std::lock_guard lk(mu_);
    arrivals_.clear();
    return std::exchange(entries_, {});
  }

 private:
  std::shared_ptr<Clock> clock_;  // may be absent; set before the first entry
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> entries_;
  std::vector<SysTime> arrivals_;  // one for each entry
};

// Cancels on every way out of a test, so a failed assertion never leaves a
// joined thread waiting forever.
struct CancelOnExit {
  std::function<void()> f;
  ~CancelOnExit() { f(); }
};

}  // namespace fp::testing
