// The small helpers every package shares: each one's rule, once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/data_paths.h"
#include "core/platform_url.h"
#include "core/retry_after.h"
#include "core/spawn.h"
#include "core/system.h"
#include "core/timefmt.h"

namespace fp {
namespace {

using namespace std::chrono_literals;

// A private directory for one test, removed at the end.
class HelpersDir {
 public:
  // mkdtemp fills in the XXXXXX inside tmpl itself. On failure path_ is left empty, which a test
  // must check before it builds paths on it.
  HelpersDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fp-core-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~HelpersDir() {
    // The error_code overload reports a failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied, because the setenv below may invalidate the pointer getenv returned. An unset
    // variable stays distinct from an empty one, so the destructor can unset it again.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void WriteScript(const std::filesystem::path& p, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // chmod sets its mode, which the umask does not trim.
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  ::chmod(p.c_str(), mode);
}

TEST(LookPath, FindsExecutablesOnAbsoluteEntriesOnly) {
  HelpersDir dir;
  // With an empty path the "bin" below would be made in the current directory, so the test stops
  // here.
  ASSERT_FALSE(dir.path().empty());
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  WriteScript(bin / "tool", 0755);
  WriteScript(bin / "plain", 0644);
  // A directory with its execute bits set, so a check of the mode bits alone would take it for a
  // program.
  std::filesystem::create_directories(bin / "adir");
  ::chmod((bin / "adir").c_str(), 0755);
  // A relative entry and the empty one (the current directory) are skipped.
  ScopedEnv path("PATH", "relative::" + bin.string());

  auto found = LookPath("tool");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (bin / "tool").string());

  // A bare name is searched for and its error names $PATH; a name with a slash is tried as a path
  // of its own, with another error text.
  struct Case {
    const char* name;
    std::string file;
    std::string want_error;
  };
  const Case cases[] = {
      {"not executable", "plain", R"(exec: "plain": executable file not found in $PATH)"},
      {"a directory", "adir", R"(exec: "adir": executable file not found in $PATH)"},
      {"absent", "nothing-here", R"(exec: "nothing-here": executable file not found in $PATH)"},
      {"a path not executable", (bin / "plain").string(),
       "exec: \"" + (bin / "plain").string() + "\": not an executable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookPath(c.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
  auto direct = LookPath((bin / "tool").string());
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (bin / "tool").string());
}

TEST(HostName, IsTheKernelsName) {
  // One byte is held back from gethostname, so the zeroed buffer ends in a terminator even when a
  // long name is cut.
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(HostName(), std::string(buf));
  EXPECT_FALSE(HostName().empty());
}

TEST(RetryAfter, ReadsSecondsAndDatesWithOneRule) {
  // A fixed time of 10:20:30 keeps the date cases exact: 10:21:00 lies 30 s ahead, 10:20:00 lies
  // 30 s behind.
  const SysTime now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 20min + 30s;
  // Seconds, with a sign or a fraction, clamped to the longest wait; a
  // negative number reads as no value (it would mean retrying at once).
  const std::map<std::string, Duration> seconds = {
      {"120", 120s},         {" 2 ", 2s},
      {"+7", 7s},            {"-3", kDefaultRetryAfter},
      {"-0", 0s},            {"-99999999999999", kDefaultRetryAfter},
      {"1.5", 1500ms},       {"99999999999999", kMaxRetryAfter},
  };
  for (const auto& [value, want] : seconds) EXPECT_EQ(ParseRetryAfter(value, now), want) << "seconds " << value;
  // The three date forms, as the time left (negative once past).
  const std::map<std::string, Duration> dates = {
      {"Wed, 01 May 2024 10:21:00 GMT", 30s},
      {"Wednesday, 01-May-24 10:21:00 GMT", 30s},
      {"Wed May  1 10:21:00 2024", 30s},
      {"Wed, 01 May 2024 10:20:00 GMT", -30s},
      {"Wed, 01 May 2030 10:20:00 GMT", kMaxRetryAfter},
  };
  // A past date keeps its negative wait, unlike a negative number of seconds, which gives the
  // default.
  for (const auto& [value, want] : dates) EXPECT_EQ(ParseRetryAfter(value, now), want) << "date " << value;
  // Nothing readable: the default wait.
  for (const char* value : {"", "   ", "soon", "1e3", "120s", "Wed, 01 May 2024"}) {
    // "1e3" and "120s" begin with a number yet count as unreadable: the whole value must fit, not
    // just its start.
    EXPECT_EQ(ParseRetryAfter(value, now), kDefaultRetryAfter) << "unreadable '" << value << "'";
  }
}

TEST(NeverTime, IsTheZeroTimeOfYearOneBothWays) {
  // A default SysTime stands for never and is written as year one. IsNeverTime accepts other
  // spellings of that instant, such as nine zero decimals with +00:00, but not one second later.
  EXPECT_EQ(FormatRFC3339OrZero(SysTime{}), kNeverTime);
  EXPECT_EQ(kNeverTime, "0001-01-01T00:00:00Z");
  EXPECT_TRUE(IsNeverTime("0001-01-01T00:00:00Z"));
  EXPECT_TRUE(IsNeverTime("0001-01-01T00:00:00.000000000+00:00"));
  EXPECT_FALSE(IsNeverTime("0001-01-01T00:00:01Z"));
  EXPECT_FALSE(IsNeverTime("2024-01-01T00:00:00Z"));
  EXPECT_FALSE(IsNeverTime(""));
}

TEST(PlatformAgentURL, EscapesTheAgentIDAsOneSegment) {
  EXPECT_EQ(PlatformAgentURL("https://p", "es-1", "tuning/upload"), "https://p/v1/sensors/edge-servers/es-1/tuning/upload");
  // The slash and question mark in the id become %2F and %3F, while the slash in a suffix such as
  // tuning/upload stays a separator.
  EXPECT_EQ(PlatformAgentURL("https://p", "es/1?x", "config"), "https://p/v1/sensors/edge-servers/es%2F1%3Fx/config");
}

TEST(EventBlobDir, LiesBelowTheDataDirectory) {
  EXPECT_EQ(EventBlobDir("/var/lib/agent"), "/var/lib/agent/blobs/events");
  EXPECT_EQ(EventBlobDir("/var/lib/agent/"), "/var/lib/agent/blobs/events");
}

// A read error ends the loop just as end of file does, so it shows only as missing text. On a pipe
// the end comes once every copy of the write end is closed.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(SpawnChild, GivesThePipesAskedForAndReapsTheExit) {
  // The progress pipe is the child's descriptor 3. Each output is a few bytes and fits in its
  // pipe, so the pipes can be drained one after another without stalling the child.
  auto child = SpawnChild({"sh", "-c", "echo out; echo err >&2; echo prog >&3; exit 3"},
                          SpawnOptions{.Stdout = ChildStream::kPipe,
                                       .Stderr = ChildStream::kPipe,
                                       .ProgressPipe = true,
                                       .CloseOthers = true});
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(ReadAll(child->Stdout.get()), "out\n");
  EXPECT_EQ(ReadAll(child->Stderr.get()), "err\n");
  EXPECT_EQ(ReadAll(child->Progress.get()), "prog\n");
  ASSERT_TRUE(AwaitChildEnd(child->PidFd.get(), 30s));
  // The result is a raw wait status: WIFEXITED must hold before WEXITSTATUS means anything.
  const int st = ReapChild(child->Pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
}

TEST(SpawnChild, StandardInputIsEmptyAndClosedOthersStayClosed) {
  // An inherited descriptor without close-on-exec does not reach the child.
  int leak = ::dup(1);
  ASSERT_GE(leak, 0);
  // read fails at once on an empty standard input, which prints none. The /proc/self/fd entry
  // exists only if the descriptor reached the child.
  const std::string probe = "read -r line && echo got || echo none; [ -e /proc/self/fd/" + std::to_string(leak) +
                            " ] && echo open || echo closed";
  auto child = SpawnChild({"sh", "-c", probe}, SpawnOptions{.Stdout = ChildStream::kPipe, .CloseOthers = true});
  ::close(leak);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(ReadAll(child->Stdout.get()), "none\nclosed\n");
  ASSERT_TRUE(AwaitChildEnd(child->PidFd.get(), 30s));
  EXPECT_NE(ReapChild(child->Pid), -1);
}

TEST(SpawnChild, AMissingProgramIsAnErrorWithNothingLeftOpen) {
  auto child = SpawnChild({"fp-no-such-program-anywhere"}, SpawnOptions{.Stdout = ChildStream::kPipe});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Text(), R"(exec: "fp-no-such-program-anywhere": no such file or directory)");
  EXPECT_EQ(SpawnChild({}, SpawnOptions{}).error().Text(), "start: empty argument list");
}

// The signal that ended a child running script once StopChild was done.
int StoppedBy(const char* script) {
  auto child = SpawnChild({"sh", "-c", script}, SpawnOptions{.Stdout = ChildStream::kPipe});
  // ASSERT macros return without a value, so a function returning int needs ADD_FAILURE. 0 is no
  // signal number, so the caller's comparison fails too.
  if (!child) {
    ADD_FAILURE() << child.error().Text();
    return 0;
  }
  // Wait for the script's set-up (its trap) before asking it to stop.
  char buf[6] = {};
  // "ready" and its newline make 6 bytes.
  EXPECT_EQ(::read(child->Stdout.get(), buf, sizeof buf), 6);
  const int st = StopChild(child->Pid, child->PidFd.get(), 300ms, 30s);
  if (st == -1 || !WIFSIGNALED(st)) {
    ADD_FAILURE() << "status " << st;
    return 0;
  }
  return WTERMSIG(st);
}

TEST(StopChild, TerminatesThenKillsOneThatIgnoresTheRequest) {
  // exec puts sleep in the shell's place, so SIGTERM ends the watched process itself. The second
  // script ignores SIGTERM and loops, so it takes SIGKILL to end it.
  EXPECT_EQ(StoppedBy("echo ready; exec sleep 600"), SIGTERM);
  EXPECT_EQ(StoppedBy("trap '' TERM; echo ready; while :; do sleep 1; done"), SIGKILL);
}

}  // namespace
}  // namespace fp
