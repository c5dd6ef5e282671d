#pragma once
// Disk watch: measures the file system holding the data directory, classes
// its fill level into five statuses, publishes each change of status on the
// StorageChanged bus and keeps the degraded flag (set at 95 % used, cleared
// only below 80 %). Sample is called from several threads at once (the
// poll loop, console requests, the metric catalogue, the heartbeat).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/chaos_hook.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "events/types.h"

namespace fp::storagewatch {

// The status word: one of the constants below.
using StorageStatus = std::string;
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusWarning = "warning";
inline constexpr std::string_view kStatusCritical = "critical";
inline constexpr std::string_view kStatusEmergency = "emergency";
inline constexpr std::string_view kStatusFrozen = "frozen";

// Percent of the disk used at which each status begins.
struct Thresholds {
  double WarningPct = 70;
  double CriticalPct = 80;
  double EmergencyPct = 90;
  double FrozenPct = 95;
};

// What the operating system reports of one file system.
struct FsStats {
  uint64_t BlockSize = 0;
  uint64_t Blocks = 0;     // total
  uint64_t Available = 0;  // available to unprivileged users
};
using StatFunc = std::function<Result<FsStats>(const std::string& path)>;
// statvfs(3) of the file system holding path.
Result<FsStats> Statvfs(const std::string& path);

inline constexpr std::string_view kChaosScenarioDegraded = "storagewatch.degraded";

struct Options {
  std::string Path;        // a path on the watched file system
  storagewatch::Thresholds Thresholds;
  Duration PollEvery = std::chrono::seconds(60);  // positive
  std::shared_ptr<events::Bus<events::StorageChanged>> Bus;  // may be absent
  // Used percent at which the disk turns degraded, and below which it is
  // healthy again.
  double DegradedEnterPct = 95;
  double DegradedExitPct = 80;
  AuditFunc Audit;              // may be absent
  // Called at each change of the degraded flag, under the service's lock:
  // it must not call back into the service. May be absent.
  std::function<void(bool)> OnDegraded;
  ChaosHook Chaos;              // may be absent
  StatFunc Stat;                // absent: Statvfs
  std::shared_ptr<fp::Clock> Clock;  // absent: the system clock
};

// One measurement.
struct Sample {
  int64_t TotalMB = 0;  // whole MiB, rounded down
  int64_t FreeMB = 0;   // available to unprivileged users, whole MiB
  double UsedPct = 0;
  StorageStatus Status;
};

class Service {
 public:
  explicit Service(Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One measurement with its effects: a changed status is published, and
  // the degraded flag may be set or cleared (each audited once). A failed
  // file-system query changes nothing and is returned.
  Result<storagewatch::Sample> Sample();
  // Lock-free: read on every emitted event.
  bool Degraded() const { return degraded_.load(std::memory_order_acquire); }
  // The poll loop: no measurement at start, one per PollEvery.
  Status Run(const Context& ctx);
  // Sets the flag from the chaos harness; the next measurement decides
  // again.
  void ForceDegradedForTest(bool on);


 private:
  Options opts_;
  std::shared_ptr<fp::Clock> clock_;
  std::mutex mu_;
  StorageStatus last_{kStatusOK};
  std::atomic<bool> degraded_{false};
};

// The service, or the options' error: PollEvery positive, the four
// thresholds rising within (0, 100], and the degraded marks with
// 0 < DegradedExitPct < DegradedEnterPct <= 100 (all-zero thresholds
// would read every disk as frozen).
Result<std::shared_ptr<Service>> New(Options opts);

// The status for a used percentage (first match from "frozen" down).
StorageStatus Classify(double used_pct, const Thresholds& t);

}  // namespace fp::storagewatch
