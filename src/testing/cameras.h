#pragma once
// Loopback cameras for capture tests: an RTSP camera (GStreamer's RTSP
// server) and an HTTP MJPEG camera, each a child process on 127.0.0.1, plus
// a generated clip. Start and Restart wait for readiness with a deadline.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace fp::testing {

enum class CameraKind { RTSP, HTTP };

// How long a camera may take to say it is ready. Generous on purpose: on a
// loaded machine the interpreter and GStreamer's plugin scan alone can take
// tens of seconds, and a camera that never comes up fails the test either way.
inline constexpr std::chrono::milliseconds kCameraReady = std::chrono::seconds(120);

class Camera {
 public:
  // Starts a camera; port 0 lets it choose a free one. args go to the
  // script ("--pattern", "white" for a still picture; "--width", ...).
  static Result<std::unique_ptr<Camera>> Start(CameraKind kind, int port = 0,
                                               std::chrono::milliseconds ready = kCameraReady,
                                               std::vector<std::string> args = {});
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Terminates the camera process and reaps it.
  void Stop();
  // RTSP only: the camera's pictures stop while every session (and the
  // sound of "--audio") goes on, as when a camera's encoder hangs; Thaw
  // lets them flow again.
  Status Freeze();
  Status Thaw();
  // Starts it again on the same port.
  Status Restart(std::chrono::milliseconds ready = kCameraReady);
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  // "rtsp://127.0.0.1:<port>/cam" (or http://...), with userinfo and "@"
  // put in front of the host when given.
  std::string URL(std::string_view userinfo = "") const;

 private:
  explicit Camera(CameraKind kind) : kind_(kind) {}
  Status Launch(int port, std::chrono::milliseconds ready);

  CameraKind kind_;
  std::vector<std::string> args_;
  int port_ = 0;
  int pid_ = -1;
  UniqueFd pidfd_;
};

// Writes a clip of the moving test pattern (testsrc) with ffmpeg, encoded
// with the given ffmpeg encoder ("mjpeg", "libx264", ...).
Status GenerateClip(const std::string& path, int width, int height, int fps, double seconds,
                    const std::string& codec = "mjpeg");

// Polls cond every few milliseconds until it holds or timeout passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace fp::testing
