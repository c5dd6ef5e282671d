#pragma once
// The motion mask routes: read and save a camera's masks per stream, send
// them to the management platform, and show and approve the masks the
// motion heat map suggests. A mask set is stored, and sent, only in its one
// form (domain/masks.h): what a sent set holds besides polygons of points is
// dropped, and a set over the bounds is refused.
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
  // The push's deadline.
  Duration PlatformBudget = kPlatformCallBudget;
};

struct CameraMaskSuggestionsDeps {
  std::optional<repositories::CameraMaskSuggestions> Suggestions;
  std::optional<repositories::CameraMask> Masks;
  AuditFunc Audit;  // may be absent
  std::shared_ptr<fp::Clock> Clock;
};

Handler NewCameraMasksGet(CameraMasksDeps deps);
Handler NewCameraMasksPost(CameraMasksDeps deps);
Handler NewCameraMasksPush(CameraMasksDeps deps);
Handler NewCameraMaskSuggestionsGet(CameraMaskSuggestionsDeps deps);
Handler NewCameraMaskSuggestionsApprove(CameraMaskSuggestionsDeps deps);

}  // namespace fp::handlers
