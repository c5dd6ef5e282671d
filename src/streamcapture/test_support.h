#pragma once
// Shared pieces of the capture tests: a scripted stand-in for ffmpeg, the
// stored devices and a counting sink (audit goes to the suites' one
// recorder, testing/audit_recorder.h).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "streamcapture/captor.h"
#include "streamcapture/frame_sink.h"
#include "streamcapture/reconciler.h"
#include "testing/audit_recorder.h"

namespace fp::streamcapture::testsupport {

inline const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// An enabled device with the given settings.
inline domain::Device Dev(std::string id, std::string config, std::string url = "rtsp://cam.local/main") {
  domain::Device d;
  d.ID = std::move(id);
  d.Name = d.ID;
  d.StreamURL = std::move(url);
  d.ConfigJSON = std::move(config);
  d.Enabled = true;
  return d;
}

// The devices a test stores, as the devices repository lists them (enabled,
// with a stream URL); fail makes the listing fail, and withoutStreamURL
// also hands out enabled devices without one, so the reconciler's own
// main-stream check is exercised.
class MemLister final : public DevicesLister {
 public:
  Result<std::vector<domain::Device>> ListEnabled(const Context&) override {
    std::lock_guard lock(mu);
    if (fail) return Fail("devices list enabled: database is locked");
    std::vector<domain::Device> out;
    for (const auto& d : devices) {
      if (d.Enabled && (withoutStreamURL || !d.StreamURL.empty())) out.push_back(d);
    }
    return out;
  }
  void Put(domain::Device d) {
    std::lock_guard lock(mu);
    for (auto& x : devices) {
      if (x.ID == d.ID) {
        x = std::move(d);
        return;
      }
    }
    devices.push_back(std::move(d));
  }
  std::mutex mu;
  std::vector<domain::Device> devices;
  bool fail = false;
  bool withoutStreamURL = false;
};

// Counts the frames it receives and lets them go.
class CountingSink final : public FrameSink {
 public:
  void OnFrame(std::string_view, std::string_view task, FrameRef f) override {
    {
      std::lock_guard lk(mu_);
      tasks_.emplace_back(task);
      w_ = f->Width;
      h_ = f->Height;
      region_ = f->Region;
    }
    count_.fetch_add(1);
  }
  int Count() const { return count_.load(); }
  std::pair<int, int> LastSize() const {
    std::lock_guard lk(mu_);
    return {w_, h_};
  }
  Rect LastRegion() const {
    std::lock_guard lk(mu_);
    return region_;
  }

 private:
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> tasks_;
  int w_ = 0, h_ = 0;
  Rect region_;
};

// Lets a test hand out a fake ffmpeg's frames a batch at a time.
class FrameRelease {
 public:
  void Allow(int more) {
    {
      std::lock_guard lk(mu_);
      allowed_ += more;
    }
    cv_.notify_all();
  }
  // Waits until frame i (from 0) may be written; false once closed.
  bool WaitFor(int i) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || i < allowed_; });
    return !closed_;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = 0;
  bool closed_ = false;
};

// A stand-in for ffmpeg: writes `frames` frames of `frameBytes` into a pipe,
// then either ends its output or stalls until killed.
struct FakeScript {
  int frames = 0;
  std::size_t frameBytes = 0;
  bool stallAfter = false;       // keep the pipe open after the frames
  bool progressWhileStalled = false;  // report progress while stalled
  int exitCode = 0;
  // While stalled with progress: whether the input's stream time moves on
  // (a still scene behind the scene filter) or stands (a hung camera).
  bool inputMovesWhileStalled = false;
  std::shared_ptr<FrameRelease> release = nullptr;  // absent: every frame at once
};

class FakeFFmpeg final : public FFmpegRunner {
 public:
  explicit FakeFFmpeg(FakeScript s) : s_(s) {}
  ~FakeFFmpeg() override {
    Kill();
    if (writer_.joinable()) writer_.join();
    if (rd_ >= 0) ::close(rd_);
  }
  Result<int> Start(const Context&, const std::vector<std::string>& args) override {
    args_ = args;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail("pipe");
    rd_ = p[0];
    int wr = p[1];
    writer_ = std::jthread([this, wr] {
      std::vector<std::uint8_t> buf(s_.frameBytes);
      for (int i = 0; i < s_.frames && !dead_.load(); ++i) {
        if (s_.release && !s_.release->WaitFor(i)) break;
        std::memset(buf.data(), i & 0xff, buf.size());
        std::size_t off = 0;
        while (off < buf.size()) {
          ssize_t n = ::write(wr, buf.data() + off, buf.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        if (off < buf.size()) break;
        written_.fetch_add(1);
      }
      if (s_.stallAfter) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return dead_.load(); });
      }
      ::close(wr);
    });
    return rd_;
  }
  void Stop() override {
    if (s_.release) s_.release->Close();
    {
      std::lock_guard lk(mu_);
      dead_ = true;
      stopped_ = true;
      if (rd_ >= 0) {
        ::close(rd_);
        rd_ = -1;
      }
    }
    cv_.notify_all();
  }
  void Kill() override {
    if (s_.release) s_.release->Close();
    {
      std::lock_guard lk(mu_);
      if (!dead_) killed_ = true;
      dead_ = true;
    }
    cv_.notify_all();
  }
  ExitStatus Wait() override {
    if (writer_.joinable()) writer_.join();
    ExitStatus st;
    if (killed_) {
      st.Signal = SIGKILL;
    } else {
      st.Exited = true;
      st.Code = s_.exitCode;
    }
    return st;
  }
  uint64_t ProgressReports() const override {
    if (s_.progressWhileStalled) return progress_.fetch_add(1) + 1;
    return 0;
  }
  // Like ffmpeg's "frame=": the frames put out so far.
  int64_t ProgressFrame() const override { return s_.progressWhileStalled ? written_.load() : -1; }
  // Like ffmpeg's "out_time_us=": 40 ms of stream a report while the input
  // flows, standing once it does not.
  int64_t ProgressStreamTime() const override {
    if (!s_.progressWhileStalled) return -1;
    if (!s_.inputMovesWhileStalled) return written_.load() * 40'000;
    return static_cast<int64_t>(progress_.load()) * 40'000;
  }
  std::string LastStderrLine() const override { return "Connection refused"; }
  int Written() const { return written_.load(); }
  const std::vector<std::string>& Args() const { return args_; }

 private:
  FakeScript s_;
  int rd_ = -1;
  std::jthread writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> dead_{false};
  bool killed_ = false;
  bool stopped_ = false;
  std::atomic<int> written_{0};
  mutable std::atomic<uint64_t> progress_{0};
  std::vector<std::string> args_;
};

}  // namespace fp::streamcapture::testsupport
