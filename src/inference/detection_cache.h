#pragma once
// Short-lived memory of the vehicle and person boxes the object detector
// found on each frame of each camera. It answers the cascade question (was
// a vehicle or person seen on this camera a moment ago?) and gives the
// second-stage runners the parent boxes of the very same frame.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "inference/detection.h"

namespace fp::inference {

inline constexpr int defaultMaxDetectionCacheEntries = 4096;
inline constexpr Duration kDetectionCacheTTL = std::chrono::seconds(2);
// Start-up sizes the cache at this many entries per enabled camera.
inline constexpr int kDetectionCacheEntriesPerCamera = 256;

struct CacheEntry {
  std::vector<Rect> Vehicles;
  std::vector<Rect> Persons;
  SysTime AddedAt{};  // wall-clock time of the Put, not the frame's time
};

class DetectionCache {
 public:
  // A maximum of 0 or less becomes defaultMaxDetectionCacheEntries.
  DetectionCache(Duration ttl, int maxEntries, std::shared_ptr<Clock> clock = nullptr);
  DetectionCache(const DetectionCache&) = delete;
  DetectionCache& operator=(const DetectionCache&) = delete;

  // The audit must not block: it is called on the Put path.
  void SetEvictionAudit(AuditFunc audit);

  // Stores the boxes of one frame (copied); replaces an entry of the same
  // frame. A new frame in a full cache evicts the oldest entry first.
  void Put(std::string_view deviceID, SysTime frameTime, const std::vector<Rect>& vehicles,
           const std::vector<Rect>& persons);
  // The entry of exactly this camera and capture time, copied.
  std::optional<CacheEntry> Get(std::string_view deviceID, SysTime frameTime) const;
  // Removes entries stored more than the time-to-live ago.
  void Sweep();

  // True when an entry of the camera stored at or after t - window holds a
  // vehicle (person). A window of 0 or less answers false.
  bool HasRecentVehicle(std::string_view deviceID, SysTime t, Duration window) const;
  bool HasRecentPerson(std::string_view deviceID, SysTime t, Duration window) const;

  int Size() const;
  int64_t EvictedTotal() const { return evictedTotal_.load(std::memory_order_relaxed); }
  int MaxEntries() const { return maxEntries_; }
  Duration TTL() const { return ttl_; }

 private:
  struct Key {
    std::string DeviceID;
    int64_t Frame = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  enum class Kind { Vehicle, Person };

  bool hasRecent(std::string_view deviceID, SysTime t, Duration window, Kind kind) const;
  // Called with mu_ held exclusively; returns the audit payload to write,
  // empty when none is due.
  std::string evictOldestLocked();

  std::shared_ptr<Clock> clock_;
  Duration ttl_;
  int maxEntries_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, CacheEntry, KeyHash> byKey_;
  AuditFunc evictionAudit_;
  std::atomic<int64_t> lastEvictAudit_{0};
  std::atomic<int64_t> evictedTotal_{0};
};

// Time-to-live 2 s, at most 4,096 entries.
std::shared_ptr<DetectionCache> NewDetectionCache(std::shared_ptr<Clock> clock = nullptr);
std::shared_ptr<DetectionCache> NewDetectionCacheWithMax(Duration ttl, int maxEntries,
                                                         std::shared_ptr<Clock> clock = nullptr);
// The start-up size: 256 entries per enabled camera, at least one camera.
int DetectionCacheMaxForCameras(int enabledCameras);

}  // namespace fp::inference
