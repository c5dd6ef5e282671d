/*
 * Checks pinning against the kernel's own view of the thread's CPU set. Each call to Pin runs in a
 * short-lived thread, because a binding would otherwise stay on the test runner's thread and
 * affect later tests.
 */
#include "inference/cpuaffinity/cpuaffinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

namespace fp::cpuaffinity {
namespace {

// The calling thread's set, read here without the function under test.
std::vector<int> ThreadSet() {
  cpu_set_t m;
  CPU_ZERO(&m);
  sched_getaffinity(0, sizeof(m), &m);
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &m)) out.push_back(c);
  }
  return out;
}

TEST(Pin, RejectsBadListsWithoutBinding) {
  struct Case {
    std::vector<int> cpus;
    std::string want;
  } cases[] = {
      {{}, "cpuaffinity: empty cpu list"},
      {{1024}, "cpuaffinity: cpu 1024 out of range [0,1024)"},
      {{-1}, "cpuaffinity: cpu -1 out of range [0,1024)"},
      {{0, 2000}, "cpuaffinity: cpu 2000 out of range [0,1024)"},
  };
  // The {0, 2000} case matters most: its first number is valid, so an unchanged set shows that
  // nothing is bound before the whole list has passed.
  std::thread([&] {
    auto before = ThreadSet();
    for (const auto& c : cases) {
      auto st = Pin(c.cpus);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_EQ(ThreadSet(), before);
    }
  }).join();
}

TEST(Pin, BindsOnlyTheCallingThread) {
  auto all = ThreadSet();
  ASSERT_FALSE(all.empty());
  // Taken from the current set, since a fixed number might be barred by a cpuset on the machine.
  int cpu = all.back();
  std::thread([&] {
    std::vector<int> one{cpu};
    ASSERT_TRUE(Pin(one).has_value());
    EXPECT_EQ(ThreadSet(), one);
  }).join();
  EXPECT_EQ(ThreadSet(), all);
}

TEST(Allowed, IsTheCallingThreadsSet) {
  auto all = Allowed();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, ThreadSet());
  std::thread([&] {
    std::vector<int> one{all->back()};
    ASSERT_TRUE(Pin(one).has_value());
    auto now = Allowed();
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, one);
  }).join();
}

}  // namespace
}  // namespace fp::cpuaffinity
