/*
 * Turns /proc text into samples and samples into figures. Tick() calls Read(), which passes each
 * file's text to its parser, then stores the result in current_ and moves the former one to last_.
 * The getters take a shared lock on the same mutex: sizes come from current_, rates from the
 * difference between the two. Rates thus need two ticks. An unreadable file becomes empty text,
 * which the parsers turn into zeros, so no error reaches the caller.
 */
#include "processmetrics/sampler.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "iocounters/iocounters.h"
#include "runtimeinfo/runtimeinfo.h"

namespace fp::processmetrics {
namespace {

// /proc counts CPU time in clock ticks of 1/100 s.
constexpr int64_t kNsPerTick = 10'000'000;

// The whole text must be a number: "10kB" is refused. Even then out may already hold 10, so
// callers use it only after true.
bool ParseI64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Runs of blanks count as one separator, so padded columns keep their index.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string ReadOrEmpty(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string();
}

int64_t CountThreads(const std::string& root) { return runtimeinfo::NumThreads(root); }

}  // namespace

int64_t ParseVmRSSBytes(const std::string& status) {
  for (const auto& line : Lines(status)) {
    if (!line.starts_with("VmRSS:")) continue;
    auto f = Fields(line);
    int64_t kb = 0;
    if (f.size() < 2 || !ParseI64(f[1], kb)) return 0;
    // The kernel's kB is 1024 bytes: 204800 kB becomes 209715200 bytes, which ProcessRSSMB() shows
    // as 200.
    return kb * 1024;
  }
  return 0;
}

std::pair<int64_t, int64_t> ParseProcCPUNs(const std::string& stat) {
  // The command name may itself hold blanks and parentheses, so counting starts after the last
  // ')'. The state is then f[0], and user and system time, fields 14 and 15 of the line, are f[11]
  // and f[12].
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  auto f = Fields(std::string_view(stat).substr(close + 1));
  if (f.size() <= 12) return {0, 0};
  int64_t user = 0, sys = 0;
  if (!ParseI64(f[11], user) || !ParseI64(f[12], sys)) return {0, 0};
  return {user * kNsPerTick, sys * kNsPerTick};
}

std::pair<int64_t, int64_t> ParseHostMemory(const std::string& meminfo) {
  int64_t total = 0, avail = 0;
  bool found = false;
  for (const auto& line : Lines(meminfo)) {
    auto f = Fields(line);
    int64_t v = 0;
    if (f.size() < 2 || !ParseI64(f[1], v)) continue;
    if (f[0] == "MemTotal:") {
      total = v * 1024;
      found = true;
    } else if (f[0] == "MemAvailable:") {
      avail = v * 1024;
    }
  }
  if (!found) return {0, 0};
  // Without a MemAvailable line avail stays 0 and all memory counts as used. The clamp covers an
  // available figure above the total.
  return {total, std::max<int64_t>(0, total - avail)};
}

HostCPU ParseHostCPU(const std::string& stat) {
  HostCPU c;
  // Only the first line, the sum over all CPUs, is read. If there is no line end, nl is npos and
  // substr takes the whole text.
  auto nl = stat.find('\n');
  auto f = Fields(std::string_view(stat).substr(0, nl));
  if (f.size() <= 4 || f[0] != "cpu") return c;
  int64_t* out[] = {&c.User, &c.Nice, &c.System, &c.Idle};
  for (int i = 0; i < 4; ++i) {
    // A column that does not parse counts as 0 and the other columns are kept.
    int64_t v = 0;
    *out[i] = ParseI64(f[static_cast<size_t>(i) + 1], v) ? v * kNsPerTick : 0;
  }
  return c;
}

std::pair<int64_t, int64_t> ParseNetDev(const std::string& netdev) {
  int64_t rx = 0, tx = 0;
  for (const auto& line : Lines(netdev)) {
    auto colon = line.find(':');
    // The two heading lines have no colon and drop out here.
    if (colon == std::string::npos) continue;
    std::string name;
    for (char ch : line.substr(0, colon)) {
      if (ch != ' ' && ch != '\t') name += ch;
    }
    // Loopback traffic does not leave the host.
    if (name == "lo") continue;
    // Splitting after the colon matters because a counter may touch it, as in "wlan0:3". Received
    // bytes are then f[0] and sent bytes f[8].
    auto f = Fields(std::string_view(line).substr(colon + 1));
    if (f.size() < 9) continue;
    int64_t v = 0;
    if (ParseI64(f[0], v)) rx += v;
    v = 0;
    if (ParseI64(f[8], v)) tx += v;
  }
  return {rx, tx};
}

// Fills each empty option, so Read() and Tick() can call them unchecked. ProcRoot comes first
// because the default Tasks copies it.
Sampler::Sampler(Options opts) : o_(std::move(opts)) {
  if (o_.ProcRoot.empty()) o_.ProcRoot = "/proc";
  o_.Now = OrSystem(std::move(o_.Now));
  if (!o_.HeapAlloc) o_.HeapAlloc = [] { return static_cast<int64_t>(runtimeinfo::MemStats().HeapInuse); };
  if (!o_.Tasks) o_.Tasks = [root = o_.ProcRoot] { return CountThreads(root); };
  if (!o_.ProcessNetBytes) {
    // The source must give running totals, not amounts per tick, since the rate is a difference of
    // two readings.
    o_.ProcessNetBytes = [] {
      return std::pair{static_cast<int64_t>(iocounters::Read()), static_cast<int64_t>(iocounters::Written())};
    };
  }
}

std::unique_ptr<Sampler> New(Options opts) { return std::make_unique<Sampler>(std::move(opts)); }

Sample Sampler::Read() const {
  Sample s;
  const std::string& r = o_.ProcRoot;
  s.ProcRSSBytes = ParseVmRSSBytes(ReadOrEmpty(r + "/self/status"));
  std::tie(s.ProcUserNs, s.ProcSystemNs) = ParseProcCPUNs(ReadOrEmpty(r + "/self/stat"));
  std::tie(s.HostMemTotalBytes, s.HostMemUsedBytes) = ParseHostMemory(ReadOrEmpty(r + "/meminfo"));
  HostCPU cpu = ParseHostCPU(ReadOrEmpty(r + "/stat"));
  s.HostUserNs = cpu.User;
  s.HostNiceNs = cpu.Nice;
  s.HostSystemNs = cpu.System;
  s.HostIdleNs = cpu.Idle;
  std::tie(s.HostNetRxBytes, s.HostNetTxBytes) = ParseNetDev(ReadOrEmpty(r + "/net/dev"));
  std::tie(s.ProcNetRxBytes, s.ProcNetTxBytes) = o_.ProcessNetBytes();
  s.at = o_.Now->Steady();
  // A zero time marks an empty sample, so a clock that reads zero is moved on by 1 ns.
  if (s.at == SteadyTime{}) s.at += std::chrono::nanoseconds(1);
  return s;
}

void Sampler::Tick(const Context&) {
  // Every reading happens before the write lock is taken.
  Sample s = Read();
  int64_t heap = o_.HeapAlloc();
  int64_t tasks = std::max<int64_t>(1, o_.Tasks());
  std::unique_lock lk(mu_);
  // On the first tick current_ is still empty and last_ stays so, which keeps the rates at 0.
  if (!current_.Empty()) last_ = current_;
  current_ = s;
  heap_bytes_ = heap;
  tasks_ = tasks;
}

int64_t Sampler::ProcessRSSMB() const {
  std::shared_lock lk(mu_);
  return current_.ProcRSSBytes / 1048576;
}

int64_t Sampler::ProcessHeapMB() const {
  std::shared_lock lk(mu_);
  return heap_bytes_ >> 20;
}

int64_t Sampler::ProcessTasks() const {
  std::shared_lock lk(mu_);
  return tasks_;
}

int64_t Sampler::SystemRAMTotalMB() const {
  std::shared_lock lk(mu_);
  return current_.HostMemTotalBytes / 1048576;
}

int64_t Sampler::SystemRAMUsedMB() const {
  std::shared_lock lk(mu_);
  return current_.HostMemUsedBytes / 1048576;
}

double Sampler::ProcessCPUPercent() const {
  std::shared_lock lk(mu_);
  if (last_.Empty() || current_.Empty()) return 0;
  // Two ticks at the same clock reading would otherwise divide by zero.
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(current_.at - last_.at).count();
  if (elapsed <= 0) return 0;
  int64_t busy = (current_.ProcUserNs + current_.ProcSystemNs) - (last_.ProcUserNs + last_.ProcSystemNs);
  if (busy <= 0) return 0;
  // Going from 150 to 200 ticks is 0.5 s of CPU time; over 2 s that gives 25. Two fully busy
  // threads give 200.
  return 100.0 * static_cast<double>(busy) / static_cast<double>(elapsed);
}

double Sampler::SystemCPUPercent() const {
  std::shared_lock lk(mu_);
  if (last_.Empty() || current_.Empty()) return 0;
  auto busy = [](const Sample& s) { return s.HostUserNs + s.HostNiceNs + s.HostSystemNs; };
  int64_t dbusy = busy(current_) - busy(last_);
  // The kernel's own counters serve as the time base, not the clock: 100 more busy ticks and 300
  // more idle ones give 100 of 400, or 25.
  int64_t dtotal = dbusy + (current_.HostIdleNs - last_.HostIdleNs);
  if (dtotal <= 0 || dbusy < 0) return 0;
  return 100.0 * static_cast<double>(dbusy) / static_cast<double>(dtotal);
}

namespace {
// Here a is the newer total and b the older: 9000 and 3000 bytes taken 2 s apart give 3000 per
// second. A total that shrank gives 0, not a negative rate. The callers hold the lock while the
// references are in use.
double Rate(const Sample& last, const Sample& current, int64_t a, int64_t b) {
  if (last.Empty() || current.Empty()) return 0;
  double secs = std::chrono::duration<double>(current.at - last.at).count();
  if (secs <= 0) return 0;
  int64_t diff = a - b;
  if (diff < 0) return 0;
  return static_cast<double>(diff) / secs;
}
}  // namespace

double Sampler::SystemNetBytesPerSec() const {
  std::shared_lock lk(mu_);
  return Rate(last_, current_, current_.HostNetRxBytes + current_.HostNetTxBytes,
              last_.HostNetRxBytes + last_.HostNetTxBytes);
}

double Sampler::ProcessNetBytesPerSec() const {
  std::shared_lock lk(mu_);
  return Rate(last_, current_, current_.ProcNetRxBytes + current_.ProcNetTxBytes,
              last_.ProcNetRxBytes + last_.ProcNetTxBytes);
}

std::pair<Sample, Sample> Sampler::Samples() const {
  // One lock covers both copies, so the pair belongs to the same tick.
  std::shared_lock lk(mu_);
  return {last_, current_};
}

}  // namespace fp::processmetrics
