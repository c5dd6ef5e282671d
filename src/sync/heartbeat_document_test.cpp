/*
 * Checks the request built from a set of fake sources, mostly through one table. Each case starts
 * from sources that all answer, changes some of them, builds the request once and checks the
 * members it is about. The members that no case may disturb are checked in the shared test body. A
 * separate test at the end reads the uptime twice as a manual clock moves on.
 */
#include "sync/heartbeat_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "autoupdate/autoupdate.h"

namespace fp::sync {
namespace {

using namespace std::chrono_literals;

// 490,560 hours after the clock's epoch, so a time taken from it cannot be confused with the
// default SysTime{} that the bare case expects.
const SysTime kStarted = SysTime{} + std::chrono::hours(24 * 365 * 56);

// Sources that all answer, with figures easy to tell apart.
HeartbeatSources FullSources(const std::shared_ptr<ManualClock>& clock) {
  // Cases replace members of this set, so a figure changed here also changes what the cases that
  // leave it alone must expect.
  HeartbeatSources s;
  s.StartedAt = kStarted;
  s.AgentVersion = "1.2.3";
  s.Arch = "amd64";
  s.Clock = clock;
  s.OnlineRatio24h = [](const Context&) -> Result<double> { return 0.75; };
  s.Capabilities = [](const Context&) -> Result<domain::CapabilityPayload> {
    domain::CapabilityPayload p;
    // MAC and MTU are filled although the request's network entry takes only the name, the IP and
    // the link state.
    p.Network.push_back({.Name = "eth0", .IP = "10.0.0.2", .MAC = "aa:bb", .MTU = 1500, .LinkUp = true});
    // These disk figures differ from those of the Disk sample below, so a mix-up between the disk
    // list and the storage member would show.
    p.Disks = std::vector<domain::DiskInfo>{{.Mount = "/", .TotalMB = 900, .FreeMB = 400}};
    return p;
  };
  s.Disk = [] { return Result<storagewatch::Sample>(storagewatch::Sample{1000, 250, 75.0, "ok"}); };
  s.Events = [](const Context&) -> Result<repositories::EventsStats> {
    // One byte short of 3 MiB, so rounding down gives 2 where rounding to nearest would give 3.
    return repositories::EventsStats{.Pending = 7, .Dead = 2, .BlobBytes = 3 * 1048576 - 1, .PendingBlobBytes = 1};
  };
  s.Cameras = [] { return std::optional(cindralclient::HeartbeatCameras{.Total = 4, .Running = 3, .CapacityLimited = true}); };
  s.Plates24h = [](const Context&) -> Result<int64_t> { return 42; };
  s.Process = [] { return std::optional(cindralclient::HeartbeatProcess{12.5, 300, 4.5, false}); };
  s.DevicesKnown = [](const Context&) -> Result<int> { return 5; };
  s.Update = [] {
    // Filled by position: current version, mechanism, desired version, state, time of the last
    // attempt and its error. The order must follow the struct's.
    return std::optional(autoupdate::HeartbeatExtras{"1.2.3", "apt", "1.3.0", "failed", kStarted + 10s, "exit status 1"});
  };
  return s;
}

// One row of the table: adjust edits the full sources before the build, and check looks at the
// finished request.
struct DocCase {
  std::string name;
  std::function<void(HeartbeatSources&)> adjust;
  std::function<void(const cindralclient::HeartbeatRequest&)> check;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
  // raw bytes of the struct.
  friend void PrintTo(const DocCase& c, std::ostream* os) { *os << c.name; }
};

class HeartbeatDocument : public ::testing::TestWithParam<DocCase> {};

// An adjust function must keep StartedAt, AgentVersion and Clock as they are, because the
// expectations in this body hold for every case.
TEST_P(HeartbeatDocument, Builds) {
  auto clock = std::make_shared<ManualClock>(kStarted);
  // 90.9 s after the start: the expected 90 shows that the fraction is cut off, where rounding
  // would give 91.
  clock->Advance(90s + 900ms);
  HeartbeatSources s = FullSources(clock);
  GetParam().adjust(s);
  auto h = BuildHeartbeatRequest(s, Context::Background());
  // Read whatever the sources say.
  EXPECT_EQ(h.UptimeSeconds, 90);
  EXPECT_EQ(h.AgentVersion, "1.2.3");
  EXPECT_EQ(h.OS, "linux");
  GetParam().check(h);
}

// The error of every failing source in the table; the cases check only which members are missing,
// never its text.
Error Broken() { return Error("source unreadable"); }

const DocCase kDocCases[] = {
    {"EverySourceAnswers", [](HeartbeatSources&) {},
     [](const cindralclient::HeartbeatRequest& h) {
       EXPECT_EQ(h.Arch, "amd64");
       EXPECT_DOUBLE_EQ(h.OnlineRatio24h, 0.75);
       ASSERT_EQ(h.Network.size(), 1u);
       EXPECT_EQ(h.Network[0].Name, "eth0");
       EXPECT_EQ(h.Network[0].IP, "10.0.0.2");
       EXPECT_TRUE(h.Network[0].LinkUp);
       ASSERT_EQ(h.Disks.size(), 1u);
       EXPECT_EQ(h.Disks[0].Mount, "/");
       EXPECT_EQ(h.Disks[0].FreeMB, 400);
       ASSERT_TRUE(h.Storage);
       EXPECT_EQ(h.Storage->TotalMB, 1000);
       EXPECT_EQ(h.Storage->FreeMB, 250);
       EXPECT_DOUBLE_EQ(h.Storage->UsedPct, 75.0);
       EXPECT_EQ(h.Storage->Status, "ok");
       EXPECT_EQ(h.Storage->BlobsUsedMB, 2);  // whole MiB, rounded down
       EXPECT_EQ(h.Storage->EventsPending, 7);
       EXPECT_EQ(h.Storage->EventsDead, 2);
       ASSERT_TRUE(h.LPR);
       EXPECT_EQ(h.LPR->Plates24h, 42);
       ASSERT_TRUE(h.Process);
       EXPECT_DOUBLE_EQ(h.Process->CPUHostPct, 12.5);
       EXPECT_EQ(h.Process->RSSMB, 300);
       EXPECT_FALSE(h.Process->High);
       EXPECT_EQ(h.DevicesKnown, 5);
       // No source feeds RAM or GPUs, so they stay unset even when every source answers.
       EXPECT_FALSE(h.RAM);
       EXPECT_TRUE(h.GPUs.empty());
     }},
    {"CapacityFigures",
     [](HeartbeatSources& s) {
       // CapacityLimited is left out here and so is false, the opposite of the full set's value,
       // which the next case checks.
       s.Cameras = [] { return std::optional(cindralclient::HeartbeatCameras{.Total = 9, .Running = 6}); };
     },
     [](const cindralclient::HeartbeatRequest& h) {
       ASSERT_TRUE(h.Cameras);
       EXPECT_EQ(h.Cameras->Total, 9);
       EXPECT_EQ(h.Cameras->Running, 6);
       EXPECT_FALSE(h.Cameras->CapacityLimited);
     }},
    {"CapacityLimited", [](HeartbeatSources&) {},
     [](const cindralclient::HeartbeatRequest& h) {
       ASSERT_TRUE(h.Cameras);
       EXPECT_EQ(h.Cameras->Total, 4);
       EXPECT_EQ(h.Cameras->Running, 3);
       EXPECT_TRUE(h.Cameras->CapacityLimited);
     }},
    {"UpdateState", [](HeartbeatSources&) {},
     [](const cindralclient::HeartbeatRequest& h) {
       EXPECT_EQ(h.CurrentVersion, "1.2.3");
       EXPECT_EQ(h.UpdateMechanism, "apt");
       EXPECT_EQ(h.DesiredVersion, "1.3.0");
       EXPECT_EQ(h.UpdateState, "failed");
       EXPECT_EQ(h.LastUpdateAttemptAt, kStarted + 10s);
       EXPECT_EQ(h.LastUpdateError, "exit status 1");
     }},
    {"NoOptionalSource",
     [](HeartbeatSources& s) {
       // Starts from a default set rather than clearing members one by one, so a source added to
       // the struct later is absent here too. Only the three members the shared body relies on are
       // carried over.
       HeartbeatSources bare;
       bare.StartedAt = s.StartedAt;
       bare.AgentVersion = s.AgentVersion;
       bare.Clock = s.Clock;
       s = bare;
     },
     [](const cindralclient::HeartbeatRequest& h) {
       EXPECT_TRUE(h.Arch.empty());
       EXPECT_DOUBLE_EQ(h.OnlineRatio24h, 0);
       EXPECT_TRUE(h.Network.empty());
       EXPECT_TRUE(h.Disks.empty());
       EXPECT_FALSE(h.Storage);
       EXPECT_FALSE(h.Cameras);
       EXPECT_FALSE(h.LPR);
       EXPECT_FALSE(h.Process);
       EXPECT_EQ(h.DevicesKnown, 0);
       EXPECT_TRUE(h.UpdateState.empty());
       EXPECT_TRUE(h.CurrentVersion.empty());
       // The attempt time is a plain time point, so its absence shows as the default value and not
       // as an empty optional.
       EXPECT_EQ(h.LastUpdateAttemptAt, SysTime{});
     }},
    {"FailingSourcesLeaveTheirMembersOut",
     [](HeartbeatSources& s) {
       // Disk is left answering on purpose: the case needs a storage member to show that only the
       // event figures inside it fall back to zero.
       s.OnlineRatio24h = [](const Context&) -> Result<double> { return Fail(Broken()); };
       s.Capabilities = [](const Context&) -> Result<domain::CapabilityPayload> { return Fail(Broken()); };
       s.Events = [](const Context&) -> Result<repositories::EventsStats> { return Fail(Broken()); };
       s.Plates24h = [](const Context&) -> Result<int64_t> { return Fail(Broken()); };
       s.DevicesKnown = [](const Context&) -> Result<int> { return Fail(Broken()); };
     },
     [](const cindralclient::HeartbeatRequest& h) {
       EXPECT_DOUBLE_EQ(h.OnlineRatio24h, 0);
       EXPECT_TRUE(h.Network.empty());
       EXPECT_TRUE(h.Disks.empty());
       // The disk is known, so the storage member stays without the event figures.
       ASSERT_TRUE(h.Storage);
       EXPECT_EQ(h.Storage->TotalMB, 1000);
       EXPECT_EQ(h.Storage->BlobsUsedMB, 0);
       EXPECT_EQ(h.Storage->EventsPending, 0);
       EXPECT_EQ(h.Storage->EventsDead, 0);
       EXPECT_FALSE(h.LPR);
       EXPECT_EQ(h.DevicesKnown, 0);
       // Cameras and Process were not replaced above, so they show that the failures around them
       // do not spread.
       EXPECT_TRUE(h.Cameras);
       EXPECT_TRUE(h.Process);
     }},
    {"UnreadableDiskDropsStorageEvenWithEventFigures",
     [](HeartbeatSources& s) { s.Disk = [] { return Result<storagewatch::Sample>(Fail(Broken())); }; },
     [](const cindralclient::HeartbeatRequest& h) { EXPECT_FALSE(h.Storage); }},
    {"UnreadableDiskListKeepsTheNetwork",
     [](HeartbeatSources& s) {
       s.Capabilities = [](const Context&) -> Result<domain::CapabilityPayload> {
         domain::CapabilityPayload p;
         // A link that is down and has no address is still an entry of its own and must not be
         // filtered out.
         p.Network.push_back({.Name = "wlan0", .IP = "", .MAC = "", .MTU = 0, .LinkUp = false});
         return p;  // disks null: unreadable
       };
     },
     [](const cindralclient::HeartbeatRequest& h) {
       ASSERT_EQ(h.Network.size(), 1u);
       EXPECT_EQ(h.Network[0].Name, "wlan0");
       EXPECT_FALSE(h.Network[0].LinkUp);
       EXPECT_TRUE(h.Disks.empty());
     }},
};

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HeartbeatDocument, ::testing::ValuesIn(kDocCases),
                         [](const auto& info) { return info.param.name; });

// Only the start time and the clock are set; the second build also shows that the clock is read
// anew for each request.
TEST(HeartbeatDocumentUptime, CountsWholeSecondsFromTheStartOnTheGivenClock) {
  auto clock = std::make_shared<ManualClock>(kStarted);
  HeartbeatSources s;
  s.StartedAt = kStarted;
  s.Clock = clock;
  EXPECT_EQ(BuildHeartbeatRequest(s, Context::Background()).UptimeSeconds, 0);
  // 3 h and 0.999 s must give 10800, as the part of a second never counts.
  clock->Advance(std::chrono::hours(3) + 999ms);
  EXPECT_EQ(BuildHeartbeatRequest(s, Context::Background()).UptimeSeconds, 3 * 3600);
}

}  // namespace
}  // namespace fp::sync
