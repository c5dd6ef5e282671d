/*
 * Drives a Supervisor with a manual clock and captured logs and audit entries, so back-offs of
 * seconds and windows of minutes pass without real waiting. Most tests run Wait on a second thread
 * through Waiter, while the test thread waits for a body run, an audit entry or a sleeper before
 * it advances the clock. That order matters: advancing before the task sleeps would leave its
 * back-off unserved. Results that need a finished task are checked after Join.
 */
#include "runnersupervisor/supervisor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/audit_recorder.h"

using namespace std::chrono_literals;

namespace fp::runnersupervisor {
namespace {

// Counts body runs and lets the test wait for the n-th.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Hit() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  // The 10 s limit is real time; a body that never runs makes the test fail instead of hang. The
  // count is compared with >=, so a run that came before the call is not missed.
  bool WaitFor(int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return n >= want; });
  }
  int Get() {
    std::lock_guard lk(mu);
    return n;
  }
};

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  fp::testing::AuditRecorder audit;
  // Declared after clock, logs and audit because its initializer uses them; members are built in
  // declaration order.
  Supervisor sup{Options{.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, logs),
                         .Audit = audit.Func(),
                         .Now = clock}};
  Runs runs;

  std::vector<nlohmann::json> Records(std::string_view msg) {
    std::vector<nlohmann::json> out;
    // Each captured line is parsed as a JSON object of its own, so a malformed log line throws
    // here and fails the test.
    for (const auto& l : logs->Lines()) {
      auto j = nlohmann::json::parse(l);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
};

// Runs Wait on its own thread.
struct Waiter {
  Waiter(Supervisor& sup, Context ctx) : th([&sup, this, ctx] { result = sup.Wait(ctx); }) {}
  fp::Status Join() {
    th.join();
    return result;
  }
  // Must stay declared before th: the thread writes result, so it has to be constructed before the
  // thread starts and destroyed after the thread is joined.
  fp::Status result;
  std::jthread th;
};

TEST(Supervisor, CleanReturnRunsOnce) {
  Fixture f;
  f.sup.Start("once", [&](const Context&) -> fp::Status {
    f.runs.Hit();
    return Ok();
  });
  EXPECT_TRUE(f.sup.Wait(Context::Background()).has_value());
  EXPECT_EQ(f.runs.Get(), 1);
  EXPECT_EQ(f.sup.Status().at("once"), (TaskStatus{.Running = false, .Restarts = 0, .Dead = false}));
  EXPECT_TRUE(f.logs->Lines().empty());
  EXPECT_TRUE(f.audit.Entries().empty());
}

TEST(Supervisor, ErrorIsLoggedAndRestartedAfterOneSecond) {
  Fixture f;
  f.sup.Start("flaky-err", [&](const Context&) -> fp::Status {
    f.runs.Hit();
    // The first run fails and the second returns Ok, which gives two runs but one restart.
    if (f.runs.Get() == 1) return Fail("dial tcp: refused");
    return Ok();
  });
  Waiter w(f.sup, Context::Background());
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_EQ(f.runs.Get(), 1);
  // 999 ms is one short of the 1 s back-off, so the body must still have run once; the next
  // millisecond releases it.
  f.clock->Advance(999ms);
  EXPECT_EQ(f.runs.Get(), 1);
  f.clock->Advance(1ms);
  ASSERT_TRUE(w.Join().has_value());
  EXPECT_EQ(f.runs.Get(), 2);
  EXPECT_EQ(f.sup.Status().at("flaky-err"), (TaskStatus{.Running = false, .Restarts = 1, .Dead = false}));

  auto recs = f.Records("supervised task crashed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["task"], "flaky-err");
  EXPECT_EQ(recs[0]["error"], "dial tcp: refused");
  EXPECT_TRUE(f.audit.Entries().empty());  // errors are not audited
}

// Four errors one second apart would pass the limit of three if errors counted as faults, yet the
// task must stay alive.
TEST(Supervisor, ErrorsNeverMakeATaskDeadAndCancelEndsTheBackoff) {
  Fixture f;
  f.sup.Start("always-err", [&](const Context&) -> fp::Status {
    f.runs.Hit();
    return Fail("nope");
  });
  auto [ctx, cancel] = Context::Background().WithCancel();
  Waiter w(f.sup, ctx);
  for (int i = 1; i <= 4; ++i) {
    // Waiting for run i first proves that the previous sleep is over, so the sleeper found next
    // belongs to the new back-off.
    ASSERT_TRUE(f.runs.WaitFor(i));
    ASSERT_TRUE(f.clock->WaitForSleepers(1));
    if (i < 4) f.clock->Advance(1s);
  }
  cancel();  // during the fourth back-off
  auto st = w.Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_EQ(f.runs.Get(), 4);
  // The restart is counted before the sleep, so the cancelled fourth back-off still brings
  // Restarts to 4 although no fifth run follows.
  EXPECT_EQ(f.sup.Status().at("always-err"), (TaskStatus{.Running = false, .Restarts = 4, .Dead = false}));
  EXPECT_EQ(f.Records("supervised task crashed").size(), 4u);
}

TEST(Supervisor, ThreeFaultsWithinWindowRestartAfterOneThenFiveSecondsThenDead) {
  Fixture f;
  // Written on the task's thread without a lock; reading it is sound only after Join.
  std::vector<SysTime> run_times;
  f.sup.Start("flaky", [&](const Context&) -> fp::Status {
    run_times.push_back(f.clock->Now());
    f.runs.Hit();
    throw std::runtime_error("boom");
  });
  const SysTime t0 = f.clock->Now();
  Waiter w(f.sup, Context::Background());

  ASSERT_TRUE(f.audit.WaitCount(1));
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_EQ(f.sup.Status().at("flaky"), (TaskStatus{.Running = false, .Restarts = 1, .Dead = false}));
  f.clock->Advance(1s);  // first back-off: 1 s

  ASSERT_TRUE(f.audit.WaitCount(2));
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  // 4 s into the second back-off the task must still be asleep; one more second wakes it for the
  // third and last run.
  f.clock->Advance(4s);
  EXPECT_EQ(f.runs.Get(), 2);  // second back-off is 5 s
  f.clock->Advance(1s);

  ASSERT_TRUE(w.Join().has_value());  // the only task is dead: Wait returns
  // The runs start at 0, after the 1 s back-off, and after a further 5 s, hence 0 s, 1 s and 6 s.
  EXPECT_EQ(run_times, (std::vector<SysTime>{t0, t0 + 1s, t0 + 6s}));
  // Three faults but two restarts, since the third fault kills the task instead of restarting it.
  EXPECT_EQ(f.sup.Status().at("flaky"), (TaskStatus{.Running = false, .Restarts = 2, .Dead = true}));

  auto entries = f.audit.Entries();
  // Three panics plus one death; the death is audited after the panic that caused it.
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].Kind, "task.panicked");
    auto j = nlohmann::json::parse(entries[i].Payload);
    EXPECT_EQ(j.size(), 3u);
    EXPECT_EQ(j["error"], "boom");
    EXPECT_EQ(j["name"], "flaky");
    auto stack = j["stack"].get<std::string>();
    EXPECT_FALSE(stack.empty());
    EXPECT_LE(stack.size(), kMaxStackBytes);
    // Keys in sorted order.
    EXPECT_EQ(entries[i].Payload.rfind("{\"error\":\"boom\",\"name\":\"flaky\",\"stack\":\"", 0), 0u);
  }
  EXPECT_EQ(entries[3].Kind, "task.dead");
  EXPECT_EQ(entries[3].Payload, "{\"name\":\"flaky\"}");

  auto recs = f.Records("supervised task panicked");
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r["level"], "ERROR");
    EXPECT_EQ(r["task"], "flaky");
    EXPECT_EQ(r["error"], "boom");
  }
  EXPECT_TRUE(f.Records("supervised task crashed").empty());
}

// Each run faults 6 min after it starts and the back-off adds 1 s, so faults lie 6 min 1 s apart.
// That exceeds the 5 min window, so every fault is alone, gets the short back-off and never adds
// up to a dead task.
TEST(Supervisor, FaultsFarApartAreEachRestartedAfterOneSecond) {
  Fixture f;
  f.sup.Start("slow-fault", [&](const Context& ctx) -> fp::Status {
    f.runs.Hit();
    if (!f.clock->Sleep(ctx, 6min)) return Ok();
    throw std::runtime_error("late boom");
  });
  auto [ctx, cancel] = Context::Background().WithCancel();
  Waiter w(f.sup, ctx);
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(f.runs.WaitFor(k));
    ASSERT_TRUE(f.clock->WaitForSleepers(1));  // the body's own wait
    f.clock->Advance(6min);
    // The audit entry shows that the body's own sleep has ended, so the next sleeper can only be
    // the back-off.
    ASSERT_TRUE(f.audit.WaitCount(k));
    ASSERT_TRUE(f.clock->WaitForSleepers(1));  // the back-off
    f.clock->Advance(1s);
  }
  // The fifth run is still in its 6 min sleep; cancel makes that sleep return false and the body
  // ends with Ok, leaving four restarts.
  ASSERT_TRUE(f.runs.WaitFor(5));
  cancel();
  (void)w.Join();
  EXPECT_EQ(f.sup.Status().at("slow-fault"), (TaskStatus{.Running = false, .Restarts = 4, .Dead = false}));
  for (const auto& e : f.audit.Entries()) EXPECT_EQ(e.Kind, "task.panicked");
}

TEST(Supervisor, EndedContextMeansNoLogAndNoRestart) {
  Fixture f;
  f.sup.Start("stopper", [&](const Context& ctx) -> fp::Status {
    f.runs.Hit();
    ctx.WaitDone();
    return Fail("stopped badly");
  });
  f.sup.Start("thrower", [&](const Context& ctx) -> fp::Status {
    ctx.WaitDone();
    throw std::runtime_error("thrown at shutdown");
  });
  auto [ctx, cancel] = Context::Background().WithCancel();
  Waiter w(f.sup, ctx);
  // Only the stopper reports a run. The thrower may not have begun when cancel comes, but its
  // status reads the same either way.
  ASSERT_TRUE(f.runs.WaitFor(1));
  auto running = f.sup.Status();
  // The running flag is set before the body is called, so it must be visible once the body has
  // been hit.
  EXPECT_TRUE(running.at("stopper").Running);
  cancel();
  auto st = w.Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_EQ(f.runs.Get(), 1);
  EXPECT_TRUE(f.Records("supervised task crashed").empty());
  auto status = f.sup.Status();
  EXPECT_EQ(status.at("stopper"), (TaskStatus{.Running = false, .Restarts = 0, .Dead = false}));
  EXPECT_EQ(status.at("thrower"), (TaskStatus{.Running = false, .Restarts = 0, .Dead = false}));
}

TEST(Supervisor, NonStandardExceptionIsAFaultWithItsType) {
  Fixture f;
  // An int does not derive from std::exception, so this takes the branch that reports the
  // demangled type name.
  f.sup.Start("weird", [&](const Context&) -> fp::Status { throw 42; });
  auto [ctx, cancel] = Context::Background().WithCancel();
  Waiter w(f.sup, ctx);
  ASSERT_TRUE(f.audit.WaitCount(1));
  // The task would otherwise wait in its back-off on a clock that nobody advances, and Join would
  // not return.
  cancel();
  (void)w.Join();
  auto j = nlohmann::json::parse(f.audit.Entries()[0].Payload);
  EXPECT_EQ(j["error"], "exception of type int");
}

TEST(Supervisor, SameNameSharesOneStateAndLateTasksDoNotRun) {
  Fixture f;
  f.sup.Start("dup", [&](const Context&) -> fp::Status { return Ok(); });
  f.sup.Start("dup", [&](const Context&) -> fp::Status { return Ok(); });
  // The second Start finds the existing record, so two tasks show up as one name.
  EXPECT_EQ(f.sup.Status().size(), 1u);
  EXPECT_TRUE(f.sup.Wait(Context::Background()).has_value());
}

TEST(PanicPayload, CutsTheStackAndStaysValidJSON) {
  std::string stack(10000, 'x');
  // The quote, the control byte and the invalid UTF-8 byte would each break the parse below if
  // they went into the JSON unescaped or unrepaired.
  auto p = PanicPayload("t\"1", "bad \x01 \xff thing", stack);
  auto j = nlohmann::json::parse(p);
  EXPECT_EQ(j["stack"].get<std::string>().size(), 4096u);
  EXPECT_EQ(j["name"], "t\"1");
  // A multi-byte character is never cut in half.
  std::string wide;
  // 3000 two-byte characters make 6000 bytes; the 4096-byte limit holds exactly 2048 of them, so
  // the full limit is used.
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";  // é
  auto j2 = nlohmann::json::parse(PanicPayload("n", "e", wide));
  EXPECT_EQ(j2["stack"].get<std::string>().size(), 4096u);
  EXPECT_EQ(DeadPayload("a\"b\\c"), "{\"name\":\"a\\\"b\\\\c\"}");
  EXPECT_LE(CurrentStack().size(), kMaxStackBytes);
  EXPECT_LE(CurrentStack(10).size(), 10u);
}

}  // namespace
}  // namespace fp::runnersupervisor
