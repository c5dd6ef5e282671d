#pragma once
// The one HTTP transport that every request to the management platform and
// the ingest service shares: a single connection pool driven by one thread
// over libcurl's multi interface, HTTP/2 attempted on TLS, connection limits
// and time-outs fixed at construction, no proxy, and every socket's bytes
// added to the process byte counters.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "httptransport/http.h"
#include "iocounters/iocounters.h"

namespace fp::httptransport {

// The largest response body a request reads: a peer that sends more gets
// the request failed rather than the agent's memory.
inline constexpr std::size_t kMaxResponseBody = std::size_t{16} << 20;

// "http: response body exceeds 16 MiB": a response larger than the cap; the
// transfer is aborted and nothing of the body is returned.
const Error& ErrResponseTooLarge();

// "net/http: TLS handshake timeout": a TLS handshake that did not complete
// within the transport's handshake time-out; the connection is dropped.
const Error& ErrTLSHandshakeTimeout();

struct Options {
  bool ForceAttemptHTTP2 = true;
  int MaxIdleConns = 100;
  // libcurl keeps one idle cache for all hosts. A request that starts while
  // this many requests to its host (scheme, host and port) are open has its
  // connection closed once it is done, so no more than this many of a
  // host's connections outlive their requests.
  int MaxIdleConnsPerHost = 16;
  int MaxConnsPerHost = 32;
  std::chrono::seconds IdleConnTimeout{90};
  // From the start of a new connection's TLS handshake (the TCP connection
  // stands) to its end. The dialer's connect time-out still bounds the TCP
  // connect and the handshake together.
  std::chrono::seconds TLSHandshakeTimeout{10};
  std::chrono::milliseconds ExpectContinueTimeout{1000};
  std::chrono::seconds DialTimeout{iocounters::kDialTimeout};
  std::chrono::seconds KeepAlive{iocounters::kKeepAlivePeriod};
  std::size_t MaxResponseBody = kMaxResponseBody;
  // Certificate authorities to trust instead of the system's (a PEM file);
  // empty: the system store. Tests point it at a CA of their own.
  std::string CAFile;

  iocounters::TransportConfigSummary Summary() const;
};

class Transport final : public RoundTripper {
 public:
  explicit Transport(Options opts = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Waits for the response until the context ends; an ended context aborts
  // the transfer and returns the context's error.
  Result<Response> RoundTrip(const Context& ctx, const Request& req) override;

  const Options& Config() const { return opts_; }
  // Connections currently open (idle or busy), for tests and metrics.
  std::size_t OpenConnections() const;

  struct Transfer;

 private:
  friend struct TransportAccess;
  // By libcurl easy handle; the loop thread's own.
  using ActiveTransfers = std::unordered_map<void*, std::shared_ptr<Transfer>>;
  void Loop(std::stop_token st);
  // Fails the transfers whose TLS handshake ran out of time; returns how
  // long the loop may sleep before the next handshake deadline (at most 1 s).
  std::chrono::milliseconds ExpireHandshakes(ActiveTransfers& active, std::chrono::steady_clock::time_point now);
  void Wake();

  Options opts_;
  void* multi_ = nullptr;  // CURLM*, touched only by the loop thread after construction
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> add_;
  std::deque<std::shared_ptr<Transfer>> remove_;
  std::size_t open_conns_ = 0;
  // Requests started and not yet returned, by host: the idle bound per host.
  std::unordered_map<std::string, int> in_flight_;
  iocounters::SocketMeter meter_;  // loop thread only
  std::jthread loop_;
};

// The shared transport with its fixed settings.
std::shared_ptr<Transport> New();

}  // namespace fp::httptransport
