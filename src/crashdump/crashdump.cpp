#include "crashdump/crashdump.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "core/signal_stack.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace fp::crashdump {
namespace {

struct Entry {
  std::string name;
  struct stat st;
};

// The crash files of dir in name order. A missing directory gives none.
Result<std::vector<Entry>> List(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return Fail("crashdump: read dir: open " + dir + ": " + ErrnoText(errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return Fail("crashdump: read dir: readdirent " + dir + ": " + ErrnoText(read_err));
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    if (!IsCrashFileName(name)) continue;
    Entry en{name, {}};
    if (::lstat((dir + "/" + name).c_str(), &en.st) != 0) continue;
    if (S_ISDIR(en.st.st_mode)) continue;
    out.push_back(std::move(en));
  }
  return out;
}

std::string UTCSeconds(time_t t) {
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}



constexpr std::string_view kAuditedSuffix = ".audited.log";
constexpr std::size_t kCrashPrefixLen = 6;  // "crash-"

// "crash-7-100.log" becomes "crash-7-100.audited.log"; a file of that name
// is never replaced.
Status MarkAudited(const std::string& dir, const std::string& name) {
  const std::string from = dir + "/" + name;
  const std::string to = dir + "/" + name.substr(0, name.size() - 4) + std::string(kAuditedSuffix);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail("crashdump: mark audited " + from + ": " + ErrnoText(errno));
  }
  return Ok();
}

constexpr const char* kModelLinePrefix = "running model \"";
// Appended by the start that quarantined the named model.
constexpr const char* kHandledLine = "model quarantined at the next start\n";
// Crash reports are short; a file is read no further than this.
constexpr size_t kMaxCrashFileRead = 256 * 1024;
constexpr size_t kMaxModelName = 64;

bool ValidModelName(std::string_view s) {
  if (s.empty() || s.size() > kMaxModelName) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// The model a crash report names, empty when none or already handled.
std::string UnhandledModel(std::string_view text) {
  if (text.find(kHandledLine) != std::string_view::npos) return "";
  const std::string_view prefix = kModelLinePrefix;
  for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const size_t from = at + prefix.size();
    const size_t to = text.find('"', from);
    if (to == std::string_view::npos) return "";
    std::string_view name = text.substr(from, to - from);
    return ValidModelName(name) ? std::string(name) : "";
  }
  return "";
}

// Appends the handled line, keeping the file's times: the crash stays
// dated (and ordered for rotation) by when it happened.
Status MarkHandled(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  struct stat st{};
  const bool haveTimes = ::fstat(fd, &st) == 0;
  // A line that did not reach the file leaves the crash unhandled: say so
  // rather than report it marked.
  Status out = Ok();
  if (!WriteAll(fd, kHandledLine)) {
    out = Fail("write " + path + ": " + ErrnoText(errno));
  } else if (::fsync(fd) != 0) {
    out = Fail("sync " + path + ": " + ErrnoText(errno));
  }
  if (haveTimes) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
  }
  ::close(fd);
  return out;
}

// ---- Fatal-error output ----------------------------------------------------
// Everything below runs inside signal handlers: only async-signal-safe
// calls, no allocation, no locks.

std::atomic<int> g_fd{-1};
// The model the thread runs; read by the fatal-signal handler of the same
// thread, so a plain per-thread pointer is enough.
thread_local const char* volatile t_model = nullptr;
std::atomic<int> g_reporting{0};
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[NSIG];
std::mutex g_path_mu;
std::string g_path;


// Writes to the crash file and to standard error.
void Emit(const char* s, size_t n) {
  int fd = g_fd.load();
  // In a crash there is no one to tell of a failed write.
  if (fd >= 0) WriteAll(fd, std::string_view(s, n));
  WriteAll(STDERR_FILENO, std::string_view(s, n));
}
void Emit(const char* s) { Emit(s, std::strlen(s)); }

void EmitNumber(unsigned long long v, int base = 10) {
  char buf[24];
  int i = sizeof buf;
  do {
    int digit = static_cast<int>(v % static_cast<unsigned>(base));
    buf[--i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    v /= static_cast<unsigned>(base);
  } while (v != 0 && i > 0);
  Emit(buf + i, sizeof buf - static_cast<size_t>(i));
}

void EmitSigned(long long v) {
  if (v < 0) {
    Emit("-");
    EmitNumber(static_cast<unsigned long long>(-(v + 1)) + 1);
    return;
  }
  EmitNumber(static_cast<unsigned long long>(v));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

void EmitBacktrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  Emit("backtrace:\n");
  int fd = g_fd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  int expected = 0;
  if (!g_reporting.compare_exchange_strong(expected, 1)) {
    // Another thread is writing its report: give it time to finish, then
    // die here as well.
    struct timespec pause = {0, 100'000'000};
    for (int i = 0; i < 50 && g_reporting.load() == 1; ++i) ::nanosleep(&pause, nullptr);
  } else {
    Emit("fatal signal ");
    EmitNumber(static_cast<unsigned>(sig));
    Emit(" (");
    Emit(SignalName(sig));
    Emit(") code ");
    EmitSigned(info != nullptr ? info->si_code : 0);
    // Only a fault raised by the kernel carries a meaningful address.
    if (info != nullptr && info->si_code > 0) {
      Emit(" addr 0x");
      EmitNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
    Emit("\npid ");
    EmitNumber(static_cast<unsigned long long>(::getpid()));
    Emit(" tid ");
    EmitNumber(static_cast<unsigned long long>(::syscall(SYS_gettid)));
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0) {
      Emit(" thread \"");
      Emit(name);
      Emit("\"");
    }
    Emit("\n");
    if (const char* model = t_model) {
      Emit(kModelLinePrefix);
      Emit(model);
      Emit("\"\n");
    }
    EmitBacktrace();
    int fd = g_fd.load();
    if (fd >= 0) ::fsync(fd);
    g_reporting.store(2);
  }
  // Hand the signal to whatever handled it before (the default action: the
  // process dies with this signal). It stays blocked until this handler
  // returns; a hardware fault also recurs when the instruction re-runs.
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
}

void OnTerminate() {
  Emit("terminate called");
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Emit(": uncaught exception: ");
      Emit(ex.what());
    } catch (...) {
      Emit(": uncaught exception of unknown type");
    }
  } else {
    Emit(" without an active exception");
  }
  Emit("\n");
  // The SIGABRT handler adds the backtrace.
  std::abort();
}

void InstallHandlersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads the unwinder on first use, which must not happen
    // inside a signal handler.
    void* warm[4];
    ::backtrace(warm, 4);
    struct sigaction sa{};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, &g_previous[sig]);
    std::set_terminate(OnTerminate);
  });
}

}  // namespace

ModelMarker::ModelMarker(const char* name) noexcept : previous_(t_model) { t_model = name; }
ModelMarker::~ModelMarker() { t_model = previous_; }

Result<std::vector<CrashedModel>> ClaimCrashedModels(const std::string& dir) {
  auto entries = List(dir);
  if (!entries) return Fail(entries.error());
  std::vector<CrashedModel> out;
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.name;
    if (!S_ISREG(e.st.st_mode)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    std::string text(std::min<size_t>(static_cast<size_t>(e.st.st_size), kMaxCrashFileRead), '\0');
    ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    if (n <= 0) continue;
    text.resize(static_cast<size_t>(n));
    std::string model = UnhandledModel(text);
    if (model.empty()) continue;
    // A file that cannot be marked is still acted on now; a later start
    // acts on it once more.
    std::string markError;
    if (auto st = MarkHandled(path); !st) markError = st.error().Text();
    out.push_back(CrashedModel{e.name, std::move(model), std::move(markError)});
  }
  return out;
}

bool IsCrashFileName(const std::string& name) {
  return name.starts_with("crash-") && name.ends_with(".log");
}

bool IsAuditedCrashFileName(const std::string& name) {
  return IsCrashFileName(name) && name.ends_with(kAuditedSuffix) && name.size() > kCrashPrefixLen + kAuditedSuffix.size();
}

Result<ScanResult> ScanAndAudit(const std::string& dir, const AuditFunc& audit) {
  auto entries = List(dir);
  if (!entries) return Fail(entries.error());
  ScanResult out;
  for (const auto& e : *entries) {
    if (IsAuditedCrashFileName(e.name)) continue;
    ++out.Found;
    if (!audit) continue;
    std::string payload = JsonObject()
                              .Str("file", e.name)
                              .Int("size_bytes", static_cast<int64_t>(e.st.st_size))
                              .Str("when", UTCSeconds(e.st.st_mtim.tv_sec))
                              .Text();
    audit("runtime.crash_recovered", payload);
    // A rename keeps the file's times and content; one lost to a power cut
    // before it reached the disk only has the file audited once more.
    if (auto st = MarkAudited(dir, e.name); !st && out.MarkError.empty()) out.MarkError = st.error().Text();
  }
  return out;
}

Status Setup(const std::string& dir, std::shared_ptr<Clock> clock) {
  if (dir.empty()) return Fail("crashdump: empty dir");
  if (auto st = fp::MkdirAll(dir, 0750); !st) return FailWrap("crashdump: mkdir " + dir, st.error());
  clock = OrSystem(std::move(clock));
  std::string path = dir + "/crash-" + std::to_string(::getpid()) + "-" + std::to_string(UnixSeconds(clock->Now())) + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    return Fail("crashdump: open " + path + ": open " + path + ": " + ErrnoText(errno));
  }
  // Keep a descriptor of our own for the handlers; the one opened here is
  // closed below.
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail("crashdump: SetCrashOutput: " + ErrnoText(e));
  }
  ::close(fd);
  InstallHandlersOnce();
  // The start-up thread's own overflow is reported like any other thread's.
  (void)EnsureSignalStack();
  int old = g_fd.exchange(kept);
  if (old >= 0) ::close(old);
  std::lock_guard lk(g_path_mu);
  g_path = path;
  return Ok();
}

std::string CurrentFile() {
  std::lock_guard lk(g_path_mu);
  return g_path;
}

Status EndCleanly() {
  std::string path;
  {
    std::lock_guard lk(g_path_mu);
    path = std::exchange(g_path, std::string());
  }
  const int fd = g_fd.exchange(-1);
  if (fd < 0) return Ok();
  struct stat st{};
  Status out = Ok();
  if (::fstat(fd, &st) != 0) {
    out = Fail("crashdump: stat " + path + ": " + ErrnoText(errno));
  } else if (st.st_size == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    out = Fail("crashdump: remove " + path + ": " + ErrnoText(errno));
  }
  ::close(fd);
  return out;
}

Status RotateOld(const std::string& dir, int keep) {
  if (keep <= 0) keep = 1;
  auto entries = List(dir);
  if (!entries) return Fail(entries.error());
  auto& files = *entries;
  if (static_cast<int>(files.size()) <= keep) return Ok();
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
    return a.st.st_mtim.tv_nsec > b.st.st_mtim.tv_nsec;
  });
  Status first = Ok();
  for (size_t i = static_cast<size_t>(keep); i < files.size(); ++i) {
    std::string path = dir + "/" + files[i].name;
    if (::unlink(path.c_str()) != 0 && first) first = Fail("remove " + path + ": " + ErrnoText(errno));
  }
  return first;
}

}  // namespace fp::crashdump
