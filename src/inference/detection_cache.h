#pragma once
// Short-lived memory of the vehicle and person boxes the object detector
// found on each frame of each camera. It answers the cascade question (was
// a vehicle or person seen on this camera a moment ago?) and gives the
// second-stage runners the parent boxes of the very same frame.
//
// Tasks look at one capture through different views (each its own region of
// interest), and a box is a fraction of the view it was found in. The cache
// keeps every box in the coordinates of the whole picture: Put takes the
// view the boxes were found in, Get the view the caller works in, and hands
// back the boxes of every view of that frame mapped into it (cut to its
// edges; boxes outside it left out). Boxes of one view replace only that
// view's earlier ones.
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
#include "streamcapture/frame.h"

namespace fp::inference {

inline constexpr int defaultMaxDetectionCacheEntries = 4096;
inline constexpr Duration kDetectionCacheTTL = std::chrono::seconds(2);
// Start-up sizes the cache at this many entries per enabled camera.
inline constexpr int kDetectionCacheEntriesPerCamera = 256;

struct CacheEntry {
  std::vector<Rect> Vehicles;
  std::vector<Rect> Persons;
  SysTime AddedAt{};  // wall-clock time of the latest Put, not the frame's time
};

// The view of a whole picture.
inline constexpr Rect kWholePicture{0, 0, 1, 1};

// The view a frame shows of its capture.
inline Rect ViewOf(const streamcapture::Frame& f) {
  return Rect{static_cast<float>(f.Region.X), static_cast<float>(f.Region.Y), static_cast<float>(f.Region.W),
              static_cast<float>(f.Region.H)};
}

// A box found in view, as a fraction of the whole picture.
Rect ViewToPicture(const Rect& view, const Rect& box);
// A box of the whole picture as a fraction of view, cut to the view's
// edges; none when nothing of it lies inside the view. The whole picture
// as the view gives every box back unchanged.
std::optional<Rect> PictureToView(const Rect& view, const Rect& box);

class DetectionCache {
 public:
  // A maximum of 0 or less becomes defaultMaxDetectionCacheEntries.
  DetectionCache(Duration ttl, int maxEntries, std::shared_ptr<Clock> clock = nullptr);
  DetectionCache(const DetectionCache&) = delete;
  DetectionCache& operator=(const DetectionCache&) = delete;

  // The audit must not block: it is called on the Put path.
  void SetEvictionAudit(AuditFunc audit);

  // Stores the boxes one view of a frame holds (copied), replacing what
  // that view of the frame held before. A new frame in a full cache evicts
  // the oldest entry first.
  void Put(std::string_view deviceID, SysTime frameTime, const Rect& view, const std::vector<Rect>& vehicles,
           const std::vector<Rect>& persons);
  // The boxes of exactly this camera and capture time, from every view of
  // it, as fractions of view.
  std::optional<CacheEntry> Get(std::string_view deviceID, SysTime frameTime, const Rect& view) const;
  // The same for boxes of the whole picture.
  void Put(std::string_view deviceID, SysTime frameTime, const std::vector<Rect>& vehicles,
           const std::vector<Rect>& persons) {
    Put(deviceID, frameTime, kWholePicture, vehicles, persons);
  }
  std::optional<CacheEntry> Get(std::string_view deviceID, SysTime frameTime) const {
    return Get(deviceID, frameTime, kWholePicture);
  }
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
  // The boxes one view found, in whole-picture coordinates.
  struct ViewBoxes {
    Rect View;
    std::vector<Rect> Vehicles;
    std::vector<Rect> Persons;
  };
  struct Stored {
    std::vector<ViewBoxes> Views;
    SysTime AddedAt{};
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
  std::unordered_map<Key, Stored, KeyHash> byKey_;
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
