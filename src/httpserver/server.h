#pragma once
// The local web console: one HTTP listener, the middleware (compression,
// the CSRF double-submit check of every state-changing route, the body
// limit), the route table of the console's API, the page routes of the
// single-page console, the status document, readiness and the
// debug-information document.
//
// The console has no login: whoever reaches its port can operate the
// agent. Every state-changing route needs the "csrf" cookie of a page load
// (a token this process issued) repeated in the "X-CSRF-Token" header, and
// a browser's Origin, when sent, must be the console's own; a Host that is
// not an IP literal, localhost, the machine's name or a listed name is
// refused. Together they keep other web pages, also ones whose name was
// rebound to this address, from driving it through a browser. The front
// door (front_door.h) applies them before a body byte is read.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/capability.h"
#include "httpserver/handlers/bandit_api.h"
#include "httpserver/handlers/config_api.h"
#include "httpserver/handlers/health.h"
#include "httpserver/handlers/masks_api.h"
#include "httpserver/handlers/probe_registry.h"
#include "httpserver/handlers/read_routes.h"
#include "httpserver/handlers/sse.h"
#include "httpserver/handlers/tuning_api.h"

namespace httplib {
class Server;
}

namespace fp::httpserver {

inline constexpr std::size_t kMaxBodyBytes = 4u << 20;
inline constexpr Duration kReadyMaxSyncAge = std::chrono::seconds(300);

// The status document, assembled afresh on every call by the start-up's
// status provider. The records of the other subsystems come as their own
// JSON forms.
struct StatusDocument {
  bool Registered = false;
  bool Online = false;
  bool Revoked = false;
  bool Paused = false;
  std::string Name;
  std::string EdgeServerID;
  SysTime LastSyncAt{};  // zero: never
  int64_t DevicesCount = 0;
  std::string StorageStatus;
  nlohmann::ordered_json Cameras;    // capture status
  nlohmann::ordered_json Upload;     // event upload status; null while absent
  nlohmann::ordered_json Inference;  // {"models":null} while inference is disabled
  nlohmann::ordered_json Telemetry;  // null while absent
  nlohmann::ordered_json Update;     // null while absent
  float FrameWidthMeters = 0;
};
nlohmann::ordered_json ToJSON(const StatusDocument& s);

using StatusProvider = std::function<StatusDocument(const Context& ctx)>;
using CapsProvider = std::function<domain::CapabilityPayload(const Context& ctx)>;

struct Options {
  httpserver::StatusProvider StatusProvider;  // required
  handlers::BootstrapDeps Register;  // its Register enables the enrolment routes
  httpserver::CapsProvider CapsProvider;
  handlers::MetricsProvider MetricsProvider;
  SysTime StartedAt{};  // zero: the construction time
  std::shared_ptr<handlers::ProbeRegistry> ProbeRegistry;
  // The speed-test routes exist when set; a null provider inside answers
  // 503 (the service is not running).
  std::optional<std::shared_ptr<handlers::SpeedtestProvider>> Speedtest;
  std::optional<handlers::SpeedtestHistoryProvider> SpeedtestHistory;
  std::string BlobBaseDir;
  handlers::BlobResolver BlobResolver;
  // The event lookup route exists when set.
  handlers::EventLocator EventLocator;
  std::optional<handlers::CameraTuningDeps> CameraTuning;
  std::optional<handlers::CameraBanditDeps> CameraBandit;
  std::optional<handlers::ConfigDeps> Config;
  std::shared_ptr<const handlers::CameraHealthReader> CameraHealthReader;
  handlers::SlowQueriesProvider SlowQueries;
  std::optional<handlers::HealthOptions> Health;
  std::optional<repositories::EntitiesRepo> EntitiesReader;
  std::optional<repositories::DevicesRepo> Cameras;
  std::string SnapshotBaseDir;
  std::optional<handlers::CameraMasksDeps> CameraMasks;
  std::optional<handlers::CameraMaskSuggestionsDeps> CameraMaskSuggestions;
  std::shared_ptr<fp::Clock> Clock;  // the system clock when absent
  // Host names the console answers to besides IP literals, localhost and
  // the machine's own names.
  std::vector<std::string> AllowedHosts;
};

class Server {
 public:
  // Builds the whole application (middleware, routes, static files). It
  // does not listen.
  static std::unique_ptr<Server> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on addr and serves until ctx ends; then ends every streaming
  // response, lets the requests in progress finish and returns the
  // context's error. A listen failure is returned at once.
  fp::Status Run(const Context& ctx, const std::string& addr);
  // The two halves of Run (tests bind port 0 and learn the port).
  Result<int> Listen(const std::string& addr);
  fp::Status Serve(const Context& ctx);

  // Route bodies of the server itself.
  void Readyz(const httplib::Request& req, httplib::Response& res) const;
  void StatusRoute(const httplib::Request& req, httplib::Response& res) const;
  nlohmann::ordered_json DebugInfo(const Context& ctx) const;

 private:
  explicit Server(Options opts);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The encoding chosen for an Accept-Encoding header: "br", "gzip",
// "deflate" or "" (none).
std::string ChooseEncoding(std::string_view accept_encoding);
// Compresses at the fastest level of the encoding; the input when the
// encoding is unknown or fails.
std::string Compress(std::string_view body, std::string_view encoding);

}  // namespace fp::httpserver
