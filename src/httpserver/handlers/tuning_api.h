#pragma once
// The camera tuning routes under /api/cameras/:id/tuning: read and set one
// camera's knobs, lock them against the auto-tuner, drop them back to the
// defaults, and look at, accept or dismiss the platform's recommendation.
// Every change is followed by an invalidation of the cached provider, so
// the detectors use the new values at once. Writes of one camera's row are
// serialised, so two concurrent changes never undo each other.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "httpserver/handlers/common.h"
#include "storage/repositories/tuning.h"

namespace fp::handlers {

inline constexpr Duration kDefaultDismissWindow = std::chrono::hours(24 * 7);

using TuningInvalidator = std::function<void(const Context& ctx, std::string_view device_id)>;

// Serialises the read-modify-write of tuning rows (shared by the tuning
// and bandit routes).
struct TuningWriteLock {
  std::mutex Mu;
};

struct CameraTuningDeps {
  std::optional<repositories::CameraTuningRepo> Store;  // enables the five tuning routes
  TuningInvalidator Invalidator;                        // may be absent
  std::optional<repositories::CameraTuningServerRepo> ServerCache;  // enables the server routes
  Duration DismissWindow = kDefaultDismissWindow;  // positive
  std::shared_ptr<TuningWriteLock> WriteLock = std::make_shared<TuningWriteLock>();
  std::shared_ptr<fp::Clock> Clock;  // the system clock when absent
};

// The default knob record as a row; "is_default" rows carry no time.
repositories::CameraTuningRow DefaultsRow(std::string_view device_id);
std::string LockReason(bool locked);

Handler NewCameraTuningGet(CameraTuningDeps deps);
Handler NewCameraTuningPut(CameraTuningDeps deps);
Handler NewCameraTuningLock(CameraTuningDeps deps);
Handler NewCameraTuningUnlock(CameraTuningDeps deps);
Handler NewCameraTuningReset(CameraTuningDeps deps);
Handler NewCameraTuningServerGet(CameraTuningDeps deps);
Handler NewCameraTuningServerAccept(CameraTuningDeps deps);
Handler NewCameraTuningServerDismiss(CameraTuningDeps deps);

}  // namespace fp::handlers
