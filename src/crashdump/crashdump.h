#pragma once
// Crash files kept across restarts in the crash directory: earlier runs'
// files are audited at start, this run's file receives the report of a
// fatal signal or an abnormal termination, and only the newest are kept.
#include <memory>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/error.h"

namespace fp::crashdump {

// A regular file whose name begins with "crash-" and ends with ".log".
bool IsCrashFileName(const std::string& name);

// A crash file that a start has audited already: "crash-....audited.log".
bool IsAuditedCrashFileName(const std::string& name);

// What a start found among the crash files of earlier runs.
struct ScanResult {
  // Crash files no earlier start had audited: each is one run that did not
  // end cleanly (a run that does removes its file when it stayed empty).
  int Found = 0;
  // Set when a file could not be marked audited; the next start audits it
  // once more.
  std::string MarkError;
};

// Audits "runtime.crash_recovered" for every crash file in dir (name order)
// that no start audited before, and counts them. Each audited file is then
// renamed to its audited name (its times kept, so the rotation still dates
// it by the crash), so that a kept file is audited once and not at every
// start. Without an audit function the files are counted but not marked.
// A missing directory counts 0.
Result<ScanResult> ScanAndAudit(const std::string& dir, const AuditFunc& audit);

// Creates dir (mode 0750) and this run's file "crash-<pid>-<unix seconds>.log"
// in it (mode 0640, empty), and makes it the destination of fatal error
// output: handlers for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL and a
// std::terminate handler write a short report with a backtrace to it and to
// standard error, then let the process die as it would have. The handlers
// run on the crashing thread's alternate signal stack (EnsureSignalStack:
// this thread's is made here), so a stack overflow is reported too. The clock
// gives the start time (the system clock when absent).
Status Setup(const std::string& dir, std::shared_ptr<Clock> clock = nullptr);

// Path of the file Setup installed; empty before and after EndCleanly.
std::string CurrentFile();

// The run ends without a fatal error: fatal error output goes to standard
// error only from here on, and this run's file is removed when nothing was
// written to it, so that the files left in the directory are those of runs
// that did not end cleanly (killed, out of memory, power cut, a crash).
// Without a file set up it does nothing.
Status EndCleanly();

// Names, for the crash report, the model the calling thread runs while the
// marker lives: a fatal signal on this thread writes the line
//   running model "<name>"
// into the crash file. The handler only reads a per-thread pointer, so
// setting one costs a store and name must outlive the marker (a string the
// caller keeps for as long as it runs models). Nested markers restore the
// outer name.
class ModelMarker {
 public:
  explicit ModelMarker(const char* name) noexcept;
  ~ModelMarker();
  ModelMarker(const ModelMarker&) = delete;
  ModelMarker& operator=(const ModelMarker&) = delete;

 private:
  const char* previous_;
};

// The model a crash file of an earlier run names.
struct CrashedModel {
  std::string File;       // the crash file's name
  std::string Model;      // as the marker named it
  std::string MarkError;  // set when the file could not be marked handled
};

// The models named by crash files in dir that no start has acted on yet.
// Each file returned is marked as handled (a line appended, its times kept)
// before it is returned, so the next start does not act on it again; one
// that cannot be marked is returned with MarkError set. Names
// that are not short lower-case words ([a-z0-9._-], at most 64) are
// ignored. A missing directory gives none.
Result<std::vector<CrashedModel>> ClaimCrashedModels(const std::string& dir);

// How many crash files start-up keeps: a restart loop of a crashing agent
// leaves no more than these (the newest) in the directory.
inline constexpr int kKeptCrashFiles = 10;

// Removes all but the keep newest crash files (by modification time); a
// keep of 0 or less counts as 1. A missing directory is no error.
Status RotateOld(const std::string& dir, int keep);

}  // namespace fp::crashdump
