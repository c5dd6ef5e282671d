#pragma once
// Daily "PRAGMA integrity_check" of the shared database, so that page-level
// corruption is reported before a read happens to touch the damaged page.
// The status is read by the metric catalogue from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  Duration Interval{};       // 0 or less: 24 h
  AuditFunc Audit;           // absent: no audit
  std::optional<logging::Logger> Logger;  // absent: the default logger
  int MaxErrors = 0;         // 0 or less: 10
  int MaxPayloadBytes = 0;   // 0 or less: 2048
  std::shared_ptr<fp::Clock> Clock;  // absent: the system clock
};

class Checker {
 public:
  explicit Checker(Options opts);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The check loop: the first check runs one interval after the start.
  fp::Status Run(const Context& ctx);
  // One check.
  void Tick(const Context& ctx);
  integrity::Status Status() const { return static_cast<integrity::Status>(status_.load()); }

 private:
  void ReportSuccess();
  void ReportFailure(std::vector<std::string> errors);

  Options opts_;
  logging::Logger log_;
  std::shared_ptr<fp::Clock> clock_;
  std::atomic<int32_t> status_{0};
};

// The failure payload: {"errors":[...]} with "truncated":true when texts
// were dropped or cut to fit max_bytes.
std::string EncodeFailurePayload(std::vector<std::string> errors, int max_errors, int max_bytes);

}  // namespace fp::integrity
