#pragma once
// Runs the agent's long-running services as named tasks, each on its own
// thread; restarts a task that fails, gives up on one that keeps faulting,
// and reports every task's state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace fp::runnersupervisor {

// A task body. Returning an error means "crashed" (restarted); throwing
// means "panicked" (restarted, and dead after repeated faults); returning Ok
// ends the task for good.
using Runnable = std::function<fp::Status(const Context&)>;

struct Options {
  std::optional<logging::Logger> Logger{};  // the default logger when absent
  AuditFunc Audit{};                       // may be empty
  std::shared_ptr<Clock> Now{};            // the system clock when absent
  Duration FirstBackoff{};                 // 1 s when <= 0
  Duration SecondBackoff{};                // 5 s when <= 0
  Duration CapWindow{};                    // 5 min when <= 0
};

struct TaskStatus {
  bool Running = false;
  int64_t Restarts = 0;
  bool Dead = false;
  bool operator==(const TaskStatus&) const = default;
};

// At most this many bytes of stack go into a "task.panicked" payload.
inline constexpr std::size_t kMaxStackBytes = 4096;

class Supervisor {
 public:
  explicit Supervisor(Options opts = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Registers a task; runs nothing. Two tasks under one name share one
  // state record.
  void Start(std::string name, Runnable body);

  // Runs every task registered so far on its own thread and returns when
  // all have returned: the context's error, or Ok when it has not ended.
  fp::Status Wait(const Context& ctx);

  // Every registered name with its state; never waits for a running body.
  std::map<std::string, TaskStatus> Status() const;

 private:
  struct State {
    std::atomic<bool> running{false};
    std::atomic<int64_t> restarts{0};
    std::atomic<bool> dead{false};
    std::mutex mu;
    std::vector<SteadyTime> faults;  // unexpected faults inside the window
  };
  struct Task {
    std::string name;
    Runnable body;
  };
  enum class Outcome { Clean, Error, Fault };

  std::shared_ptr<State> StateFor(const std::string& name);
  void Supervise(const Context& ctx, const Task& task);
  Outcome RunOnce(const Context& ctx, const Task& task, fp::Error* err);
  // Records one fault; true when that makes the task dead. `alone` tells
  // whether it is the only fault inside the window.
  bool RecordPanic(const std::string& name, State& st, bool* alone);

  logging::Logger log_;
  AuditFunc audit_;
  std::shared_ptr<Clock> clock_;
  Duration first_backoff_;
  Duration second_backoff_;
  Duration cap_window_;

  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  std::map<std::string, std::shared_ptr<State>> states_;
};

// The "task.panicked" payload: {"error":..,"name":..,"stack":..}, the stack
// cut to kMaxStackBytes (never inside a UTF-8 character). Always valid JSON.
std::string PanicPayload(std::string_view name, std::string_view error, std::string_view stack);

// The "task.dead" payload: {"name":..}.
std::string DeadPayload(std::string_view name);

// The calling thread's stack as text, one frame a line, at most max bytes.
std::string CurrentStack(std::size_t max = kMaxStackBytes);

}  // namespace fp::runnersupervisor
