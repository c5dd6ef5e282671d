#pragma once
// What every console event stream shares: the headers, the framing
// (": ok" first, "data: <json>\n\n" per message, ": ping" keep-alives), the
// process-wide write deadline that evicts clients which do not take their
// data, the eviction counter and hook, and the console event broadcaster
// behind GET /api/events.
//
// Streams write straight to the client's socket on the request's worker
// thread. The server's socket write time-out is the deadline itself, so a
// flush that the client does not take ends at the deadline on the same
// thread: no flushing thread is left behind a stream that has ended.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "httpserver/handlers/common.h"

namespace fp::handlers {

inline constexpr Duration kDefaultSSEWriteTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultBroadcastInterval = std::chrono::seconds(2);

// Sets the write deadline of one flush (positive; 5 s until set). Called
// once at start-up, before the server is built.
void SetSSEWriteTimeout(Duration d);
Duration CurrentSSETimeout();
// Called with (path, reason) when a stream ends for a failed or late
// flush; an empty hook does nothing.
void SetSSEEvictionAudit(std::function<void(std::string_view path, std::string_view reason)> hook);
// Flushes that missed the deadline since start.
int64_t SlowClientsEvictedTotal();
// "sse: slow client": a flush failed or missed the deadline.
const Error& ErrSlowClient();

void SetEventStreamHeaders(httplib::Response& res);

// One open event stream over the response's data sink.
class EventStream {
 public:
  EventStream(httplib::DataSink& sink, std::string path) : sink_(sink), path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // Buffers text for the next flush.
  void Write(std::string_view text) { buf_.append(text); }
  // Sends the buffered text; false when the send failed or did not
  // complete within the deadline (the latter counted as an eviction).
  bool TimedFlush();
  // One data message, flushed; ErrSlowClient when the flush fails.
  Status WriteSSE(const OJSON& value);
  Status WriteSSE(const nlohmann::json& value);
  // Reports an eviction of this stream through the hook.
  void Evicted() const;
  // The opening comment, flushed; false (after the hook) when the flush
  // failed.
  bool Open();

 private:
  httplib::DataSink& sink_;
  std::string path_;
  std::string buf_;
};

// GET /api/events: every period one metrics message and one status message.
struct EventsBroadcaster {
  // The current metric values as a JSON array; may be absent.
  std::function<nlohmann::json(const Context&)> Metrics;
  // The status document; may be absent.
  std::function<std::optional<OJSON>(const Context&)> Status;
  Duration Interval = kDefaultBroadcastInterval;  // positive
  std::shared_ptr<fp::Clock> Clock;  // the system clock when absent

  // Answers with a stream that runs until shutdown ends or a write fails.
  void Serve(const httplib::Request& req, httplib::Response& res, const Context& shutdown) const;
  // One message pair.
  fp::Status Emit(EventStream& out) const;
};

EventsBroadcaster NewEventsBroadcaster(std::function<nlohmann::json(const Context&)> metrics,
                                       std::function<std::optional<OJSON>(const Context&)> status);

}  // namespace fp::handlers
