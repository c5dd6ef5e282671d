#pragma once
// Crash files kept across restarts in the crash directory: earlier runs'
// files are audited at start, this run's file receives the report of a
// fatal signal or an abnormal termination, and only the newest are kept.
#include <memory>
#include <string>

#include "core/audit.h"
#include "core/clock.h"
#include "core/error.h"

namespace fp::crashdump {

// A regular file whose name begins with "crash-" and ends with ".log".
bool IsCrashFileName(const std::string& name);

// Audits "runtime.crash_recovered" for every crash file in dir (name order)
// and returns how many there are. A missing directory counts 0.
Result<int> ScanAndAudit(const std::string& dir, const AuditFunc& audit);

// Creates dir (mode 0750) and this run's file "crash-<pid>-<unix seconds>.log"
// in it (mode 0640, empty), and makes it the destination of fatal error
// output: handlers for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL and a
// std::terminate handler write a short report with a backtrace to it and to
// standard error, then let the process die as it would have. The clock
// gives the start time (the system clock when absent).
Status Setup(const std::string& dir, std::shared_ptr<Clock> clock = nullptr);

// Path of the file Setup installed; empty before.
std::string CurrentFile();

// Removes all but the keep newest crash files (by modification time); a
// keep of 0 or less counts as 1. A missing directory is no error.
Status RotateOld(const std::string& dir, int keep);

}  // namespace fp::crashdump
