#pragma once
// The slow-query log: statements that took at least a threshold, kept in a
// fixed ring and reported as "db.slow_query" audit entries once an audit
// function is installed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"

namespace fp::storage {

struct SlowQuery {
  SysTime At{};           // time of recording, UTC
  std::string Stmt;       // normalised statement text
  int64_t DurationMS = 0; // whole milliseconds, truncated
  std::string Op;         // "exec" or "query"
  fp::Duration Duration{};  // exact duration (not in the JSON form)
};

// {"at":...,"stmt":...,"duration_ms":...,"op":...}
std::string SlowQueryJSON(const SlowQuery& q);

// Collapses whitespace runs (blank, tab, LF, CR) to single blanks, trims,
// and cuts to 200 bytes plus "…" without splitting a UTF-8 character.
std::string NormalizeStatement(std::string_view stmt);

class SlowQueryLog {
 public:
  static constexpr int kDefaultCapacity = 50;

  // A capacity of 0 or less gives 50; a threshold below 1 ns gives 100 ms.
  SlowQueryLog(int capacity, Duration threshold, AuditFunc audit = nullptr);

  void SetAudit(AuditFunc audit);
  // Called by the timing layer after every statement; never fails.
  void Record(std::string_view op, std::string_view stmt, Duration d);
  // The ring, newest first.
  std::vector<SlowQuery> Snapshot() const;
  Duration Threshold() const { return threshold_; }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  const Duration threshold_;
  mutable std::mutex mu_;
  std::vector<SlowQuery> ring_;
  std::size_t next_ = 0;
  bool full_ = false;
  std::atomic<int64_t> total_{0};
  mutable std::shared_mutex audit_mu_;
  AuditFunc audit_;
};

// The start-up sequence passes capacity 50, the threshold from
// PELLWORTH_SLOW_QUERY_THRESHOLD_MS and no audit function.
inline std::shared_ptr<SlowQueryLog> NewSlowQueryLog(int capacity, Duration threshold, AuditFunc audit = nullptr) {
  return std::make_shared<SlowQueryLog>(capacity, threshold, std::move(audit));
}

}  // namespace fp::storage
