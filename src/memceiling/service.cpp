#include "memceiling/service.h"


#include <condition_variable>
#include <string>

#include "core/options_check.h"
#include "core/strings.h"
#include "runtimeinfo/runtimeinfo.h"

namespace fp::memceiling {

uint64_t Ceiling(int64_t percent, uint64_t machine_bytes) {
  if (percent <= 0 || machine_bytes == 0) return 0;
  // Split so that percent times a large machine memory cannot overflow:
  // (q*100 + r) * p / 100 == q*p + r*p/100 in whole bytes.
  auto p = static_cast<uint64_t>(percent);
  return machine_bytes / 100 * p + machine_bytes % 100 * p / 100;
}

Service::Service(Options opts) : o_(std::move(opts)) {
  o_.Now = OrSystem(std::move(o_.Now));
  if (!o_.Logger) o_.Logger = logging::Default();
  // A fresh reading rather than the one-second cache: the re-read right
  // after returning memory must not see the figure from before it. One
  // reading every sample period costs next to nothing.
  if (!o_.HeapInuse) o_.HeapInuse = [] { return runtimeinfo::ReadMemoryStats().HeapInuse; };
  // No collector: returning free pages to the system is all there is.
  if (!o_.FreeOSMemory) o_.FreeOSMemory = [] { runtimeinfo::FreeOSMemory(); };
  uint64_t machine = o_.MachineMemoryBytes;
  if (o_.MachineMemory) {
    machine = o_.MachineMemory();
  } else if (machine == 0) {
    machine = runtimeinfo::MachineMemoryBytes();
  }
  o_.MachineMemoryBytes = machine;
  cap_ = Ceiling(o_.MaxHeapPercent, machine);
}

Result<std::unique_ptr<Service>> New(Options opts) {
  auto st = FirstFailure({RequirePositive("memceiling", "MaxHeapPercent", opts.MaxHeapPercent),
                          RequirePositive("memceiling", "SampleEvery", opts.SampleEvery),
                          RequirePositive("memceiling", "RecoveryWindow", opts.RecoveryWindow)});
  if (!st) return Fail(st.error());
  return std::make_unique<Service>(std::move(opts));
}

Status Service::Run(const Context& ctx) {
  if (cap_ == 0) {
    ctx.WaitDone();
    return ctx.Err();
  }
  Ticker ticker(o_.Now, o_.SampleEvery);
  while (ticker.Wait(ctx)) Sample();
  return ctx.Err();
}

void Service::Sample() {
  std::lock_guard lk(sample_mu_);
  uint64_t heap = o_.HeapInuse();
  if (heap < cap_) {
    Calm();
    return;
  }
  if (!hit_audited_) {
    hit_audited_ = true;
    Audit(o_.Audit, "runtime.memory_ceiling_hit",
          JsonObject().Int("heap_inuse_bytes", heap).Int("cap_bytes", cap_).Text());
    o_.FreeOSMemory();
    if (o_.HeapInuse() < cap_) {
      Calm();
      return;
    }
  }
  if (!throttled_.load(std::memory_order_acquire)) {
    throttled_.store(true, std::memory_order_release);
    if (o_.OnThrottle) o_.OnThrottle(true);
  }
  below_set_ = false;
}

void Service::Calm() {
  SteadyTime now = o_.Now->Steady();
  if (!below_set_) {
    below_since_ = now;
    below_set_ = true;
  }
  if (throttled_.load(std::memory_order_acquire) && now - below_since_ >= o_.RecoveryWindow) {
    throttled_.store(false, std::memory_order_release);
    hit_audited_ = false;
    Audit(o_.Audit, "runtime.memory_ceiling_released", "{}");
    if (o_.OnThrottle) o_.OnThrottle(false);
  }
  if (!throttled_.load(std::memory_order_acquire)) hit_audited_ = false;
}

}  // namespace fp::memceiling
