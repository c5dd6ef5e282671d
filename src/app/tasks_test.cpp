/*
 * Exercises the task table, its registration, the signal context and the bounded shutdown with
 * real signals and threads. Signal actions belong to the whole process, so tests raise signals
 * only while a SignalContext is installed and release it before they end; the one signal raised
 * after release goes to a forked child. The registration and shutdown tests capture the JSON log
 * and compare its records with the returned names or report. Tasks in the shutdown tests raise the
 * signal themselves, because RunAndShutdown blocks the test's own thread until one arrives.
 */
#include "app/tasks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "app/latch.h"

using namespace std::chrono_literals;

namespace fp::app {
namespace {

// A null new action makes sigaction only read the current one, so asking does not change what is
// being checked.
void (*Disposition(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// Needed after each raise whose effect is tested: the handler only writes to the pipe, and the
// reader thread cancels the context some time later. The predicate never holds, so the wait ends
// by cancellation or after 10 s, and Done() tells which.
bool WaitCancelled(const Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  ctx.WaitFor(cv, lk, 10s, [] { return false; });
  return ctx.Done();
}

std::vector<nlohmann::json> Parse(const logging::CaptureWriter& w) {
  std::vector<nlohmann::json> out;
  for (const auto& l : w.Lines()) out.push_back(nlohmann::json::parse(l));
  return out;
}

TEST(TaskTable, OrderAndConditions) {
  std::set<std::string_view> unique;
  for (const auto& t : kTaskTable) unique.insert(t.Name);
  // The set drops repeated names, so equal sizes mean no name occurs twice. Bodies are looked up
  // by name, and two entries with one name would share a body.
  EXPECT_EQ(unique.size(), kTaskTable.size());

  auto minimal = WantedTasks(TaskFeatures{});
  // Four of the 30 entries carry a condition: two need inference, one pprof and one the motion
  // heat map. With every feature off, 30 - 4 = 26 remain.
  EXPECT_EQ(minimal.size(), 26u);
  auto all = WantedTasks(TaskFeatures{.InferenceEnabled = true, .PprofListen = true, .MotionHeatmap = true});
  // Must stop the test on a wrong size, since the fixed indices below would otherwise read past
  // the end. With every feature on, an index here equals the position in kTaskTable.
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front(), "audit-bus");
  EXPECT_EQ(all[3], "batchwriter-entities");
  EXPECT_EQ(all[5], "pprof");
  EXPECT_EQ(all[16], "inference");
  EXPECT_EQ(all[17], "motion-mask-derivation");
  EXPECT_EQ(all[25], "heartbeat");
  EXPECT_EQ(all.back(), "sync");
  for (auto name : {"batchwriter-entities", "pprof", "inference", "motion-mask-derivation"}) {
    EXPECT_EQ(std::count(minimal.begin(), minimal.end(), name), 0) << name;
  }
}

TEST(TaskTable, RegisterSkipsAbsentBodiesAndCallsHookBeforeEach) {
  runnersupervisor::Supervisor sup;
  TaskBodies bodies;
  for (const auto& t : kTaskTable) bodies[std::string(t.Name)] = [](const Context&) -> Status { return Ok(); };
  bodies.erase("speedtest");  // a service that does not exist

  std::vector<std::string> hooked;
  auto before = [&](std::string_view name) {
    // The hook runs before the task exists in the supervisor.
    EXPECT_EQ(sup.Status().count(std::string(name)), 0u) << name;
    hooked.emplace_back(name);
  };
  auto registered = RegisterTasks(sup, TaskFeatures{.InferenceEnabled = false, .PprofListen = true}, bodies, before);
  ASSERT_EQ(registered.size(), 26u);  // 26 + pprof - speedtest
  // Inference is off, so batchwriter-entities at table index 3 drops out and the entries after it
  // move up: connectivity from 4 to 3, pprof from 5 to 4.
  EXPECT_EQ(registered[3], "connectivity");
  EXPECT_EQ(registered[4], "pprof");
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "speedtest"), 0);
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "inference"), 0);
  // Equality covers order as well as content: the hook runs once for each registered task and not
  // for those switched off or without a body.
  EXPECT_EQ(hooked, registered);
  EXPECT_EQ(sup.Status().size(), 26u);
  // Registration leaves the signals alone: until the handler is installed
  // they keep their default action.
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
}

// Every task of the table is accounted for in the log exactly once: as
// registered, as switched off (naming the switch) or as having no body.
TEST(TaskTable, RegisterLogsEveryTaskLeftOut) {
  runnersupervisor::Supervisor sup;
  TaskBodies bodies;
  for (const auto& t : kTaskTable) bodies[std::string(t.Name)] = [](const Context&) -> Status { return Ok(); };
  bodies.erase("speedtest");
  bodies["heartbeat"] = nullptr;  // an empty body counts as none
  auto logs = std::make_shared<logging::CaptureWriter>();
  auto log = logging::New("debug", "json", logs);
  ASSERT_TRUE(log);
  auto registered = RegisterTasks(sup, TaskFeatures{.InferenceEnabled = true, .PprofListen = false, .MotionHeatmap = false},
                                  bodies, {}, *log);
  std::map<std::string, std::string> off;  // task -> switch
  std::vector<std::string> no_body;
  std::vector<nlohmann::json> summary;
  for (const auto& j : Parse(*logs)) {
    if (j["msg"] == "task not registered: switched off") {
      EXPECT_EQ(j["level"], "INFO");
      // emplace reports false for a name already in the map, so a second record for the same task
      // fails here.
      EXPECT_TRUE(off.emplace(j["task"], j["switch"]).second) << j;
    } else if (j["msg"] == "task not registered: no body") {
      EXPECT_EQ(j["level"], "WARN");
      no_body.push_back(j["task"]);
    } else if (j["msg"] == "tasks registered") {
      summary.push_back(j);
    }
  }
  EXPECT_EQ(off, (std::map<std::string, std::string>{{"pprof", "PELLWORTH_PPROF_LISTEN"},
                                                      {"motion-mask-derivation", "PELLWORTH_MOTION_HEATMAP_ENABLED"}}));
  // Records follow table order, not the order in which the bodies were removed: speedtest stands
  // before heartbeat.
  EXPECT_EQ(no_body, (std::vector<std::string>{"speedtest", "heartbeat"}));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["count"], 26);
  std::string joined;
  for (const auto& n : registered) joined += (joined.empty() ? "" : ",") + n;
  EXPECT_EQ(summary[0]["tasks"], joined);
  // The three outcomes must add up to the table: 26 registered + 2 switched off + 2 without a body
  // = 30.
  EXPECT_EQ(registered.size() + off.size() + no_body.size(), kTaskTable.size());
}

TEST(SignalContext, FirstSignalCancelsLaterOnesAreAbsorbed) {
  auto sc = SignalContext::Install();
  ASSERT_TRUE(sc.has_value()) << sc.error().Text();
  EXPECT_FALSE((*sc)->ctx().Done());
  // The refused call returns before it touches the pipe or the signal actions, so the first
  // installation keeps working.
  EXPECT_FALSE(SignalContext::Install().has_value());  // one at a time

  raise(SIGTERM);
  ASSERT_TRUE(WaitCancelled((*sc)->ctx()));
  EXPECT_EQ((*sc)->Signal(), SIGTERM);
  raise(SIGINT);  // absorbed: the process goes on
  raise(SIGTERM);
  // The reader stores a signal only while the stored value is 0, so this holds whether or not it
  // has read the two later bytes yet.
  EXPECT_EQ((*sc)->Signal(), SIGTERM);
  // Resets the unique_ptr inside the result, which runs the destructor: it restores the saved
  // actions, then stops and joins the reader.
  sc->reset();
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);

  // A fresh installation starts uncancelled, whatever came before.
  auto again = SignalContext::Install();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->ctx().Done());
  raise(SIGINT);
  ASSERT_TRUE(WaitCancelled((*again)->ctx()));
  EXPECT_EQ((*again)->Signal(), SIGINT);
}

// The last signal has to kill a process, so the sequence runs in a forked child. Exit codes 10 to
// 13 tell which step went wrong there.
TEST(SignalContext, AfterReleaseSignalsEndTheProcessAgain) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    {
      auto sc = SignalContext::Install();
      if (!sc) _exit(10);
      raise(SIGINT);
      if (!WaitCancelled((*sc)->ctx())) _exit(11);
    }
    // Sent only after the inner scope has destroyed the context, so the parent can tell a death
    // after release from an earlier one.
    const char ok = 'k';
    if (write(p[1], &ok, 1) != 1) _exit(12);
    raise(SIGTERM);  // default action again
    _exit(13);
  }
  // With the parent's write end closed, a child that dies early gives end of file, and the read
  // below returns 0 instead of blocking.
  close(p[1]);
  char got = 0;
  EXPECT_EQ(read(p[0], &got, 1), 1);
  EXPECT_EQ(got, 'k');
  close(p[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(RunAndShutdown, StuckTaskIsReportedAfterTheDrainTime) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  logging::Logger log(logging::Level::Debug, logging::Format::JSON, logs);
  runnersupervisor::Supervisor sup(runnersupervisor::Options{.Logger = log, .FirstBackoff = 1ms});
  // The polite task must stop within the drain time, so it is not short:
  // the stuck task takes all of it.
  Latch latch;  // the stuck task waits on it, ignoring its context
  std::atomic<int> stuck_runs{0};
  sup.Start("stuck", [&](const Context&) -> Status {
    // The second attempt raises the signals, so the status must show exactly one restart and the
    // log one crash. The 1 ms first backoff keeps the retry short.
    if (++stuck_runs == 1) return Fail("first attempt fails");  // one restart
    raise(SIGTERM);
    raise(SIGINT);  // a second signal during the drain changes nothing
    latch.Wait();   // ignores cancellation
    return Ok();
  });
  sup.Start("polite", [](const Context& ctx) -> Status {
    ctx.WaitDone();
    return ctx.Err();
  });

  int probes_stopped = 0;
  bool complete_before_probes = false;
  auto report = RunAndShutdown(sup, ShutdownOptions{.DrainTimeout = 3s,
                                                    .StopProbeStreams =
                                                        [&] {
                                                          ++probes_stopped;
                                                          // Notes whether the final record was already logged
                                                          // when the probe streams are stopped; it has to come
                                                          // after them.
                                                          complete_before_probes =
                                                              logs->Count("shutdown complete") > 0;
                                                        },
                                                    .Logger = log});
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_TRUE(report->TasksStillRunning);
  EXPECT_EQ(probes_stopped, 1);
  EXPECT_FALSE(complete_before_probes);
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);

  std::vector<std::string> msgs;
  for (const auto& j : Parse(*logs)) {
    std::string msg = j["msg"];
    // Keeps only messages that begin with "shutdown"; the supervisor's own records share this log.
    if (msg.rfind("shutdown", 0) != 0) continue;
    msgs.push_back(msg);
    if (msg == "shutdown: task still running") {
      EXPECT_EQ(j["level"], "WARN");
      EXPECT_EQ(j["name"], "stuck");
      EXPECT_EQ(j["restarts"], 1);
    } else if (msg == "shutdown: supervisor drain exceeded 15s, proceeding with stuck tasks") {
      EXPECT_EQ(j["level"], "WARN");
    } else {
      EXPECT_EQ(j["level"], "INFO");
    }
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"shutdown: supervisor drain exceeded 15s, proceeding with stuck tasks",
                                            "shutdown: task still running", "shutdown complete"}));

  // The stuck thread still holds the supervisor; once it lets go the drain
  // watcher ends and everything may be destroyed.
  latch.Raise();
  // Raising the latch has to come first: this call, like the report's destructor, joins the
  // watcher, which waits for the stuck task.
  report->WaitDrained();
  EXPECT_FALSE(sup.Status().at("stuck").Running);
  EXPECT_EQ(logs->Count("supervised task crashed"), 1);
}

// A raise that lands just as the wait begins still counts as raised: the
// clean drain once logged a drain time-out this way.
TEST(Latch, RaiseAsTheWaitStartsIsSeen) {
  for (int i = 0; i < 2000; ++i) {
    Latch l;
    // Declared after the latch, so it is destroyed first and joins its thread while the latch
    // still exists. Many short rounds give the raise a chance to land at different points of the
    // wait.
    std::jthread raiser([&] { l.Raise(); });
    ASSERT_TRUE(l.WaitFor(std::chrono::seconds(30))) << "round " << i;
  }
}

TEST(RunAndShutdown, CleanDrainLogsNoWarnings) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  logging::Logger log(logging::Level::Debug, logging::Format::JSON, logs);
  runnersupervisor::Supervisor sup(runnersupervisor::Options{.Logger = log});
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  auto hit = [&] {
    std::lock_guard lk(mu);
    ++runs;
    cv.notify_all();
  };
  sup.Start("returns-at-once", [&](const Context&) -> Status {
    hit();
    return Ok();
  });
  sup.Start("waiter", [&](const Context& ctx) -> Status {
    hit();
    ctx.WaitDone();
    return ctx.Err();
  });
  sup.Start("signaller", [&](const Context& ctx) -> Status {
    {
      // Signal only once the others have started: a task whose context has
      // already ended is not run at all.
      std::unique_lock lk(mu);
      // Two hits mean both other tasks have started; the signaller's own hit below makes the total
      // of 3 checked at the end.
      cv.wait_for(lk, 10s, [&] { return runs >= 2; });
    }
    hit();
    raise(SIGINT);
    ctx.WaitDone();
    return ctx.Err();
  });
  auto report = RunAndShutdown(sup, ShutdownOptions{.DrainTimeout = 10s, .Logger = log});
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->TasksStillRunning);
  EXPECT_EQ(runs, 3);
  // The colon matters: it matches the drain warnings but not "shutdown complete", which is counted
  // separately.
  EXPECT_EQ(logs->Count("shutdown: "), 0);
  EXPECT_EQ(logs->Count("shutdown complete"), 1);
  EXPECT_EQ(logs->Count("supervised task"), 0);
  for (const auto& [name, st] : sup.Status()) EXPECT_FALSE(st.Running) << name;
}

}  // namespace
}  // namespace fp::app
