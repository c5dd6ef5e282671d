#pragma once
// Moves the samples waiting in the rings to the ingest service over the
// gRPC stream "/tovik.agent.v1.Telemetry/Stream". While the host is online
// it connects over TLS with a bearer credential, first sends the backlog at
// a fixed rate, then drains the rings every 100 ms, and reconnects after
// any failure with a growing wait (1, 2, 4, 8, 16, then 30 s; never reset
// while it runs). A live stream ends when the credential's edge server id
// changes (a re-enrolment) and reconnects at once with the new one.
// Samples are fire-and-forget: one taken out of its ring is
// never put back, and the ones taken but not sent when a stream ends are
// lost.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "telemetry/registry.h"

namespace tovik::agent::v1 {
class Sample;
}

namespace fp::telemetry {

// "disconnected", "connecting", "connected", "flushing", "live",
// "backing_off".
enum class StreamerState : int { Disconnected, Connecting, Connected, Flushing, Live, BackingOff };
std::string_view StateText(StreamerState s);

// What the per-call credentials carry: the agent's credential, sent as a
// bearer token, and its edge server id.
struct StreamCredential {
  std::string Token;
  std::string EdgeID;
};

struct StreamerOpts {
  std::string BaseURL;  // host:port of the ingest service; empty: none known
  // Read afresh for every connection (the process's credential holder), so
  // a rotated or new credential is used on the next one; absent: an empty
  // credential.
  std::function<StreamCredential()> Credential;
  std::function<bool()> IsOnline;  // absent: always online
  RingSet* Rings = nullptr;        // required
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  int FlushRate = 100;            // backlog samples per second; positive
  Duration BackoffMax = std::chrono::seconds(30);  // positive
  // PEM roots that the server's certificate must chain to; empty: the
  // system's roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH overrides them).
  std::string RootCertsPEM;
  // Longest wait for the connection to be built before the stream opens;
  // positive.
  Duration ConnectTimeout = std::chrono::seconds(30);
  // Waits between attempts, offline and without an address; absent: the
  // system clock. Backlog pacing and the live tick run in real time.
  std::shared_ptr<fp::Clock> Clock;
};

// The wire form of a sample; none when it carries no value.
std::optional<tovik::agent::v1::Sample> SampleToProto(const Sample& s);

class Streamer {
 public:
  explicit Streamer(StreamerOpts opts);
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Loops until the context ends, then returns its error.
  Status Run(const Context& ctx);

  StreamerState State() const { return state_.load(std::memory_order_acquire); }
  int64_t SamplesSentTotal() const { return sent_.load(std::memory_order_relaxed); }
  std::string LastError() const;
  // The epoch when never.
  SysTime LastConnectedAt() const;
  SysTime LastErrorAt() const;
  const StreamerOpts& Options() const { return o_; }

 private:
  struct Conn;
  void SetState(StreamerState s) { state_.store(s, std::memory_order_release); }
  void RecordErr(const Error& e);
  Result<std::unique_ptr<Conn>> Dial();
  Status RunStream(const Context& ctx, Conn& conn);
  // The edge server id the next call would carry.
  std::string CurrentEdgeID() const;
  bool SleepCtx(const Context& ctx, Duration d) const;

  StreamerOpts o_;
  logging::Logger log_;
  std::shared_ptr<fp::Clock> clock_;
  std::atomic<StreamerState> state_{StreamerState::Disconnected};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> last_connected_ns_{0};
  std::atomic<int64_t> last_error_ns_{0};
  mutable std::mutex err_mu_;  // guards last_error_
  std::string last_error_;
};

}  // namespace fp::telemetry
