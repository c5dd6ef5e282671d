/*
 * Takes profiles by driving gperftools functions looked up by name at run time, so the code also
 * runs in a process without them. A request checks that its kind's functions were found, then
 * takes that kind's mutex without waiting. Unless a heap profiler is already running, it next
 * makes a temporary directory, starts the profiler and sleeps until the time is up or the context
 * ends. The CPU result is read from a file in that directory, the heap result from memory. Each
 * kind has its own mutex, so a CPU and a heap profile can run side by side.
 */
#include "pprof/profiles.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/files.h"

namespace fp::pprof {
namespace {

// gperftools' C entry points, when the process has them.
struct Gperftools {
  int (*ProfilerStart)(const char*) = nullptr;
  void (*ProfilerFlush)() = nullptr;
  void (*ProfilerStop)() = nullptr;
  void (*HeapProfilerStart)(const char*) = nullptr;
  void (*HeapProfilerStop)() = nullptr;
  int (*IsHeapProfilerRunning)() = nullptr;
  char* (*GetHeapProfile)() = nullptr;

  // One missing function makes the whole kind unavailable, so code past this check calls the
  // pointers without testing them again.
  bool CPU() const { return ProfilerStart && ProfilerFlush && ProfilerStop; }
  bool Heap() const { return HeapProfilerStart && HeapProfilerStop && IsHeapProfilerRunning && GetHeapProfile; }
};

template <typename F>
void Find(F& f, const char* name) {
  // dlsym gives null for a name it cannot find, which leaves the field null. The cast checks
  // nothing: the field's declared type must match the real function.
  f = reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

const Gperftools& Lib() {
  static const Gperftools g = [] {
    Gperftools x;
    Find(x.ProfilerStart, "ProfilerStart");
    Find(x.ProfilerFlush, "ProfilerFlush");
    Find(x.ProfilerStop, "ProfilerStop");
    Find(x.HeapProfilerStart, "HeapProfilerStart");
    Find(x.HeapProfilerStop, "HeapProfilerStop");
    Find(x.IsHeapProfilerRunning, "IsHeapProfilerRunning");
    Find(x.GetHeapProfile, "GetHeapProfile");
    return x;
  }();
  return g;
}

std::mutex g_cpu_mu;
std::atomic<bool> g_cpu_running{false};
std::mutex g_heap_mu;

// A private directory for the profiler's files, removed with everything in
// it when it goes out of scope.
class TempDir {
 public:
  static Result<TempDir> Make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fp-pprof-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail("pprof: temporary directory: " + ErrnoText(errno));
    return TempDir(std::move(tmpl));
  }
  // A moved-from string may keep its text, so it is cleared; otherwise the source's destructor
  // would delete the directory the new owner still uses.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace

FP_DEFINE_SENTINEL(ErrUnavailable, "pprof: profiler not available in this process")

FP_DEFINE_SENTINEL(ErrBusy, "pprof: profiling already in use")

bool CPUProfilerAvailable() { return Lib().CPU(); }
bool HeapProfilerAvailable() { return Lib().Heap(); }
bool CPUProfiling() { return g_cpu_running.load(); }

Result<std::string> CPUProfile(const Context& ctx, Duration d) {
  const Gperftools& g = Lib();
  if (!g.CPU()) return FailWrap("cpu profile", ErrUnavailable());
  std::unique_lock lk(g_cpu_mu, std::try_to_lock);
  if (!lk.owns_lock()) return FailWrap("cpu profile", ErrBusy());
  auto dir = TempDir::Make();
  if (!dir) return Fail(dir.error());
  const std::string file = dir->path() + "/cpu.prof";
  // Refused while another profile runs (one started through CPUPROFILE).
  if (g.ProfilerStart(file.c_str()) == 0) return FailWrap("cpu profile", ErrBusy());
  g_cpu_running.store(true);
  (void)SleepFor(ctx, d);
  g.ProfilerFlush();
  g.ProfilerStop();
  g_cpu_running.store(false);
  // Read after the stop, when the samples are all written, and before dir goes out of scope and
  // deletes the file.
  auto data = ReadFile(file);
  if (!data) return FailWrap("cpu profile", data.error());
  return std::move(*data);
}

Result<std::string> HeapProfile(const Context& ctx, Duration d) {
  const Gperftools& g = Lib();
  if (!g.Heap()) return FailWrap("heap profile", ErrUnavailable());
  std::unique_lock lk(g_heap_mu, std::try_to_lock);
  if (!lk.owns_lock()) return FailWrap("heap profile", ErrBusy());
  auto take = [&]() -> Result<std::string> {
    // The profiler hands over malloc'd, NUL-terminated text, so it is copied and then released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> p(g.GetHeapProfile(), &std::free);
    if (!p) return Fail("heap profile: the profiler returned nothing");
    return std::string(p.get());
  };
  // A run started elsewhere is read but not stopped, and d plays no part.
  if (g.IsHeapProfilerRunning() != 0) return take();
  auto dir = TempDir::Make();
  if (!dir) return Fail(dir.error());
  // The profiler also dumps to files under this prefix as memory is
  // allocated; they go with the directory.
  g.HeapProfilerStart((dir->path() + "/heap").c_str());
  (void)SleepFor(ctx, d);
  // Taken before the stop, which discards the profiler's allocation records.
  auto out = take();
  g.HeapProfilerStop();
  return out;
}

}  // namespace fp::pprof
