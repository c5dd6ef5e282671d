/*
 * Turns accumulated heat-map counts into mask suggestions: a pass takes a snapshot per camera
 * stream, derives masks from that copy, stores and audits them, and finally fades the counters.
 */
#include "motionheatmap/derivation.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "core/timefmt.h"

namespace fp::motionheatmap {

DerivationLoop::DerivationLoop(DerivationOptions o) : o_(std::move(o)) { o_.Now = OrSystem(std::move(o_.Now)); }

void DerivationLoop::RunOnce(const Context& ctx) {
  if (!o_.Accumulator) return;
  for (const Key& k : o_.Accumulator->Keys()) {
    const auto snap = o_.Accumulator->Snapshot(k.DeviceID, k.Stream);
    if (snap.MotionFrames < o_.Params.MinMotion) continue;
    const auto masks = Derive(snap, o_.Params);
    if (masks.empty()) continue;  // leaves any stored suggestion as it is
    if (o_.Store) {
      const std::string stats =
          JsonObject().Int("motion_frames", snap.MotionFrames).Int("polygons", masks.size()).Text();
      // A failed write is retried by the next pass if the camera still qualifies.
      (void)o_.Store->Upsert(ctx, k.DeviceID, k.Stream, motiongate::MarshalMasks(masks), stats,
                             UnixSeconds(o_.Now->Now()));
    }
    // Sits outside the store check, so masks are audited even without a store or after a failed
    // write.
    Audit(o_.Audit, "motiongate.mask_suggestions_derived",
          JsonObject().Str("device_id", k.DeviceID).Int("polygons", masks.size()).Text());
  }
  // Runs after the loop, so the pass judges undecayed counts; 60 motion frames at 0.8 leave 48.
  o_.Accumulator->Decay(o_.Decay);
}

Status DerivationLoop::Run(const Context& ctx) {
  Ticker t(o_.Now, o_.Interval);
  while (t.Wait(ctx)) RunOnce(ctx);
  return ctx.Err();
}

}  // namespace fp::motionheatmap
