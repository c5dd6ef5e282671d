#include "sync/enrolled.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "cindralclient/client.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/instant_clock.h"

namespace fp::sync {
namespace {

using namespace std::chrono_literals;

// The loops as a script over a real enrolment bus: each run records the
// edge server id it got, then does what the script says for its number.
class RunWhileEnrolledTest : public ::testing::Test {
 protected:
  EnrolledOptions Options() {
    EnrolledOptions o;
    o.EdgeServerID = [this](const Context&) -> Result<std::optional<std::string>> {
      std::optional<std::string> id;
      {
        std::lock_guard lk(mu_);
        ++reads_;
        id = id_;
      }
      cv_.notify_all();
      return id;
    };
    o.RunLoops = [this](const Context& ctx, const std::string& id) {
      int n = 0;
      {
        std::lock_guard lk(mu_);
        runs_.push_back(id);
        n = static_cast<int>(runs_.size());
      }
      cv_.notify_all();
      return script_(ctx, n);
    };
    o.Revoked = revoked_;
    o.DirectAudit = audit_.Func();
    o.Logger = logging::Default();
    return o;
  }
  // The task, subscribed to the bus before it starts.
  std::function<Status(const Context&)> Task() {
    return [o = Options(), sub = bus_->Subscribe()](const Context& ctx) { return RunWhileEnrolled(ctx, o, sub); };
  }
  void Enrol(std::string id) {
    {
      std::lock_guard lk(mu_);
      id_ = std::move(id);
    }
    bus_->Publish({});
  }
  bool WaitRuns(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return runs_.size() >= n; });
  }
  // Until the task has read the identity n times.
  bool WaitReads(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return reads_ >= n; });
  }
  std::vector<std::string> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  // Until the run's context ends.
  static Status Block(const Context& ctx) {
    ctx.WaitDone();
    return ctx.Err();
  }

  std::shared_ptr<events::Bus<events::IdentityReady>> bus_ = events::NewIdentityReadyBus();
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> id_;  // guarded by mu_
  std::vector<std::string> runs_;  // guarded by mu_
  int reads_ = 0;                  // guarded by mu_
  std::function<Status(const Context&, int)> script_;
  testing::AuditRecorder audit_;
  std::shared_ptr<std::atomic<bool>> revoked_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RunWhileEnrolledTest, WaitsForAnIdentityThenRunsOverIt) {
  script_ = [](const Context& ctx, int) { return Block(ctx); };
  testing::BackgroundRun run(Task());
  // Once it has found no identity: an enrolment that lands between its
  // read and the announcement's would rightly start it over.
  ASSERT_TRUE(WaitReads(1));
  Enrol("es-1");
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(Runs(), std::vector<std::string>{"es-1"});
  EXPECT_TRUE(Is(run.Stop().error(), ErrCanceled()));
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(RunWhileEnrolledTest, RefusedCredentialIsRevokedUntilTheNextEnrolment) {
  script_ = [](const Context& ctx, int n) -> Status {
    if (n == 1) return FailWrap("heartbeat", cindralclient::ErrRevoked());
    return Block(ctx);
  };
  id_ = "es-1";
  testing::BackgroundRun run(Task());
  ASSERT_TRUE(audit_.WaitCount("auth.key_revoked", 1));
  EXPECT_TRUE(revoked_->load());
  EXPECT_EQ(Runs().size(), 1u);  // no retry over the refused credential
  Enrol("es-2");
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_FALSE(revoked_->load());
  EXPECT_EQ(Runs(), (std::vector<std::string>{"es-1", "es-2"}));
  EXPECT_EQ(audit_.Count("auth.key_revoked"), 1);
}

TEST_F(RunWhileEnrolledTest, EnrolmentDuringARunStartsOverTheNewIdentity) {
  script_ = [](const Context& ctx, int) { return Block(ctx); };
  id_ = "es-1";
  testing::BackgroundRun run(Task());
  ASSERT_TRUE(WaitRuns(1));
  Enrol("es-2");
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"es-1", "es-2"}));
  EXPECT_EQ(audit_.Count("auth.key_revoked"), 0);
}

// A store that fails to answer is no verdict on enrolment: the read is
// retried after a growing wait, each failure logged, and the loops start
// over the stored identity once it answers, without any enrolment.
TEST_F(RunWhileEnrolledTest, FailedIdentityReadsAreRetriedUntilTheLoopsRun) {
  script_ = [](const Context& ctx, int) { return Block(ctx); };
  id_ = "es-1";
  auto clock = std::make_shared<testing::InstantClock>();
  auto logs = std::make_shared<logging::CaptureWriter>();
  EnrolledOptions o = Options();
  o.Clock = clock;
  o.Logger = logging::Logger(logging::Level::Info, logging::Format::JSON, logs);
  int reads = 0;
  auto read = o.EdgeServerID;
  o.EdgeServerID = [&reads, read](const Context& ctx) -> Result<std::optional<std::string>> {
    if (++reads <= 2) return Fail("identity get: database is locked");
    return read(ctx);
  };
  testing::BackgroundRun run([o, sub = bus_->Subscribe()](const Context& ctx) { return RunWhileEnrolled(ctx, o, sub); });
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(Runs(), std::vector<std::string>{"es-1"});
  EXPECT_EQ(logs->Count("identity read failed; retrying"), 2) << logs->Text();
  EXPECT_EQ(logs->Count("database is locked"), 2);
  EXPECT_EQ(logs->Count(R"("level":"WARN")"), 2);
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{1s, 2s}));
  EXPECT_TRUE(Is(run.Stop().error(), ErrCanceled()));
  EXPECT_EQ(reads, 3);
}

TEST_F(RunWhileEnrolledTest, OtherFailureEndsTheTaskWithIt) {
  script_ = [](const Context&, int) -> Status { return Fail("sync: state store unreadable"); };
  id_ = "es-1";
  Status st = RunWhileEnrolled(Context::Background(), Options(), bus_->Subscribe());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sync: state store unreadable");
  EXPECT_FALSE(revoked_->load());
}

}  // namespace
}  // namespace fp::sync
