#pragma once
// Cheap answers about the process's own run time: the allocator's memory
// figures (cached for one second, since reading them locks every malloc
// arena), the CPUs usable at process start and the machine's total memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace fp::runtimeinfo {

// The allocator's figures (glibc mallinfo2, summed over all arenas) plus the
// resident size of the process. A C++ process has no garbage collector: the
// collection count and pause figures are always zero and the pause list
// empty; they exist so that consumers need no special case.
struct MemoryStats {
  uint64_t HeapInuse = 0;     // bytes handed out by malloc (arenas + mmapped chunks)
  uint64_t HeapSys = 0;       // bytes the allocator holds from the system (arenas + mmapped)
  uint64_t HeapFree = 0;      // free bytes inside the arenas
  uint64_t HeapReleasable = 0;  // free bytes at the top of the main arena (trimmable)
  uint64_t Mmapped = 0;       // bytes in chunks mapped on their own
  uint64_t ResidentBytes = 0;  // resident pages of the process (statm) in bytes
  uint64_t NumGC = 0;          // always 0: no collector
  uint64_t PauseTotalNs = 0;   // always 0: no collector
};

// Reads the figures afresh (no cache).
MemoryStats ReadMemoryStats(const std::string& proc_root = "/proc");

// Serves MemStats from one reading per second.
class StatsCache {
 public:
  using Reader = std::function<MemoryStats()>;
  // An absent reader reads the allocator; an absent clock is the system clock.
  explicit StatsCache(Reader reader = nullptr, std::shared_ptr<Clock> clock = nullptr);

  // A copy of the cached figures when younger than the time to live, else a
  // fresh reading (which is cached). Concurrent callers share one reading.
  MemoryStats MemStats();

  static constexpr Duration kTTL = std::chrono::seconds(1);

 private:
  Reader reader_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  MemoryStats cached_{};
  int64_t taken_ns_ = 0;  // Unix nanoseconds of the cached reading; 0: none
};

// The process-wide cache.
MemoryStats MemStats();

// Logical CPUs usable by the process (its affinity mask), taken once at
// process start; at least 1.
int NumCPU();

// The "MemTotal:" figure of meminfo text in bytes (kB times 1,024); 0 when
// there is no such line, it has fewer than two fields or the figure does
// not parse.
uint64_t ParseMemTotal(const std::string& meminfo);
// The same from <proc_root>/meminfo; 0 when the file cannot be read.
uint64_t ReadMachineMemory(const std::string& proc_root = "/proc");
// Threads of the process right now (entries of <proc_root>/self/task); 1
// when the directory cannot be read.
int64_t NumThreads(const std::string& proc_root = "/proc");

// The machine's memory from /proc/meminfo, read once on first use.
uint64_t MachineMemoryBytes();

}  // namespace fp::runtimeinfo
