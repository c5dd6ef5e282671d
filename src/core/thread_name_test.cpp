#include "core/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

namespace fp {
namespace {

std::string CurrentThreadName() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "?";
  return buf;
}

TEST(ThreadName, NamedThreadCarriesItsStartersName) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case cases[] = {
      {"streamcapture", "streamcapture"},
      {"captor-watchdog", "captor-watchdog"},  // exactly the kernel's 15 bytes
      {"batchwriter-camera-stats", "batchwriter-cam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    NamedThread(c.name, [&] { seen = CurrentThreadName(); }).join();
    EXPECT_EQ(seen, c.kept);
    EXPECT_EQ(ThreadNameOf(c.name), c.kept);
  }
}

TEST(ThreadName, BodyMayTakeTheStopToken) {
  std::atomic<bool> stopped{false};
  std::jthread t = NamedThread("stopper", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
    stopped = true;
  });
  t.request_stop();
  t.join();
  EXPECT_TRUE(stopped.load());
}

// What the origins rely on: a thread no one named (one a library starts)
// keeps the name of the thread that created it.
TEST(ThreadName, UnnamedThreadsInheritTheCreatorsName) {
  std::string child;
  NamedThread("telemetry", [&] {
    std::thread([&] { child = CurrentThreadName(); }).join();
  }).join();
  EXPECT_EQ(child, "telemetry");

  std::string kept;
  NamedThread("inference", [&] {
    NameThread("");  // an empty name changes nothing
    kept = CurrentThreadName();
  }).join();
  EXPECT_EQ(kept, "inference");
}

}  // namespace
}  // namespace fp
