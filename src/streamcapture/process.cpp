/*
 * Starts a child program, follows its output and collects its exit status. Start launches the
 * child and a drain thread that keeps stderr and the progress pipe empty, so the child does not
 * stall on them, while the caller reads stdout, usually through a PipeReader. The waiting calls
 * watch the pidfd and end in Reap, which stores the status once; mu_ guards that status and the
 * last stderr line. RunProgram joins the steps for a program that runs to its end: start, read,
 * wait, and turn a bad exit into an error.
 */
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

namespace fp::streamcapture {

namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxKeptLine = 512;

// Null for a signal without a name here, in which case Text prints the number.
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
  // The cast cuts fractions, so 1.7 ms left becomes 1 and is polled as 2, not waking short of the
  // deadline. Waits are capped at a minute; callers loop and ask again.
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (Exited) return fmt::format("exit status {}", Code);
  if (const char* n = SignalName(Signal)) return fmt::format("signal: {}", n);
  return fmt::format("signal: {}", Signal);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv, ChildOptions opts) {
  // Nothing else of the agent's (database, sockets) reaches the child, and
  // its own process group keeps a terminal's Ctrl-C for the agent, which
  // then stops its children in order.
  auto spawned = SpawnChild(argv, SpawnOptions{.Stdout = ChildStream::kPipe,
                                               .Stderr = ChildStream::kPipe,
                                               .ProgressPipe = opts.ProgressPipe,
                                               .CloseOthers = true,
                                               .OwnProcessGroup = true});
  if (!spawned) return Fail(spawned.error());

  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = spawned->Pid;
  c->opts_ = std::move(opts);
  c->pidfd_ = std::move(spawned->PidFd);

  // A larger pipe means fewer wake-ups per frame.
  const int out = spawned->Stdout.get();
  ::fcntl(out, F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  c->stdout_ = std::move(spawned->Stdout);
  c->drainStop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Started last, because Drain uses opts_ and drainStop_. The raw pointer stays valid when the
  // unique_ptr moves, and the destructor joins the thread through Wait.
  c->drain_ = NamedThread("ffmpeg-drain", [p = c.get(), err = std::move(spawned->Stderr), prog = std::move(spawned->Progress)]() mutable {
    p->Drain(std::move(err), std::move(prog));
  });
  return c;
}

// Kills a child that has not been reaped yet, then reaps it and joins the drain thread, so neither
// outlives the object.
ChildProcess::~ChildProcess() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = !reaped_ && pid_ > 0;
  }
  if (running) Signal(SIGKILL);
  Wait();
}

void ChildProcess::JoinDrain() {
  if (!drain_.joinable()) return;
  // The child has ended; whatever it wrote is in the pipes already. A
  // grandchild that kept them open must not hold us up.
  if (drainStop_.ok()) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(drainStop_.get(), &one, sizeof one);
  }
  drain_.join();
}

void ChildProcess::CloseStdout() { stdout_.Reset(); }

void ChildProcess::Signal(int sig) {
  // Held during the send, so that Reap cannot collect the child between the check and the signal.
  std::lock_guard lk(mu_);
  if (reaped_ || !pidfd_.ok()) return;
  SignalChild(pidfd_.get(), sig);
}

ExitStatus ChildProcess::Reap() {
  // Wait for the end without the lock, so Signal stays callable meanwhile.
  AwaitChildEnd(pidfd_.get(), std::chrono::milliseconds(-1));
  std::lock_guard lk(mu_);
  // Another thread may have reaped the child during the wait above; it can be collected only once,
  // so its stored status is used.
  if (reaped_) return status_;
  const int st = ReapChild(pid_);
  ExitStatus s;
  if (st != -1) {
    if (WIFEXITED(st)) {
      s.Exited = true;
      s.Code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.Signal = WTERMSIG(st);
    }
  } else {
    // A failed reap is recorded as an exit with code -1, which Text shows as "exit status -1".
    s.Exited = true;
    s.Code = -1;
  }
  status_ = s;
  reaped_ = true;
  return s;
}

// Both paths join the drain thread, so the last stderr line is final once this returns. It must
// not be called from OnStderrLine, which runs on that same thread.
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
  // A false result leaves the child running. The cast drops fractions, so less than a millisecond
  // only checks whether it has ended.
  if (!AwaitChildEnd(pidfd_.get(), std::chrono::duration_cast<std::chrono::milliseconds>(d))) return false;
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
  // poll cannot watch a stop token, so the stop callback writes to this eventfd to wake it.
  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.ok()) return false;
  const int wake = wake_fd.get();
  bool ended = false;
  {
    // The inner scope removes the callback before wake_fd closes; its destructor waits for a
    // callback still running on another thread.
    std::stop_callback onStop(ctx.StopToken(), [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
    });
    // A context that has already ended gives false without a look at the child, unless the child
    // was reaped before.
    while (!ctx.Done()) {
      pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, PollTimeout(ctx));
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ended = true;
        break;
      }
    }
  }
  if (!ended) return false;
  ExitStatus s = Wait();
  if (out) *out = s;
  return true;
}

ExitStatus ChildProcess::Terminate(std::chrono::nanoseconds grace) {
  Signal(SIGTERM);
  ExitStatus s;
  if (WaitFor(grace, &s)) return s;
  // SIGKILL cannot be caught or ignored, so the Wait that follows needs no time limit of its own.
  Signal(SIGKILL);
  return Wait();
}

std::string ChildProcess::LastStderrLine() const {
  std::lock_guard lk(mu_);
  return lastLine_;
}

void ChildProcess::Drain(UniqueFd errFd, UniqueFd progFd) {
  std::string errBuf, progBuf;
  char chunk[4096];
  auto errLine = [&](std::string_view line) {
    std::string t = TrimSpace(line);
    if (t.empty()) return;
    // Masked before it is cut to 512 bytes, since half a URL might no longer be recognised as one.
    std::string masked = MaskURLsInText(t);
    masked = std::string(TruncateUTF8(masked, kMaxKeptLine));
    {
      std::lock_guard lk(mu_);
      lastLine_ = masked;
    }
    // Called without the lock, so the callback may itself use LastStderrLine or Signal.
    if (opts_.OnStderrLine) opts_.OnStderrLine(masked);
  };
  auto number = [](std::string_view v, std::atomic<int64_t>& into) {
    int64_t n = 0;
    // Text that is not a number, such as "N/A", leaves the previous value in place.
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
      // Closes a block of progress lines, so a reader who sees the new count with acquire order
      // also sees the frame and time stored before it.
      progress_.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  auto feed = [&](std::string& buf, const char* p, std::size_t n, auto&& onLine) {
    for (std::size_t i = 0; i < n; ++i) {
      char ch = p[i];
      // A carriage return ends a line too, as in a status line that is redrawn in place; the empty
      // line inside "\r\n" is skipped.
      if (ch == '\n' || ch == '\r') {
        if (!buf.empty()) onLine(buf);
        buf.clear();
      } else {
        buf.push_back(ch);
        // Bounds the memory for endless lines: 5000 bytes without a break arrive as 4096 and then
        // 904.
        if (buf.size() >= kMaxLine) {
          onLine(buf);
          buf.clear();
        }
      }
    }
  };
  UniqueFd fds[2] = {std::move(errFd), std::move(progFd)};
  bool stopping = false;
  for (;;) {
    pollfd p[3];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].ok()) {
        p[n] = pollfd{fds[i].get(), POLLIN, 0};
        // Closed pipes are left out of the poll, so this maps a poll slot back to 0 for stderr or
        // 1 for progress.
        which[n] = i;
        ++n;
      }
    }
    if (n == 0) break;
    const int nfds = n;
    if (!stopping && drainStop_.ok()) p[n++] = pollfd{drainStop_.get(), POLLIN, 0};
    // Once stopping, read what is buffered and leave.
    int r = ::poll(p, static_cast<nfds_t>(n), stopping ? 0 : -1);
    if (r == 0 && stopping) break;
    // The event is never read back and would stay readable, so later polls leave it out; only then
    // can r reach 0 when the pipes are empty.
    if (!stopping && n > nfds && p[nfds].revents != 0) stopping = true;
    n = nfds;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i].get(), chunk, sizeof chunk);
      if (got > 0) {
        if (i == 0) {
          feed(errBuf, chunk, static_cast<std::size_t>(got), errLine);
        } else {
          feed(progBuf, chunk, static_cast<std::size_t>(got), progLine);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].Reset();
      }
    }
  }
  fds[0].Reset();
  fds[1].Reset();
  // A last line without a line break is still delivered.
  if (!errBuf.empty()) errLine(errBuf);
  if (!progBuf.empty()) progLine(progBuf);
}

PipeReader::PipeReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {
  int fl = ::fcntl(fd_, F_GETFL);
  // ReadSome reads before it polls, so a blocking descriptor would hold it there, deaf to the
  // context.
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int w = wake_.get();
  onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(ctx_.StopToken(), std::function<void()>([w] {
                                                                           uint64_t one = 1;
                                                                           [[maybe_unused]] auto r = ::write(w, &one, sizeof one);
                                                                         }));
}

PipeReader::~PipeReader() {
  // The callback goes before any member does, so it cannot write to a closed wake_.
  onStop_.reset();
}

// Data already in the pipe is returned even after the context has ended. A result of 0 means the
// end of the output, so n must be above 0.
Result<std::size_t> PipeReader::ReadSome(std::uint8_t* p, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, p, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail("read: " + ErrnoText(errno));
    if (ctx_.Done()) return Fail(ctx_.Err().error());
    pollfd pf[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int pr = ::poll(pf, 2, PollTimeout(ctx_));
    if (pr < 0 && errno != EINTR) return Fail("poll: " + ErrnoText(errno));
    if (ctx_.Done()) return Fail(ctx_.Err().error());
  }
}

// Fewer than n bytes means the output ended; on an error the bytes read so far are not reported.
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
      // With maxOut 20000 the first block keeps 16384 bytes and the second 3616. The inner min
      // stops the unsigned subtraction from wrapping, and reading goes on past the limit so the
      // child is not blocked.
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
  // Without the kill, Wait could block on a child that ran past its deadline; such a run usually
  // fails with "signal: killed".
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
