#pragma once
// Child processes: started from an argument vector (never a shell string),
// with a known signal state, the pipes the caller asks for, and a pidfd so
// a child that has been reaped is never signalled.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace fp {

// Sets attr (already initialised) so the child starts with no signal
// blocked and every signal at its default action, whatever the parent
// blocked or ignored; extraFlags (for example POSIX_SPAWN_SETPGROUP) are
// added to the flags this needs.
inline void ResetSignalsOnSpawn(posix_spawnattr_t& attr, short extraFlags = 0) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

// Where one of the child's standard streams goes. Standard input is always
// /dev/null.
enum class ChildStream {
  kInherit,  // the parent's own
  kNull,     // /dev/null
  kPipe,     // a pipe whose read end the parent gets
};

struct SpawnOptions {
  ChildStream Stdout = ChildStream::kNull;
  ChildStream Stderr = ChildStream::kInherit;
  // A pipe on the child's descriptor 3 (ffmpeg "-progress pipe:3").
  bool ProgressPipe = false;
  // Close every other descriptor of the parent's (database, sockets) in the
  // child, whether or not it was opened close-on-exec.
  bool CloseOthers = false;
  // A process group of its own: a terminal's Ctrl-C reaches the parent,
  // which then stops its children in order.
  bool OwnProcessGroup = false;
};

// A started child. The read ends are set for the streams given as kPipe.
struct SpawnedChild {
  pid_t Pid = -1;
  UniqueFd PidFd;
  UniqueFd Stdout;
  UniqueFd Stderr;
  UniqueFd Progress;
};

// Starts argv[0], looked up on the search path. Errors read "pipe: <errno>",
// `exec: "<argv0>": <errno>` or "pidfd_open: <errno>"; nothing is left
// running or open after one.
Result<SpawnedChild> SpawnChild(const std::vector<std::string>& argv, const SpawnOptions& opts);

// Sends sig through the pidfd; 0 or -1 with errno set.
int SignalChild(int pidfd, int sig);

// Waits until the child behind pidfd has ended, up to timeout (forever when
// negative); true when it has. The child is not reaped.
bool AwaitChildEnd(int pidfd, std::chrono::milliseconds timeout);

// Reaps an ended (or ending) child; its wait status, -1 when there is none.
int ReapChild(pid_t pid);

// SIGTERM, then SIGKILL when the child has not ended within grace; waits
// (up to a further kill_wait) and reaps. Its wait status, -1 when it could
// not be reaped in time.
int StopChild(pid_t pid, int pidfd, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);

}  // namespace fp
