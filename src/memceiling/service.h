#pragma once
// Watches the heap in use against a ceiling, a share of the machine's
// memory. The first reach of the ceiling is audited and answered by
// returning free memory to the system; a heap still at or above it raises
// the throttle flag, lowered only after a calm recovery window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace fp::memceiling {

struct Options {
  int64_t MaxHeapPercent = 70;                      // of the machine memory; positive
  std::function<uint64_t()> MachineMemory{};        // when given: called once in New, and wins
  uint64_t MachineMemoryBytes = 0;                  // 0 and no operation: /proc/meminfo's MemTotal
  std::function<uint64_t()> HeapInuse{};            // default: the allocator's bytes in use, read afresh
  std::function<void()> FreeOSMemory{};             // default: runtimeinfo::FreeOSMemory
  AuditFunc Audit{};                                // may be empty
  std::function<void(bool)> OnThrottle{};           // called at each change of the flag
  std::optional<logging::Logger> Logger{};          // the default logger when absent
  Duration SampleEvery = std::chrono::seconds(10);  // positive
  Duration RecoveryWindow = std::chrono::seconds(30);  // positive
  std::shared_ptr<Clock> Now{};                     // the system clock when absent
};

class Service {
 public:
  explicit Service(Options opts);

  // Samples every SampleEvery (first one interval after the start) until
  // the context ends; with a ceiling of 0 only waits. Returns the
  // context's error.
  Status Run(const Context& ctx);

  // One sampling step. Not to be called concurrently with itself.
  void Sample();

  bool ShouldThrottle() const { return throttled_.load(std::memory_order_acquire); }
  uint64_t CapBytes() const { return cap_; }

 private:
  void Calm();
  Options o_;
  uint64_t cap_ = 0;
  std::atomic<bool> throttled_{false};
  std::mutex sample_mu_;  // serialises Sample
  SteadyTime below_since_{};
  bool below_set_ = false;
  bool hit_audited_ = false;
};

// The service, or the options' error: MaxHeapPercent, SampleEvery and
// RecoveryWindow must be positive.
Result<std::unique_ptr<Service>> New(Options opts);

// The throttle flag of a service that may be absent (false then).
inline bool ShouldThrottle(const Service* s) { return s != nullptr && s->ShouldThrottle(); }

// The ceiling: percent times the machine memory divided by 100, whole bytes.
uint64_t Ceiling(int64_t percent, uint64_t machine_bytes);

}  // namespace fp::memceiling
