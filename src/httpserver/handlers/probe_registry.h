#pragma once
// The live probes of the console: running live debug streams by id, and
// the five probe routes (start, stop, status, video, per-probe events).
// Only stream URLs of the schemes rtsp, rtsps, http and https are probed,
// and ffmpeg may open only the protocols and video demuxers of the URL's
// scheme (never text, image-sequence or file-list readers); at most four probes
// run at once. A stopped probe stays visible (its status shows why it
// ended) for a grace period, then leaves the registry.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/streamurl.h"
#include "debugstream/live_stream.h"
#include "httpserver/handlers/common.h"
#include "logging/logger.h"

namespace fp::handlers {

inline constexpr std::size_t kMaxRunningProbes = 4;
inline constexpr Duration kStoppedProbeGrace = std::chrono::minutes(5);
inline constexpr Duration kProbeKeepAlive = std::chrono::seconds(15);
inline constexpr Duration kProbeStatusEvery = std::chrono::seconds(2);
// How long a start may wait for the resolver before it is refused.
inline constexpr Duration kProbeLookupTimeout = std::chrono::seconds(3);

struct ProbeRegistryOptions {
  std::shared_ptr<debugstream::Inferer> Inferer;
  std::string FFmpegPath;  // empty: "ffmpeg"
  Duration IdleTimeout = debugstream::kDefaultIdleTimeout;  // positive
  std::optional<logging::Logger> Logger;
  std::size_t MaxRunning = kMaxRunningProbes;
  Duration StoppedGrace = kStoppedProbeGrace;
};

class ProbeRegistry {
 public:
  explicit ProbeRegistry(ProbeRegistryOptions opts);
  ~ProbeRegistry();
  ProbeRegistry(const ProbeRegistry&) = delete;
  ProbeRegistry& operator=(const ProbeRegistry&) = delete;

  // The routes. The streaming ones end when `shutdown` ends.
  void Start(const httplib::Request& req, httplib::Response& res);
  void Stop(const httplib::Request& req, httplib::Response& res);
  void Status(const httplib::Request& req, httplib::Response& res);
  void ServeVideo(const httplib::Request& req, httplib::Response& res, const Context& shutdown);
  void ServeEvents(const httplib::Request& req, httplib::Response& res, const Context& shutdown);

  // Stops and forgets every stream; called once at shutdown.
  void StopAll();

  std::shared_ptr<debugstream::LiveStream> Lookup(const std::string& id);
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<debugstream::LiveStream> Stream;
    std::optional<std::chrono::steady_clock::time_point> StoppedSeen;
  };
  // Takes the streams stopped for longer than the grace period out of the
  // map (under mu_); the caller stops them outside the lock.
  std::vector<std::shared_ptr<debugstream::LiveStream>> TakeExpiredLocked();

  ProbeRegistryOptions opts_;
  logging::Logger log_;
  mutable std::mutex mu_;  // guards streams_ only; stopping happens outside it
  std::map<std::string, Entry> streams_;
  std::size_t pending_ = 0;  // starts under way, counted against the limit
};

// Checks a probe URL with ParseStreamURL: the scheme must be rtsp, rtsps,
// http or https, and the URL (of any of them) may reach a loopback or
// link-local address (its host resolved as ffmpeg resolves it, within
// kProbeLookupTimeout) only when the request comes from this machine; the
// error says why not.
Result<StreamURL> ValidateProbeURL(std::string_view url, bool from_this_machine);

}  // namespace fp::handlers
