#pragma once
// Binding worker threads to CPUs.
#include <span>

#include "core/error.h"

namespace fp::cpuaffinity {

inline constexpr int kMaxCPU = 1024;

// Binds the calling thread to the given CPUs. Fails without binding on an
// empty list or a number outside [0, 1024).
Status Pin(std::span<const int> cpus);

}  // namespace fp::cpuaffinity
