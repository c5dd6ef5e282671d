#include "httpserver/handlers/masks_api.h"

#include "core/strings.h"
#include "core/timefmt.h"

namespace fp::handlers {
namespace {

template <typename F>
Handler WithCamera(F body) {
  return [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    std::string id = PathParam(req);
    if (id.empty()) return WriteError(res, 400, "device id required");
    body(id, Query(req, "stream"), req, res);
  };
}

int64_t UnixNow(const std::shared_ptr<Clock>& c) { return UnixSeconds(c ? c->Now() : std::chrono::system_clock::now()); }

bool NumberOrNull(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || it->is_number();
}

}  // namespace

bool IsPolygonArray(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return false;
  }
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& poly : j) {
    if (poly.is_null()) continue;
    if (!poly.is_object()) return false;
    auto pts = poly.find("points");
    if (pts == poly.end() || pts->is_null()) continue;
    if (!pts->is_array()) return false;
    for (const auto& p : *pts) {
      if (p.is_null()) continue;
      if (!p.is_object() || !NumberOrNull(p, "x") || !NumberOrNull(p, "y")) return false;
    }
  }
  return true;
}

Handler NewCameraMasksGet(CameraMasksDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request&,
                           httplib::Response& res) {
    auto got = deps.Store->Get(Context::Background(), id, stream);
    if (!got.Err) return WriteError(res, 500, got.Err.error().Text());
    OJSON j = OJSON::object();
    j["device_id"] = id;
    j["stream"] = stream;
    j["masks_json"] = got.MasksJSON;
    j["source"] = got.Source;
    WriteJSON(res, 200, j);
  });
}

Handler NewCameraMasksPost(CameraMasksDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request& req,
                           httplib::Response& res) {
    auto body = ReadObject(req);
    if (!body) return WriteError(res, 400, body.error().Text());
    auto it = body->find("masks_json");
    if (it != body->end() && !it->is_null() && !it->is_string()) {
      return WriteError(res, 400, "invalid JSON body: masks_json must be a string");
    }
    if (it == body->end() || it->is_null() || it->get<std::string>().empty()) {
      return WriteError(res, 400, "masks_json required");
    }
    std::string masks = it->get<std::string>();
    if (!IsPolygonArray(masks)) return WriteError(res, 400, "masks_json must be a polygon array");
    if (auto st = deps.Store->Upsert(Context::Background(), id, stream, masks, "local", UnixNow(deps.Clock)); !st) {
      return WriteError(res, 500, st.error().Text());
    }
    OJSON j = OJSON::object();
    j["device_id"] = id;
    j["stream"] = stream;
    j["masks_json"] = masks;
    j["source"] = "local";
    WriteJSON(res, 200, j);
  });
}

Handler NewCameraMasksPush(CameraMasksDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request&,
                           httplib::Response& res) {
    if (!deps.Pusher) return WriteError(res, 503, "cindral push not available");
    const Context& ctx = Context::Background();
    auto got = deps.Store->Get(ctx, id, stream);
    if (!got.Err) return WriteError(res, 500, got.Err.error().Text());
    if (auto st = deps.Pusher(ctx, id, got.MasksJSON); !st) return WriteError(res, 502, st.error().Text());
    OJSON j = OJSON::object();
    j["pushed"] = true;
    j["source"] = "cindral";
    WriteJSON(res, 200, j);
  });
}

Handler NewCameraMaskSuggestionsGet(CameraMaskSuggestionsDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request&,
                           httplib::Response& res) {
    auto got = deps.Suggestions->Get(Context::Background(), id, stream);
    if (!got.Err) return WriteError(res, 500, got.Err.error().Text());
    OJSON j = OJSON::object();
    try {
      j["masks"] = got.MasksJSON.empty() ? OJSON::array() : OJSON::parse(got.MasksJSON);
      j["stats"] = got.StatsJSON.empty() ? OJSON::object() : OJSON::parse(got.StatsJSON);
    } catch (const std::exception& e) {
      // A stored text that is not JSON cannot be embedded.
      return WriteError(res, 500, "mask suggestion: " + ParseErrorText(e.what()));
    }
    j["derived_at"] = got.DerivedAt;
    WriteJSON(res, 200, j);
  });
}

Handler NewCameraMaskSuggestionsApprove(CameraMaskSuggestionsDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request&,
                           httplib::Response& res) {
    const Context& ctx = Context::Background();
    auto got = deps.Suggestions->Get(ctx, id, stream);
    if (!got.Err) return WriteError(res, 500, got.Err.error().Text());
    if (got.MasksJSON == "[]") return WriteError(res, 404, "no suggestion available");
    if (auto st = deps.Masks->Upsert(ctx, id, stream, got.MasksJSON, "local", UnixNow(deps.Clock)); !st) {
      return WriteError(res, 500, st.error().Text());
    }
    if (auto st = deps.Suggestions->Delete(ctx, id, stream); !st) return WriteError(res, 500, st.error().Text());
    Audit(deps.Audit, "motiongate.mask_suggestion_approved",
          JsonObject().Str("device_id", id).Str("stream", stream).Text());
    WriteStatus(res, 204);
  });
}

}  // namespace fp::handlers
