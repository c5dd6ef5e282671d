/*
 * Keeps named task bodies running on threads of their own. Start only queues a task; Wait copies
 * the queue, gives each task a thread and joins them all. On its thread Supervise loops over
 * RunOnce, which turns a return value or a thrown exception into an Outcome, and that outcome
 * decides between ending, backing off and giving up. Tasks find their State by name: its atomics
 * let Status read while bodies run, and its own mutex guards the fault times.
 */
#include "runnersupervisor/supervisor.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "core/strings.h"
#include "core/thread_name.h"

namespace fp::runnersupervisor {
namespace {

constexpr Duration kFirstBackoff = std::chrono::seconds(1);
constexpr Duration kSecondBackoff = std::chrono::seconds(5);
constexpr Duration kCapWindow = std::chrono::minutes(5);

Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// Falls back to the raw name when demangling fails. The demangled text is malloc'ed, so it is
// copied and then freed; free accepts the null left by a failure.
std::string Demangle(const char* name) {
  if (name == nullptr) return "unknown";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out != nullptr) ? std::string(out) : std::string(name);
  std::free(out);
  return s;
}

// The text of the exception being handled.
std::string CurrentExceptionText() {
  // The bare throw rethrows the exception in flight, so this may only be called from inside a
  // handler; with no active exception it would end in std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception of type " + Demangle(abi::__cxa_current_exception_type() != nullptr
                                               ? abi::__cxa_current_exception_type()->name()
                                               : nullptr);
  }
}

}  // namespace

std::string CurrentStack(std::size_t max) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::string out;
  char** syms = backtrace_symbols(frames, n);
  // The last line added may overshoot max; the final TruncateUTF8 trims it.
  for (int i = 0; i < n && out.size() < max; ++i) {
    if (syms != nullptr) {
      out += syms[i];
    } else {
      out += "0x" + HexEncode(reinterpret_cast<const unsigned char*>(&frames[i]), sizeof(void*));
    }
    out += '\n';
  }
  // backtrace_symbols returns one block that also holds the strings, so they are not freed one by
  // one.
  std::free(syms);
  return std::string(TruncateUTF8(out, max));
}

std::string PanicPayload(std::string_view name, std::string_view error, std::string_view stack) {
  return JsonObject()
      .Str("error", error)
      .Str("name", name)
      .Str("stack", TruncateUTF8(stack, kMaxStackBytes))
      .Text();
}

std::string DeadPayload(std::string_view name) { return JsonObject().Str("name", name).Text(); }

Supervisor::Supervisor(Options opts)
    : log_(opts.Logger ? *opts.Logger : logging::Default()),
      audit_(std::move(opts.Audit)),
      clock_(OrSystem(std::move(opts.Now))),
      first_backoff_(OrDefault(opts.FirstBackoff, kFirstBackoff)),
      second_backoff_(OrDefault(opts.SecondBackoff, kSecondBackoff)),
      cap_window_(OrDefault(opts.CapWindow, kCapWindow)) {}

std::shared_ptr<Supervisor::State> Supervisor::StateFor(const std::string& name) {
  std::lock_guard lk(mu_);
  auto& st = states_[name];
  if (st == nullptr) st = std::make_shared<State>();
  return st;
}

void Supervisor::Start(std::string name, Runnable body) {
  std::lock_guard lk(mu_);
  auto& st = states_[name];
  // Creating the state here makes the task visible in Status before Wait runs it.
  if (st == nullptr) st = std::make_shared<State>();
  // The name may be moved only now, after it has served as the map key.
  tasks_.push_back(Task{std::move(name), std::move(body)});
}

fp::Status Supervisor::Wait(const Context& ctx) {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    // Working on a copy lets mu_ go before any thread runs. Every task thread takes mu_ in
    // StateFor, so holding it through the join would deadlock.
    tasks = tasks_;
  }
  {
    std::vector<std::jthread> threads;
    threads.reserve(tasks.size());
    for (const auto& t : tasks) {
      try {
        // The thread refers to ctx and to the element of tasks; both outlive it because the inner
        // block joins before tasks is destroyed.
        threads.push_back(NamedThread(t.name, [this, &ctx, &t] { Supervise(ctx, t); }));
      } catch (const std::system_error& e) {
        // One failed thread creation does not stop the others, and Wait's result does not reflect
        // it.
        log_.Error("supervised task could not start", {{"task", t.name}, {"error", std::string(e.what())}});
      }
    }
  }  // joins every task thread
  if (ctx.Done()) return ctx.Err();
  return Ok();
}

std::map<std::string, TaskStatus> Supervisor::Status() const {
  std::lock_guard lk(mu_);
  std::map<std::string, TaskStatus> out;
  for (const auto& [name, st] : states_) {
    out[name] = TaskStatus{.Running = st->running.load(), .Restarts = st->restarts.load(), .Dead = st->dead.load()};
  }
  return out;
}

void Supervisor::Supervise(const Context& ctx, const Task& task) {
  auto st = StateFor(task.name);
  while (!ctx.Done() && !st->dead.load()) {
    st->running.store(true);
    fp::Error err;
    Outcome outcome = RunOnce(ctx, task, &err);
    st->running.store(false);
    // Whatever the body did, an ended context means shutdown: no log, no
    // restart.
    if (ctx.Done()) return;
    switch (outcome) {
      case Outcome::Fault: {
        bool alone = false;
        // A third fault inside the window ends the loop before restarts is incremented, so
        // Restarts counts only faults that lead to a back-off.
        if (RecordPanic(task.name, *st, &alone)) return;
        st->restarts.fetch_add(1);
        if (!clock_->Sleep(ctx, alone ? first_backoff_ : second_backoff_)) return;
        break;
      }
      case Outcome::Error:
        log_.Error("supervised task crashed", {{"task", task.name}, {"error", err}});
        st->restarts.fetch_add(1);
        // Sleep yields false when the context ends during the back-off. Errors leave the fault
        // list alone, so they can repeat without limit.
        if (!clock_->Sleep(ctx, first_backoff_)) return;
        break;
      case Outcome::Clean:
        return;
    }
  }
}

Supervisor::Outcome Supervisor::RunOnce(const Context& ctx, const Task& task, fp::Error* err) {
  try {
    // Calling an empty std::function would throw and count as a fault; an empty body ends the task
    // instead.
    if (!task.body) return Outcome::Clean;
    auto st = task.body(ctx);
    if (st) return Outcome::Clean;
    *err = st.error();
    return Outcome::Error;
  } catch (...) {
    // The stack is taken in the handler, on the task's own thread.
    std::string stack = CurrentStack(kMaxStackBytes);
    std::string text = CurrentExceptionText();
    Audit(audit_, "task.panicked", PanicPayload(task.name, text, stack));
    log_.Error("supervised task panicked", {{"task", task.name}, {"error", text}});
    return Outcome::Fault;
  }
}

bool Supervisor::RecordPanic(const std::string& name, State& st, bool* alone) {
  {
    std::lock_guard lk(st.mu);
    const SteadyTime now = clock_->Steady();
    const SteadyTime cutoff = now - std::chrono::duration_cast<Duration>(cap_window_);
    // The comparison is strict: with a 5 min window, a fault exactly 5 min old is already
    // forgotten.
    std::erase_if(st.faults, [&](SteadyTime t) { return !(t > cutoff); });
    st.faults.push_back(now);
    // Faults at 0 s, 1 s and 6 s give sizes 1, 2 and 3: alone is true, then false, and the third
    // marks the task dead.
    if (st.faults.size() < 3) {
      *alone = st.faults.size() == 1;
      return false;
    }
    st.dead.store(true);
  }
  // Audited after st.mu is released, so the audit function never runs under that lock.
  Audit(audit_, "task.dead", DeadPayload(name));
  return true;
}

}  // namespace fp::runnersupervisor
