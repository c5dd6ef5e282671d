// Disk pressure: the agent with the loopback camera, the generated models
// and the doubles, first with the chaos scenario "storagewatch.degraded"
// switched on, then (as root, where tmpfs can be mounted) on a data
// directory of a small size-limited file system that is filled to 96 %,
// then to the last byte, then emptied again. Each phase prints its
// timeline and checks that the agent degrades (new events refused), keeps
// every event stored before, leaves state.db intact and recovers (events
// stored again).
//
//   disk_pressure [--phase chaos|full|both] [--size-mib N]
//
// The disk watch measures once a minute, so each phase takes a few minutes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "rig.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fp::drill::AuditCount;
using fp::drill::QueryInt;
using fp::drill::Since;

int64_t Events(const fs::path& data) { return QueryInt(data, "SELECT COUNT(*) FROM events"); }

// Waits (bounded) for cond while draining the agent's output.
bool WaitFor(fp::app::Agent& a, const std::function<bool()>& cond, std::chrono::seconds limit) {
  return a.ReadUntil([&](const std::vector<std::string>&) { return cond(); }, Clock::now() + limit);
}

bool Alive(fp::app::Agent& a) { return ::kill(a.Pid(), 0) == 0; }

struct Outcome {
  bool ok = true;
  void Check(bool cond, const std::string& what) {
    std::printf("  %-58s %s\n", what.c_str(), cond ? "yes" : "NO");
    ok = ok && cond;
  }
};

// Stored events survive, nothing is corrupt, every stored event has its
// files, nothing is left without a row.
void CheckAfter(Outcome& out, const fs::path& data, const std::set<std::string>& before) {
  auto c = fp::drill::CheckStore(data);
  std::size_t kept = 0;
  for (const auto& id : before) kept += c.IDs.contains(id) ? 1 : 0;
  std::printf("  state.db integrity: %s; %lld events (%zu of the %zu stored before the pressure)\n",
              c.Integrity.c_str(), static_cast<long long>(c.Rows), kept, before.size());
  out.Check(c.Integrity == "ok", "state.db integrity_check ok");
  out.Check(kept == before.size(), "every event stored before is still there");
  out.Check(c.MissingBlobs.empty(), "no event row points at a missing blob");
  out.Check(c.Orphans.empty(), "no event directory without its row");
}

bool Chaos() {
  std::printf("\nphase chaos: scenario \"storagewatch.degraded\" at probability 1\n");
  fp::drill::Rig rig(fp::drill::RigOptions{});
  {
    std::ofstream(rig.Data() / "chaos.yaml")
        << R"({"scenarios":{"storagewatch.degraded":{"probability":1,"action":"force the disk watch degraded"}}})";
  }
  auto env = rig.Env();
  env["PELLWORTH_CHAOS_ENABLED"] = "true";
  Outcome out;
  const auto t0 = Clock::now();
  fp::app::Agent a(env);
  out.Check(WaitFor(a, [&] { return Events(rig.Data()) >= 3; }, 90s), "events stored before the pressure");
  std::printf("  %6.1f s  %lld events stored\n", Since(t0), static_cast<long long>(Events(rig.Data())));
  out.Check(WaitFor(a, [&] { return AuditCount(rig.Data(), "storage.disk_full_degraded") > 0; }, 150s),
            "degraded (storage.disk_full_degraded)");
  std::printf("  %6.1f s  degraded\n", Since(t0));
  // The forced flag holds only until the next measurement of the disk (its
  // metrics', the heartbeat's, the console's or the poll's),
  // which finds it nearly empty; events refused in that window are counted
  // but not required.
  out.Check(WaitFor(a, [&] { return AuditCount(rig.Data(), "storage.disk_full_recovered") > 0; }, 150s),
            "recovered (storage.disk_full_recovered)");
  std::printf("  %6.1f s  recovered; forced window %lld ms, %lld events refused in it\n", Since(t0),
              static_cast<long long>(QueryInt(
                  rig.Data(),
                  "SELECT CAST((julianday(MIN(r.occurred_at)) - julianday(MAX(d.occurred_at))) * 86400000 AS INTEGER) "
                  "FROM audit_log d, audit_log r WHERE d.kind = 'storage.disk_full_degraded' AND "
                  "r.kind = 'storage.disk_full_recovered' AND r.occurred_at >= d.occurred_at")),
              static_cast<long long>(AuditCount(rig.Data(), "event.dropped_disk_full")));
  const int64_t at_recovery = Events(rig.Data());
  out.Check(WaitFor(a, [&] { return Events(rig.Data()) > at_recovery; }, 60s), "events stored again after recovery");
  std::printf("  %6.1f s  %lld events stored; %lld refused in all\n", Since(t0),
              static_cast<long long>(Events(rig.Data())),
              static_cast<long long>(AuditCount(rig.Data(), "event.dropped_disk_full")));
  a.Signal(SIGTERM);
  const int st = a.Exit();
  out.Check(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0, "clean exit");
  std::set<std::string> all = fp::drill::CheckStore(rig.Data()).IDs;
  CheckAfter(out, rig.Data(), all);
  return out.ok;
}

// Writes zeros to path until the file system has at most `leave` bytes
// free (0: until it is full); returns the bytes written.
int64_t Fill(const fs::path& path, uint64_t leave) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  static const std::string chunk(64 * 1024, '\0');
  int64_t written = 0;
  for (;;) {
    struct statvfs v{};
    if (::statvfs(path.parent_path().c_str(), &v) != 0) break;
    const uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    if (leave > 0 && free <= leave) break;
    const std::size_t n = leave > 0 ? std::min<uint64_t>(chunk.size(), free - leave) : chunk.size();
    const ssize_t w = ::write(fd, chunk.data(), n);
    if (w <= 0) break;
    written += w;
  }
  ::fsync(fd);
  ::close(fd);
  return written;
}

double UsedPct(const fs::path& dir) {
  struct statvfs v{};
  if (::statvfs(dir.c_str(), &v) != 0 || v.f_blocks == 0) return -1;
  return 100.0 * static_cast<double>(v.f_blocks - v.f_bavail) / static_cast<double>(v.f_blocks);
}

bool Full(int size_mib) {
  std::printf("\nphase full: a %d MiB tmpfs as the data directory\n", size_mib);
  fp::testing::TempDir mnt;
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, ("size=" + std::to_string(size_mib) + "m").c_str()) != 0) {
    std::printf("  skipped: cannot mount tmpfs here (%s)\n", std::strerror(errno));
    return true;
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  Outcome out;
  bool degraded_ok = false;
  {
    fp::drill::Rig rig(fp::drill::RigOptions{.DataDir = mnt.path() / "data"});
    const fs::path ballast = mnt.path() / "ballast";
    const auto t0 = Clock::now();
    fp::app::Agent a(rig.Env());
    out.Check(WaitFor(a, [&] { return Events(rig.Data()) >= 3; }, 90s), "events stored before the pressure");
    const std::set<std::string> before = fp::drill::CheckStore(rig.Data()).IDs;
    std::printf("  %6.1f s  %zu events stored, %.1f %% used\n", Since(t0), before.size(), UsedPct(mnt.path()));

    // 96 %: past the degraded threshold, with room left for the database.
    struct statvfs v{};
    ::statvfs(mnt.path().c_str(), &v);
    const uint64_t total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
    Fill(ballast, total * 4 / 100);
    std::printf("  %6.1f s  filled to %.1f %%\n", Since(t0), UsedPct(mnt.path()));
    degraded_ok = WaitFor(a, [&] { return AuditCount(rig.Data(), "storage.disk_full_degraded") > 0; }, 150s);
    out.Check(degraded_ok, "degraded (storage.disk_full_degraded)");
    std::printf("  %6.1f s  degraded\n", Since(t0));
    out.Check(WaitFor(a, [&] { return AuditCount(rig.Data(), "event.dropped_disk_full") > 0; }, 60s),
              "new events refused while degraded (event.dropped_disk_full)");
    std::printf("  %6.1f s  first event refused\n", Since(t0));

    // The last byte: every write of the agent (database, snapshots) fails.
    const int64_t events_full = Events(rig.Data());
    Fill(ballast, 0);
    std::printf("  %6.1f s  filled to %.1f %%; held for 20 s\n", Since(t0), UsedPct(mnt.path()));
    a.ReadFor(20s);
    out.Check(Alive(a), "agent still running on a full disk");

    fs::remove(ballast);
    std::printf("  %6.1f s  ballast removed, %.1f %% used\n", Since(t0), UsedPct(mnt.path()));
    out.Check(WaitFor(a, [&] { return AuditCount(rig.Data(), "storage.disk_full_recovered") > 0; }, 150s),
              "recovered (storage.disk_full_recovered)");
    std::printf("  %6.1f s  recovered\n", Since(t0));
    out.Check(WaitFor(a, [&] { return Events(rig.Data()) > std::max<int64_t>(events_full, 0); }, 60s),
              "events stored again after recovery");
    std::printf("  %6.1f s  %lld events stored\n", Since(t0), static_cast<long long>(Events(rig.Data())));
    a.Signal(SIGTERM);
    const int st = a.Exit();
    out.Check(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0, "clean exit");
    CheckAfter(out, rig.Data(), before);
  }
  return out.ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string phase = "both";
  int size_mib = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    if (k == "--phase") phase = argv[i + 1];
    else if (k == "--size-mib") size_mib = std::atoi(argv[i + 1]);
    else fp::drill::Die("unknown argument " + std::string(k));
  }
  bool ok = true;
  if (phase == "chaos" || phase == "both") ok = Chaos() && ok;
  if (phase == "full" || phase == "both") ok = Full(size_mib) && ok;
  std::printf("\nresult: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
