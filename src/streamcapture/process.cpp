#include "streamcapture/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"
#include "core/spawn.h"
#include "core/strings.h"
#include "core/thread_name.h"
#include "core/urlmask.h"

extern char** environ;

// glibc's pidfd declarations lack C linkage in this release; go direct.
inline int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

namespace fp::streamcapture {

namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxKeptLine = 512;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGPIPE: return "broken pipe";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGHUP: return "hangup";
    default: return nullptr;
  }
}

// Milliseconds for poll(2) until the context's deadline, -1 without one.
int PollTimeout(const Context& ctx) {
  auto dl = ctx.Deadline();
  if (!dl) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (Exited) return fmt::format("exit status {}", Code);
  if (const char* n = SignalName(Signal)) return fmt::format("signal: {}", n);
  return fmt::format("signal: {}", Signal);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv, ChildOptions opts) {
  if (argv.empty()) return Fail("start: empty argument list");
  int out[2] = {-1, -1}, err[2] = {-1, -1}, prog[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {out, err, prog}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (opts.ProgressPipe && ::pipe2(prog, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Fail("pipe: " + ErrnoText(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (opts.ProgressPipe) posix_spawn_file_actions_adddup2(&fa, prog[1], 3);
  // Nothing else of the agent's (database, sockets) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, opts.ProgressPipe ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a terminal's Ctrl-C reaches the agent, which
  // then stops its children in order.
  posix_spawnattr_setpgroup(&attr, 0);
  ResetSignalsOnSpawn(attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(prog[1]);
  if (rc != 0) {
    closeAll();
    return Fail(fmt::format("exec: {}: {}", Quote(argv[0]), ErrnoText(rc)));
  }

  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = pid;
  c->opts_ = std::move(opts);
  c->pidfd_ = PidfdOpen(pid);
  if (c->pidfd_ < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    c->reaped_ = true;
    closeAll();
    return Fail("pidfd_open: " + ErrnoText(e));
  }

  // A larger pipe means fewer wake-ups per frame.
  ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  c->stdout_ = out[0];
  int errFd = err[0], progFd = prog[0];
  c->drainStop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  c->drain_ = NamedThread("ffmpeg-drain", [p = c.get(), errFd, progFd] { p->Drain(errFd, progFd); });
  return c;
}

ChildProcess::~ChildProcess() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = !reaped_ && pid_ > 0;
  }
  if (running) Signal(SIGKILL);
  Wait();
  CloseStdout();
  CloseFd(pidfd_);
  CloseFd(drainStop_);
}

void ChildProcess::JoinDrain() {
  if (!drain_.joinable()) return;
  // The child has ended; whatever it wrote is in the pipes already. A
  // grandchild that kept them open must not hold us up.
  if (drainStop_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(drainStop_, &one, sizeof one);
  }
  drain_.join();
}

void ChildProcess::CloseStdout() { CloseFd(stdout_); }

void ChildProcess::Signal(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_ || pidfd_ < 0) return;
  PidfdSignal(pidfd_, sig);
}

ExitStatus ChildProcess::Reap() {
  // Wait for the end without the lock, so Signal stays callable meanwhile.
  for (;;) {
    pollfd p{pidfd_, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    if (r > 0 || (r < 0 && errno != EINTR)) break;
  }
  std::lock_guard lk(mu_);
  if (reaped_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus s;
  if (r == pid_) {
    if (WIFEXITED(st)) {
      s.Exited = true;
      s.Code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.Signal = WTERMSIG(st);
    }
  } else {
    s.Exited = true;
    s.Code = -1;
  }
  status_ = s;
  reaped_ = true;
  return s;
}

ExitStatus ChildProcess::Wait() {
  ExitStatus s;
  {
    std::unique_lock lk(mu_);
    if (reaped_) {
      s = status_;
      lk.unlock();
      JoinDrain();
      return s;
    }
  }
  s = Reap();
  JoinDrain();
  return s;
}

bool ChildProcess::WaitFor(std::chrono::nanoseconds d, ExitStatus* out) {
  {
    std::lock_guard lk(mu_);
    if (reaped_) {
      if (out) *out = status_;
      return true;
    }
  }
  auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{pidfd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) break;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
  ExitStatus s = Wait();
  if (out) *out = s;
  return true;
}

bool ChildProcess::WaitContext(const Context& ctx, ExitStatus* out) {
  {
    std::lock_guard lk(mu_);
    if (reaped_) {
      if (out) *out = status_;
      return true;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  bool ended = false;
  {
    std::stop_callback onStop(ctx.StopToken(), [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
    });
    while (!ctx.Done()) {
      pollfd p[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, PollTimeout(ctx));
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ended = true;
        break;
      }
    }
  }
  ::close(wake);
  if (!ended) return false;
  ExitStatus s = Wait();
  if (out) *out = s;
  return true;
}

ExitStatus ChildProcess::Terminate(std::chrono::nanoseconds grace) {
  Signal(SIGTERM);
  ExitStatus s;
  if (WaitFor(grace, &s)) return s;
  Signal(SIGKILL);
  return Wait();
}

std::string ChildProcess::LastStderrLine() const {
  std::lock_guard lk(mu_);
  return lastLine_;
}

void ChildProcess::Drain(int errFd, int progFd) {
  std::string errBuf, progBuf;
  char chunk[4096];
  auto errLine = [&](std::string_view line) {
    std::string t = TrimSpace(line);
    if (t.empty()) return;
    std::string masked = MaskURLsInText(t);
    masked = std::string(TruncateUTF8(masked, kMaxKeptLine));
    {
      std::lock_guard lk(mu_);
      lastLine_ = masked;
    }
    if (opts_.OnStderrLine) opts_.OnStderrLine(masked);
  };
  auto number = [](std::string_view v, std::atomic<int64_t>& into) {
    int64_t n = 0;
    if (auto r = std::from_chars(v.data(), v.data() + v.size(), n); r.ec == std::errc()) {
      into.store(n, std::memory_order_release);
    }
  };
  auto progLine = [&](std::string_view line) {
    if (line.starts_with("frame=")) {
      number(line.substr(6), progressFrame_);
    } else if (line.starts_with("out_time_us=")) {
      number(line.substr(12), progressTime_);
    } else if (line.starts_with("progress=")) {
      progress_.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  auto feed = [&](std::string& buf, const char* p, std::size_t n, auto&& onLine) {
    for (std::size_t i = 0; i < n; ++i) {
      char ch = p[i];
      if (ch == '\n' || ch == '\r') {
        if (!buf.empty()) onLine(buf);
        buf.clear();
      } else {
        buf.push_back(ch);
        if (buf.size() >= kMaxLine) {
          onLine(buf);
          buf.clear();
        }
      }
    }
  };
  int fds[2] = {errFd, progFd};
  bool stopping = false;
  for (;;) {
    pollfd p[3];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = pollfd{fds[i], POLLIN, 0};
        which[n] = i;
        ++n;
      }
    }
    if (n == 0) break;
    const int nfds = n;
    if (!stopping && drainStop_ >= 0) p[n++] = pollfd{drainStop_, POLLIN, 0};
    // Once stopping, read what is buffered and leave.
    int r = ::poll(p, static_cast<nfds_t>(n), stopping ? 0 : -1);
    if (r == 0 && stopping) break;
    if (!stopping && n > nfds && p[nfds].revents != 0) stopping = true;
    n = nfds;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], chunk, sizeof chunk);
      if (got > 0) {
        if (i == 0) {
          feed(errBuf, chunk, static_cast<std::size_t>(got), errLine);
        } else {
          feed(progBuf, chunk, static_cast<std::size_t>(got), progLine);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fds[i]);
      }
    }
  }
  CloseFd(fds[0]);
  CloseFd(fds[1]);
  if (!errBuf.empty()) errLine(errBuf);
  if (!progBuf.empty()) progLine(progBuf);
}

PipeReader::PipeReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int w = wake_;
  onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(ctx_.StopToken(), std::function<void()>([w] {
                                                                           uint64_t one = 1;
                                                                           [[maybe_unused]] auto r = ::write(w, &one, sizeof one);
                                                                         }));
}

PipeReader::~PipeReader() {
  onStop_.reset();
  CloseFd(wake_);
}

Result<std::size_t> PipeReader::ReadSome(std::uint8_t* p, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, p, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail("read: " + ErrnoText(errno));
    if (ctx_.Done()) return Fail(ctx_.Err().error());
    pollfd pf[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int pr = ::poll(pf, 2, PollTimeout(ctx_));
    if (pr < 0 && errno != EINTR) return Fail("poll: " + ErrnoText(errno));
    if (ctx_.Done()) return Fail(ctx_.Err().error());
  }
}

Result<std::size_t> PipeReader::ReadFull(std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = ReadSome(p + got, n - got);
    if (!r) return r;
    if (*r == 0) return got;
    got += *r;
  }
  return got;
}

Result<RunOutput> RunProgram(const Context& ctx, const std::vector<std::string>& argv, std::chrono::nanoseconds timeout,
                             std::size_t maxOut) {
  auto started = ChildProcess::Start(argv);
  if (!started) return Fail(started.error());
  auto& child = *started;
  auto tctx = ctx.WithTimeout(timeout);
  RunOutput out;
  bool killed = false;
  {
    PipeReader in(tctx.ctx, child->StdoutFd());
    std::uint8_t buf[16384];
    for (;;) {
      auto r = in.ReadFull(buf, sizeof buf);
      if (!r) {
        killed = true;
        break;
      }
      std::size_t keep = std::min(*r, maxOut - std::min(maxOut, out.Stdout.size()));
      out.Stdout.append(reinterpret_cast<const char*>(buf), keep);
      if (*r < sizeof buf) break;
    }
  }
  child->CloseStdout();
  // The output has ended, but the child may not: the same deadline and
  // context bound the wait for its exit.
  if (!killed && !child->WaitContext(tctx.ctx, &out.Status)) killed = true;
  tctx.cancel();
  if (killed) child->Signal(SIGKILL);
  out.Status = child->Wait();
  out.LastStderrLine = child->LastStderrLine();
  if (!out.Status.Success()) {
    std::string text = out.Status.Text();
    if (!out.LastStderrLine.empty()) text += ": " + out.LastStderrLine;
    return Fail(text);
  }
  return out;
}

}  // namespace fp::streamcapture
