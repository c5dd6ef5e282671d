/*
 * Runs up to two trimmers from a single loop, each on its own cadence. The loop sleeps until the
 * earliest due time, trims whatever is due and moves those times on; it works on the steady clock,
 * so wall clock steps do not shift it.
 */
#include "storagewatch/trim.h"

#include <optional>
#include <utility>

namespace fp::storagewatch {

namespace {

// One table's cadence: due every `every` from the start; ticks missed while
// busy are skipped, not run in a burst.
struct Cadence {
  std::shared_ptr<Trimmer> trimmer;
  Duration retain{};
  Duration every{};
  SteadyTime next{};
  bool enabled() const { return trimmer && every > Duration::zero(); }
  void Advance(SteadyTime now) {
    // Stays on the original grid and ends strictly after now. With a period of 1 h, a tick due at
    // 24:00 and now at 29:30, next becomes 25:00, then gains (4 + 1) h and lands on 30:00. The
    // division needs a positive period, which enabled() ensures.
    next += every;
    if (next <= now) next += ((now - next) / every + 1) * every;
  }
};

}  // namespace

TrimScheduler::TrimScheduler(TrimOptions opts) : opts_(std::move(opts)), clock_(OrSystem(opts_.Clock)) {}

std::shared_ptr<TrimScheduler> NewTrimScheduler(TrimOptions opts) {
  return std::make_shared<TrimScheduler>(std::move(opts));
}

Status TrimScheduler::Run(const Context& ctx) {
  const SteadyTime start = clock_->Steady();
  Cadence c[2] = {
      {opts_.Health, opts_.HealthRetain, std::chrono::duration_cast<Duration>(opts_.HealthEvery), {}},
      {opts_.Audit, opts_.AuditRetain, std::chrono::duration_cast<Duration>(opts_.AuditEvery), {}},
  };
  for (auto& x : c) x.next = start + x.every;
  if (!c[0].enabled() && !c[1].enabled()) {
    ctx.WaitDone();
    return ctx.Err();
  }
  for (;;) {
    std::optional<SteadyTime> wake;
    for (const auto& x : c) {
      if (x.enabled() && (!wake || x.next < *wake)) wake = x.next;
    }
    // At least one cadence is enabled here, so wake is set.
    if (!clock_->SleepUntilSteady(ctx, *wake)) return ctx.Err();
    const SteadyTime now = clock_->Steady();
    for (auto& x : c) {
      if (!x.enabled() || now < x.next) continue;
      (void)x.trimmer->TrimOlderThan(ctx, x.retain);
      // The clock is read again because the trim may have taken longer than a period.
      x.Advance(clock_->Steady());
    }
  }
}

}  // namespace fp::storagewatch
