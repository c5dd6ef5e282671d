/*
 * Drives the coordinator against a real database whose log file is filled by ordinary inserts, and
 * compares the stored size, the audit entries and the file itself. Most tests call Tick directly;
 * the last one runs the loop on its own thread and moves a manual clock, so an hour passes without
 * waiting.
 */
#include "storage/walcheckpoint/coordinator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "storage/repositories/test_util.h"
#include "testing/audit_recorder.h"

namespace fp::walcheckpoint {
namespace {

using fp::testing::AuditRecorder;
using fp::testing::CancelOnExit;
using fp::testing::Recorded;

class CoordinatorTest : public repositories::StoreTest {
 protected:
  Options Opts(std::string wal_path) {
    Options o;
    o.DB = store_->DB();
    o.WALPath = std::move(wal_path);
    o.Audit = rec_.Func();
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, log_).Component("walcheckpoint");
    return o;
  }
  // One transaction for all rows, each with a 400-byte payload, so 3000 rows put more than a
  // megabyte into the log. The commit leaves no open transaction that could hold up the
  // checkpoint.
  void Write(int rows) {
    auto tx = store_->DB().Begin(Context::Background());
    ASSERT_TRUE(tx);
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(tx->Exec(Context::Background(), "INSERT INTO audit_log(kind, payload_json) VALUES (?, ?)",
                           {"test.kind", std::string(400, 'p')}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  std::string wal() const { return dir_.file("state.db-wal"); }

  AuditRecorder rec_;
  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
};

TEST_F(CoordinatorTest, CheckpointTruncatesTheLogFile) {
  Write(3000);
  const auto before = static_cast<int64_t>(std::filesystem::file_size(wal()));
  ASSERT_GT(before, 0);
  Coordinator c(Opts(wal()));
  c.SampleWALSize();
  EXPECT_EQ(c.WALSizeBytes(), before);

  c.Tick(Context::Background());
  EXPECT_EQ(std::filesystem::file_size(wal()), 0u);
  EXPECT_EQ(c.WALSizeBytes(), 0);
  auto e = rec_.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Kind, "db.wal_checkpointed");
  auto j = nlohmann::json::parse(e[0].Payload);
  EXPECT_EQ(j["size_before_bytes"], before);
  EXPECT_EQ(j["size_after_bytes"], 0);
  EXPECT_EQ(j["reclaimed_bytes"], before);
  EXPECT_EQ(j["busy"], 0);
  // Equal counts mean that every frame in the log was checkpointed.
  EXPECT_EQ(j["log_frames"], j["checkpointed_frames"]);
  // Key order as audited.
  EXPECT_EQ(e[0].Payload.find("{\"size_before_bytes\":"), 0u);
}

TEST_F(CoordinatorTest, UnknownSizesKeepTheLastKnownOne) {
  // A stand-alone file in place of the real log lets the test remove it without disturbing the
  // database. The checkpoint still succeeds, and only the sizes become unknown.
  const std::string fake = dir_.file("other-wal");
  std::ofstream(fake) << std::string(1234, 'w');
  Coordinator c(Opts(fake));
  c.SampleWALSize();
  ASSERT_EQ(c.WALSizeBytes(), 1234);
  std::filesystem::remove(fake);
  c.Tick(Context::Background());
  EXPECT_EQ(c.WALSizeBytes(), 1234);
  auto j = nlohmann::json::parse(rec_.Entries().at(0).Payload);
  EXPECT_EQ(j["size_before_bytes"], -1);
  EXPECT_EQ(j["size_after_bytes"], -1);
  EXPECT_EQ(j["reclaimed_bytes"], 0);

  Coordinator none(Opts(""));
  none.SampleWALSize();
  EXPECT_EQ(none.WALSizeBytes(), 0);
}

TEST_F(CoordinatorTest, FailedCheckpointIsLoggedAndAudited) {
  Write(10);
  Coordinator c(Opts(wal()));
  c.SampleWALSize();
  const int64_t known = c.WALSizeBytes();
  ASSERT_GT(known, 0);
  // Closing the handle makes the checkpoint's query fail, which leads Tick into its error branch.
  ASSERT_TRUE(store_->DB().Close());
  c.Tick(Context::Background());
  EXPECT_EQ(log_->Count("wal_checkpoint failed"), 1);
  auto e = rec_.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Kind, "db.wal_checkpoint_failed");
  auto j = nlohmann::json::parse(e[0].Payload);
  EXPECT_EQ(j["error"], "sql: database is closed");
  // Closing removed the log file: the size read after the failure is
  // unknown and does not replace the known one.
  EXPECT_EQ(c.WALSizeBytes(), known);
}

TEST_F(CoordinatorTest, RunSamplesAtStartAndCheckpointsEachInterval) {
  // Default options hold no database. Run refuses them before it starts waiting, so this call
  // returns at once.
  Coordinator nodb(Options{});
  auto st = nodb.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "walcheckpoint: nil DB");

  Write(200);
  auto clock = std::make_shared<ManualClock>();
  auto o = Opts(wal());
  o.Clock = clock;
  Coordinator c(o);
  auto [ctx, cancel] = Context::Background().WithCancel();
  Status result;
  std::jthread t([&, ctx = ctx] { result = c.Run(ctx); });
  // Declared after the thread, so it is destroyed first: if an assertion ends the test early, the
  // context is cancelled before the thread's destructor joins. The other order would hang.
  CancelOnExit guard{cancel};
  // Once the loop sleeps on the clock, the first size has been read, and advancing the clock
  // cannot come too early.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_GT(c.WALSizeBytes(), 0);
  EXPECT_TRUE(rec_.Entries().empty());
  // 59 minutes stay short of the one-hour default; the further minute completes it.
  clock->Advance(std::chrono::minutes(59));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_TRUE(rec_.Entries().empty());
  clock->Advance(std::chrono::minutes(1));
  // The checkpoint runs on the other thread, so its audit entry has to be awaited.
  ASSERT_TRUE(rec_.WaitCount(1));
  ASSERT_EQ(rec_.Entries().size(), 1u);
  EXPECT_EQ(rec_.Entries()[0].Kind, "db.wal_checkpointed");
  cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

}  // namespace
}  // namespace fp::walcheckpoint
