#pragma once
// One run of the built agent binary for the end-to-end tests: a child
// process with a controlled environment and its standard error on a pipe.
// Unless the test names them, the ping targets and the platform base URL
// point at loopback, so no test reaches past 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/spawn.h"
#include "testing/build_paths.h"
#include "testing/sanitizers.h"

namespace fp::app {

// Generous: under the sanitizers, on a loaded machine, a start with retries
// takes far longer; a process that never gets there fails either way.
inline constexpr auto kDeadline = std::chrono::seconds(90);

// One running agent process with its standard error on a pipe.
class Agent {
 public:
  // binary: the agent executable to run (the production one by default).
  explicit Agent(std::map<std::string, std::string> env, std::string bin = fp::testing::AgentBinary()) {
    env.try_emplace("PELLWORTH_PING_TARGETS", "127.0.0.1:9");
    // The console listens on loopback only, on a port of its own choice.
    env.try_emplace("PELLWORTH_HTTP_LISTEN", "127.0.0.1:0");
    env.try_emplace("PELLWORTH_CINDRAL_BASE_URL", "http://127.0.0.1:9");
    for (const char* var : fp::testing::kSanitizerOptionVars) {
      if (const char* v = std::getenv(var)) env.try_emplace(var, v);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    err_ = fds[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {bin.data(), nullptr};
    // The child starts with no signal blocked or ignored, whatever the test
    // runner inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    ResetSignalsOnSpawn(attr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard error until pred holds for the lines so far, or until
  // end of file or the deadline. Returns whether pred held.
  bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    return ReadUntil(pred, std::chrono::steady_clock::now() + kDeadline);
  }
  bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::steady_clock::duration deadline) {
    return ReadUntil(pred, std::chrono::steady_clock::now() + deadline);
  }
  bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::steady_clock::time_point end) {
    // Woken at least every 200 ms, so a predicate that looks past the
    // output (at files, at a database) is checked while the agent is quiet.
    return ReadUntil(pred, end, std::chrono::milliseconds(200));
  }
  bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::steady_clock::time_point end, std::chrono::milliseconds wake) {
    while (!pred(lines_)) {
      if (eof_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{err_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, wake.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;
      if (n < 0) return false;
      char buf[4096];
      ssize_t r = ::read(err_, buf, sizeof buf);
      if (r <= 0) {
        eof_ = true;
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        continue;
      }
      partial_.append(buf, static_cast<std::size_t>(r));
      for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
    return true;
  }

  // Keeps reading standard error for d (or to end of file), so that the
  // agent never blocks on a full pipe while the caller waits.
  void ReadFor(std::chrono::steady_clock::duration d) {
    const auto end = std::chrono::steady_clock::now() + d;
    ReadUntil([](const std::vector<std::string>&) { return false; }, end);
  }

  bool WaitForLine(std::string_view needle) {
    return ReadUntil([&](const std::vector<std::string>& ls) {
      for (const auto& l : ls) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Reads to end of file (the process has exited or closed its output),
  // then reaps it. Returns the raw wait status, or -1 on the deadline.
  int Exit() {
    ReadUntil([](const std::vector<std::string>&) { return false; });
    if (!eof_) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return status;
  }

  // True once the agent catches SIGINT and SIGTERM, that is once every
  // task is registered; before that they would kill it.
  bool SignalsCaught() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
        return (mask & want) == want;
      }
    }
    return false;
  }

  // Looks every few milliseconds, reading the output meanwhile: a loop that
  // only yielded kept a core busy reading /proc for the whole start, which
  // under the sanitizers on a small machine took that core from the agent
  // it waited for.
  bool WaitSignalsCaught() {
    return ReadUntil([&](const std::vector<std::string>&) { return SignalsCaught(); },
                     std::chrono::steady_clock::now() + kDeadline, std::chrono::milliseconds(2));
  }

  // Keeps reading standard error for d, so a long run never blocks on a
  // full pipe.
  void Drain(std::chrono::steady_clock::duration d) {
    ReadUntil([](const std::vector<std::string>&) { return false; }, d);
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Output() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  bool eof_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Ends the run with SIGTERM and expects a clean exit (status 0). Callers
// that must not go on after a failure wrap it in ASSERT_NO_FATAL_FAILURE.
inline void StopAgent(Agent& a) {
  a.Signal(SIGTERM);
  int status = a.Exit();
  ASSERT_TRUE(WIFEXITED(status)) << a.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << a.Output();
}

}  // namespace fp::app
