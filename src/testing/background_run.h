#pragma once
// A component's Run(ctx) on a thread of its own, for tests that drive a
// loop from outside while it runs.
#include <functional>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace fp::testing {

// Starts run with a cancellable child of parent on a thread of its own.
// Stop cancels it, waits for it and returns what it returned; the
// destructor stops it too, so a failed assertion never leaves the thread
// running or a test waiting on it.
class BackgroundRun {
 public:
  explicit BackgroundRun(std::function<Status(const Context&)> run, const Context& parent = Context::Background())
      : ctx_(parent.WithCancel()), thread_([this, run = std::move(run)] { result_ = run(ctx_.ctx); }) {}
  // Stopped on the way out (a failed assertion, say): nobody asks for the result then.
  ~BackgroundRun() { (void)Stop(); }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Cancels the run, waits for it to return and hands back its result.
  Status Stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Context::WithCancelResult ctx_;
  Status result_ = Ok();
  std::jthread thread_;  // last: it starts once the members it uses exist
};

}  // namespace fp::testing
