#pragma once
// Trim scheduler: keeps two growing tables bounded by deleting their old
// rows on two fixed cadences. Failures are ignored; the next tick tries
// again.
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace fp::storagewatch {

class Trimmer {
 public:
  virtual ~Trimmer() = default;
  // Deletes the rows older than age; returns how many went.
  virtual Result<int64_t> TrimOlderThan(const Context& ctx, Duration age) = 0;
};

// Adapts any repository with a TrimOlderThan of that shape.
template <typename Repo>
class RepoTrimmer final : public Trimmer {
 public:
  explicit RepoTrimmer(Repo repo) : repo_(std::move(repo)) {}
  Result<int64_t> TrimOlderThan(const Context& ctx, Duration age) override { return repo_.TrimOlderThan(ctx, age); }

 private:
  Repo repo_;
};

template <typename Repo>
std::shared_ptr<Trimmer> TrimmerOf(Repo repo) {
  return std::make_shared<RepoTrimmer<Repo>>(std::move(repo));
}

struct TrimOptions {
  // Each table's rows older than its Retain go every Every; an absent
  // trimmer or an Every of 0 or less leaves the table untrimmed.
  std::shared_ptr<Trimmer> Health;
  Duration HealthRetain = std::chrono::hours(24);
  Duration HealthEvery = std::chrono::hours(1);
  std::shared_ptr<Trimmer> Audit;
  Duration AuditRetain = std::chrono::hours(24 * 30);
  Duration AuditEvery = std::chrono::hours(24);
  std::shared_ptr<fp::Clock> Clock; // absent: the system clock
};

class TrimScheduler {
 public:
  explicit TrimScheduler(TrimOptions opts);
  // No trim at start; then each table on its own cadence.
  Status Run(const Context& ctx);

 private:
  TrimOptions opts_;
  std::shared_ptr<fp::Clock> clock_;
};

std::shared_ptr<TrimScheduler> NewTrimScheduler(TrimOptions opts);

}  // namespace fp::storagewatch
