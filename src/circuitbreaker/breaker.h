#pragma once
// Circuit breaker guarding the management platform and the ingest service:
// after MaxFailures failures within FailureWindow it rejects every call for
// OpenDuration, then admits HalfOpenAllowance trial calls whose outcome
// closes it again or reopens it.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "httptransport/http.h"

namespace fp::circuitbreaker {

using State = std::string_view;
inline constexpr State kClosed = "closed";
inline constexpr State kOpen = "open";
inline constexpr State kHalfOpen = "half_open";

// "circuitbreaker: open": every call the breaker rejects.
const Error& ErrOpen();

struct Options {
  // Used as given, so each of the four must be positive.
  int MaxFailures = 5;
  std::chrono::nanoseconds FailureWindow = std::chrono::seconds(30);
  std::chrono::nanoseconds OpenDuration = std::chrono::seconds(30);
  int HalfOpenAllowance = 1;
  AuditFunc Audit;                                        // called under the lock: must not block
  std::shared_ptr<Clock> Now;                             // the system clock when absent
};

class Breaker {
 public:
  explicit Breaker(Options opts);

  // Runs call unless the breaker rejects it (ErrOpen) or ctx has already
  // ended (its error; nothing recorded). Returns the call's own error. A
  // call that throws counts as failed (so a half-open trial slot is given
  // back) and the exception goes on to the caller.
  Status Do(const Context& ctx, const std::function<Status()>& call);

  fp::circuitbreaker::State State() const;
  // Time of the last opening while open or half open; zero while closed.
  SysTime OpenedAt() const;
  // True while open and OpenDuration has not yet passed since the opening.
  bool Skipped() const;

  const Options& Config() const { return opts_; }

 private:
  enum class Admission { Admit, Reject };
  Admission Admit();
  void Record(bool failed);

  Options opts_;
  mutable std::shared_mutex mu_;
  fp::circuitbreaker::State state_ = kClosed;
  // Windows and durations run on the monotonic clock; the wall time of the
  // opening is only shown.
  std::vector<SteadyTime> failures_;  // only while closed
  SysTime opened_at_{};
  SteadyTime opened_mono_{};
  int half_open_in_use_ = 0;
};

// A closed breaker.
// The breaker, or the options' error: each of the four counts and
// durations must be positive ("circuitbreaker: OpenDuration must be positive").
Result<std::shared_ptr<Breaker>> New(Options opts);

// Sends requests through the breaker: rejected ones never reach Inner, and
// transport errors and 429/5xx answers count as failures. The response of a
// call that was made comes back exactly as Inner returned it.
class Transport final : public httptransport::RoundTripper {
 public:
  Transport(std::shared_ptr<httptransport::RoundTripper> inner, std::shared_ptr<circuitbreaker::Breaker> breaker)
      : Inner(std::move(inner)), Breaker(std::move(breaker)) {}
  Result<httptransport::Response> RoundTrip(const Context& ctx, const httptransport::Request& req) override;

  std::shared_ptr<httptransport::RoundTripper> Inner;
  std::shared_ptr<circuitbreaker::Breaker> Breaker;  // none: requests pass straight through
};

std::shared_ptr<Transport> NewTransport(std::shared_ptr<httptransport::RoundTripper> inner,
                                        std::shared_ptr<Breaker> breaker);

}  // namespace fp::circuitbreaker
