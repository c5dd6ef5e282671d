#pragma once
// Turns one detection, stacked detection or flushed entity into a stored
// event: refuses while the disk is degraded, skips a repeat of a recent
// event of the same camera, kind and de-duplication key, writes the event's
// blob directory and inserts the queue row with status "pending".
//
// The emitter holds no lock and no state of its own beyond the set of blob
// levels already synced (lock-free): it is called concurrently from the
// entity sweep, the stackers and the probe inferer, and every event writes
// only its own directory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "inference/emit_types.h"

namespace fp::repositories {
class EventsRepo;
}

namespace fp::inference {

class SyncedLevels;

inline constexpr Duration kDefaultDedupWindow = std::chrono::seconds(60);

// The event queue as the emitter needs it.
class EmitterEventStore {
 public:
  virtual ~EmitterEventStore() = default;
  // Whether an event of that camera, kind and key was captured after now
  // minus the window.
  virtual Result<bool> HasRecentDedup(const Context& ctx, std::string_view device_id, std::string_view kind,
                                      std::string_view key, Duration window) = 0;
  virtual Status Insert(const Context& ctx, const domain::Event& e) = 0;
};

// The events repository as an emitter store (the repository is shared).
std::shared_ptr<EmitterEventStore> EventsRepoStore(std::shared_ptr<repositories::EventsRepo> repo);

// The de-duplication key of an event from its kind and payload; the empty
// key means never de-duplicated.
using DedupKeyFunc = std::function<std::string(std::string_view kind, std::string_view payload)>;

struct EmitterOpts {
  std::string BaseDir;                         // <data dir>/blobs/events
  std::shared_ptr<EmitterEventStore> Events;   // required
  AuditFunc Audit;                             // may be absent
  Duration DedupWindow = kDefaultDedupWindow;  // 0 or less: none is recent
  std::shared_ptr<std::atomic<int64_t>> DedupSkipped;  // may be absent
  std::function<bool()> BlobWritesAllowed;     // absent: always allowed
  // Told of every stored event's main box, in the whole picture (the heat
  // map sets it against motion of another task's view).
  std::function<void(std::string_view device_id, const entitymanager::Rect& box)> DetectionObserver;
  DedupKeyFunc DedupKey;                       // absent: no event is de-duplicated
  std::shared_ptr<fp::Clock> Clock;            // creation times; the system clock when absent
};

// "event emitter: disk degraded; refusing new blob".
const Error& ErrDiskDegraded();

class EventEmitter {
 public:
  explicit EventEmitter(EmitterOpts opts);

  // The stored event; an empty event (empty ID) and no error when skipped as
  // a recent duplicate; an error when it failed or was refused.
  Result<domain::Event> Emit(const Context& ctx, const EmitInput& in) const;

  const std::string& BaseDir() const { return opts_.BaseDir; }
  Duration DedupWindow() const { return opts_.DedupWindow; }

 private:
  void Audit(std::string_view kind, const std::string& payload) const;
  EmitterOpts opts_;
  std::shared_ptr<fp::Clock> clock_;
  // The blob levels whose directory entries this emitter already synced.
  std::shared_ptr<SyncedLevels> synced_;
};

}  // namespace fp::inference
