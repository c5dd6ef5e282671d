#include "app/run.h"

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/startup_settings.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/strings.h"
#include "logging/logger.h"
#include "version/version.h"

namespace fp::app {
namespace {

// Everything the start-up has built so far. Each later step adds the
// services it builds here, so the steps after it can hand them on.
struct Agent {
  // Agent start time: the liveness heartbeat's uptime, the sync task and
  // the console read it.
  SysTime StartedAt{};
  // Events skipped by the de-duplication window, shared by the inference
  // service and the metric catalogue.
  std::shared_ptr<std::atomic<int64_t>> DedupSkipped;
  config::Config Cfg;
  config::StartupSettings Settings;
  // Write deadline of the console's server-sent events.
  std::chrono::milliseconds SSEWriteTimeout{5000};
  std::string FFmpegPath;
};

// Search-path lookup of an executable. A name holding "/" is checked as
// given; relative PATH entries (including the empty one, meaning the
// current directory) are skipped so that nothing is run from wherever the
// agent happened to be started.
Result<std::string> LookPath(std::string_view file) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 &&
           ::access(p.c_str(), X_OK) == 0;
  };
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail("exec: " + Quote(name) + ": not an executable file");
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

// Steps 1 to 3: start time, shared counters, core settings and the logger.
Status LoadSettings(Agent& a) {
  a.StartedAt = std::chrono::system_clock::now();
  a.DedupSkipped = std::make_shared<std::atomic<int64_t>>(0);

  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  a.Cfg = std::move(*cfg);
  auto logger = logging::New(a.Cfg.LogLevel, a.Cfg.LogFormat);
  if (!logger) return Fail(logger.error());
  logging::SetDefault(*logger);

  logging::Default().Info("starting ferrand-pellworth", {{"info", version::Info()}});
  return Ok();
}

// Steps 4 to 6: start-up settings, ffmpeg and the data directory.
Status PrepareHost(Agent& a) {
  a.Settings = config::ReadStartupSettings();
  a.SSEWriteTimeout = a.Settings.SSEWriteTimeout();

  auto ffmpeg = LookPath("ffmpeg");
  if (!ffmpeg) return FailWrap("ffmpeg not found on PATH; install ffmpeg (Docker image / ISO)", ffmpeg.error());
  a.FFmpegPath = *ffmpeg;

  if (auto st = config::MkdirAll(a.Cfg.DataDir, 0700); !st) return st;
  return Ok();
}

// Until the supervisor runs the tasks, start-up ends by waiting for the
// first SIGINT or SIGTERM. Until this point both keep their default action
// and end the process at once. The signals stay blocked while they are
// read from a descriptor, so the blocked mask shows that the agent is up.
void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent may have started the agent with these signals ignored (a
  // background job of a shell); ignored signals would never arrive.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    int sig = 0;
    sigwait(&set, &sig);
    return;
  }
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

Status Run() {
  Agent a;
  if (auto st = LoadSettings(a); !st) return st;
  if (auto st = PrepareHost(a); !st) return st;
  WaitForSignal();
  logging::Default().Info("shutdown complete");
  return Ok();
}

int Main() {
  // Files the agent creates under the data directory (the database, blobs,
  // crash files, config.env) are created owner-only: they hold credentials
  // and camera pictures.
  ::umask(077);
  Status st = Run();
  if (st || Is(st.error(), ErrCanceled())) return 0;
  logging::Default().Error("agent exited", {{"error", st.error()}});
  return 1;
}

}  // namespace fp::app
