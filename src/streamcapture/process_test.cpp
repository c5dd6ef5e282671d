#include "streamcapture/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "testing/cameras.h"
#include "testing/tempdir.h"

namespace fp::streamcapture {
namespace {

TEST(ChildProcess, ExitStatusAndMaskedStderr) {
  auto c = ChildProcess::Start(
      {"/bin/sh", "-c", "echo out; echo 'open rtsp://admin:pa#ss@10.0.0.9/x failed' >&2; echo >&2; exit 3"});
  ASSERT_TRUE(c) << c.error().Text();
  PipeReader in(Context::Background(), (*c)->StdoutFd());
  std::uint8_t buf[16];
  auto n = in.ReadFull(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "out\n");
  auto st = (*c)->Wait();
  EXPECT_EQ(st.Text(), "exit status 3");
  EXPECT_EQ((*c)->LastStderrLine(), "open rtsp://***:***@10.0.0.9/x failed");
  // The child is reaped: signalling it is a no-op.
  (*c)->Signal(SIGKILL);
}

TEST(ChildProcess, TerminateEscalatesToKill) {
  // The shell ignores SIGTERM and so does the sleep it runs.
  auto c = ChildProcess::Start({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 30"});
  ASSERT_TRUE(c);
  PipeReader in(Context::Background(), (*c)->StdoutFd());
  std::uint8_t buf[6];
  ASSERT_TRUE(in.ReadFull(buf, sizeof buf));
  auto st = (*c)->Terminate(std::chrono::milliseconds(200));
  EXPECT_EQ(st.Text(), "signal: killed");
}

TEST(ChildProcess, InheritsNoOtherDescriptors) {
  int devnull = ::open("/dev/null", O_RDONLY);
  int leak = ::fcntl(devnull, F_DUPFD, 60);  // without close-on-exec
  ::close(devnull);
  ASSERT_GE(leak, 60);
  auto r = RunProgram(Context::Background(), {"/bin/sh", "-c", "ls /proc/self/fd"}, std::chrono::seconds(10));
  ::close(leak);
  ASSERT_TRUE(r) << r.error().Text();
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(r->Stdout.find(std::to_string(leak) + "\n"), std::string::npos) << r->Stdout;
}

// The progress pipe's reports are counted and the newest frame count kept,
// so the stall watchdog can tell a report that delivered frames from one
// that did not.
TEST(ChildProcess, ProgressReportsAndFrameCount) {
  ChildOptions o;
  o.ProgressPipe = true;
  auto c = ChildProcess::Start(
      {"/bin/sh", "-c", "printf 'frame=3\nfps=0.0\nprogress=continue\nframe=3\nprogress=continue\nframe=x\n' >&3"},
      std::move(o));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Wait().Success());
  EXPECT_EQ((*c)->ProgressReports(), 2u);
  EXPECT_EQ((*c)->ProgressFrame(), 3);  // an unreadable count changes nothing
}

TEST(ChildProcess, StartFailure) {
  auto c = ChildProcess::Start({"/nonexistent/ffmpeg"});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("no such file"), std::string::npos) << c.error().Text();
}

TEST(PipeReader, ContextEndsTheWait) {
  auto c = ChildProcess::Start({"/bin/sh", "-c", "exec sleep 30"});
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  PipeReader in(ctx.ctx, (*c)->StdoutFd());
  std::uint8_t b;
  auto r = in.ReadFull(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_EQ((*c)->Terminate().Text(), "signal: terminated");
}

TEST(RunProgram, TimeoutKills) {
  auto r = RunProgram(Context::Background(), {"/bin/sh", "-c", "exec sleep 30"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signal: killed");
  auto ok = RunProgram(Context::Background(), {"/bin/echo", "hello"}, std::chrono::seconds(10));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Stdout, "hello\n");
}

// A child that closes its output and then hangs (an ffprobe stuck on its
// way out) is killed at the run's deadline, and when the caller's context
// ends; the run never waits for it unbounded.
TEST(RunProgram, ChildHungAfterItsOutputIsKilled) {
  const std::string hang = "echo '[STREAM]'; exec >&-; echo closed >&2; exec sleep 60";
  const auto started = std::chrono::steady_clock::now();
  // The shell must write "closed" before the deadline, so it is not short.
  auto r = RunProgram(Context::Background(), {"/bin/sh", "-c", hang}, std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signal: killed: closed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  // The context ends while the run waits for the exit.
  fp::testing::TempDir dir;
  const std::string marker = dir.file("closed");
  std::stop_source stop;
  std::optional<Result<RunOutput>> got;
  std::jthread run([&] {
    got = RunProgram(Context::FromStopToken(stop.get_token()),
                     {"/bin/sh", "-c", "exec >&-; touch " + marker + "; exec sleep 60"}, std::chrono::minutes(5));
  });
  ASSERT_TRUE(fp::testing::Eventually([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(20)));
  stop.request_stop();
  run.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), "signal: killed");
}

}  // namespace
}  // namespace fp::streamcapture
