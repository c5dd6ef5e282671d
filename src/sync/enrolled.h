#pragma once
// The sync task around the loops: they run while an identity is stored. A
// refused credential marks the agent revoked ("auth.key_revoked", inserted
// at once) and waits for the next enrolment, which clears the mark. An
// enrolment while the loops run ends that run, and the next one starts over
// the new identity: a client kept from before would send the old edge
// server id with the new credential, and its refusal would read as a
// revoked key. Any other failure of the loops ends the task with it.
// A failed read of the identity is no verdict on enrolment: it is logged
// and read again after a back-off (doubling from FirstRetry up to
// MaxRetry), so a store that answers again lets the loops start without a
// restart.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "events/bus.h"
#include "events/types.h"
#include "logging/logger.h"

namespace fp::sync {

struct EnrolledOptions {
  // The stored identity's edge server id; none while the agent is not
  // enrolled. A failed read is retried.
  std::function<Result<std::optional<std::string>>(const Context&)> EdgeServerID;
  // One run of the loops over the identity's edge server id.
  std::function<Status(const Context&, const std::string& edge_server_id)> RunLoops;
  // Read by the console; set while the credential stands refused.
  std::shared_ptr<std::atomic<bool>> Revoked;
  AuditFunc DirectAudit;
  logging::Logger Logger;
  // The waits between failed identity reads (positive, both).
  Duration FirstRetry = std::chrono::seconds(1);
  Duration MaxRetry = std::chrono::seconds(30);
  std::shared_ptr<fp::Clock> Clock;  // absent: the system clock
};

// Runs until ctx ends (its error) or the loops fail otherwise than with a
// refused credential (that failure). enrolled announces every enrolment;
// subscribed before the task starts, so none is missed.
Status RunWhileEnrolled(const Context& ctx, const EnrolledOptions& o,
                        const events::Subscription<events::IdentityReady>& enrolled);

}  // namespace fp::sync
