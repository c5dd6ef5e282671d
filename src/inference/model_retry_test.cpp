/*
 * Checks the retry loop on a manual clock and the directory fingerprint on real files. In the
 * table test the loop runs on its own thread while the test thread advances time by one second per
 * sleep, so attempt times and reports can be compared as exact lists. The directory text is used
 * by both threads while they run and has a mutex; the lists are compared after the join.
 */
#include "inference/model_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "testing/tempdir.h"

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

// One scripted wait for models: what each attempt returns ("" succeeds),
// how the directory changes on the way (second since start -> state), and
// what must come of it.
struct RetryCase {
  std::string name;
  std::vector<std::string> outcomes;
  std::map<int, std::string> dirAt;
  std::vector<int> attemptsAt;  // seconds since start
  std::vector<std::pair<std::string, int>> reports;  // error, retry in seconds
};

// gtest finds this by argument lookup and prints the case by name instead of dumping its bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class ModelRetryTable : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ModelRetryTable, AttemptsAndReports) {
  const RetryCase& c = GetParam();
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->Steady();
  auto since = [&] { return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock->Steady() - start).count()); };
  std::mutex mu;
  std::string dir = "initial";
  std::vector<int> attempts;
  std::vector<std::pair<std::string, int>> reports;
  ModelRetry retry(ModelRetryOptions{
      .Attempt = [&]() -> Status {
        // The number of earlier attempts picks the outcome. Attempts past the end of the script
        // succeed, so a loop that tries too often ends and fails on the comparison of the lists.
        const size_t i = attempts.size();
        attempts.push_back(since());
        if (i >= c.outcomes.size() || c.outcomes[i].empty()) return Ok();
        return Fail(c.outcomes[i]);
      },
      .Fingerprint =
          [&] {
            std::lock_guard lk(mu);
            return dir;
          },
      .Report =
          [&](const Error& err, Duration in) {
            reports.emplace_back(err.Text(), static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(in).count()));
          },
      .Clock = clock,
  });
  std::atomic<bool> finished{false};
  bool ok = false;
  auto run = Context::Background().WithCancel();
  std::jthread loop([&] {
    ok = retry.Run(run.ctx);
    finished = true;
  });
  // Time moves a second at a time, and only while the loop sleeps, so every
  // change of the directory lands at its second.
  while (!finished) {
    // The bounded wait brings the loop back to its check of finished: after the last attempt no
    // sleeper comes any more.
    if (!clock->WaitForSleepers(1, 100ms)) continue;
    const int next = since() + 1;
    // The longest script ends at 915 s. Cancelling makes Run return, without which the join below
    // would hang.
    if (next > 2000) {
      ADD_FAILURE() << "the loop never succeeded";
      run.cancel();
      break;
    }
    if (auto it = c.dirAt.find(next); it != c.dirAt.end()) {
      std::lock_guard lk(mu);
      dir = it->second;
    }
    clock->Advance(1s);
  }
  loop.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(attempts, c.attemptsAt);
  EXPECT_EQ(reports, c.reports);
}

// In the first case the waits are 5, 10, 20, 40, 80 and 160 s, then 300 instead of 320, and 300
// again. In the third the change at 16 falls into the 20 s wait begun at 15, whose first poll is
// at 17; the failure there waits 5 s, giving 22.
INSTANTIATE_TEST_SUITE_P(
    ModelRetry, ModelRetryTable,
    ::testing::Values(
        RetryCase{"backoff_doubles_up_to_five_minutes",
                  {"e", "e", "e", "e", "e", "e", "e", "e", ""},
                  {},
                  {0, 5, 15, 35, 75, 155, 315, 615, 915},
                  {{"e", 5}}},
        RetryCase{"each_change_of_outcome_is_reported_once",
                  {"a", "a", "b", "b", "a", ""},
                  {},
                  {0, 5, 15, 35, 75, 155},
                  {{"a", 5}, {"b", 20}, {"a", 80}}},
        RetryCase{"a_changed_directory_is_tried_at_the_next_poll_and_resets_the_backoff",
                  {"missing", "missing", "missing", "bad digest", ""},
                  {{16, "manifest written"}},
                  {0, 5, 15, 17, 22},
                  {{"missing", 5}, {"bad digest", 5}}},
        RetryCase{"first_attempt_succeeds", {""}, {}, {0}, {}}),
    [](const ::testing::TestParamInfo<RetryCase>& i) { return i.param.name; });

TEST(ModelRetry, EndedContextStopsTheWait) {
  auto clock = std::make_shared<ManualClock>();
  int attempts = 0;
  ModelRetryOptions o;
  o.Attempt = [&]() -> Status {
    ++attempts;
    return Fail("no models");
  };
  // No Fingerprint is set, so the wait is a single sleep to the end of the back-off. Nothing
  // advances this clock, which leaves the cancel as the one way out.
  o.Clock = clock;
  ModelRetry retry(std::move(o));
  auto run = Context::Background().WithCancel();
  bool ok = true;
  std::jthread loop([&] { ok = retry.Run(run.ctx); });
  // The loop must be asleep before the cancel; a cancel that came earlier could end Run before its
  // first attempt.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  run.cancel();
  loop.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(attempts, 1);
}

// The directory's state changes with what a load reads: the directory
// appearing, the manifest appearing, and the manifest rewritten.
TEST(ModelsDirFingerprint, ChangesWithTheDirectoryAndItsManifest) {
  fp::testing::TempDir t;
  const std::string dir = t.file("models");
  const std::string missing = ModelsDirFingerprint(dir);
  EXPECT_EQ(ModelsDirFingerprint(dir), missing);
  std::filesystem::create_directories(dir);
  const std::string empty = ModelsDirFingerprint(dir);
  EXPECT_NE(empty, missing);
  ASSERT_TRUE(AtomicWriteFile(dir + "/MANIFEST.json", "{}"));
  const std::string first = ModelsDirFingerprint(dir);
  EXPECT_NE(first, empty);
  EXPECT_EQ(ModelsDirFingerprint(dir), first);
  // The new text has 13 bytes instead of 2, so the size alone tells the two manifests apart, even
  // if both writes fall on the same modification time.
  ASSERT_TRUE(AtomicWriteFile(dir + "/MANIFEST.json", R"({"models":{}})"));
  EXPECT_NE(ModelsDirFingerprint(dir), first);
}

}  // namespace
}  // namespace fp::inference
