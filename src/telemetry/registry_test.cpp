/*
 * Exercises the metric registry, the series keys and the bounded sample rings through their public
 * calls. Helpers build samples and collectors with fixed contents, so each expected value is known
 * beforehand. Registry tests read definitions back through Names and Snapshot; ring tests push
 * numbered gauges, so the values that come out show which samples were dropped and in what order
 * the rest left.
 */
#include "telemetry/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "core/timefmt.h"

namespace fp::telemetry {
namespace {

// An empty label map leaves Labels unset instead of passing through MakeLabels. An empty metric
// name leaves the naming to whoever runs the collector.
Sample G(std::string metric, double v, LabelMap labels = {}) {
  Sample s;
  s.Metric = std::move(metric);
  s.Val.Gauge = v;
  if (!labels.empty()) s.Labels = MakeLabels(std::move(labels));
  return s;
}

// The lambda owns a copy of the list and returns a new copy on each call, so it does not depend on
// the caller's temporaries and can be called repeatedly.
Collector Const(std::vector<Sample> out) {
  return [out](const Context&) { return out; };
}

TEST(Registry, RegisterChecksInOrderAndKeepsTheFirstDefinition) {
  Registry r;
  struct Case {
    const char* name;
    MetricDef def;
    std::string want;
  } cases[] = {
      {"empty name before bad interval", {"", Duration::zero(), nullptr}, "metric def: name required"},
      {"bad interval", {"agent.x", Duration::zero(), Const({})}, "metric agent.x: interval must be > 0"},
      {"negative interval", {"agent.x", -std::chrono::seconds(1), Const({})}, "metric agent.x: interval must be > 0"},
      {"no collect", {"agent.x", std::chrono::seconds(1), nullptr}, "metric agent.x: Collect required"},
  };
  // The first case breaks three rules at once (no name, zero interval, no collect function) and
  // expects only the name error, which pins the name check as the first one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = r.Register(c.def);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  ASSERT_TRUE(r.Register({"agent.x", std::chrono::seconds(5), Const({G("", 1)})}));
  // The duplicate differs in both interval and value, so the 1 and the 5 s read back below can
  // only come from the first definition.
  auto dup = r.Register({"agent.x", std::chrono::seconds(9), Const({G("", 2)})});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "metric agent.x: already registered");
  auto snap = r.Snapshot(Context::Background());
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(*snap[0].Gauge, 1);
  EXPECT_EQ(snap[0].Interval, std::chrono::seconds(5));
}

TEST(Registry, NamesAreSortedWhateverTheRegistrationOrder) {
  Registry r;
  for (auto n : {"agent.c", "agent.a", "agent.b"}) ASSERT_TRUE(r.Register({n, std::chrono::seconds(1), Const({})}));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"agent.a", "agent.b", "agent.c"}));
}

TEST(Registry, SnapshotShowsGaugesAndCountersOnly) {
  Registry r;
  Sample both = G("", 3);
  both.Val.Counter = 7;
  Sample counter;
  // A counter of 0 is still a set value: Snapshot must go by presence, not by the number.
  counter.Val.Counter = 0;
  Sample hist;
  hist.Val.Hist = Histogram{1, 2, {{100, 1}}};
  Sample none;
  ASSERT_TRUE(r.Register({"agent.b", std::chrono::seconds(1), Const({both, counter})}));
  ASSERT_TRUE(r.Register({"agent.a", std::chrono::seconds(1), Const({hist, none})}));
  ASSERT_TRUE(r.Register({"agent.c", std::chrono::seconds(1), Const({})}));
  ASSERT_TRUE(r.Register({"agent.d", std::chrono::seconds(1), Const({G("agent.d.own", 1, {{"k", "v"}})})}));
  auto snap = r.Snapshot(Context::Background());
  // Five samples are collected but the histogram and the valueless one are left out, which leaves
  // two from agent.b and one from agent.d. Although agent.b was registered first, agent.a is the
  // name that would sort ahead of it.
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].Name, "agent.b");
  EXPECT_EQ(*snap[0].Gauge, 3);  // gauge wins over counter
  EXPECT_FALSE(snap[0].Counter);
  EXPECT_EQ(snap[1].Name, "agent.b");
  EXPECT_EQ(*snap[1].Counter, 0);
  // A sample that carries its own metric name is listed under it, not under agent.d, the name of
  // its definition.
  EXPECT_EQ(snap[2].Name, "agent.d.own");

  auto j0 = snap[0].ToJSON();
  // An unset time prints as year 1, and the missing counter and labels have no key at all rather
  // than a null.
  EXPECT_EQ(j0.dump(), R"({"at":"0001-01-01T00:00:00Z","gauge":3.0,"name":"agent.b"})");
  auto j2 = snap[2].ToJSON();
  EXPECT_EQ(j2["labels"]["k"], "v");
  EXPECT_FALSE(j2.contains("counter"));
}

TEST(Registry, EmptyRegistrySnapshotsNothing) {
  Registry r;
  EXPECT_TRUE(r.Snapshot(Context::Background()).empty());
}

TEST(SeriesKey, Cases) {
  struct Case {
    const char* name;
    Sample s;
    std::string want;
  } cases[] = {
      {"no labels", G("m", 1), "m"},
      {"sorted labels", G("m", 1, {{"b", "2"}, {"a", "1"}}), "m|a=1|b=2"},
      {"example", G("agent.streamcapture.subscriber_drops_total", 1, {{"task", "plate"}, {"device_id", "cam-1"}, {"stream", "main"}}),
       "agent.streamcapture.subscriber_drops_total|device_id=cam-1|stream=main|task=plate"},
      {"escaped separators", G("m", 1, {{"a", "1|b=2"}}), "m|a=1\\|b\\=2"},
      {"escaped backslash", G("m", 1, {{"a", "x\\"}}), "m|a=x\\\\"},
  };
  // Labels enter the key in name order, and a separator or backslash inside a value gets a
  // backslash in front of it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyOf(c.s), c.want);
  }
  // Without escaping these two label sets would share one key.
  EXPECT_NE(KeyOf(G("m", 1, {{"a", "1|b=2"}})), KeyOf(G("m", 1, {{"a", "1"}, {"b", "2"}})));
}

TEST(Ring, FullRingDropsOldest) {
  Ring r(1000);
  // One push more than there are slots: the push of 1001 evicts the value 1.
  for (int i = 1; i <= 1001; ++i) r.Push(G("m", i));
  EXPECT_EQ(r.Size(), 1000);
  EXPECT_EQ(r.Overflow(), 1);
  EXPECT_EQ(r.HighWater(), 1000);
  auto out = r.Drain(1000);
  ASSERT_EQ(out.size(), 1000u);
  // The values 2 to 1001 remain, oldest first, so index i holds i + 2.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*out[static_cast<size_t>(i)].Val.Gauge, i + 2);
  EXPECT_EQ(r.Size(), 0);
}

TEST(Ring, DrainTakesWhatIsThereAndWrapsAround) {
  Ring r(4);
  for (int i = 1; i <= 3; ++i) r.Push(G("m", i));
  EXPECT_TRUE(r.Drain(0).empty());
  EXPECT_EQ(r.Size(), 3);
  auto out = r.Drain(10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(r.Size(), 0);
  // head advanced by 3: the next pushes wrap around the end of the slots.
  for (int i = 4; i <= 7; ++i) r.Push(G("m", i));
  out = r.Drain(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].Val.Gauge, 4);
  EXPECT_EQ(*out[1].Val.Gauge, 5);
  // Four pushes into four empty slots fill the ring exactly, which raises the high-water mark to 4
  // but is no overflow.
  EXPECT_EQ(r.Overflow(), 0);
  EXPECT_EQ(r.HighWater(), 4);
}

TEST(Ring, CapacityBelowOneIsOne) {
  Ring r(0);
  EXPECT_EQ(r.Cap(), 1);
  r.Push(G("m", 1));
  // The capacity was raised from 0 to 1, so this push replaces the sample before it.
  r.Push(G("m", 2));
  EXPECT_EQ(r.Overflow(), 1);
  EXPECT_EQ(*r.Drain(5).at(0).Val.Gauge, 2);
}

TEST(RingSet, SameLabelsInAnyOrderShareOneRing) {
  RingSet set(10);
  LabelMap a;
  a.emplace("x", "1");
  a.emplace("y", "2");
  LabelMap b;
  b.emplace("y", "2");
  b.emplace("x", "1");
  set.Push(G("m", 1, a));
  set.Push(G("m", 2, b));
  set.Push(G("m", 3));
  EXPECT_EQ(set.Series(), 2u);
  // The mark is that of the fullest single ring: two samples share the labelled series and the
  // unlabelled one has a ring of its own, so it is 2 and not 3.
  EXPECT_EQ(set.HighWater(), 2);
  auto all = set.DrainAll(10);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(set.Series(), 2u);  // emptied rings stay
  EXPECT_TRUE(set.DrainAll(10).empty());
}

TEST(RingSet, DrainAllKeepsOrderWithinASeriesAndSumsOverflow) {
  RingSet set(3);
  for (int i = 0; i < 5; ++i) set.Push(G("a", i));
  for (int i = 0; i < 2; ++i) set.Push(G("b", i));
  EXPECT_EQ(set.Overflow(), 2);
  EXPECT_EQ(set.HighWater(), 3);
  // The limit counts per ring, not in total: a holds 2, 3, 4 after dropping 0 and 1, and gives up
  // 2 and 3; b gives up both of its samples.
  auto all = set.DrainAll(2);
  ASSERT_EQ(all.size(), 4u);
  std::vector<double> a;
  for (auto& s : all)
    if (s.Metric == "a") a.push_back(*s.Val.Gauge);
  EXPECT_EQ(a, (std::vector<double>{2, 3}));
}

TEST(RingSet, ConcurrentProducersAndOneDrainerLoseNothingBelowCapacity) {
  // Each of the four series gets 2 producers times 5000 samples, 10000 in all, so no ring can
  // overflow even if the drainer never gets to run.
  RingSet set(100000);
  constexpr int kProducers = 8, kEach = 5000;
  std::atomic<bool> done{false};
  std::size_t drained = 0;
  std::thread drainer([&] {
    while (!done.load()) drained += set.DrainAll(1000).size();
  });
  {
    // The threads join when this block ends, so every push is over before done is set.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&set, p] {
        for (int i = 0; i < kEach; ++i) set.Push(G("m", i, {{"p", std::to_string(p % 4)}}));
      });
    }
  }
  done = true;
  drainer.join();
  // Collects what was pushed after the drainer's last pass. The join before it makes the drainer's
  // additions visible, so drained need not be atomic.
  drained += set.DrainAll(100000).size();
  EXPECT_EQ(drained, static_cast<std::size_t>(kProducers * kEach));
  EXPECT_EQ(set.Overflow(), 0);
  EXPECT_EQ(set.Series(), 4u);
}

}  // namespace
}  // namespace fp::telemetry
