/*
 * Builds samples, keeps the metric definitions and buffers samples in bounded rings. A definition
 * passes Register's checks into a map ordered by name, and Snapshot copies the definitions out
 * before running their collect functions. A pushed sample goes another way: KeyOf turns its name
 * and labels into a key, RingSet finds or creates the ring for that key, and DrainAll later takes
 * samples from each ring. The set's lock guards the map of rings, while each ring locks its own
 * slots.
 */
#include "telemetry/registry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "logging/logger.h"
#include "telemetry/metric_table.h"

namespace fp::telemetry {

LabelSet MakeLabels(LabelMap m) { return std::make_shared<const LabelMap>(std::move(m)); }

Sample GaugeSample(double v, LabelMap labels) {
  Sample s;
  s.Val.Gauge = v;
  // Without labels the pointer stays null, so readers test it before looking inside.
  if (!labels.empty()) s.Labels = MakeLabels(std::move(labels));
  return s;
}

Sample CounterSample(int64_t v, LabelMap labels) {
  Sample s;
  s.Val.Counter = v;
  if (!labels.empty()) s.Labels = MakeLabels(std::move(labels));
  return s;
}

Status Register(Registry& reg, const MetricSpec& spec, Collector collect) {
  return reg.Register(
      {std::string(spec.Name), std::chrono::seconds(spec.PeriodSeconds), std::move(collect)});
}

void RegisterOrWarn(Registry& reg, const MetricSpec& spec, Collector collect) {
  if (auto st = Register(reg, spec, std::move(collect)); !st) {
    logging::Default().Warn("metric not registered", {{"metric", spec.Name}, {"error", st.error()}});
  }
}

nlohmann::json MetricSnapshot::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = Name;
  if (Labels && !Labels->empty()) j["labels"] = *Labels;
  if (Gauge) {
    j["gauge"] = *Gauge;
  } else if (Counter) {
    j["counter"] = *Counter;
  }
  j["at"] = FormatRFC3339OrZero(At);
  return j;
}

Status Registry::Register(MetricDef def) {
  if (def.Name.empty()) return Fail("metric def: name required");
  // A spec whose PeriodSeconds is 0 is refused here.
  if (def.Interval <= Duration::zero()) return Fail("metric " + def.Name + ": interval must be > 0");
  if (!def.Collect) return Fail("metric " + def.Name + ": Collect required");
  std::unique_lock lk(mu_);
  if (defs_.contains(def.Name)) return Fail("metric " + def.Name + ": already registered");
  // The key needs its own string, because def and the Name in it are moved in the same call.
  std::string name = def.Name;
  defs_.emplace(std::move(name), std::move(def));
  return Ok();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(defs_.size());
  for (const auto& [name, _] : defs_) out.push_back(name);  // the map keeps byte order
  return out;
}

std::size_t Registry::Size() const {
  std::shared_lock lk(mu_);
  return defs_.size();
}

void Registry::Each(const std::function<void(const MetricDef&)>& fn) const {
  std::shared_lock lk(mu_);
  for (const auto& [_, def] : defs_) {
    MetricDef copy = def;
    fn(copy);
  }
}

std::vector<MetricSnapshot> Registry::Snapshot(const Context& ctx) const {
  // Collect functions run on these copies after the lock is released; one that called Register
  // under the read lock would block on its own thread.
  std::vector<MetricDef> defs;
  {
    std::shared_lock lk(mu_);
    defs.reserve(defs_.size());
    for (const auto& [_, def] : defs_) defs.push_back(def);  // already sorted by name
  }
  std::vector<MetricSnapshot> out;
  for (const auto& def : defs) {
    for (auto& s : def.Collect(ctx)) {
      if (!s.Val.Gauge && !s.Val.Counter) continue;  // histograms are not shown
      MetricSnapshot m;
      m.Name = s.Metric.empty() ? def.Name : std::move(s.Metric);
      m.Labels = std::move(s.Labels);
      if (s.Val.Gauge) {
        m.Gauge = s.Val.Gauge;
      } else {
        m.Counter = s.Val.Counter;
      }
      m.At = s.At;
      m.Interval = def.Interval;
      out.push_back(std::move(m));
    }
  }
  return out;
}

namespace {

// Without the escapes, one label a with the value "b|c=d" would give the same key as the two
// labels a=b and c=d.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '|' || c == '=' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

// Only the sample's own Metric enters the key. Samples that leave it empty and have equal labels
// share a key, so the name must be filled in before a push if series are to stay apart.
void KeyOf(const Sample& s, std::string& out) {
  out.assign(s.Metric);
  if (!s.Labels) return;
  for (const auto& [k, v] : *s.Labels) {  // the map is ordered by key bytes
    out.push_back('|');
    AppendEscaped(out, k);
    out.push_back('=');
    AppendEscaped(out, v);
  }
}

std::string KeyOf(const Sample& s) {
  std::string out;
  KeyOf(s, out);
  return out;
}

// buf_ is sized from cap_, which works because cap_ is declared, and so initialised, first.
Ring::Ring(int capacity) : cap_(capacity < 1 ? 1 : capacity), buf_(static_cast<std::size_t>(cap_)) {}

void Ring::Push(Sample s) {
  std::lock_guard lk(mu_);
  if (size_ == cap_) {
    overflow_.fetch_add(1, std::memory_order_relaxed);
    // In a full ring head_ is the oldest slot and also the next to write. With capacity 3 holding
    // A, B, C from slot 0, pushing D overwrites A and moves head_ to 1, so the order becomes B, C,
    // D.
    buf_[static_cast<std::size_t>(head_)] = std::move(s);
    head_ = (head_ + 1) % cap_;
    return;
  }
  buf_[static_cast<std::size_t>((head_ + size_) % cap_)] = std::move(s);
  ++size_;
  // A separate load and store are enough, since writers hold mu_. Draining does not lower the
  // mark.
  if (size_ > high_water_.load(std::memory_order_relaxed)) high_water_.store(size_, std::memory_order_relaxed);
}

void Ring::DrainTo(int max, std::vector<Sample>& out) {
  std::lock_guard lk(mu_);
  // A max of zero or below ends at the next line. With capacity 3, head_ 2, three samples and max
  // 2, slots 2 and 0 are taken, head_ becomes 1 and one sample remains.
  int n = std::min(max, size_);
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::move(buf_[static_cast<std::size_t>((head_ + i) % cap_)]));
  }
  head_ = (head_ + n) % cap_;
  size_ -= n;
}

std::vector<Sample> Ring::Drain(int max) {
  std::vector<Sample> out;
  DrainTo(max, out);
  return out;
}

int Ring::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

RingSet::RingSet(int capacity) : cap_(capacity < 1 ? 1 : capacity) {}

void RingSet::Push(Sample s) {
  // One key buffer per thread: after its first use a push allocates
  // nothing for a series whose ring exists.
  thread_local std::string key;
  // The key must be built before s is moved into the ring.
  KeyOf(s, key);
  Ring* ring = nullptr;
  {
    std::shared_lock lk(mu_);
    if (auto it = rings_.find(std::string_view(key)); it != rings_.end()) ring = it->second.get();
  }
  if (ring == nullptr) {
    std::unique_lock lk(mu_);
    // Look again: another thread may have created this ring between the two locks.
    auto it = rings_.find(std::string_view(key));
    if (it == rings_.end()) it = rings_.emplace(key, std::make_unique<Ring>(cap_)).first;
    ring = it->second.get();
  }
  // Rings are never removed, so the pointer stays valid without the lock.
  ring->Push(std::move(s));
}

std::vector<Sample> RingSet::DrainAll(int max) {
  // Plain pointers are enough because rings stay in the set; draining outside the set's lock lets
  // new series be added meanwhile.
  std::vector<Ring*> rings;
  {
    std::shared_lock lk(mu_);
    rings.reserve(rings_.size());
    for (const auto& [_, r] : rings_) rings.push_back(r.get());
  }
  std::vector<Sample> out;
  for (Ring* r : rings) r->DrainTo(max, out);
  return out;
}

// The fullest any single ring has been, not a sum over the rings.
int RingSet::HighWater() const {
  std::shared_lock lk(mu_);
  int hw = 0;
  for (const auto& [_, r] : rings_) hw = std::max(hw, r->HighWater());
  return hw;
}

int64_t RingSet::Overflow() const {
  std::shared_lock lk(mu_);
  int64_t sum = 0;
  for (const auto& [_, r] : rings_) sum += r->Overflow();
  return sum;
}

std::size_t RingSet::Series() const {
  std::shared_lock lk(mu_);
  return rings_.size();
}

}  // namespace fp::telemetry
