/*
 * Serves the tuning of single cameras: reading, changing, locking and resetting the stored row,
 * and showing, accepting or dismissing the recommendation cached from the server. Routes that
 * write the tuning row hold the shared WriteLock while they do so, then call Invalidate; those
 * that leave a row behind answer with it as read back from the store. The code walks
 * tuning::kKnobs instead of naming each knob, so JSON keys and row members stay paired in one
 * place. A camera without a stored row is shown with the defaults.
 */
#include "httpserver/handlers/tuning_api.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "inference/tuning/tuning.h"

namespace fp::handlers {
namespace {

SysTime Now(const CameraTuningDeps& d) { return d.Clock ? d.Clock->Now() : std::chrono::system_clock::now(); }

// Each knob record gives the JSON key and the row member to read: milliseconds for a window, a
// score otherwise. is_default tells the client that no row is stored for the camera.
OJSON RowResponse(const repositories::CameraTuningRow& r, bool is_default) {
  OJSON j = OJSON::object();
  j["device_id"] = r.DeviceID;
  j["locked"] = r.Locked;
  for (const tuning::KnobDef& k : tuning::kKnobs) {
    if (k.IsWindow()) {
      j[std::string(k.Key)] = r.*k.StoredWindowMs;
    } else {
      j[std::string(k.Key)] = r.*k.StoredScore;
    }
  }
  j["updated_at"] = TimeText(r.UpdatedAt);
  if (!r.UpdatedReason.empty()) j["updated_reason"] = r.UpdatedReason;
  j["is_default"] = is_default;
  return j;
}

// The knobs of a row clamped through the knob record: thresholds at single
// precision, windows in whole milliseconds (a count too large for the
// record saturates, so it clamps to the maximum).
void ClampInto(repositories::CameraTuningRow& r, const tuning::Tuning& t) {
  tuning::SetStoredKnobs(r, tuning::Clamp(t));
}

// Runs a route body with the camera id, after the id check.
template <typename F>
Handler WithID(F body) {
  return [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    std::string id = PathParam(req);
    if (id.empty()) return WriteError(res, 400, "device id required");
    body(id, req, res);
  };
}

// Re-reads the row after a write and answers with it.
void AnswerStored(const CameraTuningDeps& d, const std::string& id, httplib::Response& res) {
  // Callers still hold WriteLock, so no other writer among these routes can come between the write
  // and this read. If the read fails the answer is 500, although the write stands.
  auto row = d.Store->Get(Context::Background(), id);
  if (!row) return WriteError(res, 500, row.error().Text());
  WriteJSON(res, 200, RowResponse(*row, false));
}

// Has to follow a successful write: called earlier, it could let a consumer load the old row
// again. The callback may be absent.
void Invalidate(const CameraTuningDeps& d, const std::string& id) {
  if (d.Invalidator) d.Invalidator(Context::Background(), id);
}

// The knobs of the body: absent and null leave a knob; a number of the
// wrong kind is an error.
Status ReadKnobs(const nlohmann::json& body, repositories::CameraTuningRow& row) {
  // Values go straight into the row and are not range-checked here. An error can leave earlier
  // knobs changed, so the caller must then drop the row, as NewCameraTuningPut does.
  for (const tuning::KnobDef& k : tuning::kKnobs) {
    auto it = body.find(k.Key);
    if (it == body.end() || it->is_null()) continue;
    if (k.IsWindow()) {
      if (!tuning::ReadWholeMillis(*it, row.*k.StoredWindowMs)) {
        return Fail(fmt::format("invalid JSON body: {} must be an integer", k.Key));
      }
    } else {
      if (!it->is_number()) return Fail(fmt::format("invalid JSON body: {} must be a number", k.Key));
      row.*k.StoredScore = it->get<double>();
    }
  }
  return Ok();
}

void SetLock(const CameraTuningDeps& d, bool locked, const std::string& id, httplib::Response& res) {
  const Context& ctx = Context::Background();
  // The lock spans the read and the write, because the choice between inserting and updating
  // depends on what was read.
  std::lock_guard lk(d.WriteLock->Mu);
  auto row = d.Store->Get(ctx, id);
  if (!row && !Is(row.error(), repositories::ErrCameraTuningNotFound())) return WriteError(res, 500, row.error().Text());
  // The flag needs a row to live in, so a camera without one gets the defaults stored with it, and
  // NewCameraTuningGet then reports is_default as false. For an existing row just the flag and the
  // reason are passed to the store.
  if (!row) {
    auto r = DefaultsRow(id);
    r.Locked = locked;
    r.UpdatedReason = LockReason(locked);
    if (auto st = d.Store->Upsert(ctx, r); !st) return WriteError(res, 500, st.error().Text());
  } else if (auto st = d.Store->SetLocked(ctx, id, locked, LockReason(locked)); !st) {
    return WriteError(res, 500, st.error().Text());
  }
  Invalidate(d, id);
  AnswerStored(d, id, res);
}

}  // namespace

repositories::CameraTuningRow DefaultsRow(std::string_view device_id) {
  repositories::CameraTuningRow r;
  r.DeviceID = std::string(device_id);
  tuning::SetStoredKnobs(r, tuning::Defaults());
  r.SceneProfile = "default";
  return r;
}

std::string LockReason(bool locked) { return locked ? "manual:locked" : "manual:unlocked"; }

Handler NewCameraTuningGet(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    auto row = deps.Store->Get(Context::Background(), id);
    if (row) return WriteJSON(res, 200, RowResponse(*row, false));
    if (Is(row.error(), repositories::ErrCameraTuningNotFound())) {
      // Reading does not create a row: the defaults are built in memory and answered with 200.
      return WriteJSON(res, 200, RowResponse(DefaultsRow(id), true));
    }
    WriteError(res, 500, row.error().Text());
  });
}

Handler NewCameraTuningPut(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request& req, httplib::Response& res) {
    auto body = ReadObject(req);
    if (!body) return WriteError(res, 400, body.error().Text());
    // The reason is checked before the lock is taken. Absent and null are accepted, another type
    // is refused, and the length is counted in bytes, not characters.
    auto reason_it = body->find("reason");
    if (reason_it != body->end() && !reason_it->is_null() && !reason_it->is_string()) {
      return WriteError(res, 400, "invalid JSON body: reason must be a string");
    }
    if (reason_it != body->end() && reason_it->is_string() &&
        reason_it->get_ref<const std::string&>().size() > tuning::kMaxReasonBytes) {
      return WriteError(res, 400,
                        fmt::format("invalid JSON body: reason must be at most {} bytes", tuning::kMaxReasonBytes));
    }
    const Context& ctx = Context::Background();
    std::lock_guard lk(deps.WriteLock->Mu);
    auto stored = deps.Store->Get(ctx, id);
    repositories::CameraTuningRow row;
    if (stored) {
      // Starting from the stored row makes this a partial update: a body with one knob leaves the
      // lock flag and the other knobs to the stored values.
      row = *stored;
    } else if (Is(stored.error(), repositories::ErrCameraTuningNotFound())) {
      row = DefaultsRow(id);
    } else {
      return WriteError(res, 500, stored.error().Text());
    }
    if (Status st = ReadKnobs(*body, row); !st) return WriteError(res, 400, st.error().Text());
    // Values out of range are clamped, not refused, so a client learns from the answer what was
    // stored. The clamp covers all knobs, including those the body did not mention.
    ClampInto(row, tuning::FromStored(row));
    row.UpdatedAt = Now(deps);
    std::string reason = reason_it != body->end() && reason_it->is_string() ? reason_it->get<std::string>() : "";
    row.UpdatedReason = reason.empty() ? "manual" : reason;
    if (auto up = deps.Store->Upsert(ctx, row); !up) return WriteError(res, 500, up.error().Text());
    Invalidate(deps, id);
    AnswerStored(deps, id, res);
  });
}

Handler NewCameraTuningLock(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    SetLock(deps, true, id, res);
  });
}

Handler NewCameraTuningUnlock(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    SetLock(deps, false, id, res);
  });
}

// Deletes the row instead of storing defaults, so the next NewCameraTuningGet reports is_default
// as true. The lock flag goes with the row.
Handler NewCameraTuningReset(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(deps.WriteLock->Mu);
    if (auto st = deps.Store->Delete(Context::Background(), id); !st) return WriteError(res, 500, st.error().Text());
    Invalidate(deps, id);
    WriteStatus(res, 204);
  });
}

Handler NewCameraTuningServerGet(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    if (!deps.ServerCache) return WriteError(res, 503, "server tuning cache not configured");
    auto got = deps.ServerCache->Get(Context::Background(), id);
    if (!got) return WriteError(res, 500, got.error().Text());
    if (!*got) return WriteError(res, 404, "no server recommendation cached");
    const auto& row = **got;
    SysTime now = Now(deps);
    tuning::TuningPayload p;
    if (!row.RecommendedJSON.empty()) {
      // A payload that cannot be decoded leaves p as constructed, and the other fields of the
      // cached row are still answered.
      if (auto decoded = tuning::DecodePayload(row.RecommendedJSON)) p = *decoded;
    }
    OJSON rec = OJSON::object();
    for (const tuning::KnobDef& k : tuning::kKnobs) {
      // A knob that the recommendation does not carry has neither pointer set and is left out of
      // the answer.
      if (k.PayloadScore) rec[std::string(k.Key)] = Float32(p.*k.PayloadScore);
      if (k.PayloadWindowMs) rec[std::string(k.Key)] = p.*k.PayloadWindowMs;
    }
    OJSON j = OJSON::object();
    j["device_id"] = id;
    if (!row.ClusterID.empty()) j["cluster_id"] = row.ClusterID;
    if (row.ClusterConfidence != 0) j["cluster_confidence"] = Float32(row.ClusterConfidence);
    j["recommended"] = std::move(rec);
    if (!row.Rationale.empty()) j["rationale"] = row.Rationale;
    j["received_at"] = TimeText(row.ReceivedAt);
    j["expires_at"] = TimeText(row.ExpiresAt);
    j["dismissed_until"] = TimeText(row.DismissedUntil);
    // SysTime{} stands for a time that is not set. The comparison is strict: with an expiry of
    // 10:00:00 the recommendation is fresh at 09:59:59 and no longer at 10:00:00. Dismissal
    // follows the same rule.
    j["fresh"] = row.ExpiresAt != SysTime{} && row.ExpiresAt > now;
    j["dismissed"] = row.DismissedUntil != SysTime{} && row.DismissedUntil > now;
    WriteJSON(res, 200, j);
  });
}

Handler NewCameraTuningServerAccept(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    if (!deps.ServerCache) return WriteError(res, 503, "server tuning cache not configured");
    const Context& ctx = Context::Background();
    auto got = deps.ServerCache->Get(ctx, id);
    if (!got) return WriteError(res, 500, got.error().Text());
    if (!*got || (*got)->RecommendedJSON.empty()) return WriteError(res, 404, "no server recommendation to accept");
    // Unlike in the route that shows the recommendation, a decoding failure ends the request here,
    // before the lock, because the values would be written to the camera.
    auto p = tuning::DecodePayload((*got)->RecommendedJSON);
    if (!p) return WriteError(res, 500, "malformed cached recommendation: " + p.error().Text());
    std::lock_guard lk(deps.WriteLock->Mu);
    // The recommendation carries no motion knobs: the camera keeps its own.
    auto stored = deps.Store->Get(ctx, id);
    if (!stored && !Is(stored.error(), repositories::ErrCameraTuningNotFound())) {
      return WriteError(res, 500, stored.error().Text());
    }
    const tuning::Tuning base = stored ? tuning::FromStored(*stored) : tuning::Defaults();
    repositories::CameraTuningRow row;
    row.DeviceID = id;
    // Accepting also locks the row, whereas a PUT keeps the flag it found.
    row.Locked = true;
    ClampInto(row, tuning::OverPayload(base, *p));
    row.UpdatedAt = Now(deps);
    row.UpdatedReason = "manual";
    if (auto st = deps.Store->Upsert(ctx, row); !st) return WriteError(res, 500, st.error().Text());
    Invalidate(deps, id);
    AnswerStored(deps, id, res);
  });
}

Handler NewCameraTuningServerDismiss(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    if (!deps.ServerCache) return WriteError(res, 503, "server tuning cache not configured");
    const Duration window = deps.DismissWindow;
    // With a window of one hour, a dismissal at 10:00 ends at 11:00, and NewCameraTuningServerGet
    // reports dismissed as false from then on. WriteLock is not taken, since this changes the
    // cache entry and not the tuning row.
    SysTime until = Now(deps) + window;
    if (auto st = deps.ServerCache->Dismiss(Context::Background(), id, until); !st) {
      return WriteError(res, 500, st.error().Text());
    }
    // The knobs in force stop following the recommendation now, not at the
    // next poll.
    Invalidate(deps, id);
    OJSON j = OJSON::object();
    j["device_id"] = id;
    j["dismissed_until"] = TimeText(until);
    WriteJSON(res, 200, j);
  });
}

}  // namespace fp::handlers
