#pragma once
// Two start-up steps that only read: the self-check of the program file and
// the choice of the inference execution providers.
#include <cstdint>
#include <string>
#include <vector>

#include "capabilities/service.h"
#include "core/error.h"
#include "logging/logger.h"

namespace fp::app {

// What the self-check found out about the running program.
struct ProgramFile {
  std::string Path;    // where the program was started from
  std::string SHA256;  // digest of the running program's file, lower-case hex
  int64_t Bytes = 0;
  // The file at Path is no longer the one that runs (an update replaced or
  // removed it since the start).
  bool ReplacedOnDisk = false;
};

// Reads the running program's file through exe (the process's own
// /proc/self/exe by default) and digests it.
Result<ProgramFile> CheckProgramFile(const std::string& exe = "/proc/self/exe");

// At start-up, once the audit bus exists: runs the check and logs its
// outcome; never fatal. Info "program self-check" (`path`, `sha256`,
// `bytes`) when the file reads whole; warn "program file replaced since start" (`path`) when the file
// on disk is no longer the running one; warn "program self-check failed"
// (`error`) when it cannot be read.
void SelfCheckProgram(const logging::Logger& log, const std::string& exe = "/proc/self/exe");

// The execution providers for the model sessions: the configured list
// (PELLWORTH_INFERENCE_PROVIDERS, already parsed) when not empty, else the
// automatic choice for "linux" and the GPUs of the capability document, or
// for "linux" and no GPUs when no document can be read.
std::vector<std::string> ResolveProviders(const std::vector<std::string>& configured,
                                          const capabilities::Service* caps);

}  // namespace fp::app
