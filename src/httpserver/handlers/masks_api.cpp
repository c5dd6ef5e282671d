/*
 * Serves a camera's stored masks and the suggested ones, keyed by device id and stream. WithCamera
 * extracts both keys for each route and refuses a missing id before the route's own body runs.
 * Saving and approving both normalise the masks and write them to the same store with source
 * "local", while pushing reads that store and sends the result on. Suggestions live in a store of
 * their own until approval copies them over and deletes them.
 */
#include "httpserver/handlers/masks_api.h"

#include "core/strings.h"
#include "core/timefmt.h"
#include "domain/masks.h"
#include "jsonpool/parse.h"

namespace fp::handlers {
namespace {

// Wraps a route body so that it runs only with a non-empty device id. The stream is passed on as
// Query returns it, without a check, so an empty one reaches the store as the key.
template <typename F>
Handler WithCamera(F body) {
  return [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    std::string id = PathParam(req);
    if (id.empty()) return WriteError(res, 400, "device id required");
    body(id, Query(req, "stream"), req, res);
  };
}

// A null clock falls back to the system clock, so the deps may leave it unset.
int64_t UnixNow(const std::shared_ptr<Clock>& c) { return UnixSeconds(c ? c->Now() : std::chrono::system_clock::now()); }

// A mask set as sent, in the one form it is stored in; the console's
// answer when it is not one.
Result<std::string> StoredForm(std::string_view text) {
  // Only the size error carries its detail to the caller; other failures share one fixed text.
  auto masks = domain::NormaliseMasks(text);
  if (masks) return masks;
  if (Is(masks.error(), domain::ErrMasksTooLarge())) return Fail("masks_json too large: " + masks.error().Text());
  return Fail("masks_json must be a polygon array");
}

}  // namespace

Handler NewCameraMasksGet(CameraMasksDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request&,
                           httplib::Response& res) {
    auto got = deps.Store->Get(Context::Background(), id, stream);
    // Despite its name, Err is a status that tests true on success, so the negation is the failure
    // case. The other reads in these handlers follow the same convention.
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
    // A wrong type gets its own message, while a missing, null or empty value is reported as
    // required below. A number is thus refused here, and the string reads that follow see nothing
    // but strings.
    if (it != body->end() && !it->is_null() && !it->is_string()) {
      return WriteError(res, 400, "invalid JSON body: masks_json must be a string");
    }
    if (it == body->end() || it->is_null() || it->get<std::string>().empty()) {
      return WriteError(res, 400, "masks_json required");
    }
    auto masks = StoredForm(it->get<std::string>());
    if (!masks) return WriteError(res, 400, masks.error().Text());
    if (auto st = deps.Store->Upsert(Context::Background(), id, stream, *masks, "local", UnixNow(deps.Clock)); !st) {
      return WriteError(res, 500, st.error().Text());
    }
    OJSON j = OJSON::object();
    j["device_id"] = id;
    j["stream"] = stream;
    // Answers with the normalised text that was stored, which can differ from what the client
    // sent.
    j["masks_json"] = *masks;
    j["source"] = "local";
    WriteJSON(res, 200, j);
  });
}

Handler NewCameraMasksPush(CameraMasksDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request&,
                           httplib::Response& res) {
    // Tested before the store is read, so an agent without a pusher answers 503 whatever is
    // stored.
    if (!deps.Pusher) return WriteError(res, 503, "cindral push not available");
    auto got = deps.Store->Get(Context::Background(), id, stream);
    if (!got.Err) return WriteError(res, 500, got.Err.error().Text());
    // A row stored before masks were kept in their one form (with members
    // of any shape and depth) is sent in it. One over the bounds cannot be
    // sent: the operator is told which bound, and saves the masks anew.
    auto masks = domain::NormaliseStoredMasks(got.MasksJSON);
    if (!masks && Is(masks.error(), domain::ErrMasksTooLarge())) {
      return WriteError(res, 422, "stored masks too large: " + masks.error().Text());
    }
    if (!masks) return WriteError(res, 500, "stored masks: " + masks.error().Text());
    // The deadline covers the platform call alone, not the store read before it. The same budget
    // goes to PlatformFailure when the call fails.
    auto [ctx, cancel] = Context::Background().WithTimeout(deps.PlatformBudget);
    auto st = deps.Pusher(ctx, id, *masks);
    cancel();
    if (!st) return WriteError(res, 502, PlatformFailure(st.error(), deps.PlatformBudget));
    OJSON j = OJSON::object();
    j["pushed"] = true;
    // This source appears only in the answer; the stored row is not rewritten by a push.
    j["source"] = "cindral";
    WriteJSON(res, 200, j);
  });
}

Handler NewCameraMaskSuggestionsGet(CameraMaskSuggestionsDeps deps) {
  return WithCamera([deps](const std::string& id, const std::string& stream, const httplib::Request&,
                           httplib::Response& res) {
    auto got = deps.Suggestions->Get(Context::Background(), id, stream);
    if (!got.Err) return WriteError(res, 500, got.Err.error().Text());
    // Empty texts become an empty array and an empty object, so the answer has the same shape when
    // nothing is stored. Other text is parsed so that it is embedded as JSON and not as a quoted
    // string.
    auto masks = got.MasksJSON.empty() ? Result<OJSON>(OJSON::array()) : jsonpool::ParseOrdered(got.MasksJSON);
    auto stats = got.StatsJSON.empty() ? Result<OJSON>(OJSON::object()) : jsonpool::ParseOrdered(got.StatsJSON);
    // A stored text that is not JSON cannot be embedded.
    if (!masks) return WriteError(res, 500, "mask suggestion: " + masks.error().Text());
    if (!stats) return WriteError(res, 500, "mask suggestion: " + stats.error().Text());
    OJSON j = OJSON::object();
    j["masks"] = std::move(*masks);
    j["stats"] = std::move(*stats);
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
    // An empty array means there is nothing to approve. Stopping here also keeps an approval from
    // overwriting the camera's saved masks with an empty set.
    if (got.MasksJSON == "[]") return WriteError(res, 404, "no suggestion available");
    auto masks = domain::NormaliseMasks(got.MasksJSON);
    // A suggestion over the bounds is no fault of the store: it stays until
    // the next one, and the operator is told which bound it exceeds.
    if (!masks && Is(masks.error(), domain::ErrMasksTooLarge())) {
      return WriteError(res, 422, "mask suggestion too large: " + masks.error().Text());
    }
    if (!masks) return WriteError(res, 500, "mask suggestion: " + masks.error().Text());
    // Save first, delete second: if the save fails, the suggestion is still there to approve
    // again. If the delete fails, the masks are already in force although the answer is 500, and
    // repeating the approval writes the suggestion once more.
    if (auto st = deps.Masks->Upsert(ctx, id, stream, *masks, "local", UnixNow(deps.Clock)); !st) {
      return WriteError(res, 500, st.error().Text());
    }
    if (auto st = deps.Suggestions->Delete(ctx, id, stream); !st) return WriteError(res, 500, st.error().Text());
    // Reached only after both store steps succeeded, so a failed approval leaves no audit entry.
    Audit(deps.Audit, "motiongate.mask_suggestion_approved",
          JsonObject().Str("device_id", id).Str("stream", stream).Text());
    WriteStatus(res, 204);
  });
}

}  // namespace fp::handlers
