/*
 * Writes server-sent event streams and runs the broadcast of metrics and status to the console. A
 * message is gathered in the stream's buffer and sent by one timed flush; a failed flush comes
 * back as ErrSlowClient to the loop that drives the stream, which reports it and stops. The
 * deadline, the eviction counter and the hook are shared by the whole process. Open has to come
 * before the first message, because it sends the opening comment.
 */
#include "httpserver/handlers/sse.h"

#include <atomic>
#include <mutex>

namespace fp::handlers {
namespace {

std::atomic<int64_t> g_sse_write_timeout_ns{std::chrono::nanoseconds(kDefaultSSEWriteTimeout).count()};
std::atomic<int64_t> g_slow_clients_evicted{0};
std::mutex g_hook_mu;
std::function<void(std::string_view, std::string_view)> g_eviction_hook;

void CallEvictionHook(std::string_view path, std::string_view reason) {
  // The hook is copied under the lock and called after its release, so a slow hook blocks nobody
  // here and a hook may itself call SetSSEEvictionAudit without a deadlock.
  std::function<void(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_eviction_hook;
  }
  if (hook) hook(path, reason);
}

}  // namespace

void SetSSEWriteTimeout(Duration d) {
  g_sse_write_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Duration CurrentSSETimeout() {
  return std::chrono::nanoseconds(g_sse_write_timeout_ns.load());
}

void SetSSEEvictionAudit(std::function<void(std::string_view, std::string_view)> hook) {
  std::lock_guard lk(g_hook_mu);
  g_eviction_hook = std::move(hook);
}

int64_t SlowClientsEvictedTotal() { return g_slow_clients_evicted.load(); }

FP_DEFINE_SENTINEL(ErrSlowClient, "sse: slow client")

void SetEventStreamHeaders(httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
}

bool EventStream::TimedFlush() {
  // With nothing buffered no bytes are sent; the result is whether the sink can still be written
  // to.
  if (buf_.empty()) return sink_.is_writable();
  auto start = std::chrono::steady_clock::now();
  bool ok = sink_.write(buf_.data(), buf_.size());
  buf_.clear();
  if (ok) return true;
  // The socket's write time-out is the deadline: a send that failed only
  // after waiting that long is a client that stopped reading.
  Duration waited = std::chrono::steady_clock::now() - start;
  // The margin of a tenth allows for a time-out measured slightly short: at 5 s the threshold is
  // 4.5 s. A connection that breaks sooner also returns false but is not counted.
  if (waited >= CurrentSSETimeout() * 9 / 10) g_slow_clients_evicted.fetch_add(1);
  return false;
}

namespace {

template <typename J>
Status WriteData(EventStream& out, const J& value) {
  std::string text;
  try {
    // Invalid UTF-8 is replaced instead of throwing, so one bad string does not end the stream.
    // The compact form has no line breaks, which would split the message over several lines.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(std::string("sse: encode: ") + e.what());
  }
  out.Write("data: ");
  out.Write(text);
  out.Write("\n\n");
  if (!out.TimedFlush()) return Fail(ErrSlowClient());
  return Ok();
}

}  // namespace

Status EventStream::WriteSSE(const OJSON& value) { return WriteData(*this, value); }
Status EventStream::WriteSSE(const nlohmann::json& value) { return WriteData(*this, value); }

void EventStream::Evicted() const { CallEvictionHook(path_, "write_timeout"); }

bool EventStream::Open() {
  Write(": ok\n\n");
  if (!TimedFlush()) {
    Evicted();
    return false;
  }
  return true;
}

EventsBroadcaster NewEventsBroadcaster(std::function<nlohmann::json(const Context&)> metrics,
                                       std::function<std::optional<OJSON>(const Context&)> status) {
  EventsBroadcaster b;
  b.Metrics = std::move(metrics);
  b.Status = std::move(status);
  return b;
}

// Both messages carry the same time. An absent provider still yields its message, with empty
// samples or a null status. If the first write fails, the second message is not tried.
fp::Status EventsBroadcaster::Emit(EventStream& out) const {
  std::string at = TimeTextSeconds(OrSystem(Clock)->Now());
  const Context& never = Context::Background();
  nlohmann::json samples = nlohmann::json::array();
  if (Metrics) {
    nlohmann::json got = Metrics(never);
    if (got.is_array()) samples = std::move(got);
  }
  OJSON m = OJSON::object();
  m["kind"] = "metrics";
  m["samples"] = OJSON::parse(samples.dump());
  m["at"] = at;
  if (auto st = out.WriteSSE(m); !st) return st;
  OJSON s = OJSON::object();
  s["kind"] = "status";
  s["status"] = nullptr;
  if (Status) {
    if (auto doc = Status(never)) s["status"] = std::move(*doc);
  }
  s["at"] = at;
  return out.WriteSSE(s);
}

void EventsBroadcaster::Serve(const httplib::Request& req, httplib::Response& res, const Context& shutdown) const {
  SetEventStreamHeaders(res);
  const Duration period = Interval;
  std::string path = RequestPath(req);
  // The content provider runs after this method has returned, so it works on copies and not on
  // this object or req.
  EventsBroadcaster self = *this;
  res.set_chunked_content_provider(
      "text/event-stream", [self, period, path, shutdown](size_t, httplib::DataSink& sink) {
        EventStream out(sink, path);
        auto end_with = [&](const fp::Status& st) {
          if (!st && Is(st.error(), ErrSlowClient())) out.Evicted();
        };
        // Open reports its own failure, so end_with is not called for it. The first pair goes out
        // at once, not after a period; later ones follow the ticker until shutdown ends.
        if (out.Open()) {
          auto first = self.Emit(out);
          end_with(first);
          if (first) {
            Ticker tick(OrSystem(self.Clock), period);
            while (tick.Wait(shutdown)) {
              auto st = self.Emit(out);
              if (!st) {
                end_with(st);
                break;
              }
            }
          }
        }
        sink.done();
        return true;
      });
}

}  // namespace fp::handlers
