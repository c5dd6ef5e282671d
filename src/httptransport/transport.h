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

#include "httptransport/http.h"
#include "iocounters/iocounters.h"

namespace fp::httptransport {

struct Options {
  bool ForceAttemptHTTP2 = true;
  int MaxIdleConns = 100;
  // libcurl keeps one idle cache for all hosts; only the total above bounds
  // the idle connections of a host.
  int MaxIdleConnsPerHost = 16;
  int MaxConnsPerHost = 32;
  std::chrono::seconds IdleConnTimeout{90};
  // libcurl bounds the TCP connect and the TLS handshake by one time-out;
  // the dialer's 30 s connect time-out covers both.
  std::chrono::seconds TLSHandshakeTimeout{10};
  std::chrono::milliseconds ExpectContinueTimeout{1000};
  std::chrono::seconds DialTimeout{iocounters::kDialTimeout};
  std::chrono::seconds KeepAlive{iocounters::kKeepAlivePeriod};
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
  void Loop(std::stop_token st);
  void Wake();

  Options opts_;
  void* multi_ = nullptr;  // CURLM*, touched only by the loop thread after construction
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> add_;
  std::deque<std::shared_ptr<Transfer>> remove_;
  std::size_t open_conns_ = 0;
  iocounters::SocketMeter meter_;  // loop thread only
  std::jthread loop_;
};

// The shared transport with its fixed settings.
std::shared_ptr<Transport> New();

}  // namespace fp::httptransport
