#pragma once
// The console's small read routes (cameras, entities, event pictures,
// camera snapshots, speed tests, metrics, slow statements, the debug
// document) and enrolment with a one-time token.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/handlers/common.h"
#include "storage/repositories/entities.h"
#include "storage/repositories/platform_state.h"

namespace fp::handlers {

inline constexpr int kMaxEntitiesLimit = 500;
inline constexpr int kDefaultEntitiesLimit = 100;
inline constexpr Duration kDefaultEntitiesSince = std::chrono::hours(24);
inline constexpr int kSpeedtestHistoryDefaultLimit = 50;
inline constexpr int kSpeedtestHistoryMaxLimit = 500;

// The speed-test service, as the console sees it.
class SpeedtestProvider {
 public:
  virtual ~SpeedtestProvider() = default;
  // Requests a run and returns at once.
  virtual void Force() = 0;
  // The latest result as its JSON object; none before the first test.
  virtual std::optional<OJSON> Latest() const = 0;
  virtual bool Running() const = 0;
};
// Speed-test rows, newest first, as a JSON array.
using SpeedtestHistoryProvider = std::function<Result<nlohmann::json>(const Context& ctx, int limit)>;
// Metric snapshots as a JSON array.
using MetricsProvider = std::function<nlohmann::json(const Context& ctx)>;
// The slow-statement payload; none when there is nothing to show.
using SlowQueriesProvider = std::function<std::optional<OJSON>(const Context& ctx)>;
using DebugInfoProvider = std::function<OJSON(const Context& ctx)>;
// The event's blob directory relative to the events blob directory.
using BlobResolver = std::function<Result<std::string>(std::string_view event_id)>;

// A stored event as the console's lookup finds it.
struct EventRef {
  std::string ID;
  SysTime CapturedAt{};
  std::vector<std::string> Crops;
};
// The event of the camera and kind captured closest to `at`, at most
// `tolerance` away; none when there is none.
using EventLocator = std::function<Result<std::optional<EventRef>>(const Context& ctx, std::string_view camera,
                                                                   std::string_view kind, SysTime at,
                                                                   Duration tolerance)>;
// How far the lookup looks on either side of the asked time: the event's
// capture time is the time of the detection it was made from, so a match is
// exact unless clocks or rounding intervene.
inline constexpr Duration kEventLookupTolerance = std::chrono::seconds(1);
inline constexpr std::size_t kMaxCameraIDLength = 128;
inline constexpr std::size_t kMaxLookupTimeLength = 40;

// Enrolment through the console: register with the platform using a token.
using RegisterFunc = std::function<fp::Status(const Context& ctx, std::string_view name, std::string_view token)>;
struct BootstrapDeps {
  RegisterFunc Register;
  // True for the platform's refusal of the token (unauthorised or revoked).
  std::function<bool(const Error&)> IsInvalidToken;
  // True while the agent holds an identity the platform has not revoked:
  // then only a request from the agent's own host may enrol it anew.
  std::function<bool(const Context&)> HoldsLiveIdentity;
  // The registration's deadline.
  Duration PlatformBudget = kPlatformCallBudget;
};

bool ValidEventID(std::string_view id);
bool ValidBlobFilename(std::string_view name);
// RFC 3339 ("2024-05-01T10:00:00+02:00"), converted to UTC; none when not.
std::optional<SysTime> ParseRFC3339(std::string_view s);

Handler NewCamerasList(std::optional<repositories::DevicesRepo> devices);
Handler NewEntitiesList(std::optional<repositories::EntitiesRepo> entities, std::shared_ptr<Clock> clock = nullptr);
Handler NewEventBlob(std::string base_dir, BlobResolver resolver);
// GET "/api/events/lookup?camera=&kind=&at=": the id and crop names of the
// event of that camera and detection kind captured at (or nearest to) that
// RFC 3339 time; 400 for a malformed parameter, 404 when there is none.
Handler NewEventLookup(EventLocator locate);
// GET "/api/cameras/:id/snapshot": the camera's latest.jpg; one that shows
// only part of the picture (ffmpeg cut it to the stream's single task's
// region) is answered with "X-Snapshot-Region: X,Y,W,H", that part as
// fractions of the whole picture.
Handler NewCameraSnapshot(std::string base_dir);
Handler NewSpeedtestLatest(std::shared_ptr<SpeedtestProvider> speedtest);
Handler NewSpeedtestRun(std::shared_ptr<SpeedtestProvider> speedtest);
Handler NewSpeedtestHistory(SpeedtestHistoryProvider history);
Handler NewDebugMetrics(MetricsProvider metrics);
Handler NewDebugSlowQueries(SlowQueriesProvider slow);
Handler NewDebugInfo(DebugInfoProvider info);
Handler NewBootstrap(BootstrapDeps deps);

}  // namespace fp::handlers
