#include "testing/cameras.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/spawn.h"
#include "testing/build_paths.h"

extern char** environ;

// glibc's pidfd declarations lack C linkage in this release; go direct.
inline int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }


namespace fp::testing {

namespace {

// Spawns argv with standard output on a pipe (read end returned).
Result<std::pair<int, int>> Spawn(const std::vector<std::string>& argv, bool pipeOut) {
  int out[2] = {-1, -1};
  if (pipeOut && ::pipe2(out, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipeOut) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ResetSignalsOnSpawn(attr);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pipeOut) ::close(out[1]);
  if (rc != 0) {
    if (pipeOut) ::close(out[0]);
    return Fail(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  return std::make_pair(static_cast<int>(pid), pipeOut ? out[0] : -1);
}

// Waits for the child behind pidfd to end, up to timeout; reaps it.
bool WaitChild(int pid, int pidfd, std::chrono::milliseconds timeout, int* status) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (status) *status = st;
  return true;
}

}  // namespace

Result<std::unique_ptr<Camera>> Camera::Start(CameraKind kind, int port, std::chrono::milliseconds ready,
                                              std::vector<std::string> args) {
  std::unique_ptr<Camera> c(new Camera(kind));
  c->args_ = std::move(args);
  if (auto st = c->Launch(port, ready); !st) return Fail(st.error());
  return c;
}

Camera::~Camera() { Stop(); }

Status Camera::Launch(int port, std::chrono::milliseconds ready) {
  const std::string script = std::string(fp::testing::TestingDir()) + (kind_ == CameraKind::RTSP ? "/rtsp_camera.py" : "/cameras.py");
  std::vector<std::string> argv{"/usr/bin/python3", script, "--port", std::to_string(port)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  auto sp = Spawn(argv, true);
  if (!sp) return Fail(sp.error());
  pid_ = sp->first;
  pidfd_ = PidfdOpen(pid_);
  int fd = sp->second;
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + ready;
  bool ok = false;
  while (!ok) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    auto pos = got.find("READY ");
    if (pos != std::string::npos && got.find('\n', pos) != std::string::npos) {
      port_ = std::stoi(got.substr(pos + 6));
      ok = true;
    }
  }
  ::close(fd);
  if (!ok) {
    Stop();
    return Fail("camera did not become ready: " + got);
  }
  return Ok();
}

void Camera::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitChild(pid_, pidfd_, std::chrono::seconds(5), nullptr)) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, pidfd_, std::chrono::seconds(30), nullptr);
  }
  ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

Status Camera::Freeze() {
  if (kind_ != CameraKind::RTSP || pidfd_ < 0) return Fail("camera: only a running RTSP camera freezes");
  if (PidfdSignal(pidfd_, SIGUSR1) != 0) return Fail(std::string("camera freeze: ") + std::strerror(errno));
  return Ok();
}

Status Camera::Thaw() {
  if (kind_ != CameraKind::RTSP || pidfd_ < 0) return Fail("camera: only a running RTSP camera thaws");
  if (PidfdSignal(pidfd_, SIGUSR2) != 0) return Fail(std::string("camera thaw: ") + std::strerror(errno));
  return Ok();
}

Status Camera::Restart(std::chrono::milliseconds ready) {
  Stop();
  return Launch(port_, ready);
}

std::string Camera::URL(std::string_view userinfo) const {
  std::string u = kind_ == CameraKind::RTSP ? "rtsp://" : "http://";
  if (!userinfo.empty()) {
    u.append(userinfo);
    u.push_back('@');
  }
  u += "127.0.0.1:" + std::to_string(port_) + "/cam";
  return u;
}

Status GenerateClip(const std::string& path, int width, int height, int fps, double seconds, const std::string& codec) {
  auto sp = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
                   "-t", std::to_string(seconds), "-c:v", codec, "-pix_fmt", "yuv420p", path},
                  false);
  if (!sp) return Fail(sp.error());
  int pidfd = PidfdOpen(sp->first);
  int st = 0;
  bool done = WaitChild(sp->first, pidfd, std::chrono::seconds(60), &st);
  if (!done) {
    ::kill(sp->first, SIGKILL);
    WaitChild(sp->first, pidfd, std::chrono::seconds(30), nullptr);
  }
  ::close(pidfd);
  if (!done || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail("ffmpeg could not generate " + path);
  return Ok();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace fp::testing
