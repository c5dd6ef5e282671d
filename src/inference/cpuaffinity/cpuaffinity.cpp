/*
 * Turns a list of CPU numbers into a kernel mask for the calling thread, and reads that thread's
 * mask back as a list. The whole list is checked before the system call, so a bad number leaves
 * the binding as it was.
 */
#include "inference/cpuaffinity/cpuaffinity.h"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace fp::cpuaffinity {

Status Pin(std::span<const int> cpus) {
  if (cpus.empty()) return Fail("cpuaffinity: empty cpu list");
  // The kernel's mask: 16 words of 64 bits, a bit per CPU.
  std::array<std::uint64_t, kMaxCPU / 64> set{};
  for (int c : cpus) {
    if (c < 0 || c >= kMaxCPU) return Fail(fmt::format("cpuaffinity: cpu {} out of range [0,{})", c, kMaxCPU));
    // CPU 70 sets bit 6 of word 1; a repeated number has no further effect.
    set[static_cast<size_t>(c) / 64] |= std::uint64_t{1} << (static_cast<unsigned>(c) % 64);
  }
  cpu_set_t mask;
  static_assert(sizeof(mask) == sizeof(set));
  std::memcpy(&mask, set.data(), sizeof(mask));
  // Pid 0 means the calling thread, not the whole process.
  if (sched_setaffinity(0, sizeof(mask), &mask) != 0) {
    return Fail(fmt::format("cpuaffinity: sched_setaffinity: {}", std::strerror(errno)));
  }
  return Ok();
}

Result<std::vector<int>> Allowed() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) {
    return Fail(fmt::format("cpuaffinity: sched_getaffinity: {}", std::strerror(errno)));
  }
  std::vector<int> cpus;
  for (int c = 0; c < kMaxCPU && c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  }
  return cpus;
}

}  // namespace fp::cpuaffinity
