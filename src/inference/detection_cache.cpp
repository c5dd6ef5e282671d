/*
 * Holds boxes in one hash map keyed by camera and capture time in nanoseconds, each entry keeping
 * a list of views. Put maps the boxes to picture coordinates before it takes the exclusive lock,
 * then replaces a view, adds one, or evicts to make room for a new key; lookups share the lock.
 * Age counts from the latest Put. Get does not check it, so an expired entry is still returned
 * until Sweep or an eviction removes it.
 */
#include "inference/detection_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>

#include "core/strings.h"

namespace fp::inference {

namespace {
constexpr int64_t kEvictAuditEveryNanos = 30'000'000'000;  // 30 s
}

size_t DetectionCache::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.DeviceID);
  return h ^ (std::hash<int64_t>{}(k.Frame) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

DetectionCache::DetectionCache(Duration ttl, int maxEntries, std::shared_ptr<Clock> clock)
    : clock_(OrSystem(std::move(clock))),
      ttl_(ttl),
      maxEntries_(maxEntries > 0 ? maxEntries : defaultMaxDetectionCacheEntries) {
  // Put evicts before it inserts, so the map never outgrows this reservation and never rehashes
  // under the lock.
  byKey_.reserve(static_cast<size_t>(maxEntries_));
}

void DetectionCache::SetEvictionAudit(AuditFunc audit) {
  std::unique_lock lk(mu_);
  evictionAudit_ = std::move(audit);
}

namespace {

// The whole picture maps boxes onto themselves, bit for bit.
bool IsWhole(const Rect& v) { return v.X == 0 && v.Y == 0 && v.W == 1 && v.H == 1; }

}  // namespace

Rect ViewToPicture(const Rect& view, const Rect& box) {
  if (IsWhole(view)) return box;
  return Rect{view.X + box.X * view.W, view.Y + box.Y * view.H, box.W * view.W, box.H * view.H};
}

std::optional<Rect> PictureToView(const Rect& view, const Rect& box) {
  if (IsWhole(view)) return box;
  // Written as negations so that a NaN size is turned away as well; the divisions below need sizes
  // above zero.
  if (!(view.W > 0) || !(view.H > 0)) return std::nullopt;
  const float x0 = std::max(box.X, view.X), y0 = std::max(box.Y, view.Y);
  const float x1 = std::min(box.X + box.W, view.X + view.W), y1 = std::min(box.Y + box.H, view.Y + view.H);
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  // A box from 0.4 to 0.6 in a view from 0.5 to 1 is cut to 0.5 to 0.6 and returned as X 0, W 0.2.
  return Rect{(x0 - view.X) / view.W, (y0 - view.Y) / view.H, (x1 - x0) / view.W, (y1 - y0) / view.H};
}

namespace {

// With exact equality, a rounding difference would make Put add a second copy of a view instead of
// replacing the first.
bool SameView(const Rect& a, const Rect& b) {
  constexpr float kEps = 1e-6f;
  return std::fabs(a.X - b.X) < kEps && std::fabs(a.Y - b.Y) < kEps && std::fabs(a.W - b.W) < kEps &&
         std::fabs(a.H - b.H) < kEps;
}

std::vector<Rect> ToPicture(const Rect& view, const std::vector<Rect>& boxes) {
  std::vector<Rect> out;
  out.reserve(boxes.size());
  for (const auto& b : boxes) out.push_back(ViewToPicture(view, b));
  return out;
}

// Adds the boxes that show in view; an object that two overlapping views
// both found is given once.
void AppendInView(const Rect& view, const std::vector<Rect>& boxes, std::vector<Rect>& into, size_t ownUpTo) {
  for (const auto& b : boxes) {
    auto v = PictureToView(view, b);
    if (!v) continue;
    bool dup = false;
    // Looks only at the boxes earlier views added, so two close neighbours found by the same view
    // both stay.
    for (size_t i = 0; i < ownUpTo && !dup; ++i) dup = IoU(into[i], *v) >= 0.9f;
    if (!dup) into.push_back(*v);
  }
}

}  // namespace

void DetectionCache::Put(std::string_view deviceID, SysTime frameTime, const Rect& view,
                         const std::vector<Rect>& vehicles, const std::vector<Rect>& persons) {
  Key key{std::string(deviceID), UnixNanos(frameTime)};
  ViewBoxes boxes{view, ToPicture(view, vehicles), ToPicture(view, persons)};
  const SysTime now = clock_->Now();
  std::string auditPayload;
  AuditFunc audit;
  {
    std::unique_lock lk(mu_);
    auto it = byKey_.find(key);
    if (it != byKey_.end()) {
      auto& views = it->second.Views;
      auto same = std::find_if(views.begin(), views.end(), [&](const ViewBoxes& v) { return SameView(v.View, view); });
      if (same != views.end()) {
        *same = std::move(boxes);
      } else {
        views.push_back(std::move(boxes));
      }
      // One time serves the whole entry: a Put for one view also renews the boxes of the other
      // views.
      it->second.AddedAt = now;
      return;
    }
    if (static_cast<int>(byKey_.size()) >= maxEntries_) {
      auditPayload = evictOldestLocked();
      // Copied under the lock, since SetEvictionAudit may swap the function while this Put is
      // about to call it.
      if (!auditPayload.empty()) audit = evictionAudit_;
    }
    Stored st;
    st.Views.push_back(std::move(boxes));
    st.AddedAt = now;
    byKey_.emplace(std::move(key), std::move(st));
  }
  // The audit only enqueues; writing it after the lock keeps Put short.
  if (audit) audit("detection_cache.evicted", auditPayload);
}

std::string DetectionCache::evictOldestLocked() {
  if (byKey_.empty()) return {};
  auto oldest = byKey_.begin();
  // Visits every entry under the exclusive lock, so an eviction costs time in proportion to the
  // cache's size; among equal times the first one met goes.
  for (auto it = byKey_.begin(); it != byKey_.end(); ++it) {
    if (it->second.AddedAt < oldest->second.AddedAt) oldest = it;
  }
  std::string device = oldest->first.DeviceID;
  byKey_.erase(oldest);
  int64_t total = evictedTotal_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!evictionAudit_) return {};

  int64_t now = UnixNanos(clock_->Now());
  int64_t last = lastEvictAudit_.load();
  // Zero means no audit yet. After an audit at 1 s, an eviction at 11 s stays silent and one at 31
  // s is reported; silent ones leave lastEvictAudit_ alone, so they do not postpone it.
  if (last != 0 && now - last < kEvictAuditEveryNanos) return {};
  if (!lastEvictAudit_.compare_exchange_strong(last, now)) return {};
  return JsonObject()
      .Str("device_id", device)
      .Int("evicted_total", total)
      .Int("size", byKey_.size())
      .Int("max", maxEntries_)
      .Text();
}

std::optional<CacheEntry> DetectionCache::Get(std::string_view deviceID, SysTime frameTime, const Rect& view) const {
  Key key{std::string(deviceID), UnixNanos(frameTime)};
  std::shared_lock lk(mu_);
  auto it = byKey_.find(key);
  // No value means the frame is not in the cache; a stored frame with nothing in this view gives
  // empty lists instead.
  if (it == byKey_.end()) return std::nullopt;
  CacheEntry out;
  out.AddedAt = it->second.AddedAt;
  for (const auto& v : it->second.Views) {
    AppendInView(view, v.Vehicles, out.Vehicles, out.Vehicles.size());
    AppendInView(view, v.Persons, out.Persons, out.Persons.size());
  }
  return out;
}

void DetectionCache::Sweep() {
  SysTime cutoff = clock_->Now() - std::chrono::duration_cast<SysTime::duration>(ttl_);
  std::unique_lock lk(mu_);
  // Strictly older only: with a time-to-live of 2 s, an entry exactly 2 s old stays.
  std::erase_if(byKey_, [&](const auto& kv) { return kv.second.AddedAt < cutoff; });
}

bool DetectionCache::HasRecentVehicle(std::string_view deviceID, SysTime t, Duration window) const {
  return hasRecent(deviceID, t, window, Kind::Vehicle);
}

bool DetectionCache::HasRecentPerson(std::string_view deviceID, SysTime t, Duration window) const {
  return hasRecent(deviceID, t, window, Kind::Person);
}

// Compares the time of storing with t - window and sets no upper limit, so entries stored after t
// count too. An entry without boxes of the asked kind does not.
bool DetectionCache::hasRecent(std::string_view deviceID, SysTime t, Duration window, Kind kind) const {
  if (window <= Duration::zero()) return false;
  SysTime cutoff = t - std::chrono::duration_cast<SysTime::duration>(window);
  std::shared_lock lk(mu_);
  for (const auto& [key, entry] : byKey_) {
    if (key.DeviceID != deviceID || entry.AddedAt < cutoff) continue;
    for (const auto& v : entry.Views) {
      if (!(kind == Kind::Vehicle ? v.Vehicles : v.Persons).empty()) return true;
    }
  }
  return false;
}

int DetectionCache::Size() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(byKey_.size());
}

std::shared_ptr<DetectionCache> NewDetectionCache(std::shared_ptr<Clock> clock) {
  return std::make_shared<DetectionCache>(kDetectionCacheTTL, defaultMaxDetectionCacheEntries, std::move(clock));
}

std::shared_ptr<DetectionCache> NewDetectionCacheWithMax(Duration ttl, int maxEntries, std::shared_ptr<Clock> clock) {
  return std::make_shared<DetectionCache>(ttl, maxEntries, std::move(clock));
}

int DetectionCacheMaxForCameras(int enabledCameras) {
  // Three cameras give 768; zero or fewer counts as one and gives 256.
  return kDetectionCacheEntriesPerCamera * (enabledCameras < 1 ? 1 : enabledCameras);
}

}  // namespace fp::inference
