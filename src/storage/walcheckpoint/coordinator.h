#pragma once
// Hourly truncating checkpoint of the shared database. SQLite's automatic
// checkpoints are passive, so under sustained writes the write-ahead log
// file would otherwise keep growing. The last known size of the log file is
// kept for the metric catalogue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "storage/db.h"

namespace fp::walcheckpoint {

inline constexpr Duration kDefaultInterval = std::chrono::hours(1);

struct Options {
  storage::DB DB;
  Duration Interval = kDefaultInterval;  // positive
  std::string WALPath;   // may be empty: sizes are then unknown
  AuditFunc Audit;       // absent: no audit
  std::optional<logging::Logger> Logger;  // absent: the default logger
  std::shared_ptr<fp::Clock> Clock;       // absent: the system clock
};

class Coordinator {
 public:
  // Takes the options as given: New checks them first.
  explicit Coordinator(Options opts);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Reads the log size at once; the first checkpoint runs one interval
  // after the start.
  Status Run(const Context& ctx);
  // One checkpoint.
  void Tick(const Context& ctx);
  // Reads the log file's size now and stores it when known.
  void SampleWALSize();
  // The stored size: 0 until a size was read; never replaced by "unknown".
  int64_t WALSizeBytes() const { return wal_size_.load(std::memory_order_relaxed); }

 private:
  int64_t ReadSize() const;  // -1 when unknown
  void Store(int64_t size);

  Options opts_;
  logging::Logger log_;
  std::shared_ptr<fp::Clock> clock_;
  std::atomic<int64_t> wal_size_{0};
};

// The coordinator, or the options' error ("walcheckpoint: Interval must be
// positive").
Result<std::shared_ptr<Coordinator>> New(Options opts);

}  // namespace fp::walcheckpoint
