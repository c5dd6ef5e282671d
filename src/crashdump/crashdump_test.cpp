#include "crashdump/crashdump.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/files.h"
#include "core/thread_name.h"
#include "testing/audit_recorder.h"
#include "testing/tempdir.h"

namespace fp::crashdump {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Touch(const fs::path& p, int64_t unix_seconds) {
  std::ofstream(p) << "";
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds))));
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanAndAudit, MissingDirectoryCountsZero) {
  fp::testing::TempDir tmp;
  fp::testing::AuditRecorder a;
  auto n = ScanAndAudit(tmp.file("crashes"), a.Func());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->Found, 0);
  EXPECT_TRUE(a.Entries().empty());
}

TEST(ScanAndAudit, AuditsOnlyCrashFilesInNameOrder) {
  fp::testing::TempDir tmp;
  fs::path dir = tmp.path() / "crashes";
  fs::create_directories(dir);
  Touch(dir / "crash-2-200.log", 1700000000);
  std::ofstream(dir / "crash-1-100.log") << "fatal signal 11\n";
  fs::last_write_time(dir / "crash-1-100.log",
                      fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1600000000))));
  Touch(dir / "crash-3-300.txt", 1700000000);   // other extension
  fs::create_directories(dir / "crash-4-400.log");  // a directory
  Touch(dir / "notes.log", 1700000000);
  // Without an audit function the files are counted, and left for a start
  // that audits them.
  EXPECT_EQ(ScanAndAudit(dir.string(), nullptr)->Found, 2);
  fp::testing::AuditRecorder a;
  auto n = ScanAndAudit(dir.string(), a.Func());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Found, 2);
  EXPECT_EQ(n->MarkError, "");
  ASSERT_EQ(a.Size(), 2u);
  EXPECT_EQ(a.Entries()[0].Kind, "runtime.crash_recovered");
  EXPECT_EQ(a.Entries()[0].Payload, R"({"file":"crash-1-100.log","size_bytes":16,"when":"2020-09-13T12:26:40Z"})");
  EXPECT_EQ(a.Entries()[1].Payload, R"({"file":"crash-2-200.log","size_bytes":0,"when":"2023-11-14T22:13:20Z"})");
  // Audited once: the files stay, under their audited names, with their
  // content and times, and the next scan neither counts nor audits them.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"crash-1-100.audited.log", "crash-2-200.audited.log",
                                                  "crash-3-300.txt", "crash-4-400.log", "notes.log"}));
  EXPECT_EQ(*ReadFile((dir / "crash-1-100.audited.log").string()), "fatal signal 11\n");
  EXPECT_EQ(fs::last_write_time(dir / "crash-1-100.audited.log"),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1600000000))));
  fp::testing::AuditRecorder again;
  EXPECT_EQ(ScanAndAudit(dir.string(), again.Func())->Found, 0);
  EXPECT_EQ(again.Size(), 0u);
}

// A file that cannot be given its audited name (one of that name is there
// already) is audited and counted, and the failure said: the next start
// audits it once more rather than never.
TEST(ScanAndAudit, SaysWhenAFileCannotBeMarked) {
  fp::testing::TempDir tmp;
  fs::path dir = tmp.path();
  Touch(dir / "crash-1-100.log", 1700000000);
  Touch(dir / "crash-1-100.audited.log", 1700000000);
  fp::testing::AuditRecorder a;
  auto n = ScanAndAudit(dir.string(), a.Func());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Found, 1);
  EXPECT_EQ(a.Size(), 1u);
  EXPECT_TRUE(n->MarkError.starts_with("crashdump: mark audited " + (dir / "crash-1-100.log").string() + ": "))
      << n->MarkError;
  EXPECT_TRUE(fs::exists(dir / "crash-1-100.log"));
}

TEST(ScanAndAudit, AuditedNames) {
  const std::pair<const char*, bool> cases[] = {
      {"crash-7-100.audited.log", true}, {"crash-7-100.log", false},         {"crash-.audited.log", false},
      {"crash-7.audited.txt", false},     {"notes.audited.log", false},      {"crash-7-100.audited.log.log", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsAuditedCrashFileName(name), want) << name;
}

TEST(ScanAndAudit, UnreadableDirectoryFails) {
  fp::testing::TempDir tmp;
  std::ofstream(tmp.file("plain")) << "x";
  auto n = ScanAndAudit(tmp.file("plain"), nullptr);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Text().starts_with("crashdump: read dir: ")) << n.error().Text();
}

TEST(Setup, CreatesTheDirectoryAndOneEmptyFile) {
  fp::testing::TempDir tmp;
  auto clock = std::make_shared<ManualClock>(SysTime(std::chrono::seconds(1700000123)));
  fs::path dir = tmp.path() / "data" / "crashes";
  ASSERT_TRUE(crashdump::Setup(dir.string(), clock));
  std::string want = "crash-" + std::to_string(::getpid()) + "-1700000123.log";
  EXPECT_EQ(Names(dir), std::vector<std::string>{want});
  EXPECT_EQ(CurrentFile(), (dir / want).string());
  struct stat st;
  ASSERT_EQ(::stat((dir / want).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  EXPECT_EQ(crashdump::Setup("", clock).error().Text(), "crashdump: empty dir");
}

TEST(Setup, FailsWhenTheDirectoryIsAFile) {
  fp::testing::TempDir tmp;
  std::ofstream(tmp.file("crashes")) << "x";
  auto st = crashdump::Setup(tmp.file("crashes"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("crashdump: mkdir " + tmp.file("crashes") + ": ")) << st.error().Text();
}

TEST(RotateOld, KeepsTheNewest) {
  struct Case {
    int files;
    int keep;
    int left;
  } cases[] = {{11, 10, 10}, {12, 10, 10}, {3, 10, 3}, {3, 0, 1}, {3, -5, 1}};
  for (const auto& c : cases) {
    fp::testing::TempDir tmp;
    fs::path dir = tmp.path();
    for (int i = 0; i < c.files; ++i) {
      // Names in the reverse order of their times: removal goes by time.
      Touch(dir / ("crash-" + std::to_string(100 - i) + "-1.log"), 1700000000 + i);
    }
    Touch(dir / "crash-x.txt", 1);
    fs::create_directories(dir / "crash-old.log");
    ASSERT_TRUE(RotateOld(dir.string(), c.keep));
    auto names = Names(dir);
    EXPECT_EQ(static_cast<int>(names.size()), c.left + 2) << c.files << "/" << c.keep;
    EXPECT_TRUE(fs::exists(dir / "crash-x.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "crash-old.log"));
    // The newest one (highest time) always stays; the oldest goes when over.
    EXPECT_TRUE(fs::exists(dir / ("crash-" + std::to_string(100 - (c.files - 1)) + "-1.log")));
    if (c.files > std::max(c.keep, 1)) {
      EXPECT_FALSE(fs::exists(dir / "crash-100-1.log"));
    }
  }
  EXPECT_TRUE(RotateOld("/nonexistent/crashes", 10));
}

// Starts in a row, as start-up runs them: the ones whose run ended cleanly
// leave nothing; each run that did not leaves its (empty) file, audited and
// counted by the next start only; the newest 10 files stay.
TEST(Restarts, EachRunThatDidNotEndCleanlyIsAuditedOnce) {
  fp::testing::TempDir tmp;
  std::string dir = tmp.file("crashes");
  auto clock = std::make_shared<ManualClock>(SysTime(std::chrono::seconds(1700000000)));
  fp::testing::AuditRecorder a;
  int found = 0;
  for (int start = 1; start <= 14; ++start) {
    SCOPED_TRACE(start);
    auto scan = ScanAndAudit(dir, a.Func());
    ASSERT_TRUE(scan) << scan.error().Text();
    // Runs 1 and 2 ended cleanly; every later one was killed.
    EXPECT_EQ(scan->Found, start <= 3 ? 0 : 1);
    found += scan->Found;
    ASSERT_TRUE(crashdump::Setup(dir, clock));
    // Distinct modification times, one second apart, like separate runs.
    fs::last_write_time(CurrentFile(), fs::file_time_type::clock::from_sys(clock->Now()));
    ASSERT_TRUE(RotateOld(dir, kKeptCrashFiles));
    if (start <= 2) {
      ASSERT_TRUE(EndCleanly());
    }
    clock->Advance(1s);
  }
  EXPECT_EQ(found, 11);
  EXPECT_EQ(a.Size(), 11u);
  for (const auto& payload : a.Payloads("runtime.crash_recovered")) {
    EXPECT_NE(payload.find("\"size_bytes\":0,"), std::string::npos) << payload;
  }
  // The newest 10: this run's file and 9 audited ones.
  auto names = Names(dir);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return IsAuditedCrashFileName(n); }), 9);
  EXPECT_EQ(ScanAndAudit(dir, a.Func())->Found, 1);
}

// A run that ends cleanly takes its file away only when nothing was written
// to it; fatal output after that still reaches standard error.
TEST(EndCleanly, RemovesThisRunsFileWhenEmpty) {
  struct Case {
    const char* name;
    std::string written;
    bool stays;
  } cases[] = {{"empty", "", false}, {"written", "fatal signal 6 (SIGABRT)\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::testing::TempDir tmp;
    const std::string dir = tmp.file("crashes");
    ASSERT_TRUE(crashdump::Setup(dir));
    const std::string file = CurrentFile();
    // Into the same file the handlers hold open.
    if (!c.written.empty()) std::ofstream(file, std::ios::app) << c.written;
    ASSERT_TRUE(EndCleanly());
    EXPECT_EQ(fs::exists(file), c.stays);
    EXPECT_EQ(CurrentFile(), "");
    // Nothing more to do.
    EXPECT_TRUE(EndCleanly());
  }
}

// Runs body in a child process that set up its crash file in dir; returns
// the file's content after the child died.
std::string CrashInChild(const std::string& dir, void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!crashdump::Setup(dir)) ::_exit(90);
    body();
    ::_exit(91);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 90 || WEXITSTATUS(status) == 91 || WEXITSTATUS(status) == 0))
      << "child status " << status;
  std::string text;
  for (const auto& e : fs::directory_iterator(dir)) text += *ReadFile(e.path().string());
  return text;
}

TEST(FatalOutput, SignalWritesReportWithBacktrace) {
  fp::testing::TempDir tmp;
  std::string text = CrashInChild(tmp.str(), [] { ::raise(SIGSEGV); });
  EXPECT_NE(text.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << text;
  EXPECT_NE(text.find("backtrace:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pid "), std::string::npos) << text;
}

TEST(FatalOutput, UncaughtExceptionWritesItsText) {
  fp::testing::TempDir tmp;
  std::string text = CrashInChild(tmp.str(), [] {
    std::thread([] { throw std::runtime_error("decoder state lost"); }).join();
  });
  EXPECT_NE(text.find("terminate called: uncaught exception: decoder state lost"), std::string::npos) << text;
  EXPECT_NE(text.find("(SIGABRT)"), std::string::npos) << text;
}

// The marker of the crashing thread names its model in the report; a
// marker that ended, or one on another thread, does not.
TEST(FatalOutput, ReportNamesTheModelOfTheCrashingThread) {
  struct Case {
    const char* name;
    void (*body)();
    const char* want;  // empty: no model line
  };
  const Case cases[] = {
      {"marked thread", [] {
         ModelMarker m("coco-detection");
         ::raise(SIGSEGV);
       },
       "\nrunning model \"coco-detection\"\n"},
      {"nested marker restores the outer name", [] {
         ModelMarker outer("plate-ocr");
         { ModelMarker inner("face-detection"); }
         ::raise(SIGSEGV);
       },
       "\nrunning model \"plate-ocr\"\n"},
      {"ended marker", [] {
         { ModelMarker m("coco-detection"); }
         ::raise(SIGSEGV);
       },
       ""},
      {"marker on another thread", [] {
         ModelMarker m("coco-detection");
         std::thread([] { ::raise(SIGSEGV); }).join();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::testing::TempDir tmp;
    std::string text = CrashInChild(tmp.str(), c.body);
    EXPECT_NE(text.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << text;
    if (*c.want != '\0') {
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("running model"), std::string::npos) << text;
    }
  }
}

// Runaway recursion until the thread's stack is used up. The flag keeps
// the compiler from proving the recursion endless.
volatile bool g_never = false;
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_never) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// Takes away the signal stack a sanitizer gives each thread it starts, so
// that the stack the thread ends up with is the agent's own.
void DropSignalStack() {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
}

// A stack overflow leaves a report, whichever of the agent's threads runs
// out of stack: the one that set the crash file up, a thread that names
// itself as it starts, one started through NamedThread.
TEST(FatalOutput, StackOverflowWritesAReport) {
  struct Case {
    const char* name;
    void (*body)();
    const char* thread;
  };
  const Case cases[] = {
      {"start-up thread", [] { (void)Recurse(0); }, ""},
      {"thread that names itself", [] {
         std::thread([] {
           DropSignalStack();
           NameThread("overflow-self");
           (void)Recurse(0);
         }).join();
       },
       "thread \"overflow-self\""},
      {"named thread", [] { NamedThread("overflow-named", [] { (void)Recurse(0); }).join(); },
       "thread \"overflow-named\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::testing::TempDir tmp;
    std::string text = CrashInChild(tmp.str(), c.body);
    EXPECT_NE(text.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.thread), std::string::npos) << text;
  }
}

// A crash at every start, more often than the files kept: the starts
// leave the newest few files, each with its report.
TEST(FatalOutput, RepeatedCrashesKeepTheNewestReports) {
  fp::testing::TempDir tmp;
  const std::string dir = tmp.file("crashes");
  constexpr int kKeep = 3;
  std::vector<std::string> made;
  for (int start = 0; start < kKeep + 3; ++start) {
    ASSERT_TRUE(RotateOld(dir, kKeep));
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!crashdump::Setup(dir)) ::_exit(90);
      NamedThread("overflow", [] { (void)Recurse(0); }).join();
      ::_exit(91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 90) << status;
    // This run's file: the one not seen before, dated a second after the last.
    for (const auto& name : Names(dir)) {
      if (std::find(made.begin(), made.end(), name) != made.end()) continue;
      made.push_back(name);
      fs::last_write_time(fs::path(dir) / name, fs::file_time_type::clock::from_sys(
                                                    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + start))));
    }
  }
  ASSERT_TRUE(RotateOld(dir, kKeep));
  ASSERT_EQ(made.size(), static_cast<std::size_t>(kKeep + 3));
  std::vector<std::string> want(made.end() - kKeep, made.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir), want);
  for (const auto& name : want) {
    auto text = ReadFile(dir + "/" + name);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("fatal signal 11 (SIGSEGV)"), std::string::npos) << name;
  }
}

// What a start claims from earlier runs' crash files: a named model once,
// with the file marked and its time kept for the crash audits and the
// rotation.
TEST(ClaimCrashedModels, ClaimsEachNamedModelOnce) {
  fp::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    fs::last_write_time(dir / name, fs::file_time_type::clock::from_sys(
                                        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
  };
  const std::string head = "fatal signal 11 (SIGSEGV) code 0\npid 7 tid 8 thread \"w\"\n";
  put("crash-1-100.log", head + "running model \"coco-detection\"\nbacktrace:\n");
  put("crash-2-200.log", head + "backtrace:\n");
  put("crash-3-300.log", "");
  put("crash-4-400.log", head + "running model \"../../etc\"\nbacktrace:\n");
  put("crash-5-500.log", head + "running model \"plate-ocr\"\nbacktrace:\nmodel quarantined at the next start\n");
  put("notes.txt", head + "running model \"face-detection\"\n");
  put("crash-6-600.log", head + "running model \"face-detection\"\n");

  auto first = ClaimCrashedModels(dir.string());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].File, "crash-1-100.log");
  EXPECT_EQ((*first)[0].Model, "coco-detection");
  EXPECT_EQ((*first)[1].File, "crash-6-600.log");
  EXPECT_EQ((*first)[1].Model, "face-detection");
  auto text = ReadFile((dir / "crash-1-100.log").string());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(head + "running model \"coco-detection\"\nbacktrace:\n")) << *text;
  EXPECT_TRUE(text->ends_with("model quarantined at the next start\n")) << *text;
  EXPECT_EQ(fs::last_write_time(dir / "crash-1-100.log"),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));

  auto again = ClaimCrashedModels(dir.string());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->empty());
  auto missing = ClaimCrashedModels((dir / "none").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace fp::crashdump
