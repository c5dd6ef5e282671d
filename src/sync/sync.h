#pragma once
// Keeps the agent in step with the management platform once it has an
// identity: the camera list and the configuration (with ETags) every
// minute, the platform heartbeat every 30 s, the handshake every 6 hours.
// What arrives is written to the local store: devices (capture and probing
// read them), configuration rows (auto-update reads them), host tags,
// motion masks (the motion gate reads them) and one bookkeeping row per
// endpoint in sync_state.
//
// Each of the four loops runs on a thread of its own with its own cadence,
// only while the agent is online and has an identity, and each call gets
// the loop's period as its deadline: a slow or rate-limited endpoint delays
// only its own loop. Platform failures are recorded, audited and retried on
// the next tick; a Retry-After longer than the period skips that loop's
// ticks until it has passed. Only a refused or revoked credential ends the
// supervisor's Run, for all four loops.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cindralclient/types.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/capability.h"
#include "domain/credential_holder.h"
#include "domain/identity_store.h"
#include "domain/records.h"
#include "logging/logger.h"
#include "storage/repositories/platform_state.h"

namespace fp::sync {

using cindralclient::ConfigResponse;
using cindralclient::DeviceDTO;
using cindralclient::DevicesResponse;
using cindralclient::HandshakeRequest;
using cindralclient::HandshakeResponse;
using cindralclient::HeartbeatRequest;

class Loop {
 public:
  virtual ~Loop() = default;
  // One pass. An error that carries cindralclient::RateLimited asks the
  // supervisor to defer this loop; other errors are dropped there, except a
  // refused credential, which ends the run.
  virtual Status Run(const Context& ctx) = 0;
};

// A loop over the collaborators it is given; only the loop's own thread
// touches them.
template <typename Deps>
class LoopWith : public Loop {
 public:
  explicit LoopWith(Deps d) : d_(std::move(d)) {}

 protected:
  Deps d_;
};

// The platform operations the loops call (the platform client's).
using GetConfigFn = std::function<Result<ConfigResponse>(const Context&, std::string_view etag)>;
using GetDevicesFn = std::function<Result<DevicesResponse>(const Context&, std::string_view etag)>;
using HandshakeFn = std::function<Result<HandshakeResponse>(const Context&, const HandshakeRequest&)>;
using PostHeartbeatFn = std::function<Status(const Context&, const HeartbeatRequest&)>;

// The sync-state repository.
struct SyncStateStore {
  std::function<Result<repositories::SyncStateRow>(const Context&, std::string_view endpoint)> Get;
  std::function<Status(const Context&, std::string_view endpoint, std::string_view etag)> RecordSuccess;
  std::function<Status(const Context&, std::string_view endpoint, const Error& cause)> RecordFailure;
};
SyncStateStore StateStoreOf(repositories::SyncStateRepo repo);

using ConfigReplaceFn = std::function<Status(const Context&, const std::map<std::string, std::string>&)>;
using TagsReplaceFn =
    std::function<Status(const Context&, const std::map<std::string, std::string>&, std::string_view source)>;
using DevicesReplaceFn = std::function<Status(const Context&, const std::vector<domain::Device>&)>;
using MaskUpsertFn = std::function<Status(const Context&, std::string_view device_id, std::string_view stream,
                                          std::string_view masks_json, std::string_view source, int64_t updated_at)>;

inline constexpr std::string_view kEndpointConfig = "config";
inline constexpr std::string_view kEndpointDevices = "devices";
inline constexpr std::string_view kEndpointHeartbeat = "heartbeat";

// True for the errors that end a sync run: a refused or revoked credential.
bool IsCredentialRefused(const Error& err);

struct ConfigDeps {
  GetConfigFn Cindral;
  ConfigReplaceFn ConfigRepo;
  TagsReplaceFn TagsRepo;
  SyncStateStore State;
  AuditFunc Audit;
  std::function<void(bool paused)> OnPausedChanged;  // may be absent
};

class Config final : public LoopWith<ConfigDeps> {
 public:
  using LoopWith::LoopWith;
  Status Run(const Context& ctx) override;

 private:
  // Stores a changed answer: configuration rows, host tags, the state row.
  Status Apply(const Context& ctx, const ConfigResponse& resp);
  std::optional<bool> last_paused_;  // the loop's own thread only
};

// The "config" member of a config answer as key -> text: strings as their
// text, any other value as its JSON; the member "tags" left out.
Result<std::map<std::string, std::string>> FlattenConfig(std::string_view raw);

struct DevicesDeps {
  GetDevicesFn Cindral;
  DevicesReplaceFn Repo;
  SyncStateStore State;
  AuditFunc Audit;
  MaskUpsertFn Masks;                // may be absent
  std::shared_ptr<fp::Clock> Clock;  // the mask rows' time; the system clock when absent
};

class Devices final : public LoopWith<DevicesDeps> {
 public:
  using LoopWith::LoopWith;
  Status Run(const Context& ctx) override;

 private:
  // Stores a changed answer: the devices, their motion masks, the state row.
  Status Apply(const Context& ctx, const DevicesResponse& resp);
};

std::vector<domain::Device> MapDevices(const std::vector<DeviceDTO>& in);
// Imports the "motion_ignore_masks" array of a device's configuration.
void UpsertDeviceMasks(const Context& ctx, const MaskUpsertFn& masks, const AuditFunc& audit,
                       const std::string& device_id, int64_t now, const std::string& config_json);

struct HandshakeDeps {
  HandshakeFn Cindral;
  std::shared_ptr<domain::IdentityStore> Identity;
  std::function<Result<domain::CapabilityPayload>(const Context&)> Capabilities;
  AuditFunc Audit;
  std::optional<logging::Logger> Logger;
  // Gets the refreshed identity (the ingest base URL among it).
  std::shared_ptr<domain::CredentialHolder> Credentials;  // may be absent
};

class Handshake final : public LoopWith<HandshakeDeps> {
 public:
  using LoopWith::LoopWith;
  Status Run(const Context& ctx) override;
};

struct HeartbeatDeps {
  PostHeartbeatFn Cindral;
  std::function<HeartbeatRequest(const Context&)> Snapshot;
  SyncStateStore State;
  AuditFunc Audit;
  std::shared_ptr<fp::Clock> Clock;  // "last_sync_at"; the system clock when absent
};

class Heartbeat final : public LoopWith<HeartbeatDeps> {
 public:
  using LoopWith::LoopWith;
  Status Run(const Context& ctx) override;
};

struct SupervisorOptions {
  std::shared_ptr<Loop> Devices{}, Config{}, Heartbeat{}, HandshakeLoop{};
  Duration DevicesEvery = std::chrono::seconds(60);
  Duration ConfigEvery = std::chrono::seconds(60);
  Duration HeartbeatEvery = std::chrono::seconds(30);
  Duration HandshakeEvery = std::chrono::hours(6);
  std::function<bool()> IsOnline{};
  std::function<bool()> HasIdentity{};
  std::shared_ptr<fp::Clock> Clock{};  // the system clock when absent
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions o) : o_(std::move(o)) {}
  // Returns the context's error when it ends, or the error of a loop that
  // met a refused or revoked credential (after every loop's thread ended).
  Status Run(const Context& ctx);

 private:
  SupervisorOptions o_;
};

}  // namespace fp::sync
