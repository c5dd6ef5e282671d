#include "app/tasks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "app/latch.h"
#include "core/files.h"
#include "core/thread_name.h"

namespace fp::app {

namespace {

// Each condition but Always: the feature it needs and the setting that
// turns that feature off.
struct ConditionRule {
  TaskCondition When;
  bool TaskFeatures::*Needs;
  std::string_view Switch;
};
constexpr ConditionRule kConditionRules[] = {
    {TaskCondition::InferenceEnabled, &TaskFeatures::InferenceEnabled, "PELLWORTH_INFERENCE_DISABLED"},
    {TaskCondition::PprofListen, &TaskFeatures::PprofListen, "PELLWORTH_PPROF_LISTEN"},
    {TaskCondition::MotionHeatmap, &TaskFeatures::MotionHeatmap, "PELLWORTH_MOTION_HEATMAP_ENABLED"},
};

// The rule of when; none for Always.
const ConditionRule* RuleOf(TaskCondition when) {
  for (const auto& r : kConditionRules) {
    if (r.When == when) return &r;
  }
  return nullptr;
}

}  // namespace

bool TaskWanted(const TaskEntry& entry, const TaskFeatures& features) {
  const ConditionRule* r = RuleOf(entry.When);
  return r == nullptr || features.*(r->Needs);
}

std::string_view SwitchOf(TaskCondition when) {
  const ConditionRule* r = RuleOf(when);
  return r ? r->Switch : std::string_view();
}

std::vector<std::string_view> WantedTasks(const TaskFeatures& features) {
  std::vector<std::string_view> out;
  for (const auto& entry : kTaskTable) {
    if (TaskWanted(entry, features)) out.push_back(entry.Name);
  }
  return out;
}

std::vector<std::string> RegisterTasks(runnersupervisor::Supervisor& sup, const TaskFeatures& features,
                                       const TaskBodies& bodies, const BeforeRegister& before,
                                       std::optional<logging::Logger> logger) {
  const logging::Logger log = logger ? *logger : logging::Default();
  std::vector<std::string> registered;
  std::string names;
  for (const auto& entry : kTaskTable) {
    if (!TaskWanted(entry, features)) {
      log.Info("task not registered: switched off", {{"task", entry.Name}, {"switch", SwitchOf(entry.When)}});
      continue;
    }
    auto it = bodies.find(entry.Name);
    if (it == bodies.end() || !it->second) {
      log.Warn("task not registered: no body", {{"task", entry.Name}});
      continue;
    }
    if (before) before(entry.Name);
    sup.Start(std::string(entry.Name), it->second);
    registered.emplace_back(entry.Name);
    if (!names.empty()) names += ',';
    names += entry.Name;
  }
  log.Info("tasks registered", {{"count", registered.size()}, {"tasks", names}});
  return registered;
}

// ---- signal context ----

namespace {

// One pipe for the life of the process: the handler may still be running on
// some thread while the context is released, so the descriptors are never
// closed under it.
int g_pipe_read = -1;
std::atomic<int> g_pipe_write{-1};
std::mutex g_install_mu;
bool g_installed = false;

constexpr unsigned char kStopByte = 0;

extern "C" void OnShutdownSignal(int sig) {
  const int saved = errno;
  const int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(fd, &b, 1);  // a full pipe already holds a wake-up
    (void)n;
  }
  errno = saved;
}

Status EnsurePipe() {
  if (g_pipe_read >= 0) return Ok();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("signal handler: pipe: " + ErrnoText(errno));
  g_pipe_read = fds[0];
  g_pipe_write.store(fds[1]);
  return Ok();
}

void DrainPipe() {
  unsigned char buf[64];
  while (read(g_pipe_read, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct SignalContext::Impl {
  CancelFunc cancel;
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::atomic<int> signal{0};
  std::jthread reader;
  bool armed = false;  // fully installed; only then does release undo it
};

SignalContext::SignalContext() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<SignalContext>> SignalContext::Install() {
  std::lock_guard lk(g_install_mu);
  if (g_installed) return Fail("signal handler: already installed");
  if (auto st = EnsurePipe(); !st) return std::unexpected(st.error());
  DrainPipe();  // nothing left over from an earlier installation

  std::unique_ptr<SignalContext> sc(new SignalContext());
  auto [ctx, cancel] = Context::Background().WithCancel();
  sc->ctx_ = ctx;
  sc->impl_->cancel = cancel;

  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, &sc->impl_->old_int) != 0) return Fail("signal handler: sigaction: " + ErrnoText(errno));
  if (sigaction(SIGTERM, &sa, &sc->impl_->old_term) != 0) {
    const int err = errno;
    sigaction(SIGINT, &sc->impl_->old_int, nullptr);
    return Fail("signal handler: sigaction: " + ErrnoText(err));
  }

  Impl* impl = sc->impl_.get();
  impl->reader = NamedThread("signal-reader", [impl] {
    while (true) {
      pollfd p{.fd = g_pipe_read, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char buf[64];
      ssize_t n;
      while ((n = read(g_pipe_read, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == kStopByte) return;
          int expected = 0;
          // Only the first signal counts; later ones are absorbed.
          if (impl->signal.compare_exchange_strong(expected, buf[i])) impl->cancel();
        }
      }
    }
  });
  impl->armed = true;
  g_installed = true;
  return sc;
}

SignalContext::~SignalContext() {
  if (!impl_->armed) return;
  std::lock_guard lk(g_install_mu);
  // Default actions first, so a signal from here on ends the process as
  // before installation; then stop the reader.
  sigaction(SIGTERM, &impl_->old_term, nullptr);
  sigaction(SIGINT, &impl_->old_int, nullptr);
  const unsigned char stop = kStopByte;
  while (write(g_pipe_write.load(), &stop, 1) < 0 && errno == EINTR) {
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  g_installed = false;
}

int SignalContext::Signal() const { return impl_->signal.load(); }

// ---- run and shutdown ----

ShutdownReport::~ShutdownReport() { WaitDrained(); }

void ShutdownReport::WaitDrained() {
  if (watcher_.joinable()) watcher_.join();
}

Result<ShutdownReport> RunAndShutdown(runnersupervisor::Supervisor& sup, ShutdownOptions opts) {
  const logging::Logger log = opts.Logger ? *opts.Logger : logging::Default();
  const Duration drain_timeout = opts.DrainTimeout;

  auto installed = SignalContext::Install();
  if (!installed) return std::unexpected(installed.error());
  std::unique_ptr<SignalContext> sig = std::move(*installed);

  ShutdownReport report;
  // Raised by the drain watcher once every task has returned. Shared with the
  // watcher thread, which may outlive RunAndShutdown when a task is stuck.
  auto flag = std::make_shared<Latch>();
  report.watcher_ = NamedThread("supervisor-wait", [&sup, flag, ctx = sig->ctx()] {
    (void)sup.Wait(ctx);
    flag->Raise();
  });

  // Only a signal ends this wait, even when every task returned on its own.
  sig->ctx().WaitDone();
  const auto deadline =
      Context::SaturatingAdd(std::chrono::steady_clock::now(), std::chrono::duration_cast<std::chrono::nanoseconds>(drain_timeout));

  if (!flag->WaitUntil(deadline)) {
    log.Warn("shutdown: supervisor drain exceeded 15s, proceeding with stuck tasks");
    for (const auto& [name, st] : sup.Status()) {
      if (st.Running) log.Warn("shutdown: task still running", {{"name", name}, {"restarts", st.Restarts}});
    }
  }
  if (opts.StopProbeStreams) opts.StopProbeStreams();
  log.Info("shutdown complete");
  report.TasksStillRunning = !flag->Raised();
  sig.reset();  // default signal actions again
  return report;
}

}  // namespace fp::app
