#pragma once
// The capture reconciler: on every tick it reads the enabled devices, works
// out which (device, stream) pairs need a captor, stops the ones nobody needs
// any more and starts new ones or restarts those whose settings changed,
// unless the host is short of capacity.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/devices_lister.h"
#include "domain/records.h"
#include "streamcapture/captor.h"
#include "streamcapture/device_config.h"
#include "streamcapture/registry.h"

namespace fp::streamcapture {

using DevicesLister = domain::DevicesLister;
using FuncLister = domain::FuncDevicesLister;

// Makes, starts and stops captors for the reconciler (the capture service).
class CaptorFactory {
 public:
  virtual ~CaptorFactory() = default;
  virtual std::shared_ptr<Captor> NewCaptor(const std::string& deviceID, const std::string& stream,
                                            const Config& cfg) = 0;
  virtual void StartCaptor(const Context& ctx, std::shared_ptr<Captor> captor) = 0;
  virtual void StopCaptor(const std::shared_ptr<Captor>& captor) = 0;
};

struct ReconcilerOpts {
  std::shared_ptr<DevicesLister> Devices;
  CaptorFactory* Factory = nullptr;  // must outlive the reconciler
  std::shared_ptr<streamcapture::Registry> Registry;
  std::chrono::nanoseconds Every = std::chrono::seconds(30);  // positive
  AuditFunc Audit;
  std::function<bool(const std::string& deviceID)> IsPaused;  // absent: never
  int DefaultStreamMaxWidth = 0;
  std::function<bool()> CapacityThrottled;  // absent: never
  std::shared_ptr<fp::Clock> Clock;         // absent: system clock
};

// The settings hash of one stream's captor: FNV-1a 64 over every setting
// that changes what the captor, its subscribers or its snapshot writer do
// (URL, RTSP options, maximum width, the stream's enabled tasks with their
// rate, region and motion threshold, whether and how the snapshot uses the
// stream, the extra ffmpeg arguments), each field closed by a NUL byte so
// that no two different settings run together into the same bytes. 16
// lower-case hexadecimal digits.
std::string ConfigHash(const std::string& stream, const Config& cfg);

// One device's settings completed for capture: the device's stream URL
// stands in for a missing "main" stream, the default maximum width fills
// streams without one. Fails with the parse error text.
Result<Config> CompleteConfig(const domain::Device& d, int defaultMaxWidth);

// The streams of a completed config that an enabled task or the snapshot
// uses, in name order.
std::vector<std::string> StreamsInUse(const Config& cfg);

class Reconciler {
 public:
  explicit Reconciler(ReconcilerOpts opts);

  // One tick at once, then one every Every until ctx ends; returns the
  // context's error.
  Status Run(const Context& ctx);
  // One pass; started captors get ctx.
  void Tick(const Context& ctx);

  // Ticks completed so far, and a bounded wait for a count (tests and
  // diagnostics).
  uint64_t Ticks() const { return ticks_.load(std::memory_order_acquire); }
  bool WaitForTicks(uint64_t n, std::chrono::milliseconds timeout) const;

  const ReconcilerOpts& Options() const { return opts_; }

 private:
  ReconcilerOpts opts_;
  std::atomic<uint64_t> ticks_{0};
  mutable std::mutex tickMu_;
  mutable std::condition_variable tickCv_;
};

std::unique_ptr<Reconciler> NewReconciler(ReconcilerOpts opts);

}  // namespace fp::streamcapture
