/*
 * Starts child processes with posix_spawnp and sees them to their end. SpawnChild records the
 * stream redirections as file actions, spawns, and opens a pidfd while the child is still
 * unreaped, so the pid cannot have passed to another process. StopChild combines signalling,
 * waiting and reaping; reaping comes last because it is what gives the pid up.
 */
#include "core/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"

extern char** environ;

namespace fp {

namespace {

// glibc's pidfd declarations lack C linkage in this release; go direct.
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pipe whose two ends are closed on exec (the child gets its end by dup2).
bool OpenPipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2] = {-1, -1};
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(p[0]);
  write_end = UniqueFd(p[1]);
  return true;
}

// Applies one stream's choice to descriptor target; false when a pipe
// could not be made.
bool PlanStream(posix_spawn_file_actions_t& fa, ChildStream how, int target, UniqueFd& read_end,
                UniqueFd& write_end) {
  switch (how) {
    case ChildStream::kInherit: return true;
    case ChildStream::kNull:
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
      return true;
    case ChildStream::kPipe:
      if (!OpenPipe(read_end, write_end)) return false;
      posix_spawn_file_actions_adddup2(&fa, write_end.get(), target);
      return true;
  }
  return true;
}

}  // namespace

Result<SpawnedChild> SpawnChild(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return Fail("start: empty argument list");
  SpawnedChild child;
  // The parent's write ends close when this function returns. If they stayed open, a reader of the
  // pipe would not see end of file after the child exits.
  UniqueFd out_w, err_w, prog_w;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  bool piped = PlanStream(fa, opts.Stdout, 1, child.Stdout, out_w) &&
               PlanStream(fa, opts.Stderr, 2, child.Stderr, err_w) &&
               (!opts.ProgressPipe || PlanStream(fa, ChildStream::kPipe, 3, child.Progress, prog_w));
  if (!piped) {
    // Saved before the cleanup below, which may change errno.
    int e = errno;
    posix_spawn_file_actions_destroy(&fa);
    return Fail("pipe: " + ErrnoText(e));
  }
  // File actions run in the order added, so this must follow the dup2 calls: it keeps descriptors
  // 0 to 2, or 0 to 3 with the progress pipe, and closes the rest.
  if (opts.CloseOthers) posix_spawn_file_actions_addclosefrom_np(&fa, opts.ProgressPipe ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  if (opts.OwnProcessGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags = POSIX_SPAWN_SETPGROUP;
  }
  ResetSignalsOnSpawn(attr, flags);

  // The pointers borrow from argv, which outlives the spawn call; the list must end with a null
  // pointer.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // posix_spawnp returns the error number itself, so the failure text is made from rc and not from
  // errno.
  int rc = ::posix_spawnp(&child.Pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(fmt::format("exec: {}: {}", Quote(argv[0]), ErrnoText(rc)));

  child.PidFd = UniqueFd(OpenPidfd(child.Pid));
  // Without a pidfd the caller could not signal or await the child, so it is killed and reaped
  // here, leaving no zombie.
  if (!child.PidFd.ok()) {
    int e = errno;
    ::kill(child.Pid, SIGKILL);
    ReapChild(child.Pid);
    return Fail("pidfd_open: " + ErrnoText(e));
  }
  return child;
}

int SignalChild(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool AwaitChildEnd(int pidfd, std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  // A fixed end time keeps interrupted polls from stretching the wait: with a timeout of 250 ms
  // and a signal after 100 ms, the next poll gets about 150 ms.
  const auto end = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

int ReapChild(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? st : -1;
}

int StopChild(pid_t pid, int pidfd, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  SignalChild(pidfd, SIGTERM);
  if (!AwaitChildEnd(pidfd, grace)) {
    SignalChild(pidfd, SIGKILL);
    // A child that outlasts both waits is left unreaped, since waitpid would block here without a
    // limit.
    if (!AwaitChildEnd(pidfd, kill_wait)) return -1;
  }
  return ReapChild(pid);
}

}  // namespace fp
