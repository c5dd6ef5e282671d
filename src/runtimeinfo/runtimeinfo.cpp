/*
 * Answers questions about the process and its machine from glibc, the scheduler and files under a
 * proc root. Memory figures go through a StatsCache that takes a fresh reading once the old one is
 * a second old, while the CPU count and the machine's memory are read once and kept. Failures do
 * not surface as errors: they become zero, or one for counts of CPUs and threads. The proc root is
 * a parameter, so the file readers can be pointed at another directory.
 */
#include "runtimeinfo/runtimeinfo.h"

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/files.h"
#include "core/strings.h"

namespace fp::runtimeinfo {
namespace {

// The whole text must be digits: "12x" stops at the x and is refused, as is a value too large for
// 64 bits. On false, out may still have been written.
bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int ReadNumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Used when the affinity call fails, as it does where the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency may itself return 0.
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

// Taken during static initialisation, that is at process start, before any
// thread changes its affinity.
const int kNumCPU = ReadNumCPU();

}  // namespace

MemoryStats ReadMemoryStats(const std::string& proc_root) {
  MemoryStats m;
  struct mallinfo2 mi = ::mallinfo2();
  // uordblks leaves out chunks mapped on their own, so hblkhd is added.
  m.HeapInuse = mi.uordblks + mi.hblkhd;
  m.HeapSys = mi.arena + mi.hblkhd;
  m.HeapFree = mi.fordblks;
  m.HeapReleasable = mi.keepcost;
  m.Mmapped = mi.hblkhd;
  if (auto statm = ReadFile(proc_root + "/self/statm")) {
    std::istringstream in(*statm);
    uint64_t size = 0, resident = 0;
    // The first two statm fields count pages, so 1000 resident pages of 4096 bytes give 4096000.
    // If they cannot be read, ResidentBytes stays 0.
    if (in >> size >> resident) {
      long page = ::sysconf(_SC_PAGESIZE);
      m.ResidentBytes = resident * static_cast<uint64_t>(page > 0 ? page : 4096);
    }
  }
  return m;
}

StatsCache::StatsCache(Reader reader, std::shared_ptr<Clock> clock)
    : reader_(reader ? std::move(reader) : Reader([] { return ReadMemoryStats(); })),
      clock_(OrSystem(std::move(clock))) {}

MemoryStats StatsCache::MemStats() {
  // Held while the reader runs, so waiting callers find the new reading. The reader must not call
  // MemStats on the same cache, or it would deadlock.
  std::lock_guard lk(mu_);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  if (taken_ns_ != 0 && now - taken_ns_ < kTTL.count() && now >= taken_ns_) return cached_;
  cached_ = reader_();
  // Zero marks an empty cache, so a reading taken at time zero is stored as 1.
  taken_ns_ = now == 0 ? 1 : now;
  return cached_;
}

MemoryStats MemStats() {
  static StatsCache cache;
  return cache.MemStats();
}

int NumCPU() { return kNumCPU; }

uint64_t ParseMemTotal(const std::string& meminfo) {
  std::istringstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name;
    if (name != "MemTotal:") continue;
    if (!(fields >> value)) return 0;
    uint64_t kb = 0;
    if (!ParseU64(value, kb)) return 0;
    // The unit field is not checked. "MemTotal: 2 kB" gives 2048.
    return kb * 1024;
  }
  return 0;
}

uint64_t ReadMachineMemory(const std::string& proc_root) {
  auto text = ReadFile(proc_root + "/meminfo");
  if (!text) return 0;
  return ParseMemTotal(*text);
}

uint64_t MachineMemoryBytes() {
  // A failed read is kept as well: the 0 stays for the life of the process.
  static const uint64_t bytes = ReadMachineMemory();
  return bytes;
}

int64_t NumThreads(const std::string& proc_root) {
  DIR* d = ::opendir((proc_root + "/self/task").c_str());
  if (d == nullptr) return 1;
  int64_t n = 0;
  while (struct dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the remaining entries are one per thread.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n : 1;
}

}  // namespace fp::runtimeinfo
