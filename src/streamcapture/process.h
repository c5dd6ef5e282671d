#pragma once
// Child processes of capture: an argument vector (never a shell), standard
// output on a pipe, standard error (and an optional progress pipe) drained
// on a thread of our own with stream credentials masked. Signals go through
// a pidfd, so a process that has been reaped is never signalled.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace fp::streamcapture {

// How a child ended.
struct ExitStatus {
  bool Exited = false;  // ended by exit(); Code holds its status
  int Code = 0;
  int Signal = 0;  // ended by this signal when not Exited
  bool Success() const { return Exited && Code == 0; }
  // "exit status 1", "signal: killed", "signal: terminated", ...
  std::string Text() const;
};

struct ChildOptions {
  // Give the child a pipe on descriptor 3 whose lines count as progress
  // reports (ffmpeg "-progress pipe:3").
  bool ProgressPipe = false;
  // Called on the drain thread with every standard-error line, already
  // masked. May be empty.
  std::function<void(std::string_view line)> OnStderrLine;
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up on the search path) with standard input from
  // /dev/null and standard output on a pipe.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv, ChildOptions opts = {});
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Read end of the child's standard output (non-blocking), -1 once closed.
  int StdoutFd() const { return stdout_.get(); }
  void CloseStdout();

  // Sends sig unless the child has already been reaped (then a no-op).
  void Signal(int sig);
  // Waits for the child to end and reaps it; the drain thread is joined.
  ExitStatus Wait();
  // Waits up to d; nullopt-like false when still running.
  bool WaitFor(std::chrono::nanoseconds d, ExitStatus* out);
  // Waits until the child ends (then reaps it and returns true) or the
  // context ends or passes its deadline (false; the child is left running).
  bool WaitContext(const Context& ctx, ExitStatus* out);
  // SIGTERM, then SIGKILL when the child has not ended after grace; reaps.
  ExitStatus Terminate(std::chrono::nanoseconds grace = std::chrono::seconds(5));

  int Pid() const { return pid_; }
  // The last non-empty standard-error line (masked), empty when none.
  std::string LastStderrLine() const;
  // Number of "progress=" reports read from the progress pipe.
  uint64_t ProgressReports() const { return progress_.load(std::memory_order_acquire); }
  // The "frame=" count of the newest report (frames ffmpeg has put out), -1
  // before the first.
  int64_t ProgressFrame() const { return progressFrame_.load(std::memory_order_acquire); }
  // The "out_time_us=" of the newest report, -1 before the first (and while
  // ffmpeg reports it as "N/A").
  int64_t ProgressStreamTime() const { return progressTime_.load(std::memory_order_acquire); }

 private:
  ChildProcess() = default;
  void Drain(UniqueFd errFd, UniqueFd progFd);
  ExitStatus Reap();
  void JoinDrain();

  int pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  ChildOptions opts_;
  UniqueFd drainStop_;  // eventfd: the child has ended, finish draining
  std::jthread drain_;  // started by Start, joined by Wait (JoinDrain)
  mutable std::mutex mu_;  // guards reaped_, status_, lastLine_
  bool reaped_ = false;
  ExitStatus status_;
  std::string lastLine_;
  std::atomic<uint64_t> progress_{0};
  std::atomic<int64_t> progressFrame_{-1};
  std::atomic<int64_t> progressTime_{-1};
};

// Reads from a non-blocking descriptor, waiting with poll(2); the wait ends
// when the context ends.
class PipeReader {
 public:
  PipeReader(const Context& ctx, int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // Reads until n bytes, the end of the stream, an error or the end of the
  // context. Returns the byte count read (short only at the end of the
  // stream); ErrCanceled when the context ended first.
  Result<std::size_t> ReadFull(std::uint8_t* p, std::size_t n);
  // Reads what is there, waiting for at least one byte: 0 at the end of
  // the stream, ErrCanceled when the context ended first.
  Result<std::size_t> ReadSome(std::uint8_t* p, std::size_t n);

 private:
  Context ctx_;
  int fd_;
  UniqueFd wake_;  // eventfd signalled when the context ends
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
};

struct RunOutput {
  std::string Stdout;
  std::string LastStderrLine;  // masked
  ExitStatus Status;
};

// Runs a program to its end, collecting standard output (up to maxOut
// bytes). The child is killed when ctx ends or timeout passes, also after
// it closed its output (a child that hangs on its way out must not hold up
// the caller); that shows as the error "signal: killed" (with the last
// masked stderr line).
Result<RunOutput> RunProgram(const Context& ctx, const std::vector<std::string>& argv,
                             std::chrono::nanoseconds timeout, std::size_t maxOut = 1 << 20);

}  // namespace fp::streamcapture
