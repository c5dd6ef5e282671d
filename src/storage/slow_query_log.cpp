/*
 * Drops statements faster than the threshold, counts the rest and keeps them in a fixed ring,
 * overwriting the oldest. The ring and the audit function have separate locks. The audit call runs
 * with neither held, so it may take a snapshot or replace the audit function without deadlock.
 */
#include "storage/slow_query_log.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "core/timefmt.h"

namespace fp::storage {

std::string NormalizeStatement(std::string_view stmt) {
  std::string out;
  out.reserve(stmt.size());
  bool pending_blank = false;
  for (char c : stmt) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is written only once another character follows, so leading and trailing ones
      // vanish.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    out.push_back(c);
  }
  constexpr std::size_t kMax = 200;
  if (out.size() > kMax) {
    // Cut at a character boundary so the text stays valid UTF-8 in the ring
    // and in the audit payload.
    std::string cut(TruncateUTF8(out, kMax));
    // The ellipsis adds three bytes beyond the limit.
    cut += "\xE2\x80\xA6";
    return cut;
  }
  return out;
}

std::string SlowQueryJSON(const SlowQuery& q) {
  return JsonObject()
      .Str("at", FormatRFC3339(q.At))
      .Str("stmt", q.Stmt)
      .Int("duration_ms", q.DurationMS)
      .Str("op", q.Op)
      .Text();
}

SlowQueryLog::SlowQueryLog(int capacity, Duration threshold, AuditFunc audit)
    : threshold_(threshold < Duration(1) ? Duration(std::chrono::milliseconds(100)) : threshold),
      ring_(static_cast<std::size_t>(capacity > 0 ? capacity : kDefaultCapacity)),
      audit_(std::move(audit)) {}

void SlowQueryLog::SetAudit(AuditFunc audit) {
  std::unique_lock lk(audit_mu_);
  audit_ = std::move(audit);
}

void SlowQueryLog::Record(std::string_view op, std::string_view stmt, Duration d) {
  if (d < threshold_) return;
  total_.fetch_add(1, std::memory_order_relaxed);
  SlowQuery q;
  q.At = std::chrono::system_clock::now();
  q.Stmt = NormalizeStatement(stmt);
  q.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  q.Op = std::string(op);
  q.Duration = d;
  // Built before the entry is moved into the ring, which empties its strings.
  std::string payload = JsonObject().Str("stmt", q.Stmt).Int("duration_ms", q.DurationMS).Str("op", q.Op).Text();
  {
    std::lock_guard lk(mu_);
    ring_[next_] = std::move(q);
    if (++next_ == ring_.size()) {
      next_ = 0;
      full_ = true;
    }
  }
  // Calling a copy keeps a slow audit function from blocking SetAudit.
  AuditFunc audit;
  {
    std::shared_lock lk(audit_mu_);
    audit = audit_;
  }
  if (audit) audit("db.slow_query", payload);
}

std::vector<SlowQuery> SlowQueryLog::Snapshot() const {
  std::lock_guard lk(mu_);
  const std::size_t cap = ring_.size();
  const std::size_t n = full_ ? cap : next_;
  std::vector<SlowQuery> out;
  out.reserve(n);
  // Walks back from the next write slot. With 50 slots and next_ at 2, it reads 1, 0, 49; adding
  // cap keeps the unsigned subtraction from wrapping.
  for (std::size_t i = 0; i < n; ++i) out.push_back(ring_[(next_ + cap - i - 1) % cap]);
  return out;
}

}  // namespace fp::storage
