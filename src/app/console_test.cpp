// The console of the running agent binary: it answers on its port, and an
// open event stream and MJPEG view do not hold up the shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "testing/cameras.h"
#include "testing/tempdir.h"

namespace fp::app {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The braces leave sin_port at 0, so bind lets the kernel pick a free port, and getsockname then
  // writes that choice back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(AgentConsole, AnswersAndShutsDownWithOpenStreams) {
  auto cam = testing::Camera::Start(testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  testing::TempDir t;
  int port = FreePort();
  int errp[2];
  // Close-on-exec on both ends keeps the pipe out of the child, except for the copy that adddup2
  // places on descriptor 2.
  ASSERT_EQ(::pipe2(errp, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  std::vector<std::string> envs = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                   "PELLWORTH_DATA_DIR=" + t.file("data"),
                                   "PELLWORTH_HTTP_LISTEN=127.0.0.1:" + std::to_string(port)};
  // These pointers reach into the strings of envs, so envs must not grow or go away before the
  // spawn. The list is the child's whole environment; nothing else is inherited.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = FP_AGENT_BINARY;
  char* argv[] = {bin.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask and default actions let SIGTERM reach the agent even if the test runner blocks
  // or ignores it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, &attr, argv, envp.data()), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errp[1]);
  std::string log;
  // Reading ends when the last write end closes: the parent's is closed above, the child's goes at
  // its exit. Without a reader, a full pipe would block the agent's logging. The string has no
  // lock, so it is read only after the join.
  std::jthread drain([&, fd = errp[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  // Covers a failed ASSERT that returns early. It is declared after drain and so destroyed before
  // it: the kill closes the pipe, and drain's join can then finish.
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10s);
  // The spawn returns before the agent listens, so early requests yield an empty result; r is
  // tested first for that.
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = c.Get("/healthz");
    return r && r->status == 200 && r->body == "OK";
  }, 20s));
  auto status = c.Get("/api/status");
  ASSERT_TRUE(status);
  auto j = nlohmann::json::parse(status->body);
  EXPECT_EQ(j["registered"], false);
  EXPECT_EQ(j["inference"]["models"], nullptr);

  auto page = c.Get("/");
  std::string cookie = page->get_header_value("Set-Cookie");
  // Skips the five characters of "csrf=" and takes the 32 of the token, which goes back in both
  // the cookie and the header.
  std::string token = cookie.substr(5, 32);
  httplib::Headers h{{"Cookie", "csrf=" + token}, {"X-CSRF-Token", token}};
  auto probe = c.Post("/api/debug/probe", h, nlohmann::json{{"url", (*cam)->URL()}}.dump(), "application/json");
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->status, 200) << probe->body;
  std::string id = nlohmann::json::parse(probe->body)["id"];

  std::atomic<int> sse_bytes{0}, video_bytes{0};
  // Get blocks for as long as the stream runs, so each stream has its own thread and client;
  // returning true keeps it open.
  std::jthread sse([&] {
    httplib::Client s("127.0.0.1", port);
    s.Get("/api/events", [&](const char*, size_t n) {
      sse_bytes += static_cast<int>(n);
      return true;
    });
  });
  std::jthread video([&] {
    httplib::Client v("127.0.0.1", port);
    v.Get("/api/debug/probe/" + id + "/video", [&](const char*, size_t n) {
      video_bytes += static_cast<int>(n);
      return true;
    });
  });
  // Both streams must be delivering before the signal, or the shutdown would not be tested against
  // open ones.
  ASSERT_TRUE(testing::Eventually([&] { return sse_bytes.load() > 0 && video_bytes.load() > 1000; }, 20s));

  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // The child is already reaped and its number may be reused, so this disarms Reap.
  pid = -1;
  auto took = std::chrono::steady_clock::now() - t0;
  sse.join();
  video.join();
  drain.join();
  // The exit status means something only after a normal exit, so death by a signal stops the test
  // here.
  ASSERT_TRUE(WIFEXITED(st)) << log;
  EXPECT_EQ(WEXITSTATUS(st), 0) << log;
  EXPECT_LT(took, 15s);
  EXPECT_NE(log.find("shutdown complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("task still running"), std::string::npos) << log;
  EXPECT_NE(log.find("probe started"), std::string::npos) << log;
}

}  // namespace
}  // namespace fp::app
