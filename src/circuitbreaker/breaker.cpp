/*
 * Decides whether a call may run and learns from how it ends. Do asks Admit for a place, runs the
 * call, then hands the outcome to Record, so state changes happen only in those two methods, under
 * one exclusive lock. The lock is not held while the call itself runs, so calls can overlap and
 * nested use does not deadlock. Transport puts an HTTP round trip through the same path.
 */
#include "circuitbreaker/breaker.h"

#include <algorithm>
#include <mutex>

#include "core/strings.h"
#include "core/options_check.h"

namespace fp::circuitbreaker {

FP_DEFINE_SENTINEL(ErrOpen, "circuitbreaker: open")

namespace {
// Only tells Do that the answer counts as a failure; RoundTrip hands back the response itself, so
// no caller sees this error.
FP_DEFINE_SENTINEL(ErrBadResponse, "circuitbreaker: 5xx/429 response")
}  // namespace

Breaker::Breaker(Options opts) : opts_(std::move(opts)) {
  opts_.Now = OrSystem(opts_.Now);
}

// Refuses bad options here because the constructor itself checks nothing.
Result<std::shared_ptr<Breaker>> New(Options opts) {
  auto st = FirstFailure({RequirePositive("circuitbreaker", "MaxFailures", opts.MaxFailures),
                          RequirePositive("circuitbreaker", "FailureWindow", opts.FailureWindow),
                          RequirePositive("circuitbreaker", "OpenDuration", opts.OpenDuration),
                          RequirePositive("circuitbreaker", "HalfOpenAllowance", opts.HalfOpenAllowance)});
  if (!st) return Fail(st.error());
  return std::make_shared<Breaker>(std::move(opts));
}

Breaker::Admission Breaker::Admit() {
  std::unique_lock lk(mu_);
  auto now = opts_.Now->Steady();
  if (state_ == kClosed) return Admission::Admit;
  if (state_ == kOpen) {
    // At exactly OpenDuration the test is false, so with 30 s a call at 29 s is refused and one at
    // 30 s becomes the first trial.
    if (now - opened_mono_ < opts_.OpenDuration) return Admission::Reject;
    state_ = kHalfOpen;
    // Starts at 1, not 0, because this caller takes the first slot.
    half_open_in_use_ = 1;
    Audit(opts_.Audit, "circuit.half_open", "{}");
    return Admission::Admit;
  }
  if (half_open_in_use_ < opts_.HalfOpenAllowance) {
    ++half_open_in_use_;
    return Admission::Admit;
  }
  return Admission::Reject;
}

void Breaker::Record(bool failed) {
  std::unique_lock lk(mu_);
  auto now = opts_.Now->Steady();
  auto cutoff = now - opts_.FailureWindow;
  auto prune = [&] {
    // A failure exactly FailureWindow old is dropped: with 30 s, one at 0 s no longer counts at 30
    // s.
    std::erase_if(failures_, [&](SteadyTime t) { return !(t > cutoff); });
  };
  if (state_ == kClosed) {
    if (failed) {
      failures_.push_back(now);
      prune();
      if (static_cast<int>(failures_.size()) >= opts_.MaxFailures) {
        state_ = kOpen;
        opened_at_ = opts_.Now->Now();
        opened_mono_ = now;
        failures_.clear();
        Audit(opts_.Audit, "circuit.opened", JsonObject().Str("reason", "max_failures").Text());
      }
    } else {
      prune();
    }
    return;
  }
  if (state_ == kHalfOpen) {
    half_open_in_use_ = std::max(0, half_open_in_use_ - 1);
    if (failed) {
      state_ = kOpen;
      opened_at_ = opts_.Now->Now();
      opened_mono_ = now;
      Audit(opts_.Audit, "circuit.opened", JsonObject().Str("reason", "half_open_probe_failed").Text());
    } else {
      state_ = kClosed;
      failures_.clear();
      opened_at_ = SysTime{};
      opened_mono_ = SteadyTime{};
      Audit(opts_.Audit, "circuit.closed", "{}");
    }
  }
  // Open: the outcome of a call admitted before the opening is ignored.
}

Status Breaker::Do(const Context& ctx, const std::function<Status()>& call) {
  if (auto err = ctx.Err(); !err) return err;
  if (Admit() == Admission::Reject) return Fail(ErrOpen());
  Status result;
  try {
    result = call();
  } catch (...) {
    // Without this the half-open slot would stay taken and the breaker
    // would refuse every call until the process restarts.
    Record(true);
    throw;
  }
  Record(!result.has_value());
  return result;
}

State Breaker::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

SysTime Breaker::OpenedAt() const {
  std::shared_lock lk(mu_);
  return state_ == kClosed ? SysTime{} : opened_at_;
}

bool Breaker::Skipped() const {
  std::shared_lock lk(mu_);
  // The same test as in Admit, but it only reads: the move to half open waits for the next call.
  return state_ == kOpen && opts_.Now->Steady() - opened_mono_ < opts_.OpenDuration;
}

Result<httptransport::Response> Transport::RoundTrip(const Context& ctx, const httptransport::Request& req) {
  if (!Inner) return Fail("circuitbreaker: no inner transport");
  if (!Breaker) return Inner->RoundTrip(ctx, req);
  // Stays empty when Do never ran the lambda, which is how a refusal is told from an answer that
  // counted as a failure.
  std::optional<Result<httptransport::Response>> sent;
  Status st = Breaker->Do(ctx, [&]() -> Status {
    sent = Inner->RoundTrip(ctx, req);
    if (!*sent) return Fail(sent->error());
    int code = (*sent)->StatusCode;
    if (code == 429 || code >= 500) return Fail(ErrBadResponse());
    return Ok();
  });
  if (!sent) return Fail(st.error());  // rejected, or the context had ended
  return std::move(*sent);
}

std::shared_ptr<Transport> NewTransport(std::shared_ptr<httptransport::RoundTripper> inner,
                                        std::shared_ptr<Breaker> breaker) {
  return std::make_shared<Transport>(std::move(inner), std::move(breaker));
}

}  // namespace fp::circuitbreaker
