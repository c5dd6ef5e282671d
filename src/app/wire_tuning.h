#pragma once
// The platform side of auto-tuning, built with the tuning services when
// inference is on: the server recommendation cache, the server-aware knob
// provider the detectors and the motion gate read, the hourly
// recommendations poll and the tuning statistics upload. Both platform
// calls go through one platform client holding the process's credential.
#include <functional>
#include <memory>
#include <string>

#include "config/startup_settings.h"
#include "inference/tuning/server.h"
#include "storage/repositories/platform_state.h"

namespace fp::app {

struct PlatformLink;
struct InferenceInputs;
struct InferenceParts;

// What the exchange takes from the start-up: the agent id, read from the
// process's credential holder at every call (a console enrolment fills it
// while the agent runs), the two URLs for that id and the platform client.
struct TuningExchangeInputs {
  tuning::AgentIDFunc AgentID;
  tuning::AgentURLFunc RecommendURL;
  tuning::AgentURLFunc UploadURL;
  bool UploadEnabled = false;
  std::string BufferDir;         // "server-tuning/pending" of the data directory
  tuning::PlatformCall Call;     // none: the exchange is not built
  std::function<bool()> SkippedByBreaker;
};

// The base URL followed by "/v1/sensors/edge-servers/", the agent id as
// one escaped path segment and the suffix; `override_url` instead when set.
std::string TuningURL(const std::string& base_url, const std::string& agent_id, const std::string& suffix,
                      const std::string& override_url);

// "scheme://host[:port]" of an absolute URL, lower-cased and without a
// default port; "" when it has none.
std::string URLOrigin(std::string_view url);

// The ids of all stored devices, as the tuning tasks list cameras.
tuning::DeviceLister DeviceIDLister(repositories::DevicesRepo devices);

// The agent id from the link's credential holder (no link: none) and the
// platform client the two tasks share.
TuningExchangeInputs ExchangeInputs(const config::StartupSettings& s, const std::string& base_url,
                                    const std::string& data_dir, const std::shared_ptr<PlatformLink>& link,
                                    std::function<bool()> skipped);

// Builds the server cache, the server-aware provider (loaded once here, then
// reloaded at every poll and on every invalidation of the cached provider),
// the recommendations poll and the uploader into the parts; without a
// platform call only the provider, which then follows the stored rows.
void BuildTuningExchange(const InferenceInputs& in, InferenceParts& p);

}  // namespace fp::app
