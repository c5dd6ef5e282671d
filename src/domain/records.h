#pragma once
// Plain records shared by several subsystems.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"

namespace fp::domain {

struct Geolocation {
  double Lat = 0;
  double Lng = 0;
  std::string MetaJSON;
};

// One camera as synced from the management platform.
struct Device {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string StreamURL;        // may carry credentials: mask before showing
  std::string PublicStreamURL;
  ::fp::domain::Geolocation Geolocation;
  std::string ConfigJSON;       // device capture settings
  bool Enabled = false;
  SysTime UpdatedAt{};
  SysTime SyncedAt{};
};

using EventStatus = std::string;
inline constexpr const char* kEventPending = "pending";
inline constexpr const char* kEventInFlight = "in_flight";
inline constexpr const char* kEventSent = "sent";
inline constexpr const char* kEventDead = "dead";
inline constexpr const char* kEventExpired = "expired";

// One row of the event queue. As JSON every field is written under its own
// name, except DedupKey ("dedup_key", left out when empty); times are
// RFC 3339 in UTC, absent times null.
struct Event {
  std::string ID;
  std::string DeviceID;
  SysTime CapturedAt{};
  std::string Kind;
  std::string PayloadJSON;
  std::string BlobDir;
  int64_t BlobBytes = 0;
  EventStatus Status;
  int Attempts = 0;
  std::string LastError;
  std::optional<SysTime> LastAttemptAt;
  std::optional<SysTime> SentAt;
  SysTime CreatedAt{};
  std::string DedupKey;
};

// One tracked object. JSON keys: "id", "device_id", "kind", "first_seen",
// "last_seen", "trajectory_n", "payload_json", "event_id" (left out when
// empty), "created_at".
struct Entity {
  std::string ID;
  std::string DeviceID;
  std::string Kind;  // "vehicle" or "person"
  SysTime FirstSeen{};
  SysTime LastSeen{};
  int TrajectoryN = 0;
  std::string PayloadJSON;
  std::string EventID;
  SysTime CreatedAt{};
};

// One observation of an entity. JSON keys: "entity_id", "role", "source",
// "observed_at", "bbox_x", "bbox_y", "bbox_w", "bbox_h", "score",
// "meta_json"; the floats are written as their shortest single-precision text.
struct EntityObservation {
  std::string EntityID;
  std::string Role;
  std::string Source;
  SysTime ObservedAt{};
  float BBoxX = 0, BBoxY = 0, BBoxW = 0, BBoxH = 0;
  float Score = 0;
  std::string MetaJSON;
};

// The agent's identity: the single row of the identity table.
struct EdgeServer {
  std::string EdgeServerID;
  std::string Name;
  std::string WorkspaceID;
  std::string RefreshToken;  // the platform credential: never logged
  std::string CindralBaseURL;
  std::string FerrandBaseURL;
  SysTime RegisteredAt{};
};

enum class ConnectivityState : int { Unknown = 0, Online = 1, Offline = 2 };
inline constexpr ConnectivityState StateUnknown = ConnectivityState::Unknown;
inline constexpr ConnectivityState StateOnline = ConnectivityState::Online;
inline constexpr ConnectivityState StateOffline = ConnectivityState::Offline;
// "unknown", "online", "offline"; any other number gives "unknown".
inline const char* String(ConnectivityState s) {
  switch (s) {
    case ConnectivityState::Online: return "online";
    case ConnectivityState::Offline: return "offline";
    default: return "unknown";
  }
}
inline const char* ConnectivityStateString(int v) { return String(static_cast<ConnectivityState>(v)); }

// The disk watch's status word; its String is the text itself.
using StorageStatus = std::string;
inline const std::string& String(const StorageStatus& s) { return s; }

void to_json(nlohmann::json& j, const Event& e);
void to_json(nlohmann::json& j, const Entity& e);
void to_json(nlohmann::json& j, const EntityObservation& o);

}  // namespace fp::domain
