#include "inference/detection_cache.h"

#include <fmt/format.h>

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
  byKey_.reserve(static_cast<size_t>(maxEntries_));
}

void DetectionCache::SetEvictionAudit(AuditFunc audit) {
  std::unique_lock lk(mu_);
  evictionAudit_ = std::move(audit);
}

void DetectionCache::Put(std::string_view deviceID, SysTime frameTime, const std::vector<Rect>& vehicles,
                         const std::vector<Rect>& persons) {
  Key key{std::string(deviceID), UnixNanos(frameTime)};
  CacheEntry entry{vehicles, persons, clock_->Now()};
  std::string auditPayload;
  AuditFunc audit;
  {
    std::unique_lock lk(mu_);
    auto it = byKey_.find(key);
    if (it != byKey_.end()) {
      it->second = std::move(entry);
      return;
    }
    if (static_cast<int>(byKey_.size()) >= maxEntries_) {
      auditPayload = evictOldestLocked();
      if (!auditPayload.empty()) audit = evictionAudit_;
    }
    byKey_.emplace(std::move(key), std::move(entry));
  }
  // The audit only enqueues; writing it after the lock keeps Put short.
  if (audit) audit("detection_cache.evicted", auditPayload);
}

std::string DetectionCache::evictOldestLocked() {
  if (byKey_.empty()) return {};
  auto oldest = byKey_.begin();
  for (auto it = byKey_.begin(); it != byKey_.end(); ++it) {
    if (it->second.AddedAt < oldest->second.AddedAt) oldest = it;
  }
  std::string device = oldest->first.DeviceID;
  byKey_.erase(oldest);
  int64_t total = evictedTotal_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!evictionAudit_) return {};

  int64_t now = UnixNanos(clock_->Now());
  int64_t last = lastEvictAudit_.load();
  if (last != 0 && now - last < kEvictAuditEveryNanos) return {};
  if (!lastEvictAudit_.compare_exchange_strong(last, now)) return {};
  return fmt::format("{{\"device_id\":{},\"evicted_total\":{},\"size\":{},\"max\":{}}}", JsonQuote(device), total,
                     byKey_.size(), maxEntries_);
}

std::optional<CacheEntry> DetectionCache::Get(std::string_view deviceID, SysTime frameTime) const {
  Key key{std::string(deviceID), UnixNanos(frameTime)};
  std::shared_lock lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

void DetectionCache::Sweep() {
  SysTime cutoff = clock_->Now() - std::chrono::duration_cast<SysTime::duration>(ttl_);
  std::unique_lock lk(mu_);
  std::erase_if(byKey_, [&](const auto& kv) { return kv.second.AddedAt < cutoff; });
}

bool DetectionCache::HasRecentVehicle(std::string_view deviceID, SysTime t, Duration window) const {
  return hasRecent(deviceID, t, window, Kind::Vehicle);
}

bool DetectionCache::HasRecentPerson(std::string_view deviceID, SysTime t, Duration window) const {
  return hasRecent(deviceID, t, window, Kind::Person);
}

bool DetectionCache::hasRecent(std::string_view deviceID, SysTime t, Duration window, Kind kind) const {
  if (window <= Duration::zero()) return false;
  SysTime cutoff = t - std::chrono::duration_cast<SysTime::duration>(window);
  std::shared_lock lk(mu_);
  for (const auto& [key, entry] : byKey_) {
    if (key.DeviceID != deviceID || entry.AddedAt < cutoff) continue;
    const auto& list = kind == Kind::Vehicle ? entry.Vehicles : entry.Persons;
    if (!list.empty()) return true;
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
  return kDetectionCacheEntriesPerCamera * (enabledCameras < 1 ? 1 : enabledCameras);
}

}  // namespace fp::inference
