#pragma once
// The agent's supervised task table, its registration, the signal context
// and the bounded shutdown.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "runnersupervisor/supervisor.h"

namespace fp::app {

enum class TaskCondition {
  Always,
  InferenceEnabled,  // inference not disabled
  PprofListen,       // PELLWORTH_PPROF_LISTEN set and non-empty
  MotionHeatmap,     // motion heat map switched on
};

struct TaskEntry {
  std::string_view Name;
  TaskCondition When;
};

// Every task in registration order.
inline constexpr std::array<TaskEntry, 30> kTaskTable = {{
    {"audit-bus", TaskCondition::Always},
    {"batchwriter-camera-stats", TaskCondition::Always},
    {"batchwriter-camera-bandit-rewards", TaskCondition::Always},
    {"batchwriter-entities", TaskCondition::InferenceEnabled},
    {"connectivity", TaskCondition::Always},
    {"pprof", TaskCondition::PprofListen},
    {"storagewatch", TaskCondition::Always},
    {"memceiling", TaskCondition::Always},
    {"trim-scheduler", TaskCondition::Always},
    {"walcheckpoint", TaskCondition::Always},
    {"db-integrity", TaskCondition::Always},
    {"httpserver", TaskCondition::Always},
    {"capabilities-refresh", TaskCondition::Always},
    {"streamcapture", TaskCondition::Always},
    {"adaptive-fps", TaskCondition::Always},
    {"camera-admission-gate", TaskCondition::Always},
    {"inference", TaskCondition::InferenceEnabled},
    {"motion-mask-derivation", TaskCondition::MotionHeatmap},
    {"eventupload", TaskCondition::Always},
    {"aging", TaskCondition::Always},
    {"telemetry", TaskCondition::Always},
    {"autoupdate", TaskCondition::Always},
    {"speedtest", TaskCondition::Always},
    {"cameraconn", TaskCondition::Always},
    {"timeskew", TaskCondition::Always},
    {"heartbeat", TaskCondition::Always},
    {"process-metrics-sampler", TaskCondition::Always},
    {"audit-connectivity", TaskCondition::Always},
    {"audit-storage", TaskCondition::Always},
    {"sync", TaskCondition::Always},
}};

struct TaskFeatures {
  bool InferenceEnabled = false;
  bool PprofListen = false;
  bool MotionHeatmap = false;
};

bool TaskWanted(const TaskEntry& entry, const TaskFeatures& features);
// The setting that removes a task with this condition ("" for Always).
std::string_view SwitchOf(TaskCondition when);
// Names of the tasks whose condition holds, in registration order.
std::vector<std::string_view> WantedTasks(const TaskFeatures& features);

using TaskBodies = std::map<std::string, runnersupervisor::Runnable, std::less<>>;
// Runs right before a task is registered, with its name: the place for the
// "pprof.listening" insert and for building the heartbeat service (whose
// body in TaskBodies then forwards to the service built here).
using BeforeRegister = std::function<void(std::string_view name)>;

// Registers, in table order, every task whose condition holds and whose body
// is in `bodies`. No task is left out silently: each one a switch turns off
// gets one info record "task not registered: switched off" (`task`,
// `switch`), each one without a body one warn record "task not registered:
// no body" (`task`); then one info record "tasks registered" with `count`
// and `tasks` (the names, comma-separated, in order). Returns the
// registered names.
std::vector<std::string> RegisterTasks(runnersupervisor::Supervisor& sup, const TaskFeatures& features,
                                       const TaskBodies& bodies, const BeforeRegister& before = {},
                                       std::optional<logging::Logger> logger = std::nullopt);

// A context cancelled by the first SIGINT or SIGTERM. Later signals are
// absorbed while it is installed. The handler only writes a byte to a pipe;
// a thread of its own turns that into the cancellation. Destroying it
// restores the signals' previous actions. One may be installed at a time.
class SignalContext {
 public:
  static Result<std::unique_ptr<SignalContext>> Install();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // The signal that cancelled the context; 0 while none came.
  int Signal() const;

 private:
  SignalContext();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Context ctx_ = Context::Background();
};

inline constexpr Duration kDrainTimeout = std::chrono::seconds(15);

struct ShutdownOptions {
  Duration DrainTimeout = kDrainTimeout;     // positive
  std::function<void()> StopProbeStreams{};  // stops every live probe stream
  std::optional<logging::Logger> Logger{};   // the default logger when absent
};

class ShutdownReport {
 public:
  ShutdownReport() = default;
  ShutdownReport(ShutdownReport&&) = default;
  ShutdownReport& operator=(ShutdownReport&&) = default;
  // Waits for the drain watcher, that is for every task to return: blocks
  // for as long as a stuck task is stuck.
  ~ShutdownReport();

  // Some task had not returned when the drain time ran out. Its thread may
  // still use the database and every other service: the caller must then
  // neither close the database nor run destructors, and should leave the
  // process without them (after flushing what it can). When false,
  // everything may be closed normally.
  bool TasksStillRunning = false;

  // Waits until every task has returned (the drain watcher has ended).
  void WaitDrained();

 private:
  friend Result<ShutdownReport> RunAndShutdown(runnersupervisor::Supervisor&, ShutdownOptions);
  std::jthread watcher_;
};

// Installs the signal context, starts every registered task, waits for
// SIGINT or SIGTERM, then drains the tasks for at most the drain time,
// stops the live probe streams, logs "shutdown complete" and releases the
// signal handler. Call it after the last registration. An error only when
// the signal handler cannot be installed (no task has run then).
Result<ShutdownReport> RunAndShutdown(runnersupervisor::Supervisor& sup, ShutdownOptions opts);

}  // namespace fp::app
