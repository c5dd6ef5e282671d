/*
 * Repeats a cycle of reading the identity, running the loops over it and waiting. Each run gets
 * its own cancellable context, so an enrolment can end the run without ending the task. Why the
 * run ended is then tested in a fixed order: the caller's stop, a new enrolment, success, a
 * refused credential, any other failure.
 */
#include "sync/enrolled.h"

#include <algorithm>
#include <thread>

#include "sync/sync.h"

namespace fp::sync {

Status RunWhileEnrolled(const Context& ctx, const EnrolledOptions& o,
                        const events::Subscription<events::IdentityReady>& enrolled) {
  const auto clock = OrSystem(o.Clock);
  Duration retry = o.FirstRetry;
  while (!ctx.Done()) {
    // Announcements from before this read are answered by it.
    while (enrolled.TryReceive()) {
    }
    auto id = o.EdgeServerID(ctx);
    if (!id) {
      if (ctx.Done()) break;
      o.Logger.Warn("identity read failed; retrying", {{"error", id.error()}, {"retry_in", retry}});
      if (!clock->Sleep(ctx, retry)) break;
      // With the default options the waits are 1, 2, 4, 8, 16 and then 30 s, as 32 is capped.
      retry = std::min(retry * 2, o.MaxRetry);
      continue;
    }
    retry = o.FirstRetry;
    if (!id->has_value()) {
      if (!enrolled.Receive(ctx)) break;
      continue;
    }
    auto run = ctx.WithCancel();
    std::atomic<bool> reenrolled{false};
    Status st;
    {
      // Joined where this block closes, so reenrolled is final before it is read below.
      std::jthread watch([&] {
        if (enrolled.Receive(run.ctx)) {
          reenrolled = true;
          run.cancel();
        }
      });
      st = o.RunLoops(run.ctx, **id);
      run.cancel();
    }
    if (ctx.Done()) break;
    if (reenrolled) {
      o.Logger.Info("new identity enrolled; sync restarts with it");
      o.Revoked->store(false);
      continue;
    }
    if (st) continue;
    if (!IsCredentialRefused(st.error())) return st;
    o.Logger.Warn("api key revoked; waiting for operator to rebootstrap", {{"error", st.error()}});
    o.Revoked->store(true);
    Audit(o.DirectAudit, "auth.key_revoked");
    if (!enrolled.Receive(ctx)) break;
    o.Revoked->store(false);
  }
  return ctx.Err();
}

}  // namespace fp::sync
