#pragma once
// The motion mask routes: read and save a camera's masks per stream, send
// them to the management platform, and show and approve the masks the
// motion heat map suggests. Masks are stored exactly as sent once they
// read as a polygon array.
#include <functional>
#include <optional>

#include "core/audit.h"
#include "httpserver/handlers/common.h"
#include "storage/repositories/masks.h"

namespace fp::handlers {

// Sends one camera's masks to the management platform.
using MaskPusher = std::function<fp::Status(const Context& ctx, std::string_view device_id, std::string_view masks)>;

struct CameraMasksDeps {
  std::optional<repositories::CameraMask> Store;
  MaskPusher Pusher;  // may be absent
  std::shared_ptr<fp::Clock> Clock;
};

struct CameraMaskSuggestionsDeps {
  std::optional<repositories::CameraMaskSuggestions> Suggestions;
  std::optional<repositories::CameraMask> Masks;
  AuditFunc Audit;  // may be absent
  std::shared_ptr<fp::Clock> Clock;
};

// True when the text reads as an array of polygons ({"points":[{"x","y"}]}).
bool IsPolygonArray(std::string_view text);

Handler NewCameraMasksGet(CameraMasksDeps deps);
Handler NewCameraMasksPost(CameraMasksDeps deps);
Handler NewCameraMasksPush(CameraMasksDeps deps);
Handler NewCameraMaskSuggestionsGet(CameraMaskSuggestionsDeps deps);
Handler NewCameraMaskSuggestionsApprove(CameraMaskSuggestionsDeps deps);

}  // namespace fp::handlers
