/*
 * Runs the Python camera scripts as child processes and gives tests a handle on each. Launch
 * spawns the script, reads its standard output until a READY line names the port, then closes the
 * pipe; after that the process is handled through its pid and pidfd alone. Stop leaves the port
 * and the arguments in place, which is what lets Restart bring the same camera back. GenerateClip
 * and Eventually stand apart and share none of this state.
 */
#include "testing/cameras.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/spawn.h"
#include "testing/build_paths.h"

namespace fp::testing {

namespace {

// Runs argv to its end within timeout (killed when it overstays); its wait
// status, -1 when it did not end in time.
int RunChildToEnd(const SpawnedChild& child, std::chrono::milliseconds timeout) {
  if (AwaitChildEnd(child.PidFd.get(), timeout)) return ReapChild(child.Pid);
  SignalChild(child.PidFd.get(), SIGKILL);
  // It overstayed: failed, whatever its status.
  if (AwaitChildEnd(child.PidFd.get(), std::chrono::seconds(30))) ReapChild(child.Pid);
  return -1;
}

}  // namespace

Result<std::unique_ptr<Camera>> Camera::Start(CameraKind kind, int port, std::chrono::milliseconds ready,
                                              std::vector<std::string> args) {
  std::unique_ptr<Camera> c(new Camera(kind));
  c->args_ = std::move(args);
  // When Launch fails it leaves no child behind, so the destructor that runs on c here finds
  // nothing to stop.
  if (auto st = c->Launch(port, ready); !st) return Fail(st.error());
  return c;
}

Camera::~Camera() { Stop(); }

Status Camera::Launch(int port, std::chrono::milliseconds ready) {
  const std::string script = std::string(fp::testing::TestingDir()) + (kind_ == CameraKind::RTSP ? "/rtsp_camera.py" : "/cameras.py");
  std::vector<std::string> argv{"/usr/bin/python3", script, "--port", std::to_string(port)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  auto sp = SpawnChild(argv, SpawnOptions{.Stdout = ChildStream::kPipe});
  if (!sp) return Fail("spawn camera: " + sp.error().Text());
  pid_ = sp->Pid;
  pidfd_ = std::move(sp->PidFd);
  UniqueFd out = std::move(sp->Stdout);
  const int fd = out.get();
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + ready;
  bool ok = false;
  while (!ok) {
    // Worked out afresh each turn, so output arriving in pieces or an interrupted poll cannot
    // stretch the total wait beyond ready.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file here means the script closed its output, usually by exiting, before it was
    // ready.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    auto pos = got.find("READY ");
    // The newline must have arrived too: a read may end inside the number, and "READY 85" out of
    // "READY 8554\n" would otherwise be taken as port 85.
    if (pos != std::string::npos && got.find('\n', pos) != std::string::npos) {
      port_ = std::stoi(got.substr(pos + 6));
      ok = true;
    }
  }
  out.Reset();
  if (!ok) {
    // The child may still be running after a timeout, so it is ended here; what it printed goes
    // into the error.
    Stop();
    return Fail("camera did not become ready: " + got);
  }
  return Ok();
}

void Camera::Stop() {
  if (pid_ <= 0) return;
  // A camera's exit status says nothing the tests need.
  StopChild(pid_, pidfd_.get(), std::chrono::seconds(5), std::chrono::seconds(30));
  // Freeze and Thaw test this descriptor, so clearing it makes them fail on a stopped camera
  // instead of signalling.
  pidfd_.Reset();
  pid_ = -1;
}

Status Camera::Freeze() {
  if (kind_ != CameraKind::RTSP || !pidfd_.ok()) return Fail("camera: only a running RTSP camera freezes");
  if (SignalChild(pidfd_.get(), SIGUSR1) != 0) return Fail(std::string("camera freeze: ") + std::strerror(errno));
  return Ok();
}

Status Camera::Thaw() {
  if (kind_ != CameraKind::RTSP || !pidfd_.ok()) return Fail("camera: only a running RTSP camera thaws");
  if (SignalChild(pidfd_.get(), SIGUSR2) != 0) return Fail(std::string("camera thaw: ") + std::strerror(errno));
  return Ok();
}

Status Camera::Restart(std::chrono::milliseconds ready) {
  Stop();
  // port_ holds the port the script reported, so a camera first started with port 0 comes back
  // where its clients expect it.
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
  auto sp = SpawnChild({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
                   "-t", std::to_string(seconds), "-c:v", codec, "-pix_fmt", "yuv420p", path},
                       SpawnOptions{});
  if (!sp) return Fail("spawn ffmpeg: " + sp.error().Text());
  const int st = RunChildToEnd(*sp, std::chrono::seconds(60));
  // -1 is RunChildToEnd's own mark for a timeout, not a wait status, so it is ruled out before the
  // macros decode st.
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail("ffmpeg could not generate " + path);
  return Ok();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so cond runs at least once even with a zero timeout, and once more
    // after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace fp::testing
