/*
 * Looks up header values without regard to letter case, and sends a request through the client's
 * round-tripper, bounded by its time-out if it has one.
 */
#include "httptransport/http.h"

#include "core/strings.h"

namespace fp::httptransport {

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  if (!transport_) return Fail("http client: no transport");
  // A negative time-out counts as none too.
  if (timeout_ <= std::chrono::nanoseconds::zero()) return transport_->RoundTrip(ctx, req);
  auto [bounded, cancel] = ctx.WithTimeout(timeout_);
  auto r = transport_->RoundTrip(bounded, req);
  cancel();
  return r;
}

}  // namespace fp::httptransport
