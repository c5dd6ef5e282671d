#pragma once
// The management platform's wire records: what the agent sends and what it
// reads back. Request bodies keep their members in the order listed here;
// members marked "omitted when empty" are left out when empty or absent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "domain/capability.h"

namespace fp::cindralclient {

// POST /v1/sensors/edge-servers/register.
struct RegisterRequest {
  std::string EnrollmentToken;  // "enrollment_token", always written; never logged
  std::string Hostname;         // "hostname", omitted when empty
  std::string AgentVersion;     // "agent_version", omitted when empty
  std::string OS;               // "os", omitted when empty
  std::string Arch;             // "arch", omitted when empty
};

struct RegisterResponse {
  std::string InstanceID;    // "instance_id"
  std::string Name;          // "name"
  std::string WorkspaceID;   // "workspace_id"
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
  SysTime RegisteredAt{};    // "registered_at"
};

// POST A + "handshake": the agent's build and its whole capability document.
struct HandshakeRequest {
  domain::AgentInfo Agent;         // "agent"
  domain::CapabilityPayload Host;  // "host"
};

struct HandshakeResponse {
  std::string EdgeServerID;    // "edge_server_id"
  std::string Name;            // "name"
  std::string WorkspaceID;     // "workspace_id"
  std::string FerrandBaseURL;  // "ferrand_base_url"
  SysTime RegisteredAt{};      // "registered_at"
  // The answer held "data" and "data"."edge_server_id": only such an answer
  // may replace the stored identity.
  bool HasIdentity = false;
};

struct HeartbeatNetIface {
  std::string Name;     // "name"
  std::string IP;       // "ip"
  bool LinkUp = false;  // "link_up"
};
struct HeartbeatRAM {
  int64_t FreeMB = 0;  // "free_mb"
};
struct HeartbeatDisk {
  std::string Mount;   // "mount"
  int64_t FreeMB = 0;  // "free_mb"
};
struct HeartbeatGPU {
  int Index = 0;            // "index"
  int UtilizationPct = 0;   // "utilization_pct"
  int TempC = 0;            // "temp_c"
  int64_t VRAMUsedMB = 0;   // "vram_used_mb"
};
struct HeartbeatStorage {
  int64_t TotalMB = 0;        // "total_mb"
  int64_t FreeMB = 0;         // "free_mb"
  double UsedPct = 0;         // "used_pct"
  int64_t BlobsUsedMB = 0;    // "blobs_used_mb"
  int64_t EventsPending = 0;  // "events_pending"
  int64_t EventsDead = 0;     // "events_dead"
  std::string Status;         // "status"
};
struct HeartbeatCameras {
  int Total = 0;                 // "total"
  int Running = 0;               // "running"
  int Healthy = 0;               // "healthy", omitted when 0
  bool CapacityLimited = false;  // "capacity_limited"
};
struct HeartbeatLPR {
  int64_t Plates24h = 0;  // "plates_24h"
};
struct HeartbeatProcess {
  double CPUHostPct = 0;  // "cpu_host_pct"
  int64_t RSSMB = 0;      // "rss_mb"
  double RSSHostPct = 0;  // "rss_host_pct"
  bool High = false;      // "high"
};

// POST A + "heartbeat": the platform heartbeat of the sync loops.
struct HeartbeatRequest {
  int64_t UptimeSeconds = 0;   // "uptime_seconds"
  double OnlineRatio24h = 0;   // "online_ratio_24h"
  std::string AgentVersion;    // "agent_version"
  std::string OS;              // "os", omitted when empty
  std::string Arch;            // "arch", omitted when empty
  std::vector<HeartbeatNetIface> Network;         // omitted when empty
  std::optional<HeartbeatRAM> RAM;                // omitted when absent
  std::vector<HeartbeatDisk> Disks;               // omitted when empty
  std::vector<HeartbeatGPU> GPUs;                 // omitted when empty
  std::optional<HeartbeatStorage> Storage;        // omitted when absent
  std::optional<HeartbeatCameras> Cameras;        // omitted when absent
  std::optional<HeartbeatLPR> LPR;                // omitted when absent
  std::optional<HeartbeatProcess> Process;        // omitted when absent
  int DevicesKnown = 0;        // "devices_known"
  SysTime LastSyncAt{};        // "last_sync_at", always written
  std::string CurrentVersion;  // the update fields, each omitted when empty
  std::string UpdateMechanism;
  std::string DesiredVersion;
  std::string UpdateState;
  SysTime LastUpdateAttemptAt{};  // "last_update_attempt_at", always written
  std::string LastUpdateError;
};

// A device of the platform's list.
struct DeviceDTO {
  std::string ID;               // "id"
  std::string Name;             // "name"
  std::string Kind;             // "kind"
  std::string StreamURL;        // "stream_url"
  std::string PublicStreamURL;  // "public_stream_url"
  double Lat = 0;               // "geolocation"."lat"
  double Lng = 0;               // "geolocation"."lng"
  std::string MetaJSON;         // "geolocation"."meta" as JSON text; empty when absent
  std::string ConfigJSON;       // "config" as JSON text; empty when absent
  bool Enabled = false;         // "enabled"
  SysTime UpdatedAt{};          // "updated_at"
};

struct ConfigResponse {
  bool NotModified = false;
  std::string ETag;
  std::string RawJSON;  // the whole body
  std::map<std::string, std::string> Tags;
  bool Paused = false;
};

struct DevicesResponse {
  bool NotModified = false;
  std::string ETag;
  std::vector<DeviceDTO> Devices;
};

// RFC 3339 text of a request time; an unset time is the zero time of year 1.
std::string WireTime(SysTime t);

}  // namespace fp::cindralclient
