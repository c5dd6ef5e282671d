/*
 * Turns events, entities and observations into JSON objects. The library finds these overloads by
 * argument-dependent lookup, so they must stay in the records' namespace. Times and floats pass
 * through the local helpers first, which fix their text form.
 */
#include "domain/records.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"

namespace fp::domain {
namespace {

nlohmann::json Time(SysTime t) { return FormatRFC3339(t); }

// An absent time still yields a value, so its key stays in the object as null.
nlohmann::json Time(const std::optional<SysTime>& t) {
  if (!t) return nullptr;
  return FormatRFC3339(*t);
}

// A single-precision value as the double that prints like its shortest
// float text (0.1f as 0.1, not 0.10000000149011612).
nlohmann::json Float32(float f) {
  // Widening 0.97f directly would print as 0.9700000286102295; going through the text "0.97" gives
  // the double nearest to 0.97.
  std::string s = fmt::format("{}", f);
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{
      {"ID", e.ID},
      {"DeviceID", e.DeviceID},
      {"CapturedAt", Time(e.CapturedAt)},
      {"Kind", e.Kind},
      {"PayloadJSON", e.PayloadJSON},
      {"BlobDir", e.BlobDir},
      {"BlobBytes", e.BlobBytes},
      {"Status", e.Status},
      {"Attempts", e.Attempts},
      {"LastError", e.LastError},
      {"LastAttemptAt", Time(e.LastAttemptAt)},
      {"SentAt", Time(e.SentAt)},
      {"CreatedAt", Time(e.CreatedAt)},
  };
  // Added after the assignment above, which replaces whatever j held.
  if (!e.DedupKey.empty()) j["dedup_key"] = e.DedupKey;
}

void to_json(nlohmann::json& j, const Entity& e) {
  j = nlohmann::json{
      {"id", e.ID},
      {"device_id", e.DeviceID},
      {"kind", e.Kind},
      {"first_seen", Time(e.FirstSeen)},
      {"last_seen", Time(e.LastSeen)},
      {"trajectory_n", e.TrajectoryN},
      {"payload_json", e.PayloadJSON},
      {"created_at", Time(e.CreatedAt)},
  };
  // An entity without an event has no such key, rather than an empty string.
  if (!e.EventID.empty()) j["event_id"] = e.EventID;
}

void to_json(nlohmann::json& j, const EntityObservation& o) {
  j = nlohmann::json{
      {"entity_id", o.EntityID},
      {"role", o.Role},
      {"source", o.Source},
      {"observed_at", Time(o.ObservedAt)},
      {"bbox_x", Float32(o.BBoxX)},
      {"bbox_y", Float32(o.BBoxY)},
      {"bbox_w", Float32(o.BBoxW)},
      {"bbox_h", Float32(o.BBoxH)},
      {"score", Float32(o.Score)},
      {"meta_json", o.MetaJSON},
  };
}

}  // namespace fp::domain
