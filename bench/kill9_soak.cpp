// Kill -9 soak: the agent binary with the loopback RTSP camera, the
// generated models and the platform and ingest doubles, killed with SIGKILL
// at a random moment of each run (start-up included), then checked while it
// is down:
//   - PRAGMA integrity_check says "ok";
//   - every event the ingest double acknowledged still has its row;
//   - no row is "sent" that the ingest never acknowledged;
//   - no row that still needs its files points at a missing blob;
//   - the event directories a kill left without a row (killed between the
//     files and the insert) are gone once the next run has started.
// A last run with the camera stopped drains the queue: every row ends
// "sent" and every one reached the ingest.
//
//   kill9_soak [--kills N] [--seed S] [--max-seconds T] [--min-ms A] [--max-ms B]
//
// Seeded and bounded in time; prints the counts and exits non-zero on any
// failure.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>
#include <string_view>

#include "rig.h"

namespace {

using fp::drill::CheckStore;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Args {
  int Kills = 100;
  unsigned Seed = 1;
  int MaxSeconds = 1800;
  int MinMs = 500;
  int MaxMs = 12000;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--kills") a.Kills = v;
    else if (k == "--seed") a.Seed = static_cast<unsigned>(v);
    else if (k == "--max-seconds") a.MaxSeconds = v;
    else if (k == "--min-ms") a.MinMs = v;
    else if (k == "--max-ms") a.MaxMs = v;
    else fp::drill::Die("unknown argument " + std::string(k));
  }
  if (a.MaxMs < a.MinMs) a.MaxMs = a.MinMs;
  return a;
}

bool Started(const fp::app::Agent& a) {
  for (const auto& l : a.Lines()) {
    if (l.find("\"tasks registered\"") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  fp::drill::Rig rig(fp::drill::RigOptions{});
  std::mt19937 rng(args.Seed);
  std::uniform_int_distribution<int> delay(args.MinMs, args.MaxMs);
  const auto t0 = Clock::now();

  int kills = 0, started = 0, integrity_failures = 0, orphans_left = 0, orphans_cleaned = 0,
      orphans_kept = 0;
  std::set<std::string> lost_acked, sent_unacked, missing_blobs;
  std::vector<fp::drill::fs::path> orphans;
  std::string first_integrity_failure;
  auto judge = [&](const fp::drill::StoreCheck& c) {
    if (c.Integrity != "ok") {
      ++integrity_failures;
      if (first_integrity_failure.empty()) first_integrity_failure = c.Integrity;
    }
    const auto acked = rig.Ingest().Acked();
    const std::set<std::string> acked_set(acked.begin(), acked.end());
    for (const auto& id : acked_set) {
      if (!c.IDs.contains(id)) lost_acked.insert(id);
    }
    for (const auto& id : c.SentIDs) {
      if (!acked_set.contains(id)) sent_unacked.insert(id);
    }
    missing_blobs.insert(c.MissingBlobs.begin(), c.MissingBlobs.end());
    return acked_set;
  };

  for (; kills < args.Kills; ++kills) {
    if (Clock::now() - t0 > std::chrono::seconds(args.MaxSeconds)) break;
    const auto wait = std::chrono::milliseconds(delay(rng));
    bool up = false;
    {
      fp::app::Agent a(rig.Env());
      a.ReadFor(wait);
      up = Started(a);
      a.Signal(SIGKILL);
      (void)a.Exit();
    }
    started += up ? 1 : 0;
    const auto c = CheckStore(rig.Data());
    judge(c);
    // The orphans of the run before are gone once this run got past
    // start-up; a run killed earlier may not have reached the sweep.
    std::vector<fp::drill::fs::path> still;
    for (const auto& o : orphans) {
      if (!fp::drill::fs::exists(o)) {
        ++orphans_cleaned;
      } else if (up) {
        ++orphans_kept;
      } else {
        still.push_back(o);
      }
    }
    std::set<fp::drill::fs::path> known(still.begin(), still.end());
    for (const auto& o : c.Orphans) {
      if (!known.contains(o)) {
        ++orphans_left;
        still.push_back(o);
      }
    }
    orphans = std::move(still);
    if ((kills + 1) % 10 == 0) {
      std::printf("kill %d: %lld rows, %zu acknowledged, %zu orphans waiting\n", kills + 1,
                  static_cast<long long>(c.Rows), rig.Ingest().Acked().size(), orphans.size());
      std::fflush(stdout);
    }
  }

  // The last run: no new events; the queue drains and start-up sweeps.
  rig.Camera().Stop();
  bool drained = false;
  int exit_status = -1;
  {
    fp::app::Agent a(rig.Env());
    (void)a.WaitSignalsCaught();
    drained = a.ReadUntil(
        [&](const std::vector<std::string>&) {
          return fp::drill::QueryInt(rig.Data(),
                                     "SELECT COUNT(*) FROM events WHERE status IN ('pending','in_flight')") == 0;
        },
        Clock::now() + 180s);
    a.Signal(SIGTERM);
    exit_status = a.Exit();
  }
  const auto final_check = CheckStore(rig.Data());
  const auto acked = judge(final_check);
  for (const auto& o : orphans) {
    if (fp::drill::fs::exists(o)) {
      ++orphans_kept;
    } else {
      ++orphans_cleaned;
    }
  }
  int undelivered = 0;
  for (const auto& id : final_check.IDs) {
    if (!acked.contains(id)) ++undelivered;
  }
  const bool clean_exit = exit_status >= 0 && WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("\nkill -9 soak, seed %u, %.0f s\n", args.Seed, secs);
  std::printf("  kills                         %d (%d after start-up finished)\n", kills, started);
  std::printf("  events stored                 %lld\n", static_cast<long long>(final_check.Rows));
  for (const auto& [st, n] : final_check.ByStatus) {
    std::printf("    %-27s %lld\n", st.c_str(), static_cast<long long>(n));
  }
  std::printf("  acknowledged by the ingest    %zu distinct (%zu answers)\n", acked.size(),
              rig.Ingest().Acked().size());
  std::printf("  lost acknowledged events      %zu\n", lost_acked.size());
  std::printf("  sent without acknowledgement  %zu\n", sent_unacked.size());
  std::printf("  integrity failures            %d%s%s\n", integrity_failures,
              first_integrity_failure.empty() ? "" : ": ", first_integrity_failure.c_str());
  std::printf("  rows with a missing blob      %zu\n", missing_blobs.size());
  std::printf("  orphan directories left       %d (cleaned at the next start: %d, kept: %d)\n", orphans_left,
              orphans_cleaned, orphans_kept);
  std::printf("  final drain                   %s, %d never delivered, exit %s\n", drained ? "complete" : "TIMED OUT",
              undelivered, clean_exit ? "clean" : "NOT CLEAN");
  const bool ok = kills == args.Kills && lost_acked.empty() && sent_unacked.empty() && integrity_failures == 0 &&
                  missing_blobs.empty() && orphans_kept == 0 && drained && undelivered == 0 && clean_exit;
  std::printf("  result                        %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
