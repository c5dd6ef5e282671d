#pragma once
// CPU and heap profiles through gperftools, whose output the gperftools
// reader (google-pprof) understands. The profiler and the heap profiler are
// looked up in the running process: the agent's program links gperftools'
// allocator and CPU profiler, while builds that must keep their own
// allocator (the sanitizer builds) run without them and the profiles then
// report themselves unavailable.
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace fp::pprof {

// "pprof: ... not available in this process": the profiler is not linked in.
const Error& ErrUnavailable();
// "pprof: ... profiling already in use": one profile of a kind at a time,
// process-wide.
const Error& ErrBusy();

bool CPUProfilerAvailable();
bool HeapProfilerAvailable();
// A CPU profile is being taken right now.
bool CPUProfiling();

// Profiles the CPU use of the whole process for d (cut short when ctx
// ends) and returns the profile file's bytes.
Result<std::string> CPUProfile(const Context& ctx, Duration d);

// The live-heap profile: of the allocations made while the heap profiler
// runs, those still in use at the end. When the profiler already runs (an
// operator started the program with HEAPPROFILE) it is returned at once;
// otherwise the profiler runs for d (cut short when ctx ends).
Result<std::string> HeapProfile(const Context& ctx, Duration d);

}  // namespace fp::pprof
