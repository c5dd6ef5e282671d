/*
 * Exercises the disk watch against a simulated file system whose fill level and failures the tests
 * set directly. The fixture wires one service's options to a real bus, an audit recorder and a
 * callback list, so each test can sample and then check all the outward effects. Later tests run
 * the poll loop on a manual clock, sample from several threads, query a real directory and follow
 * events into the change auditor.
 */
#include "storagewatch/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "storagewatch/change_auditor.h"
#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/tempdir.h"

namespace fp::storagewatch {
namespace {

using fp::testing::AuditRecorder;
using fp::testing::CancelOnExit;
using fp::testing::Eventually;
using fp::testing::Recorded;

// A simulated file system of 100,000 blocks of 4 KiB, filled to a set
// percentage.
class FakeDisk {
 public:
  static constexpr uint64_t kBlocks = 100000;
  // Adding 0.5 rounds to the nearest block, so that 79.99 % gives 79,990 blocks even if the
  // product falls just below it.
  void SetUsedPct(double pct) { used_.store(static_cast<uint64_t>(pct * kBlocks / 100.0 + 0.5)); }
  void Fail(bool f) { fail_.store(f); }
  StatFunc Func() {
    // Captures this, so the disk must outlive any service that uses the function.
    return [this](const std::string&) -> Result<FsStats> {
      if (fail_.load()) return fp::Fail("statvfs /data: input/output error");
      return FsStats{4096, kBlocks, kBlocks - used_.load()};
    };
  }

 private:
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> fail_{false};
};

// Takes what is already queued and does not wait, so an empty result means nothing was published
// since the last drain.
std::vector<std::string> Drain(const events::Subscription<events::StorageChanged>& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.TryReceive()) out.push_back(ev->Status);
  return out;
}

class WatchTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.Path = "/data";
    o.Bus = bus_;
    o.Audit = rec_.Func();
    o.Stat = disk_.Func();
    // Runs under the service's lock, so it only records the value. The fixture's own mutex is
    // needed because the poll loop may call it from another thread.
    o.OnDegraded = [this](bool v) {
      std::lock_guard lk(mu_);
      callbacks_.push_back(v);
    };
    return o;
  }
  std::shared_ptr<events::Bus<events::StorageChanged>> bus_ = events::NewStorageChangedBus();
  // Subscribed before a test builds its service, so even the first publication is seen.
  events::Subscription<events::StorageChanged> sub_ = bus_->Subscribe();
  FakeDisk disk_;
  AuditRecorder rec_;
  std::mutex mu_;
  std::vector<bool> callbacks_;
};

TEST_F(WatchTest, ClassifiesWithDefaultThresholds) {
  struct Case {
    double pct;
    std::string_view status;
  } cases[] = {{0, "ok"}, {69.9, "ok"}, {70, "warning"}, {79.99, "warning"}, {80, "critical"},
               {90, "emergency"}, {94.99, "emergency"}, {95, "frozen"}, {100, "frozen"}};
  auto svc = *New(Opts());
  // One service goes through all the cases, so a status must depend on the current figure and not
  // on the one before. Each mark is tried at its exact value and just below most of them.
  for (const auto& c : cases) {
    disk_.SetUsedPct(c.pct);
    auto s = svc->Sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Status, c.status) << c.pct;
    EXPECT_NEAR(s->UsedPct, c.pct, 1e-9);
  }
}

TEST_F(WatchTest, SizesAndEdgeFileSystems) {
  struct Case {
    FsStats fs;
    int64_t total_mb, free_mb;
    double used_pct;
    std::string_view status;
  } cases[] = {
      {{4096, 1048576, 524288}, 4096, 2048, 50, "ok"},
      {{4096, 0, 0}, 0, 0, 0, "ok"},                  // total reads 0
      {{4096, 1000, 0}, 3, 0, 100, "frozen"},         // all free blocks reserved
      {{1024, 3000, 1500}, 2, 1, 50, "ok"},           // MiB rounded down
  };
  // The last case holds 3000 blocks of 1 KiB, or 2.93 MiB, which reads as 2; its 1500 available
  // blocks are 1.46 MiB and read as 1. The percentage comes from the bytes, so it is still exactly
  // 50.
  for (const auto& c : cases) {
    auto o = Opts();
    o.Stat = [fs = c.fs](const std::string&) -> Result<FsStats> { return fs; };
    Service svc(o);
    auto s = svc.Sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->TotalMB, c.total_mb);
    EXPECT_EQ(s->FreeMB, c.free_mb);
    EXPECT_DOUBLE_EQ(s->UsedPct, c.used_pct);
    EXPECT_EQ(s->Status, c.status);
  }
}

// Walks up and down across both marks. At 80 the flag stays set because recovery needs less than
// 80, and at 94.9 it stays clear because entering needs 95.
TEST_F(WatchTest, DegradedFlagHasHysteresis) {
  auto svc = *New(Opts());
  struct Step {
    double pct;
    bool degraded;
    std::vector<std::string> audits;  // new kinds after this step
  } steps[] = {
      {94, false, {}},
      {95, true, {"storage.disk_full_degraded"}},
      {99, true, {}},
      {85, true, {}},
      {80, true, {}},
      {79.9, false, {"storage.disk_full_recovered"}},
      {94.9, false, {}},
      {96, true, {"storage.disk_full_degraded"}},
  };
  // The recorder accumulates over all steps, so seen marks where this step's entries begin.
  std::size_t seen = 0;
  for (const auto& st : steps) {
    disk_.SetUsedPct(st.pct);
    ASSERT_TRUE(svc->Sample());
    EXPECT_EQ(svc->Degraded(), st.degraded) << st.pct;
    auto e = rec_.Entries();
    ASSERT_EQ(e.size() - seen, st.audits.size()) << st.pct;
    for (std::size_t i = 0; i < st.audits.size(); ++i) {
      EXPECT_EQ(e[seen + i].Kind, st.audits[i]);
      EXPECT_EQ(e[seen + i].Payload, "{}");
    }
    seen = e.size();
  }
  std::lock_guard lk(mu_);
  EXPECT_EQ(callbacks_, (std::vector<bool>{true, false, true}));
}

TEST_F(WatchTest, PublishesOnlyChangesOfStatus) {
  auto svc = *New(Opts());
  disk_.SetUsedPct(50);
  ASSERT_TRUE(svc->Sample());
  // 50 % is "ok", the status a new service starts from, so there is no change to publish.
  EXPECT_TRUE(Drain(sub_).empty());
  disk_.SetUsedPct(75);
  ASSERT_TRUE(svc->Sample());
  // 76 % is still "warning"; only the step from 50 to 75 may appear in the drain.
  disk_.SetUsedPct(76);
  ASSERT_TRUE(svc->Sample());
  EXPECT_EQ(Drain(sub_), (std::vector<std::string>{"warning"}));
  disk_.SetUsedPct(10);
  ASSERT_TRUE(svc->Sample());
  EXPECT_EQ(Drain(sub_), (std::vector<std::string>{"ok"}));
}

TEST_F(WatchTest, FailedQueryChangesNothing) {
  auto svc = *New(Opts());
  // At 99 % a successful query would publish "frozen" and set the flag, so the empty results below
  // show that the failure stopped both.
  disk_.SetUsedPct(99);
  disk_.Fail(true);
  auto s = svc->Sample();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "statvfs /data: input/output error");
  EXPECT_FALSE(svc->Degraded());
  EXPECT_TRUE(Drain(sub_).empty());
  EXPECT_TRUE(rec_.Entries().empty());
}

TEST_F(WatchTest, CustomThresholdsAndPercentages) {
  auto o = Opts();
  o.Thresholds = {10, 20, 30, 40};
  o.DegradedEnterPct = 50;
  o.DegradedExitPct = 45;
  Service svc(o);
  // Status and flag use separate marks: 41 % passes the frozen mark of 40 but not the degraded
  // mark of 50.
  disk_.SetUsedPct(41);
  EXPECT_EQ(svc.Sample()->Status, "frozen");
  EXPECT_FALSE(svc.Degraded());
  disk_.SetUsedPct(50);
  ASSERT_TRUE(svc.Sample());
  EXPECT_TRUE(svc.Degraded());
  disk_.SetUsedPct(44.9);
  ASSERT_TRUE(svc.Sample());
  EXPECT_FALSE(svc.Degraded());
}

TEST_F(WatchTest, ForcedFlagIsClearedByTheNextPoll) {
  auto clock = std::make_shared<ManualClock>();
  auto o = Opts();
  o.Clock = clock;
  std::atomic<int> chaos_calls{0};
  o.Chaos = [&](std::string_view scenario, const std::function<void()>& fault) {
    EXPECT_EQ(scenario, "storagewatch.degraded");
    if (chaos_calls.fetch_add(1) == 0) fault();  // inject on the first poll only
  };
  auto svc = *New(o);
  // Well below the exit mark of 80, so the next real measurement clears a forced flag.
  disk_.SetUsedPct(40);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread t([&, ctx = ctx] { (void)svc->Run(ctx); });
  CancelOnExit guard{cancel};
  // The loop must be asleep on the manual clock before time moves, or the advance could come
  // before its first wait began.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(chaos_calls.load(), 0);  // nothing at start
  clock->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return svc->Degraded(); }));
  ASSERT_TRUE(Eventually([&] { return chaos_calls.load() == 1; }));
  clock->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return !svc->Degraded(); }));
  cancel();
  t.join();
  // The payloads tell the two causes apart: the injected change carries the forced marker, while
  // the recovery came from a measurement and carries an empty object.
  ASSERT_EQ(rec_.Entries(), (std::vector<Recorded>{{"storage.disk_full_degraded", R"({"forced":true})"},
                                                   {"storage.disk_full_recovered", "{}"}}));

  // Forcing the value the flag already has does nothing.
  svc->ForceDegradedForTest(false);
  EXPECT_EQ(rec_.Entries().size(), 2u);
  // Both directions are audited when forced by hand, which adds two entries to the earlier two.
  svc->ForceDegradedForTest(true);
  svc->ForceDegradedForTest(false);
  auto e = rec_.Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[3].Kind, "storage.disk_full_recovered");
  EXPECT_EQ(e[3].Payload, "{\"forced\":true}");
}

// 800 measurements race to notice the same change from "ok" to "frozen". Comparing and updating
// under one lock lets just one of them publish and audit it.
TEST_F(WatchTest, ConcurrentSamplesPublishAndAuditOnce) {
  auto svc = *New(Opts());
  disk_.SetUsedPct(97);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) (void)svc->Sample();
    });
  }
  // Destroying a jthread joins it, so all samples are finished before the checks.
  threads.clear();
  EXPECT_EQ(Drain(sub_), (std::vector<std::string>{"frozen"}));
  EXPECT_EQ(rec_.Entries().size(), 1u);
  EXPECT_TRUE(svc->Degraded());
}

TEST(Statvfs, MeasuresARealDirectory) {
  fp::testing::TempDir dir;
  auto fs = Statvfs(dir.str());
  ASSERT_TRUE(fs) << fs.error().Text();
  EXPECT_GT(fs->BlockSize, 0u);
  EXPECT_GT(fs->Blocks, 0u);
  EXPECT_LE(fs->Available, fs->Blocks);
  // Stat is left unset, so the service falls back to the real Statvfs.
  Options o;
  o.Path = dir.str();
  Service svc(o);
  auto s = svc.Sample();
  ASSERT_TRUE(s);
  EXPECT_GT(s->TotalMB, 0);
  // The parent directory does not exist either, so the query fails with a missing path rather than
  // measuring the file system above.
  auto bad = Statvfs(dir.file("missing/deeper"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("no such file or directory"), std::string::npos) << bad.error().Text();
}

TEST(ChangeAuditor, AuditsEachChange) {
  EXPECT_EQ(ChangeAuditKind("ok"), "storage.recovered");
  EXPECT_EQ(ChangeAuditKind("critical"), "storage.critical");
  EXPECT_EQ(ChangeAuditKind("frozen"), "storage.frozen");

  auto bus = events::NewStorageChangedBus();
  AuditRecorder rec;
  ChangeAuditor auditor(*bus, rec.Func());
  // Published before Run starts: the subscription dates from the constructor, so both events wait
  // in it.
  bus->Publish({"warning"});
  bus->Publish({"ok"});
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread t([&, ctx = ctx] { (void)auditor.Run(ctx); });
  CancelOnExit guard{cancel};
  // Both entries must be in before cancelling, since Run may stop with events still queued once
  // its context ends.
  EXPECT_TRUE(rec.WaitCount(2));
  cancel();
  t.join();
  EXPECT_EQ(rec.Entries(), (std::vector<Recorded>{{"storage.warning", "{}"}, {"storage.recovered", "{}"}}));
}

}  // namespace
}  // namespace fp::storagewatch
