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

namespace fp::sync {

// The disk holding the data directory, as the storage watch last saw it.
struct HeartbeatDisk {
  int64_t TotalMB = 0;
  int64_t FreeMB = 0;
  double UsedPct = 0;
  std::string Status;
};

// The event store's figures that the storage member carries.
struct HeartbeatEventFigures {
  int64_t BlobBytes = 0;
  int64_t Pending = 0;
  int64_t Dead = 0;
};

// The update members, each written only when not empty.
struct HeartbeatUpdate {
  std::string CurrentVersion;
  std::string UpdateMechanism;
  std::string DesiredVersion;
  std::string UpdateState;
  SysTime LastUpdateAttemptAt{};
  std::string LastUpdateError;
};

struct HeartbeatSources {
  SysTime StartedAt{};
  std::string AgentVersion;
  std::string Arch;                    // the build's architecture; "arch" left out when empty
  std::shared_ptr<fp::Clock> Clock{};  // the uptime's now; the system clock when absent
  std::function<Result<double>(const Context&)> OnlineRatio24h{};
  std::function<Result<domain::CapabilityPayload>(const Context&)> Capabilities{};  // network and disks
  // The storage member exists only while the disk is known; the event
  // figures fill it when they can be read.
  std::function<std::optional<HeartbeatDisk>()> Disk{};
  std::function<Result<HeartbeatEventFigures>(const Context&)> Events{};
  // Total, running and whether admission refuses cameras for capacity.
  std::function<std::optional<cindralclient::HeartbeatCameras>()> Cameras{};
  std::function<Result<int64_t>(const Context&)> Plates24h{};
  std::function<std::optional<cindralclient::HeartbeatProcess>()> Process{};
  std::function<Result<int>(const Context&)> DevicesKnown{};
  std::function<std::optional<HeartbeatUpdate>()> Update{};
};

cindralclient::HeartbeatRequest BuildHeartbeatRequest(const HeartbeatSources& src, const Context& ctx);

}  // namespace fp::sync
