#pragma once
// The agent's metrics between sampling and sending.
//
// Registry: the definition of every metric (name, period, collect
// function). Filled while the telemetry service is built, read afterwards.
//
// RingSet: one bounded ring of not-yet-sent samples per series (a metric
// with one set of label values). A full ring overwrites its oldest sample
// and counts it as overflow, so a sampler never waits for the network and
// memory per series stays bounded. Nothing is persisted: samples not sent
// when the process ends are lost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "telemetry/metric_spec.h"

namespace fp::telemetry {

struct Bucket {
  double UpperBound = 0;        // inclusive
  int64_t CumulativeCount = 0;  // observations at or below UpperBound
};

struct Histogram {
  int64_t Count = 0;
  double Sum = 0;
  std::vector<Bucket> Buckets;  // ascending upper bounds
};

// Exactly one member is meant to be set. Where several are, the first of
// gauge, counter, histogram wins everywhere; a value with none is never
// sent nor shown.
struct Value {
  std::optional<double> Gauge;
  std::optional<int64_t> Counter;  // running totals; names end in "_total"
  std::optional<Histogram> Hist;
  bool Empty() const { return !Gauge && !Counter && !Hist; }
};

// Label key to value, in ascending key order. Shared, never changed after
// the sample is returned, so copying a sample never copies its labels.
using LabelMap = std::map<std::string, std::string>;
using LabelSet = std::shared_ptr<const LabelMap>;
LabelSet MakeLabels(LabelMap m);

struct Sample {
  SysTime At{};        // the epoch: not set (the sampler stamps it)
  std::string Metric;  // empty: the definition's name
  LabelSet Labels;       // may be null or empty
  Value Val;
};

using Collector = std::function<std::vector<Sample>(const Context&)>;

struct MetricDef {
  std::string Name;
  Duration Interval{};  // > 0 once registered
  Collector Collect;    // present once registered
};

// One current value as the console shows it.
struct MetricSnapshot {
  std::string Name;
  LabelSet Labels;
  std::optional<double> Gauge;
  std::optional<int64_t> Counter;
  SysTime At{};         // the sample's own time; the epoch when unset
  Duration Interval{};  // kept, never written
  // {"name", "labels" (left out when none), "gauge" | "counter", "at"};
  // an unset time is the zero time of year 1.
  nlohmann::json ToJSON() const;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses an empty name, a period not above 0, a missing collect function
  // (checked in that order, before any lock) and a name already registered
  // (the first definition stays).
  Status Register(MetricDef def);
  // Names in ascending byte order.
  std::vector<std::string> Names() const;
  std::size_t Size() const;
  // Calls fn with a copy of every definition under the read lock; fn must
  // not call Register.
  void Each(const std::function<void(const MetricDef&)>& fn) const;
  // The current value of every gauge and counter, by metric name. Collect
  // functions run on the caller's thread, without the registry's lock.
  std::vector<MetricSnapshot> Snapshot(const Context& ctx) const;

 private:
  mutable std::shared_mutex mu_;  // guards defs_ only
  std::map<std::string, MetricDef> defs_;
};

// A sample of one gauge or one counter value, with its labels (none when
// empty).
Sample GaugeSample(double v, LabelMap labels = {});
Sample CounterSample(int64_t v, LabelMap labels = {});

// Registers the metric a component lists, with its collect function.
Status Register(Registry& reg, const MetricSpec& spec, Collector collect);

// The series key: the metric name, then "|key=value" per label in ascending
// key order. "|", "=" and "\" inside label keys and values are escaped with
// a backslash, so two different label sets never share one key.
std::string KeyOf(const Sample& s);
// The same, written into out (reusing its capacity).
void KeyOf(const Sample& s, std::string& out);

// The bounded queue of one series. Slots are allocated once, with the ring.
class Ring {
 public:
  explicit Ring(int capacity);  // below 1: 1
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Full: the oldest sample is overwritten and counted as overflow.
  void Push(Sample s);
  // The up to max oldest samples, oldest first; max 0 changes nothing.
  std::vector<Sample> Drain(int max);
  // Appends to out instead of returning a new list.
  void DrainTo(int max, std::vector<Sample>& out);
  int HighWater() const { return high_water_.load(std::memory_order_relaxed); }
  int64_t Overflow() const { return overflow_.load(std::memory_order_relaxed); }
  int Size() const;
  int Cap() const { return cap_; }

 private:
  const int cap_;
  mutable std::mutex mu_;  // guards buf_, head_ and size_
  std::vector<Sample> buf_;
  int head_ = 0;
  int size_ = 0;
  // Written under mu_ by Push; read without it by the status page, so that
  // reading them never holds up a push.
  std::atomic<int64_t> overflow_{0};
  std::atomic<int> high_water_{0};
};

class RingSet {
 public:
  explicit RingSet(int capacity);  // per ring; below 1: 1
  RingSet(const RingSet&) = delete;
  RingSet& operator=(const RingSet&) = delete;

  // Creates the series' ring on its first sample. The set's lock is let go
  // before the ring's is taken.
  void Push(Sample s);
  // At most max samples from each ring, oldest first within a series;
  // series in no particular order. Emptied rings stay.
  std::vector<Sample> DrainAll(int max);
  int HighWater() const;
  int64_t Overflow() const;
  int Cap() const { return cap_; }
  std::size_t Series() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const int cap_;
  mutable std::shared_mutex mu_;  // guards rings_ (the map, not the rings)
  std::unordered_map<std::string, std::unique_ptr<Ring>, KeyHash, std::equal_to<>> rings_;
};

}  // namespace fp::telemetry
