/*
 * Checks the thread listing, the ranking of origins, the sampler's cache and the registered gauge.
 * Most cases write a fake task tree into a temporary directory and pass that as the proc root,
 * with a manual clock where time matters. One case reads the real process instead and holds its
 * threads with latches while it looks.
 */
#include "taskleak/taskleak.h"
#include "taskleak/metrics.h"
#include "telemetry/registry.h"

#include <pthread.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "testing/metric_readings.h"
#include "testing/tempdir.h"

namespace fp::taskleak {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An empty comm leaves the comm file out, while stat is still written, so the name is unreadable
// but the state is not.
void FakeThread(const fs::path& root, const std::string& id, const std::string& comm) {
  fs::path d = root / "self" / "task" / id;
  fs::create_directories(d);
  if (!comm.empty()) std::ofstream(d / "comm") << comm << "\n";
  std::ofstream(d / "stat") << id << " (" << comm << ") S 1 2 3\n";
}

TEST(Snapshot, TopOriginsOrderAndCut) {
  Snapshot s;
  s.Origins = {{"capture", 3}, {"upload", 1}, {"b-worker", 2}, {"a-worker", 2}};
  EXPECT_EQ(s.TopOrigins(0), (std::vector<Leak>{{"capture", 3}, {"a-worker", 2}, {"b-worker", 2}, {"upload", 1}}));
  EXPECT_EQ(s.TopOrigins(2), (std::vector<Leak>{{"capture", 3}, {"a-worker", 2}}));
  EXPECT_EQ(s.TopOrigins(10).size(), 4u);
  // Zero, a negative n and an n above the number of origins all leave the list uncut.
  EXPECT_EQ(s.TopOrigins(-1).size(), 4u);
}

TEST(Capture, GroupsThreadsByName) {
  fp::testing::TempDir tmp;
  FakeThread(tmp.path(), "10", "captor");
  FakeThread(tmp.path(), "11", "captor");
  FakeThread(tmp.path(), "12", "captor");
  FakeThread(tmp.path(), "13", "uploader");
  FakeThread(tmp.path(), "14", "");  // name unreadable
  // A directory whose name is no number must not count as a thread, hence five tasks below and not
  // six.
  fs::create_directories(tmp.path() / "self" / "task" / "not-a-thread");
  Snapshot s = Capture(tmp.str());
  // "unknown" and "uploader" both count 1, so text order decides between them.
  EXPECT_EQ(s.TopOrigins(0), (std::vector<Leak>{{"captor", 3}, {"unknown", 1}, {"uploader", 1}}));
  EXPECT_EQ(s.Tasks.size(), 5u);
  EXPECT_EQ(s.Tasks.at(13), "uploader");
  auto threads = Threads(tmp.str());
  ASSERT_EQ(threads.size(), 5u);
  EXPECT_EQ(threads[0].State, "S");
  EXPECT_TRUE(Capture(tmp.file("missing")).Tasks.empty());
}

TEST(Capture, SeesTheProcessThreadsByTheirNames) {
  // Declared before the threads so that the jthreads, destroyed first, have joined before the
  // latches go away.
  std::latch named(4), done(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), i < 3 ? "leaktest-a" : "leaktest-b");
      named.count_down();
      done.wait();
    });
  }
  // All four names must be set before the capture; the threads then block on done, so none can end
  // while it reads them.
  named.wait();
  Snapshot s = Capture();
  // Released ahead of the assertions: an ASSERT that returns early would otherwise leave the
  // jthread destructors joining threads that still wait.
  done.count_down();
  EXPECT_EQ(s.Origins["leaktest-a"], 3);
  EXPECT_EQ(s.Origins["leaktest-b"], 1);
  auto top = s.TopOrigins(0);
  auto a = std::find(top.begin(), top.end(), Leak{"leaktest-a", 3});
  auto b = std::find(top.begin(), top.end(), Leak{"leaktest-b", 1});
  ASSERT_NE(a, top.end());
  ASSERT_NE(b, top.end());
  EXPECT_LT(a, b);
}

TEST(Sampler, ReusesOneCaptureForTheInterval) {
  fp::testing::TempDir tmp;
  auto clock = std::make_shared<ManualClock>();
  FakeThread(tmp.path(), "1", "main");
  Sampler s(5min, 20, clock, tmp.str());
  EXPECT_EQ(s.TopOrigins(), (std::vector<Leak>{{"main", 1}}));
  FakeThread(tmp.path(), "2", "main");
  // At 4 min 59 s the capture is younger than the interval, so the second thread stays unseen. One
  // second more makes its age equal to the interval, which already calls for a new capture.
  clock->Advance(4min + 59s);
  EXPECT_EQ(s.TopOrigins(), (std::vector<Leak>{{"main", 1}}));
  clock->Advance(1s);
  EXPECT_EQ(s.TopOrigins(), (std::vector<Leak>{{"main", 2}}));
}

TEST(Sampler, KeepsTheTopN) {
  fp::testing::TempDir tmp;
  // Thirty different names with one thread each, so only the limit of 20 can shorten the list.
  for (int i = 0; i < 30; ++i) FakeThread(tmp.path(), std::to_string(100 + i), fmt::format("t{}", i));
  Sampler s(5min, 20, std::make_shared<ManualClock>(), tmp.str());
  EXPECT_EQ(s.TopOrigins().size(), 20u);
}

// The sampler's row: one gauge per origin among the largest ones.
TEST(SamplerMetrics, ThreadsOfTheLargestOrigins) {
  fp::testing::TempDir tmp;
  FakeThread(tmp.path(), "10", "captor");
  FakeThread(tmp.path(), "11", "captor");
  FakeThread(tmp.path(), "12", "uploader");
  FakeThread(tmp.path(), "13", "uploader");
  FakeThread(tmp.path(), "14", "uploader");
  FakeThread(tmp.path(), "15", "audit-bus");
  // With a limit of 2, the counts 3, 2 and 1 lose their last entry, "audit-bus".
  auto sampler = std::make_shared<Sampler>(5min, 2, std::make_shared<ManualClock>(), tmp.str());
  telemetry::Registry reg;
  RegisterMetrics(reg, sampler);
  testing::ExpectRegistersWhatItLists(reg, Metrics());
  std::map<std::string, double> got;
  for (const auto& m : testing::MetricReadings(reg).Of("agent.runtime.tasks_by_origin")) {
    ASSERT_TRUE(m.Gauge) << m.Labels->at("origin");
    got[m.Labels->at("origin")] = *m.Gauge;
  }
  EXPECT_EQ(got, (std::map<std::string, double>{{"uploader", 3}, {"captor", 2}}));
}

}  // namespace
}  // namespace fp::taskleak
