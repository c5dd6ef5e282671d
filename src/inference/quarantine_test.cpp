/*
 * Checks the quarantine's state changes by moving a ManualClock by hand, so the 60 s limits are
 * tested to the second without waiting. Many tests share a fixture whose audit callback records
 * text, and they compare both the state read and the audits emitted since the last look. Reads
 * such as State can themselves trigger the half-open change, so the order of calls inside a test
 * matters. The last test checks the single probe under threads.
 */
#include "inference/quarantine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

// q_ is declared last so that the audit list its callback writes to is built before it and
// destroyed after it.
class QuarantineTest : public ::testing::Test {
 protected:
  QuarantineTest()
      : clock_(std::make_shared<ManualClock>()),
        q_(60s, 60s, [this](std::string_view k, std::string_view p) {
          audits_.push_back(std::string(k) + " " + std::string(p));
        }, clock_) {}

  // Empties the list as it returns it, so the next check sees only newer audits.
  std::vector<std::string> TakeAudits() { return std::exchange(audits_, {}); }

  std::shared_ptr<ManualClock> clock_;
  std::vector<std::string> audits_;
  Quarantine q_;
};

constexpr const char* kModel = "coco-detection";

TEST(QuarantineStateTest, Texts) {
  EXPECT_EQ(String(QuarantineState::Healthy), "healthy");
  EXPECT_EQ(String(QuarantineState::Quarantined), "quarantined");
  EXPECT_EQ(String(QuarantineState::HalfOpen), "half_open");
  // The enum has a fixed underlying type, so casting 7 is well defined.
  EXPECT_EQ(String(static_cast<QuarantineState>(7)), "healthy");
  EXPECT_EQ(static_cast<int>(QuarantineState::HalfOpen), 2);
}

TEST_F(QuarantineTest, FaultsInsideTheWindow) {
  struct Case {
    std::string name;
    std::vector<Duration> at;  // fault times from the start
    QuarantineState want;
  };
  // Worked edges: at 61 s the cutoff is 1 s, so the fault at 0 goes and two remain; at 100 s the
  // cutoff is 40 s, so both old faults go and the three new ones count alone.
  const std::vector<Case> cases = {
      {"two faults", {0s, 10s}, QuarantineState::Healthy},
      {"third fault after the first left the window", {0s, 10s, 61s}, QuarantineState::Healthy},
      {"third fault exactly 60 s after the first", {0s, 30s, 60s}, QuarantineState::Healthy},
      {"three within 60 s", {0s, 10s, 20s}, QuarantineState::Quarantined},
      {"three at one instant", {5s, 5s, 5s}, QuarantineState::Quarantined},
      {"two old, three new", {0s, 1s, 100s, 101s, 102s}, QuarantineState::Quarantined},
  };
  for (const auto& c : cases) {
    // Each case gets its own clock and quarantine, so no fault carries over; the fixture's q_
    // stays unused.
    auto clock = std::make_shared<ManualClock>();
    std::vector<std::string> audits;
    Quarantine q(60s, 60s, [&](std::string_view k, std::string_view) { audits.emplace_back(k); }, clock);
    const SysTime start = clock->Now();
    for (Duration d : c.at) {
      // Times are offsets from start, not steps from the previous fault.
      clock->Set(start + d);
      q.RecordPanic(kModel);
    }
    EXPECT_EQ(q.State(kModel), c.want) << c.name;
    EXPECT_EQ(q.Quarantined(kModel), c.want != QuarantineState::Healthy) << c.name;
    if (c.want == QuarantineState::Quarantined) {
      EXPECT_EQ(audits, std::vector<std::string>{"inference.model_quarantined"}) << c.name;
    } else {
      EXPECT_TRUE(audits.empty()) << c.name;
    }
  }
}

TEST_F(QuarantineTest, TimelineWithARecoveringProbe) {
  // These are steps, giving faults at 0, 10 and 20 s.
  for (Duration d : {0s, 10s, 10s}) {
    clock_->Advance(d);
    q_.RecordPanic(kModel);
  }
  EXPECT_EQ(TakeAudits(), std::vector<std::string>{R"(inference.model_quarantined {"model":"coco-detection"})"});
  // Quarantined at 20 s: jobs are dropped; no probe is handed out.
  EXPECT_FALSE(q_.AllowOne(kModel));
  // A fault of a job that was already running only records the time.
  clock_->Advance(30s);
  // Recorded at 50 s. This fault would still be in the window at the recovery at 80 s, so the
  // later check fails unless recovery really clears the list.
  q_.RecordPanic(kModel);
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);
  EXPECT_TRUE(TakeAudits().empty());

  clock_->Set(clock_->Now() + 29s);  // 59 s after quarantine
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);
  clock_->Advance(1s);  // exactly 60 s: the check is "at least"
  EXPECT_EQ(q_.State(kModel), QuarantineState::HalfOpen);
  EXPECT_TRUE(q_.Quarantined(kModel));
  // Two reads at 80 s, one audit: the second finds the model half-open already.
  EXPECT_EQ(TakeAudits(), std::vector<std::string>{R"(inference.model_half_open {"model":"coco-detection"})"});

  EXPECT_TRUE(q_.AllowOne(kModel));
  EXPECT_FALSE(q_.AllowOne(kModel));
  EXPECT_FALSE(q_.AllowOne(kModel));
  q_.Success(kModel);
  EXPECT_EQ(q_.State(kModel), QuarantineState::Healthy);
  EXPECT_EQ(TakeAudits(), std::vector<std::string>{R"(inference.model_recovered {"model":"coco-detection"})"});

  // Recovery cleared the fault list: two more faults do not quarantine.
  q_.RecordPanic(kModel);
  q_.RecordPanic(kModel);
  EXPECT_EQ(q_.State(kModel), QuarantineState::Healthy);
  q_.RecordPanic(kModel);
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);
}

TEST_F(QuarantineTest, AFaultingProbeExtendsTheQuarantine) {
  for (int i = 0; i < 3; ++i) q_.RecordPanic(kModel);
  clock_->Advance(60s);
  // AllowOne runs the half-open check itself, so no State call is needed first.
  ASSERT_TRUE(q_.AllowOne(kModel));
  clock_->Advance(5s);
  // At 65 s the first three faults have left the window, so this single fault is what sends the
  // model back.
  q_.RecordPanic(kModel);  // the probe faulted
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);
  EXPECT_EQ(TakeAudits(), (std::vector<std::string>{R"(inference.model_quarantined {"model":"coco-detection"})",
                                                    R"(inference.model_half_open {"model":"coco-detection"})",
                                                    R"(inference.model_quarantine_extended {"model":"coco-detection"})"}));
  // Another full delay from the probe's fault.
  clock_->Advance(59s);
  // The delay now counts from 65 s: refused at 124 s, granted at 125 s.
  EXPECT_FALSE(q_.AllowOne(kModel));
  clock_->Advance(1s);
  EXPECT_TRUE(q_.AllowOne(kModel));
}

// A model that crashed the previous process starts quarantined: the normal
// period, the normal audits, and a trip while half-open extends it.
TEST_F(QuarantineTest, TripQuarantinesAtOnceForTheNormalPeriod) {
  q_.Trip(kModel);
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);
  EXPECT_EQ(TakeAudits(), (std::vector<std::string>{R"(inference.model_quarantined {"model":"coco-detection"})"}));
  // Already quarantined, so nothing changes and nothing is audited.
  q_.Trip(kModel);
  EXPECT_TRUE(TakeAudits().empty());
  clock_->Advance(59s);
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);
  clock_->Advance(1s);
  EXPECT_EQ(q_.State(kModel), QuarantineState::HalfOpen);
  EXPECT_EQ(TakeAudits(), (std::vector<std::string>{R"(inference.model_half_open {"model":"coco-detection"})"}));
  q_.Trip(kModel);
  EXPECT_EQ(TakeAudits(),
            (std::vector<std::string>{R"(inference.model_quarantine_extended {"model":"coco-detection"})"}));
  EXPECT_EQ(q_.State("plate-ocr"), QuarantineState::Healthy);
}

TEST_F(QuarantineTest, SuccessOutsideHalfOpenChangesNothing) {
  q_.Success(kModel);  // no record
  EXPECT_TRUE(q_.Snapshot().empty());
  q_.RecordPanic(kModel);
  q_.Success(kModel);  // healthy with a record
  q_.RecordPanic(kModel);
  q_.RecordPanic(kModel);
  // Had Success cleared the list, only two faults would count here and the model would be healthy.
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);  // the faults were kept
  TakeAudits();
  q_.Success(kModel);  // quarantined
  EXPECT_EQ(q_.State(kModel), QuarantineState::Quarantined);
  EXPECT_TRUE(TakeAudits().empty());
}

TEST_F(QuarantineTest, Snapshots) {
  EXPECT_TRUE(q_.Snapshot().empty());
  EXPECT_TRUE(q_.StateSnapshot().empty());
  EXPECT_EQ(q_.State("plate-ocr"), QuarantineState::Healthy);  // unknown models read healthy
  // Reading an unknown model must not create a record for it.
  EXPECT_TRUE(q_.Snapshot().empty());

  q_.RecordPanic("plate-ocr");
  for (int i = 0; i < 3; ++i) q_.RecordPanic("face-detection");
  for (int i = 0; i < 3; ++i) q_.RecordPanic(kModel);
  clock_->Advance(30s);
  for (int i = 0; i < 3; ++i) q_.RecordPanic("plate-detection");
  // At 60 s coco-detection and face-detection have waited 60 s and plate-detection only 30 s.
  // plate-ocr has one fault, so it is healthy but still listed.
  clock_->Advance(30s);
  // The snapshot runs the half-open check too.
  EXPECT_EQ(q_.StateSnapshot(), (std::map<std::string, QuarantineState>{
                                    {"coco-detection", QuarantineState::HalfOpen},
                                    {"face-detection", QuarantineState::HalfOpen},
                                    {"plate-detection", QuarantineState::Quarantined},
                                    {"plate-ocr", QuarantineState::Healthy},
                                }));
  EXPECT_EQ(q_.Snapshot(), (std::map<std::string, bool>{
                               {"coco-detection", true},
                               {"face-detection", true},
                               {"plate-detection", true},
                               {"plate-ocr", false},
                           }));
}

TEST_F(QuarantineTest, NoHalfOpenWithoutAnOperation) {
  // The change is lazy: RecordPanic does not run the check.
  for (int i = 0; i < 3; ++i) q_.RecordPanic(kModel);
  clock_->Advance(120s);
  q_.RecordPanic(kModel);
  // If RecordPanic ran the check, half-open and extended audits would follow here.
  EXPECT_EQ(TakeAudits(), std::vector<std::string>{R"(inference.model_quarantined {"model":"coco-detection"})"});
  EXPECT_EQ(q_.State(kModel), QuarantineState::HalfOpen);
}

TEST(QuarantineDefaultsTest, NonPositiveDurationsBecomeSixtySeconds) {
  auto clock = std::make_shared<ManualClock>();
  // Between them, the two NewQuarantine calls pass zero and a negative value for both durations.
  auto q = NewQuarantine(0s, -5s, nullptr, clock);  // no audit function: skipped
  for (int i = 0; i < 3; ++i) q->RecordPanic(kModel);
  clock->Advance(59s);
  EXPECT_EQ(q->State(kModel), QuarantineState::Quarantined);
  clock->Advance(1s);
  EXPECT_EQ(q->State(kModel), QuarantineState::HalfOpen);

  // A window of 60 s: faults 59 s apart still count together.
  auto q2 = NewQuarantine(-1s, 0s, nullptr, clock);
  q2->RecordPanic(kModel);
  clock->Advance(59s);
  q2->RecordPanic(kModel);
  // This part starts at 60 s on the clock, so the faults are at 60, 119 and 119 s; the cutoff of
  // 59 s keeps the first.
  q2->RecordPanic(kModel);
  EXPECT_EQ(q2->State(kModel), QuarantineState::Quarantined);
}

TEST(QuarantineConcurrencyTest, OneProbePerHalfOpenPeriod) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> audits{0};
  Quarantine q(60s, 60s, [&](std::string_view, std::string_view) { audits++; }, clock);
  for (int i = 0; i < 3; ++i) q.RecordPanic(kModel);
  // The clock then stands still, so a second half-open period can't begin while the threads run.
  clock->Advance(60s);
  std::atomic<int> granted{0};
  {
    // jthread joins on destruction, so the inner block ends only when all 1600 AllowOne calls are
    // done and granted is final.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (q.AllowOne(kModel)) granted++;
          (void)q.Snapshot();
          q.RecordPanic("plate-ocr");
        }
      });
    }
  }
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(q.State(kModel), QuarantineState::HalfOpen);
  // The threads' faults on plate-ocr quarantine it without touching the half-open state of kModel.
  EXPECT_EQ(q.State("plate-ocr"), QuarantineState::Quarantined);
}

}  // namespace
}  // namespace fp::inference
