#pragma once
// Turns single detections into entities per camera: a vehicle with its
// plate, a person with the face. An entity is flushed when idle for the TTL
// (3 s) or older than the maximum age (30 s), and every open entity is
// flushed by FlushAll when the service stops. Flushed entities go to the
// emit callback after the lock is released, on the flushing thread, which
// then owns them.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "entitymanager/entity.h"

namespace fp::entitymanager {

struct Options {
  float IoUTrack = 0;
  std::optional<fp::Duration> TrackWindow;  // absent: the TTL
  // Each positive.
  fp::Duration TTL = std::chrono::seconds(3);
  fp::Duration MaxAge = std::chrono::seconds(30);
  int TrackCap = 32;
  float ParentInflate = 5;
  std::shared_ptr<fp::Clock> Now;  // absent: the system clock
};

// IoUTrack 0.15, TrackWindow absent (the TTL), TTL 3 s, MaxAge 30 s,
// TrackCap 32, ParentInflate 5, no clock.
Options Defaults();

struct Observation {
  std::string DeviceID;
  std::string Kind;  // "vehicle", "person", "plate" or "face"
  std::string Source;
  Rect BBox;
  float Score = 0;
  SysTime At{};  // zero: now
  std::string Class;
  float DetScore = 0;
  std::string OCRText;
  float OCRScore = 0;
  std::string Format;
  std::array<float, 10> Landmarks{};
  std::vector<float> Embedding;
  ::fp::entitymanager::Crop Crop;  // kept by reference
};

struct FlushedEntity {
  ::fp::entitymanager::Entity Entity;
  // Flushed by FlushAll, or by a sweep after the service's context ended
  // (the service stops): whatever stores it must do so now, since the
  // writers that run as tasks may already have drained.
  bool Final = false;
};

// Entities flushed while the service stops must still be stored. When the
// context a flush is given has ended, the emit callback gets instead a live
// one that ends after this long, inside the supervisor's 15 s shutdown
// drain, so a stuck store cannot hold the shutdown up.
inline constexpr fp::Duration kShutdownFlushBudget = std::chrono::seconds(10);

using EmitFunc = std::function<void(const Context& ctx, FlushedEntity flushed)>;

struct Stats {
  int64_t Active = 0;
  int64_t Created = 0;
  int64_t Flushed = 0;
  int64_t Upgraded = 0;
};

struct ObserveResult {
  std::string ID;  // empty when the observation was ignored
  bool Created = false;
  float LastInstantSpeed = 0;  // filled by ObserveAndProfile
};

class Manager {
 public:
  // Fills unset options: TTL 3 s, TrackWindow = TTL, MaxAge 30 s, TrackCap
  // 32, ParentInflate 5; IoUTrack is used as given.
  explicit Manager(Options opts);

  void SetEmit(EmitFunc emit);
  ObserveResult Observe(const Observation& o);
  // Observe plus the observed entity's last instant speed.
  ObserveResult ObserveAndProfile(const Observation& o);
  // Flushes entities idle for the TTL or older than the maximum age. When
  // ctx ends during the sweep, the entities not yet handed over go out as
  // final ones on a live context bounded by kShutdownFlushBudget.
  void Sweep(const Context& ctx);
  // Flushes every open entity, each marked Final. Given the service's ended
  // context, the callbacks run on a live one bounded by kShutdownFlushBudget.
  void FlushAll(const Context& ctx);
  int Active() const;
  ::fp::entitymanager::Stats Stats() const;
  const Options& Opts() const { return opts_; }

 private:
  void Flush(const Context& ctx, bool all);
  // The open entity of the kind whose box expected at t overlaps the box
  // best (IoU above IoUTrack): moved by its attached child's motion when it
  // has one, else its own prediction.
  Entity* TrackMatch(const std::string& dev, const std::string& kind, const Rect& box, SysTime t);
  // The open entity of the kind whose region holds the child's centre (the
  // smallest such); with a plate's text, one holding a plate more than one
  // edit from it never qualifies.
  Entity* FindParentEntity(const std::string& dev, const std::string& kind, const Rect& child, SysTime t,
                           const std::string* plateText);
  // The open vehicle entity holding a plate at most one edit from the text
  // (the most recently seen such).
  Entity* SamePlate(const std::string& dev, const std::string& text, SysTime t);
  // The open entity of the kind whose attached children, where their series
  // puts them at t, overlap the child best (IoU above IoUTrack); the same
  // rule on the plate's text.
  Entity* ChildTrackMatch(const std::string& dev, const std::string& kind, const Rect& child, SysTime t,
                          const std::string* plateText);
  // The open entity of the kind whose attached child, where its series puts
  // it at t, has its centre inside the detected box (the nearest to the
  // box's centre).
  Entity* CarrierMatch(const std::string& dev, const std::string& kind, const Rect& box, SysTime t);
  // The open entity of the kind, detected before, whose own box moved to t
  // by its child's motion holds the detected box (the smallest such).
  Entity* PartOfMatch(const std::string& dev, const std::string& kind, const Rect& box, SysTime t);
  // Takes into e the entities that e's child's motion explains: a detection
  // track with nothing attached whose newest box is where e's newest own
  // box, moved back to that time, was, or lies within it (a vehicle's first
  // sliver at the frame's edge before its plate was in view, a part of it
  // found in another motion region).
  void AdoptEarlierSightings(Entity& e);
  // Whether the entity is of the device and kind and was seen within the
  // track window before t.
  bool Open(const Entity& e, const std::string& dev, const std::string& kind, SysTime t) const;
  // Whether a plate with this text (none: not a plate) may join the entity.
  static bool TextAllows(const Entity& e, const std::string* plateText);
  Entity& Create(const std::string& dev, const std::string& kind, SysTime t);
  void Append(Entity& e, TrackPoint p);
  ObserveResult Container(const Observation& o, SysTime t);
  // The entity a plate (role vehicle) or a face (role person) joins: the
  // parent found around it, or a new placeholder whose region is the
  // child's box, inflated; true when it was created. A placeholder's region
  // moves to each newer child. The child's track point, with the given
  // score and source, is appended either way.
  std::pair<Entity*, bool> ParentFor(const Observation& o, const std::string& role, float score, const char* source,
                                     SysTime t);
  ObserveResult PlatePath(const Observation& o, SysTime t);
  ObserveResult FacePath(const Observation& o, SysTime t);

  Options opts_;
  std::shared_ptr<fp::Clock> clock_;
  mutable std::mutex mu_;
  EmitFunc emit_;
  std::vector<std::unique_ptr<Entity>> entities_;  // creation order
  int64_t totalCreated_ = 0;
  int64_t totalFlushed_ = 0;
  int64_t totalUpgraded_ = 0;
};

}  // namespace fp::entitymanager
