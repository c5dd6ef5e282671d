/*
 * Starts, tracks and stops live debug streams, and serves their video and events to HTTP clients.
 * Start validates the address, reserves a slot, launches the stream and enters it in a map under
 * its id; the other routes find it there. The map and the pending count are shared under one
 * mutex, and streams are started and stopped outside it so that a slow one does not block other
 * requests. A stopped stream stays visible for a grace period, and expired ones are swept out
 * during later lookups and starts, not by a timer. Handlers hold shared pointers, so a stream
 * outlives its map entry while a client is still reading.
 */
#include "httpserver/handlers/probe_registry.h"

#include "core/streamurl.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/urlmask.h"
#include "httpserver/handlers/sse.h"

namespace fp::handlers {
namespace {

// Gives two shapes. With the id, for the status route, last_error is present even when empty.
// Without it, for the event stream, the message carries a kind and names last_error only if there
// is one. Both omit started_at while the start time is zero.
OJSON StatusJSON(const debugstream::LiveStream& s, bool with_id) {
  OJSON j = OJSON::object();
  auto stats = s.Stats();
  auto err = s.LastError();
  if (with_id) {
    j["id"] = s.ID();
    j["running"] = !s.Stopped();
    j["last_error"] = err ? err->Text() : "";
    j["frames"] = stats.Frames;
    if (stats.StartedAt != SysTime{}) j["started_at"] = FormatRFC3339(stats.StartedAt);
    return j;
  }
  j["kind"] = "status";
  j["running"] = !s.Stopped();
  j["frames"] = stats.Frames;
  if (stats.StartedAt != SysTime{}) j["started_at"] = FormatRFC3339(stats.StartedAt);
  if (err) j["last_error"] = err->Text();
  return j;
}

OJSON LogJSON(const debugstream::LogLine& l) {
  OJSON j = OJSON::object();
  j["kind"] = "log";
  j["at"] = FormatRFC3339(l.At);
  j["line"] = l.Line;
  return j;
}

// Kinds other than "frame" pass through unchanged. A frame is rebuilt so that detections is an
// array even when nothing was detected, which lets a client clear what it drew before.
OJSON DetectionMessage(const debugstream::Detection& d) {
  if (d.Kind != "frame") return debugstream::ToJSON(d);
  OJSON j = OJSON::object();
  j["kind"] = "frame";
  j["detections"] = OJSON::array();
  for (const auto& x : d.Detections) j["detections"].push_back(debugstream::ToJSON(x));
  if (!d.At.empty()) j["at"] = d.At;
  return j;
}

}  // namespace

Result<StreamURL> ValidateProbeURL(std::string_view url, bool from_this_machine) {
  auto u = ParseStreamURL(url);
  if (!u) return Fail(u.error());
  if (!u->IsRTSP() && !u->IsHTTP()) return Fail("url scheme must be rtsp, rtsps, http or https");
  // A probe connects to whatever the address serves, over any scheme it
  // takes: an RTSP request or a TLS hello reaches a loopback port as surely
  // as an HTTP one. Services bound to the loopback or link-local addresses
  // (the agent's own, the cloud metadata endpoint) are not cameras; only
  // someone on this machine, who can reach them anyway, may point a probe
  // there.
  // The host is resolved as ffmpeg will resolve it, so that no other
  // spelling of these addresses ("127.1", "2130706433", a name in the hosts
  // file) passes; ffmpeg follows no redirect in an http(s) probe (see
  // FFmpegArgs).
  if (from_this_machine) return u;
  auto local = ReachesLoopbackOrLinkLocal(Context::Background(), *u,
                                          std::chrono::steady_clock::now() + kProbeLookupTimeout);
  // A failed lookup refuses the probe, since it cannot be shown where the address leads.
  if (!local) return FailWrap("probe host", local.error());
  if (*local) return Fail("probes of loopback or link-local addresses are allowed only from this machine");
  return u;
}

// The logger is read from opts_, not from the parameter, which has already been moved from.
ProbeRegistry::ProbeRegistry(ProbeRegistryOptions opts)
    : opts_(std::move(opts)), log_((opts_.Logger ? *opts_.Logger : logging::Default()).Component("debug-probe")) {}

ProbeRegistry::~ProbeRegistry() { StopAll(); }

// The caller must hold mu_, and must stop the returned streams after releasing it. The grace
// period runs from the first sweep that sees a stream stopped, not from the stop itself: with a
// grace of 30 s, a stream that ended at 0 s and was first seen at 50 s is removed by the first
// sweep at or after 80 s.
std::vector<std::shared_ptr<debugstream::LiveStream>> ProbeRegistry::TakeExpiredLocked() {
  std::vector<std::shared_ptr<debugstream::LiveStream>> out;
  auto now = std::chrono::steady_clock::now();
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& e = it->second;
    if (e.Stream->Stopped()) {
      if (!e.StoppedSeen) e.StoppedSeen = now;
      if (now - *e.StoppedSeen >= opts_.StoppedGrace) {
        out.push_back(e.Stream);
        // erase returns the next entry, so the increment at the end of the loop must be skipped.
        it = streams_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return out;
}

std::shared_ptr<debugstream::LiveStream> ProbeRegistry::Lookup(const std::string& id) {
  std::vector<std::shared_ptr<debugstream::LiveStream>> expired;
  std::shared_ptr<debugstream::LiveStream> found;
  {
    std::lock_guard lk(mu_);
    // Sweeping before the search means a stream whose grace has just run out is no longer found.
    expired = TakeExpiredLocked();
    auto it = streams_.find(id);
    if (it != streams_.end()) found = it->second.Stream;
  }
  for (auto& s : expired) s->Stop();
  return found;
}

// Counts the map's entries, including stopped streams still in their grace period, but not starts
// that are pending.
std::size_t ProbeRegistry::Size() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void ProbeRegistry::Start(const httplib::Request& req, httplib::Response& res) {
  auto body = ReadObject(req);
  // Dereferences body, so it may be called only once body is known to hold a value; the condition
  // below tests that first.
  auto text_or_absent = [&](const char* key) {
    return !body->contains(key) || (*body)[key].is_string() || (*body)[key].is_null();
  };
  if (!body || !text_or_absent("url") || !text_or_absent("transport")) {
    return WriteProblem(res, 400, "bad-request", "Bad request");
  }
  // Null and absent both read as an empty string; for the url that leads to the missing-url
  // answer.
  auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string url = TrimSpace(text("url"));
  std::string transport = text("transport");
  if (url.empty()) return WriteProblem(res, 400, "missing-url", "url is required");
  auto parsed = ValidateProbeURL(url, FromLoopback(req));
  if (!parsed) return WriteProblem(res, 400, "bad-request", "Bad request", parsed.error().Text());

  std::vector<std::shared_ptr<debugstream::LiveStream>> expired;
  bool full = false;
  {
    std::lock_guard lk(mu_);
    expired = TakeExpiredLocked();
    // Pending starts count as running, while stopped streams in their grace period do not. With a
    // limit of 4, three running and one pending make 4, and the next start is refused.
    std::size_t running = pending_;
    for (const auto& [id, e] : streams_) running += e.Stream->Stopped() ? 0 : 1;
    if (running >= opts_.MaxRunning) {
      full = true;
    } else {
      ++pending_;  // holds the slot while ffmpeg starts, outside the lock
    }
  }
  // Done before the refusal below, because these streams have already left the map and nothing
  // else would stop them.
  for (auto& s : expired) s->Stop();
  if (full) {
    return WriteProblem(res, 503, "too-many-probes", "Too many live probes",
                        "at most " + std::to_string(opts_.MaxRunning) + " probes may run at once");
  }

  debugstream::Options so;
  so.URL = url;
  so.Transport = transport;
  so.FFmpegPath = opts_.FFmpegPath;
  so.Inferer = opts_.Inferer;
  so.IdleTimeout = opts_.IdleTimeout;
  so.Logger = opts_.Logger;
  so.ProtocolWhitelist = FFmpegProtocolWhitelist(*parsed);
  so.FormatWhitelist = FFmpegFormatWhitelist(*parsed);
  auto stream = debugstream::LiveStream::New(std::move(so));
  auto st = stream->Start();
  {
    std::lock_guard lk(mu_);
    // The slot is released and the stream registered under one lock, so a concurrent start never
    // sees the probe counted twice or not at all. A failed start only gives its slot back.
    --pending_;
    if (st) streams_.emplace(stream->ID(), Entry{stream, std::nullopt});
  }
  if (!st) {
    stream->Stop();
    // The error text may quote the address with its credentials, so URLs in it are masked, as is
    // the one logged below.
    return WriteProblem(res, 500, "probe-start-failed", "Failed to start probe", MaskURLsInText(st.error().Text()));
  }
  log_.Info("probe started", {{"id", stream->ID()}, {"url", MaskURL(url)}});
  OJSON j = OJSON::object();
  j["id"] = stream->ID();
  WriteJSON(res, 200, j);
}

void ProbeRegistry::Stop(const httplib::Request& req, httplib::Response& res) {
  std::string id = PathParam(req);
  std::shared_ptr<debugstream::LiveStream> stream;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      stream = it->second.Stream;
      // Erasing under the lock makes one caller the owner of the stop: a second request for the
      // same id finds nothing and gets 404. An explicit stop therefore has no grace period.
      streams_.erase(it);
    }
  }
  if (!stream) return WriteStatus(res, 404);
  stream->Stop();
  log_.Info("probe stopped", {{"id", id}});
  WriteStatus(res, 204);
}

void ProbeRegistry::Status(const httplib::Request& req, httplib::Response& res) {
  auto stream = Lookup(PathParam(req));
  if (!stream) return WriteStatus(res, 404);
  WriteJSON(res, 200, StatusJSON(*stream, true));
}

void ProbeRegistry::ServeVideo(const httplib::Request& req, httplib::Response& res, const Context& shutdown) {
  auto stream = Lookup(PathParam(req));
  if (!stream) return WriteStatus(res, 404);
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Connection", "keep-alive");
  // The provider runs after this handler has returned, so it captures the shared pointer and the
  // shutdown context by value. One call serves the whole stream, and the write's result is passed
  // back to ServeMJPEG. The boundary named here has to match the one written between the frames.
  res.set_chunked_content_provider("multipart/x-mixed-replace; boundary=frame",
                                   [stream, shutdown](size_t, httplib::DataSink& sink) {
                                     (void)stream->ServeMJPEG(shutdown, [&](std::string_view b) {
                                       return sink.write(b.data(), b.size());
                                     });
                                     sink.done();
                                     return true;
                                   });
}

void ProbeRegistry::ServeEvents(const httplib::Request& req, httplib::Response& res, const Context& shutdown) {
  std::string id = Query(req, "probe");
  // The query parameter takes precedence over the id in the path.
  if (id.empty()) id = PathParam(req);
  auto stream = Lookup(id);
  if (!stream) return WriteStatus(res, 404);
  SetEventStreamHeaders(res);
  std::string path = RequestPath(req);
  res.set_chunked_content_provider("text/event-stream", [stream, path, shutdown](size_t, httplib::DataSink& sink) {
    // Subscribed before the stream opens, so events and log lines arriving during the opening can
    // queue up.
    auto events = stream->SubscribeEventsWithPath(path);
    auto logs = stream->SubscribeLogs();
    // Unsubscribes in its destructor, so each of the many returns below releases both
    // subscriptions.
    struct Unsub {
      std::function<void()> a, b;
      ~Unsub() {
        a();
        b();
      }
    } unsub{events.Unsubscribe, logs.Unsubscribe};
    EventStream out(sink, path);
    // Ends the stream on an error; reports an eviction for a failed flush.
    auto ok = [&](const fp::Status& st) {
      if (st) return true;
      if (Is(st.error(), ErrSlowClient())) out.Evicted();
      return false;
    };
    // Marks the body as complete and returns true, so the library sees a regular end and not a
    // provider failure.
    auto finish = [&] {
      sink.done();
      return true;
    };
    if (!out.Open()) return finish();
    using SteadyClock = std::chrono::steady_clock;
    auto next_ping = SteadyClock::now() + kProbeKeepAlive;
    auto next_status = SteadyClock::now() + kProbeStatusEvery;
    // Sent at once, so a client knows the state without waiting for the first status interval.
    if (!ok(out.WriteSSE(StatusJSON(*stream, false)))) return finish();
    // Log lines are collected at least this often while waiting for events.
    constexpr auto kLogPoll = std::chrono::milliseconds(100);
    bool logs_open = true;
    for (;;) {
      while (auto line = logs.Queue->TryPop()) {
        if (!ok(out.WriteSSE(LogJSON(*line)))) return finish();
      }
      // Closed alone is not enough: a line queued after the drain above but before the close would
      // be lost. The size test sends the loop round again for it.
      if (logs_open && logs.Queue->Closed() && logs.Queue->Size() == 0) logs_open = false;
      if (!logs_open) return finish();
      auto now = SteadyClock::now();
      if (now >= next_ping) {
        out.Write(": ping\n\n");
        if (!out.TimedFlush()) {
          out.Evicted();
          return finish();
        }
        next_ping = now + kProbeKeepAlive;
      }
      if (now >= next_status) {
        if (!ok(out.WriteSSE(StatusJSON(*stream, false)))) return finish();
        next_status = now + kProbeStatusEvery;
      }
      // Waits for the nearest of the three times. With a ping due in 5 s and a status in 2 s, the
      // wait is 100 ms, after which the logs are checked again.
      auto until = std::min({next_ping, next_status, now + kLogPoll});
      auto ev = events.Queue->PopUntil(shutdown, until);
      // Tested before the event is used, so an event popped during shutdown is dropped and the
      // connection ends promptly.
      if (shutdown.Done()) return finish();
      if (ev) {
        if (!ok(out.WriteSSE(DetectionMessage(*ev)))) return finish();
        // Goes back to the top without further waiting, so a busy event queue does not hold up
        // logs, pings or status messages.
        continue;
      }
      // A closed, drained event queue: the live stream has stopped.
      if (events.Queue->Closed() && events.Queue->Size() == 0) {
        // Sends the last log lines, which often tell why the stream ended, before closing.
        while (auto line = logs.Queue->TryPop()) {
          if (!ok(out.WriteSSE(LogJSON(*line)))) return finish();
        }
        return finish();
      }
    }
  });
}

// Empties the map under the lock and stops the streams outside it. A repeated call finds an empty
// map and does nothing, so the destructor may follow an explicit call.
void ProbeRegistry::StopAll() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(streams_);
  }
  for (auto& [id, e] : all) e.Stream->Stop();
}

}  // namespace fp::handlers
