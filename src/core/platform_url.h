#pragma once
// Where an agent's own resources live on the management platform.
#include <string>
#include <string_view>

#include "core/strings.h"

namespace fp {

// The platform's collection of edge agents, below its base URL.
inline constexpr std::string_view kPlatformAgentsPath = "/v1/sensors/edge-servers/";

// base + "/v1/sensors/edge-servers/" + the agent id as one escaped path
// segment (so no id can reach another path) + "/" + suffix.
inline std::string PlatformAgentURL(std::string_view base, std::string_view agent_id, std::string_view suffix) {
  std::string url(base);
  url += kPlatformAgentsPath;
  url += EscapePathSegment(agent_id);
  url += '/';
  url += suffix;
  return url;
}

}  // namespace fp
