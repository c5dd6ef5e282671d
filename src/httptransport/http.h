#pragma once
// The agent's outbound HTTP: requests and responses as plain values, the
// round-tripper interface that the shared transport and its wrappers (the
// circuit breaker) implement, and a client with its own overall time-out.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace fp::httptransport {

// Header fields in order; names compare without regard to letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of the named header, empty when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

struct Request {
  std::string Method = "GET";
  std::string URL{};
  Headers Header{};
  std::string Body{};
  // The most response body bytes accepted for this request; 0 means the
  // transport's own limit. A larger answer fails with ErrResponseTooLarge.
  std::size_t MaxBody = 0;
};

struct Response {
  int StatusCode = 0;
  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0" or "HTTP/3.0".
  std::string Proto;
  Headers Header;
  std::string Body;
};

// Sends one request and returns its response, whatever its status. Errors
// are transport failures or the context's error; their texts carry the URL
// only masked.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
};

// A client over a round-tripper with its own overall time-out (covering the
// whole exchange, body included). A zero time-out means none.
class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  Result<Response> Do(const Context& ctx, const Request& req) const;
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace fp::httptransport
