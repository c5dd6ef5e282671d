/*
 * Lists the process's threads from the task directory under the proc root and counts them by name.
 * Capture builds both maps of a Snapshot from one Threads call, and Snapshot::TopOrigins sorts and
 * cuts the counts. Sampler puts a time-limited cache in front, guarded by one mutex.
 */
#include "taskleak/taskleak.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/files.h"
#include "core/strings.h"

namespace fp::taskleak {
namespace {

bool ParseID(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // The whole text must be the number: "12x" stops at "x" and fails, as do the "." and ".."
  // entries.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The state letter follows the ")" that closes the command name.
std::string StateOf(const std::string& stat) {
  // The last ")" is taken because a command name may contain one: "7 (a) b) S 1" yields "S".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  auto rest = TrimSpace(std::string_view(stat).substr(close + 1));
  if (rest.empty()) return "";
  return rest.substr(0, 1);
}

}  // namespace

std::vector<Leak> Snapshot::TopOrigins(int n) const {
  std::vector<Leak> out;
  out.reserve(Origins.size());
  for (const auto& [origin, count] : Origins) out.push_back(Leak{origin, count});
  std::stable_sort(out.begin(), out.end(), [](const Leak& a, const Leak& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Origin < b.Origin;
  });
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<Thread> Threads(const std::string& proc_root) {
  std::vector<Thread> out;
  std::string dir = proc_root + "/self/task";
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory gives an empty list, the same as no threads.
  if (d == nullptr) return out;
  std::vector<int64_t> ids;
  while (struct dirent* e = ::readdir(d)) {
    int64_t id = 0;
    if (ParseID(e->d_name, id)) ids.push_back(id);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  for (int64_t id : ids) {
    std::string base = dir + "/" + std::to_string(id);
    Thread t{id, "unknown", ""};
    // A thread may end between the listing and these reads.
    if (auto comm = ReadFile(base + "/comm")) {
      std::string name = TrimSpace(*comm);
      if (!name.empty()) t.Name = name;
    }
    if (auto stat = ReadFile(base + "/stat")) t.State = StateOf(*stat);
    out.push_back(std::move(t));
  }
  return out;
}

Snapshot Capture(const std::string& proc_root) {
  Snapshot s;
  for (auto& t : Threads(proc_root)) {
    // Count before the next line moves the name away.
    ++s.Origins[t.Name];
    s.Tasks.emplace(t.ID, std::move(t.Name));
  }
  return s;
}

Sampler::Sampler(Duration interval, int top_n, std::shared_ptr<Clock> clock, std::string proc_root)
    : interval_(interval), top_n_(top_n), clock_(OrSystem(std::move(clock))), root_(std::move(proc_root)) {}

std::vector<Leak> Sampler::TopOrigins() {
  // Held during the capture too, so callers arriving meanwhile wait and then get its result.
  std::lock_guard lk(mu_);
  SteadyTime now = clock_->Steady();
  if (have_ && now - taken_ < interval_) return top_;
  last_ = Capture(root_);
  taken_ = now;
  have_ = true;
  top_ = last_.TopOrigins(top_n_);
  return top_;
}

std::unique_ptr<Sampler> NewSampler(Duration interval, int top_n) {
  return std::make_unique<Sampler>(interval, top_n);
}

}  // namespace fp::taskleak
