#pragma once
// Daily "PRAGMA integrity_check" of the shared database, so that page-level
// corruption is reported before a read happens to touch the damaged page.
// With QuickCheckAtStart the task first runs the cheaper "PRAGMA
// quick_check", so a store damaged while the agent was down is reported
// (logged, audited, and seen by the health check) at once rather than a day
// later. The status is read by the metric catalogue and the console's
// health check from other threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "storage/db.h"

namespace fp::integrity {

enum class Status : int32_t {
  StatusUnknown = 0,  // no check finished yet
  StatusOK = 1,
  StatusFailed = 2,
};

inline constexpr Duration kDefaultInterval = std::chrono::hours(24);
inline constexpr int kDefaultMaxErrors = 10;
inline constexpr int kDefaultMaxPayloadBytes = 2048;

struct Options {
  storage::DB DB;
  Duration Interval = kDefaultInterval;  // positive
  AuditFunc Audit;           // absent: no audit
  std::optional<logging::Logger> Logger;  // absent: the default logger
  // Texts kept of one failed check, and the most bytes of its payload.
  int MaxErrors = kDefaultMaxErrors;
  int MaxPayloadBytes = kDefaultMaxPayloadBytes;
  std::shared_ptr<fp::Clock> Clock;  // absent: the system clock
  // Run a quick check when the task starts, before the first interval.
  bool QuickCheckAtStart = false;
};

// Refuses an Interval, MaxErrors or MaxPayloadBytes of 0 or less.
fp::Status Validate(const Options& o);

class Checker {
 public:
  // Takes the options as given: New checks them first.
  explicit Checker(Options opts);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The check loop: the first check runs one interval after the start.
  fp::Status Run(const Context& ctx);
  // One check.
  void Tick(const Context& ctx);
  // One quick check: sets the status and always logs and audits the result
  // ("db.quick_check_passed", or "db.quick_check_failed" with the failure
  // payload).
  void QuickCheck(const Context& ctx);
  integrity::Status Status() const { return static_cast<integrity::Status>(status_.load()); }

 private:
  // Runs the pragma: nothing when every row is "ok", else the problem texts
  // (also those of a failed read, logged under name).
  std::optional<std::vector<std::string>> Check(const Context& ctx, const char* pragma, std::string_view name);
  void ReportSuccess();
  void ReportFailure(std::vector<std::string> errors);

  Options opts_;
  logging::Logger log_;
  std::shared_ptr<fp::Clock> clock_;
  std::atomic<int32_t> status_{0};
};

// The failure payload: {"errors":[...]} with "truncated":true when texts
// were dropped or cut to fit max_bytes.
// The checker, or the options' error ("integrity: Interval must be positive").
Result<std::shared_ptr<Checker>> New(Options opts);

std::string EncodeFailurePayload(std::vector<std::string> errors, int max_errors = kDefaultMaxErrors,
                                 int max_bytes = kDefaultMaxPayloadBytes);

}  // namespace fp::integrity
