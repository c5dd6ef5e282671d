/*
 * Checks the breaker's state changes on a hand-driven clock, so the 30 s window and open time pass
 * without waiting. Fixture builds a breaker with default options, that clock and an audit
 * recorder, and the tests compare the state, the opening time and the recorded lines as they go.
 * The Transport tests send real HTTP requests to a loopback server, whose hit counter shows
 * whether a request got through.
 */
#include "circuitbreaker/breaker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httptransport/transport.h"
#include "testing/audit_recorder.h"

namespace fp::circuitbreaker {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  fp::testing::AuditRecorder audit;
  std::shared_ptr<Breaker> b;
  Fixture() {
    Options o;  // the agent's breaker: the defaults
    o.Audit = audit.Func();
    o.Now = clock;
    // The default counts and durations are positive, so New succeeds and its result is taken
    // without a check.
    b = *New(std::move(o));
  }
  Status Fail1() { return b->Do(Context::Background(), [] { return Status(Fail("boom")); }); }
  Status Succeed() { return b->Do(Context::Background(), [] { return Ok(); }); }
  // Five failures match the default MaxFailures, and the clock does not move between them. The
  // ASSERT needs a void function, and when it fails it leaves only this helper, not the calling
  // test.
  void OpenIt() {
    for (int i = 0; i < 5; ++i) (void)Fail1();
    ASSERT_EQ(b->State(), kOpen);
  }
};

TEST(Breaker, DefaultsApplied) {
  Fixture f;
  EXPECT_EQ(f.b->Config().MaxFailures, 5);
  EXPECT_EQ(f.b->Config().FailureWindow, 30s);
  EXPECT_EQ(f.b->Config().OpenDuration, 30s);
  EXPECT_EQ(f.b->Config().HalfOpenAllowance, 1);
  EXPECT_EQ(f.b->State(), kClosed);
  EXPECT_EQ(f.b->OpenedAt(), SysTime{});
}

// Each case gets its own breaker. In the second the failures fall at 0, 7, 14, 21 and 28 s, all
// inside 30 s. In the third they fall at 0, 1, 2, 3 and 31 s; by then the cutoff is 1 s, so the
// first two are dropped and three remain.
TEST(Breaker, OpensOnlyOnFiveFailuresInsideTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> gaps;  // before each failure
    State want;
  };
  std::vector<Case> cases = {
      {"five at once", {0s, 0s, 0s, 0s, 0s}, kOpen},
      {"five within 30s", {0s, 7s, 7s, 7s, 7s}, kOpen},
      {"fifth 31s after first", {0s, 1s, 1s, 1s, 28s}, kClosed},
      {"four", {0s, 0s, 0s, 0s}, kClosed},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (auto g : c.gaps) {
      f.clock->Advance(g);
      auto st = f.Fail1();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "boom");
    }
    EXPECT_EQ(f.b->State(), c.want) << c.name;
    if (c.want == kOpen) {
      EXPECT_EQ(f.audit.Lines(), std::vector<std::string>{"circuit.opened {\"reason\":\"max_failures\"}"}) << c.name;
      EXPECT_EQ(f.b->OpenedAt(), f.clock->Now());
    } else {
      EXPECT_TRUE(f.audit.Lines().empty()) << c.name;
    }
  }
}

TEST(Breaker, OpenRejectsWithoutCallingUntilOpenDurationPassed) {
  Fixture f;
  f.OpenIt();
  SysTime opened = f.clock->Now();
  bool called = false;
  auto st = f.b->Do(Context::Background(), [&] {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrOpen()));
  EXPECT_EQ(st.error().Text(), "circuitbreaker: open");
  EXPECT_FALSE(called);
  EXPECT_TRUE(f.b->Skipped());
  f.clock->Advance(29s);
  EXPECT_TRUE(f.b->Skipped());
  // A rejected call records nothing, so this one at 29 s does not push the trial back: one second
  // later the open time is over.
  EXPECT_TRUE(Is(f.Succeed().error(), ErrOpen()));
  f.clock->Advance(1s);
  // Due for a trial: no longer skipped although it still reads "open".
  EXPECT_FALSE(f.b->Skipped());
  EXPECT_EQ(f.b->State(), kOpen);
  EXPECT_EQ(f.b->OpenedAt(), opened);
}

TEST(Breaker, HalfOpenTrialOutcome) {
  for (bool trial_fails : {false, true}) {
    Fixture f;
    f.OpenIt();
    f.clock->Advance(30s);
    Status second;
    auto st = f.b->Do(Context::Background(), [&]() -> Status {
      // State and the nested Do below can be called from inside the trial because Do holds no lock
      // while the call runs.
      EXPECT_EQ(f.b->State(), kHalfOpen);
      // Only one trial at a time.
      second = f.Succeed();
      if (trial_fails) return Fail("still down");
      return Ok();
    });
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrOpen()));
    auto log = f.audit.Lines();
    // Opening, half-open and outcome make three lines; the rejected second call adds none.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "circuit.half_open {}");
    if (trial_fails) {
      EXPECT_FALSE(st);
      EXPECT_EQ(log[2], "circuit.opened {\"reason\":\"half_open_probe_failed\"}");
      EXPECT_EQ(f.b->State(), kOpen);
      EXPECT_EQ(f.b->OpenedAt(), f.clock->Now());
      // The open time counts anew from the failed trial: 29 s later a call is still refused, and
      // at 30 s the next trial runs.
      f.clock->Advance(29s);
      EXPECT_TRUE(Is(f.Succeed().error(), ErrOpen()));
      f.clock->Advance(1s);
      EXPECT_TRUE(f.Succeed());
      EXPECT_EQ(f.b->State(), kClosed);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(log[2], "circuit.closed {}");
      EXPECT_EQ(f.b->State(), kClosed);
      EXPECT_EQ(f.b->OpenedAt(), SysTime{});
      // The failure list starts empty again.
      for (int i = 0; i < 4; ++i) (void)f.Fail1();
      EXPECT_EQ(f.b->State(), kClosed);
    }
  }
}

// A trial call that throws gives its half-open slot back: the breaker
// reopens (the trial did not succeed) and admits the next trial once the
// open time has passed, instead of refusing every call for good. A throw
// while closed counts as a failure too.
TEST(Breaker, ThrowingCallReleasesItsSlot) {
  Fixture f;
  f.OpenIt();
  f.clock->Advance(30s);
  EXPECT_THROW((void)f.b->Do(Context::Background(), []() -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(f.b->State(), kOpen);
  EXPECT_EQ(f.audit.Lines().back(), "circuit.opened {\"reason\":\"half_open_probe_failed\"}");
  f.clock->Advance(30s);
  EXPECT_TRUE(f.Succeed());
  EXPECT_EQ(f.b->State(), kClosed);

  for (int i = 0; i < 5; ++i) {
    // Throwing an int shows that exceptions outside std::exception are counted as well.
    EXPECT_THROW((void)f.b->Do(Context::Background(), []() -> Status { throw 7; }), int);
  }
  EXPECT_EQ(f.b->State(), kOpen);
}

// The failure window and the open time are measured on the monotonic
// clock: a wall clock stepped back by an hour neither keeps the breaker
// open for an extra hour nor stretches the failure window.
TEST(Breaker, WallClockStepsChangeNoDuration) {
  for (Duration step : {Duration(-1h), Duration(1h)}) {
    SCOPED_TRACE(step.count());
    Fixture f;
    f.OpenIt();
    f.clock->StepWall(step);
    EXPECT_TRUE(f.b->Skipped());
    f.clock->Advance(30s);
    EXPECT_FALSE(f.b->Skipped());
    EXPECT_TRUE(f.Succeed());
    EXPECT_EQ(f.b->State(), kClosed);
    // Four failures, a wall step, 31 s, one more: outside the window.
    for (int i = 0; i < 4; ++i) (void)f.Fail1();
    f.clock->StepWall(step);
    // The cutoff is then 1 s after the four failures, so only the fifth stays in the list.
    f.clock->Advance(31s);
    (void)f.Fail1();
    EXPECT_EQ(f.b->State(), kClosed);
  }
}

TEST(Breaker, EndedContextIsNotRecorded) {
  Fixture f;
  // Four failures leave the breaker one short of opening, so a single recorded call in the loop
  // below would open it.
  for (int i = 0; i < 4; ++i) (void)f.Fail1();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  for (int i = 0; i < 3; ++i) {
    bool called = false;
    auto st = f.b->Do(ctx, [&] {
      called = true;
      return Status(Fail("x"));
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled()));
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(f.b->State(), kClosed);
  (void)f.Fail1();
  EXPECT_EQ(f.b->State(), kOpen);
}

TEST(Breaker, OutcomeOfCallAdmittedBeforeOpeningIsIgnored) {
  Fixture f;
  auto st = f.b->Do(Context::Background(), [&]() -> Status {
    f.OpenIt();
    return Fail("late");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(f.b->State(), kOpen);
  // Only the opening is logged: the late failure adds no line of its own.
  EXPECT_EQ(f.audit.Lines().size(), 1u);
}

// The clock never moves, so once open the breaker stays open. Half of the 1600 calls would fail,
// and successes do not clear earlier failures, so the fifth failure opens it and later calls are
// rejected.
TEST(Breaker, ConcurrentCalls) {
  Fixture f;
  std::atomic<int> rejected{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        for (int j = 0; j < 200; ++j) {
          auto st = f.b->Do(Context::Background(), [&] { return (i + j) % 2 ? Ok() : Status(Fail("x")); });
          if (!st && Is(st.error(), ErrOpen())) ++rejected;
          (void)f.b->Skipped();
          (void)f.b->OpenedAt();
        }
      });
    }
  }
  EXPECT_GT(rejected.load(), 0);
}

// A loopback server answering /status/<code>.
class Server {
 public:
  Server() {
    srv.set_tcp_nodelay(true);
    srv.Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.status = std::stoi(req.matches[1]);
      res.set_content("body-" + std::string(req.matches[1]), "text/plain");
    });
    // The system picks a free port; binding before the thread starts means port is set before any
    // test reads it.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    // Waits until the server is running, but at most 10 s, so that a failed start cannot hang the
    // tests here.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!srv.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~Server() {
    // The thread stays in listen_after_bind until stop is called, so the join below would
    // otherwise wait forever.
    srv.stop();
    thread.join();
  }
  httptransport::Request Get(int code) const {
    return {"GET", "http://127.0.0.1:" + std::to_string(port) + "/status/" + std::to_string(code), {}, ""};
  }
  httplib::Server srv;
  std::atomic<int> hits{0};
  int port = 0;
  std::thread thread;
};

TEST(Transport, FiveServerErrorsOpenTheBreaker) {
  Server s;
  Fixture f;
  auto t = NewTransport(httptransport::New(), f.b);
  auto ok = t->RoundTrip(Context::Background(), s.Get(404));
  ASSERT_TRUE(ok) << ok.error().Text();
  // A 404 is not counted: if it were, the breaker would open on the fourth error below and reject
  // the fifth.
  EXPECT_EQ(ok->StatusCode, 404);
  for (int i = 0; i < 5; ++i) {
    auto r = t->RoundTrip(Context::Background(), s.Get(i % 2 ? 429 : 503));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, i % 2 ? 429 : 503);
    EXPECT_EQ(r->Body, i % 2 ? "body-429" : "body-503");
  }
  EXPECT_EQ(f.b->State(), kOpen);
  int hits = s.hits.load();
  auto rejected = t->RoundTrip(Context::Background(), s.Get(200));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(Is(rejected.error(), ErrOpen()));
  EXPECT_EQ(s.hits.load(), hits);
  // One trial after the open duration; its success closes the breaker.
  f.clock->Advance(30s);
  auto trial = t->RoundTrip(Context::Background(), s.Get(200));
  ASSERT_TRUE(trial) << trial.error().Text();
  EXPECT_EQ(f.b->State(), kClosed);
  EXPECT_EQ(f.audit.Lines(), (std::vector<std::string>{"circuit.opened {\"reason\":\"max_failures\"}",
                                                     "circuit.half_open {}", "circuit.closed {}"}));
}

TEST(Transport, TransportErrorsCountAndEndedContextDoesNot) {
  int port;
  {
    // The server ends with this scope, so later requests go to a port it no longer listens on.
    Server gone;
    port = gone.port;
  }
  Fixture f;
  auto t = NewTransport(httptransport::New(), f.b);
  httptransport::Request req{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""};
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // Five would be enough to open the breaker if an ended context were recorded.
  for (int i = 0; i < 5; ++i) {
    auto r = t->RoundTrip(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  }
  EXPECT_EQ(f.b->State(), kClosed);
  for (int i = 0; i < 5; ++i) {
    auto r = t->RoundTrip(Context::Background(), req);
    ASSERT_FALSE(r);
    // Even the fifth returns the transport's error, because the breaker opens only after that call
    // has been made.
    EXPECT_FALSE(Is(r.error(), ErrOpen())) << r.error().Text();
  }
  EXPECT_EQ(f.b->State(), kOpen);
}

TEST(Transport, WithoutBreakerPassesThrough) {
  Server s;
  Transport t(httptransport::New(), nullptr);
  for (int i = 0; i < 7; ++i) {
    auto r = t.RoundTrip(Context::Background(), s.Get(500));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(s.hits.load(), 7);
}

}  // namespace
}  // namespace fp::circuitbreaker
