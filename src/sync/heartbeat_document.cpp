/*
 * Fills one request from top to bottom, asking each source at most once. A source is tested for
 * being set before it is called, and its answer is tested before it is read, so a member without
 * an answer keeps the request's default. Nothing is kept between calls.
 */
#include "sync/heartbeat_document.h"

#include <chrono>
#include <utility>

#include "autoupdate/autoupdate.h"

namespace fp::sync {

cindralclient::HeartbeatRequest BuildHeartbeatRequest(const HeartbeatSources& src, const Context& ctx) {
  cindralclient::HeartbeatRequest h;
  const SysTime now = OrSystem(src.Clock)->Now();
  // The cast drops the fraction: 90.9 s of uptime is reported as 90.
  h.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - src.StartedAt).count();
  if (src.OnlineRatio24h) {
    if (auto ratio = src.OnlineRatio24h(ctx)) h.OnlineRatio24h = *ratio;
  }
  h.AgentVersion = src.AgentVersion;
  h.OS = "linux";
  h.Arch = src.Arch;
  if (src.Capabilities) {
    if (auto snap = src.Capabilities(ctx)) {
      for (const auto& n : snap->Network) h.Network.push_back({n.Name, n.IP, n.LinkUp});
      // The disk list is optional by itself; when it is null the network entries copied above
      // stay.
      if (snap->Disks) {
        for (const auto& d : *snap->Disks) h.Disks.push_back({d.Mount, d.FreeMB});
      }
    }
  }
  if (src.Disk) {
    if (auto disk = src.Disk()) {
      cindralclient::HeartbeatStorage st;
      st.TotalMB = disk->TotalMB;
      st.FreeMB = disk->FreeMB;
      st.UsedPct = disk->UsedPct;
      st.Status = std::move(disk->Status);
      // Asked only once the disk has answered, since these figures have no place outside the
      // storage member.
      if (src.Events) {
        if (auto ev = src.Events(ctx)) {
          st.BlobsUsedMB = ev->BlobBytes / 1048576;
          st.EventsPending = ev->Pending;
          st.EventsDead = ev->Dead;
        }
      }
      h.Storage = std::move(st);
    }
  }
  if (src.Cameras) h.Cameras = src.Cameras();
  if (src.Plates24h) {
    // A count of 0 still sets LPR, which keeps "no plates" apart from "no answer".
    if (auto plates = src.Plates24h(ctx)) h.LPR = cindralclient::HeartbeatLPR{*plates};
  }
  if (src.Process) h.Process = src.Process();
  if (src.DevicesKnown) {
    if (auto n = src.DevicesKnown(ctx)) h.DevicesKnown = *n;
  }
  if (src.Update) {
    if (auto u = src.Update()) {
      h.CurrentVersion = std::move(u->CurrentVersion);
      h.UpdateMechanism = std::move(u->UpdateMechanism);
      h.DesiredVersion = std::move(u->DesiredVersion);
      h.UpdateState = std::move(u->UpdateState);
      h.LastUpdateAttemptAt = u->LastUpdateAttemptAt;
      h.LastUpdateError = std::move(u->LastUpdateError);
    }
  }
  return h;
}

}  // namespace fp::sync
