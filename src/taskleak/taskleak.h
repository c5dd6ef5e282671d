#pragma once
// Counts the process's running threads by origin, so that a leak (an
// origin whose count keeps growing) shows in telemetry. A native process
// keeps no record of where a thread was created; the origin is the
// thread's name (as NamedThread or NameThread gave it, else the name inherited
// from the thread that created it), which groups threads by the component
// that started them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"

namespace fp::taskleak {

struct Leak {
  std::string Origin;
  int64_t Count = 0;
  bool operator==(const Leak&) const = default;
};

struct Snapshot {
  std::map<int64_t, std::string> Tasks;   // thread id -> origin
  std::map<std::string, int64_t> Origins;  // origin -> threads

  // Origins by count, highest first, equal counts in ascending text order;
  // the first n when 0 < n < the number of origins.
  std::vector<Leak> TopOrigins(int n) const;
};

// One running thread of the process.
struct Thread {
  int64_t ID = 0;
  std::string Name;   // "unknown" when unreadable
  std::string State;  // one letter of /proc/<tid>/stat ("R", "S", "D", ...); empty when unreadable
};

// The threads under <proc_root>/self/task, by id.
std::vector<Thread> Threads(const std::string& proc_root = "/proc");

// Every thread of the process with its origin.
Snapshot Capture(const std::string& proc_root = "/proc");

// Reuses one capture for the refresh interval; concurrent callers share it.
class Sampler {
 public:
  Sampler(Duration interval, int top_n, std::shared_ptr<Clock> clock = nullptr, std::string proc_root = "/proc");

  // A copy of the cached top list while it is younger than the interval,
  // else a fresh capture's top list.
  std::vector<Leak> TopOrigins();

 private:
  Duration interval_;
  int top_n_;
  std::shared_ptr<Clock> clock_;
  std::string root_;
  std::mutex mu_;
  bool have_ = false;
  Snapshot last_;
  SteadyTime taken_{};
  std::vector<Leak> top_;
};

std::unique_ptr<Sampler> NewSampler(Duration interval, int top_n);

}  // namespace fp::taskleak
