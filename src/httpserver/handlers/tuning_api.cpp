#include "httpserver/handlers/tuning_api.h"

#include <cmath>

#include "core/timefmt.h"
#include "inference/tuning/tuning.h"

namespace fp::handlers {
namespace {

SysTime Now(const CameraTuningDeps& d) { return d.Clock ? d.Clock->Now() : std::chrono::system_clock::now(); }

OJSON RowResponse(const repositories::CameraTuningRow& r, bool is_default) {
  OJSON j = OJSON::object();
  j["device_id"] = r.DeviceID;
  j["locked"] = r.Locked;
  j["coco_threshold"] = r.CocoThreshold;
  j["plate_threshold"] = r.PlateThreshold;
  j["scrfd_threshold"] = r.SCRFDThreshold;
  j["stacker_iou"] = r.StackerIoU;
  j["stacker_window_ms"] = r.StackerWindowMs;
  j["plate_window_ms"] = r.PlateWindowMs;
  j["updated_at"] = TimeText(r.UpdatedAt);
  if (!r.UpdatedReason.empty()) j["updated_reason"] = r.UpdatedReason;
  j["is_default"] = is_default;
  return j;
}

// The six knobs of a stored tuning into a row.
void SetKnobs(repositories::CameraTuningRow& r, const tuning::StoredTuning& s) {
  r.CocoThreshold = s.CocoThreshold;
  r.PlateThreshold = s.PlateThreshold;
  r.SCRFDThreshold = s.SCRFDThreshold;
  r.StackerIoU = s.StackerIoU;
  r.StackerWindowMs = s.StackerWindowMs;
  r.PlateWindowMs = s.PlateWindowMs;
}

// The six knobs of a row clamped through the knob record: thresholds at
// single precision, windows in whole milliseconds.
void ClampInto(repositories::CameraTuningRow& r, const tuning::Tuning& t) {
  SetKnobs(r, tuning::ToStored(tuning::Clamp(t)));
}

tuning::Tuning FromRow(const repositories::CameraTuningRow& r) {
  tuning::Tuning t = tuning::Defaults();
  t.CocoThreshold = static_cast<float>(r.CocoThreshold);
  t.PlateThreshold = static_cast<float>(r.PlateThreshold);
  t.SCRFDThreshold = static_cast<float>(r.SCRFDThreshold);
  t.StackerIoU = static_cast<float>(r.StackerIoU);
  t.StackerWindow = std::chrono::milliseconds(r.StackerWindowMs);
  t.PlateWindow = std::chrono::milliseconds(r.PlateWindowMs);
  return t;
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
  auto row = d.Store->Get(Context::Background(), id);
  if (!row) return WriteError(res, 500, row.error().Text());
  WriteJSON(res, 200, RowResponse(*row, false));
}

void Invalidate(const CameraTuningDeps& d, const std::string& id) {
  if (d.Invalidator) d.Invalidator(Context::Background(), id);
}

// A knob of the body: absent and null leave it; a number of the wrong kind
// is an error.
Status ReadFloat(const nlohmann::json& body, const char* key, double& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Fail(std::string("invalid JSON body: ") + key + " must be a number");
  out = it->get<double>();
  return Ok();
}

Status ReadInt(const nlohmann::json& body, const char* key, int64_t& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(std::string("invalid JSON body: ") + key + " must be an integer");
  out = it->get<int64_t>();
  return Ok();
}

void SetLock(const CameraTuningDeps& d, bool locked, const std::string& id, httplib::Response& res) {
  const Context& ctx = Context::Background();
  std::lock_guard lk(d.WriteLock->Mu);
  auto row = d.Store->Get(ctx, id);
  if (!row && !Is(row.error(), repositories::ErrCameraTuningNotFound())) return WriteError(res, 500, row.error().Text());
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
  SetKnobs(r, tuning::ToStored(tuning::Defaults()));
  r.SceneProfile = "default";
  return r;
}

std::string LockReason(bool locked) { return locked ? "manual:locked" : "manual:unlocked"; }

Handler NewCameraTuningGet(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    auto row = deps.Store->Get(Context::Background(), id);
    if (row) return WriteJSON(res, 200, RowResponse(*row, false));
    if (Is(row.error(), repositories::ErrCameraTuningNotFound())) {
      return WriteJSON(res, 200, RowResponse(DefaultsRow(id), true));
    }
    WriteError(res, 500, row.error().Text());
  });
}

Handler NewCameraTuningPut(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request& req, httplib::Response& res) {
    auto body = ReadObject(req);
    if (!body) return WriteError(res, 400, body.error().Text());
    auto reason_it = body->find("reason");
    if (reason_it != body->end() && !reason_it->is_null() && !reason_it->is_string()) {
      return WriteError(res, 400, "invalid JSON body: reason must be a string");
    }
    const Context& ctx = Context::Background();
    std::lock_guard lk(deps.WriteLock->Mu);
    auto stored = deps.Store->Get(ctx, id);
    repositories::CameraTuningRow row;
    if (stored) {
      row = *stored;
    } else if (Is(stored.error(), repositories::ErrCameraTuningNotFound())) {
      row = DefaultsRow(id);
    } else {
      return WriteError(res, 500, stored.error().Text());
    }
    Status st = ReadFloat(*body, "coco_threshold", row.CocoThreshold);
    if (st) st = ReadFloat(*body, "plate_threshold", row.PlateThreshold);
    if (st) st = ReadFloat(*body, "scrfd_threshold", row.SCRFDThreshold);
    if (st) st = ReadFloat(*body, "stacker_iou", row.StackerIoU);
    if (st) st = ReadInt(*body, "stacker_window_ms", row.StackerWindowMs);
    if (st) st = ReadInt(*body, "plate_window_ms", row.PlateWindowMs);
    if (!st) return WriteError(res, 400, st.error().Text());
    ClampInto(row, FromRow(row));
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
      if (auto decoded = tuning::DecodePayload(row.RecommendedJSON)) p = *decoded;
    }
    OJSON rec = OJSON::object();
    rec["coco_threshold"] = Float32(p.CocoThreshold);
    rec["plate_threshold"] = Float32(p.PlateThreshold);
    rec["scrfd_threshold"] = Float32(p.SCRFDThreshold);
    rec["stacker_iou"] = Float32(p.StackerIoU);
    rec["stacker_window_ms"] = p.StackerWindowMs;
    rec["plate_window_ms"] = p.PlateWindowMs;
    OJSON j = OJSON::object();
    j["device_id"] = id;
    if (!row.ClusterID.empty()) j["cluster_id"] = row.ClusterID;
    if (row.ClusterConfidence != 0) j["cluster_confidence"] = Float32(row.ClusterConfidence);
    j["recommended"] = std::move(rec);
    if (!row.Rationale.empty()) j["rationale"] = row.Rationale;
    j["received_at"] = TimeText(row.ReceivedAt);
    j["expires_at"] = TimeText(row.ExpiresAt);
    j["dismissed_until"] = TimeText(row.DismissedUntil);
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
    auto p = tuning::DecodePayload((*got)->RecommendedJSON);
    if (!p) return WriteError(res, 500, "malformed cached recommendation: " + p.error().Text());
    repositories::CameraTuningRow row;
    row.DeviceID = id;
    row.Locked = true;
    ClampInto(row, tuning::FromPayload(*p));
    row.UpdatedAt = Now(deps);
    row.UpdatedReason = "manual";
    std::lock_guard lk(deps.WriteLock->Mu);
    if (auto st = deps.Store->Upsert(ctx, row); !st) return WriteError(res, 500, st.error().Text());
    Invalidate(deps, id);
    AnswerStored(deps, id, res);
  });
}

Handler NewCameraTuningServerDismiss(CameraTuningDeps deps) {
  return WithID([deps](const std::string& id, const httplib::Request&, httplib::Response& res) {
    if (!deps.ServerCache) return WriteError(res, 503, "server tuning cache not configured");
    Duration window = deps.DismissWindow > Duration::zero() ? deps.DismissWindow : kDefaultDismissWindow;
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
