#pragma once
// Samples the agent's own and the host's resource figures from /proc and
// derives rates between the last two samples.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"

namespace fp::processmetrics {

struct Sample {
  SteadyTime at{};  // monotonic, for the rates; zero: no sample
  int64_t ProcRSSBytes = 0;
  int64_t ProcUserNs = 0;
  int64_t ProcSystemNs = 0;
  int64_t HostMemTotalBytes = 0;
  int64_t HostMemUsedBytes = 0;
  int64_t HostUserNs = 0;
  int64_t HostNiceNs = 0;
  int64_t HostSystemNs = 0;
  int64_t HostIdleNs = 0;
  int64_t HostNetRxBytes = 0;
  int64_t HostNetTxBytes = 0;
  int64_t ProcNetRxBytes = 0;
  int64_t ProcNetTxBytes = 0;
  bool Empty() const { return at == SteadyTime{}; }
};

// Every field may be left empty; New() uses the real process.
struct Options {
  std::string ProcRoot = "/proc";
  std::shared_ptr<Clock> Now{};  // the system clock when absent
  // The agent's own network bytes (read, written). Absent: the process's
  // connection byte counters.
  std::function<std::pair<int64_t, int64_t>()> ProcessNetBytes{};
  // Allocated heap bytes. Absent: the allocator's bytes in use.
  std::function<int64_t()> HeapAlloc{};
  // Running tasks. Absent: the process's threads (entries of self/task).
  std::function<int64_t()> Tasks{};
};

// Readers of the /proc files, each 0 for what it cannot read or parse.
int64_t ParseVmRSSBytes(const std::string& status);
std::pair<int64_t, int64_t> ParseProcCPUNs(const std::string& stat);  // user, system
std::pair<int64_t, int64_t> ParseHostMemory(const std::string& meminfo);  // total, used
struct HostCPU {
  int64_t User = 0, Nice = 0, System = 0, Idle = 0;
};
HostCPU ParseHostCPU(const std::string& stat);
std::pair<int64_t, int64_t> ParseNetDev(const std::string& netdev);  // received, sent

class Sampler {
 public:
  explicit Sampler(Options opts = {});

  // Reads a new sample and moves the current one to last.
  void Tick(const Context& ctx);

  int64_t ProcessRSSMB() const;
  int64_t ProcessHeapMB() const;
  int64_t ProcessTasks() const;
  int64_t SystemRAMTotalMB() const;
  int64_t SystemRAMUsedMB() const;
  // Rates between the last two samples; 0 until there are two.
  double ProcessCPUPercent() const;  // of one core; may exceed 100
  double SystemCPUPercent() const;
  double SystemNetBytesPerSec() const;
  double ProcessNetBytesPerSec() const;

  // The two samples, for tests and diagnostics.
  std::pair<Sample, Sample> Samples() const;

 private:
  Sample Read() const;
  Options o_;
  mutable std::shared_mutex mu_;
  Sample last_, current_;
  int64_t heap_bytes_ = 0;
  int64_t tasks_ = 0;
};

std::unique_ptr<Sampler> New(Options opts = {});

}  // namespace fp::processmetrics
