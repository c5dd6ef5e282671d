#pragma once
// Binding worker threads to CPUs.
#include <span>
#include <vector>

#include "core/error.h"

namespace fp::cpuaffinity {

inline constexpr int kMaxCPU = 1024;

// Binds the calling thread to the given CPUs. Fails without binding on an
// empty list or a number outside [0, 1024).
Status Pin(std::span<const int> cpus);

// The CPUs the calling thread may run on, in increasing order: at start-up,
// the set the operator left the process (taskset, a cpuset, the unit's
// CPUAffinity=), which pinning must never widen.
Result<std::vector<int>> Allowed();

}  // namespace fp::cpuaffinity
