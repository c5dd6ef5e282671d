#pragma once
// The platform heartbeat's document, read afresh for every post from the
// sources the start-up hands in. A source that is absent or fails leaves
// its members out (or at zero): one unreadable figure never holds back the
// rest of the heartbeat.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cindralclient/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/capability.h"
#include "storage/repositories/events.h"
#include "storagewatch/watch.h"

namespace fp::autoupdate {
struct HeartbeatExtras;  // the update members, each written only when not empty
}

namespace fp::sync {

struct HeartbeatSources {
  SysTime StartedAt{};
  std::string AgentVersion;
  std::string Arch;                    // the build's architecture; "arch" left out when empty
  std::shared_ptr<fp::Clock> Clock{};  // the uptime's now; the system clock when absent
  std::function<Result<double>(const Context&)> OnlineRatio24h{};
  std::function<Result<domain::CapabilityPayload>(const Context&)> Capabilities{};  // network and disks
  // The storage member exists only while the disk can be sampled; the event
  // figures fill it when they can be read.
  std::function<Result<storagewatch::Sample>()> Disk{};
  std::function<Result<repositories::EventsStats>(const Context&)> Events{};
  // Total, running and whether admission refuses cameras for capacity.
  std::function<std::optional<cindralclient::HeartbeatCameras>()> Cameras{};
  std::function<Result<int64_t>(const Context&)> Plates24h{};
  std::function<std::optional<cindralclient::HeartbeatProcess>()> Process{};
  std::function<Result<int>(const Context&)> DevicesKnown{};
  std::function<std::optional<autoupdate::HeartbeatExtras>()> Update{};
};

cindralclient::HeartbeatRequest BuildHeartbeatRequest(const HeartbeatSources& src, const Context& ctx);

}  // namespace fp::sync
