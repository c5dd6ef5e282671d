#pragma once
// The measurement itself: a small speed-test client over HTTP. It fetches
// the list of test servers from a configured URL (a JSON array of objects
// with "url", "name", "country" and "sponsor"), takes the first, and
// measures against it: latency and jitter from a few small requests
// ("/latency"), the download rate from one large response
// ("/download?bytes=N") and the upload rate from one large request body
// ("/upload"). It uses connections of its own, outside the shared transport
// and its circuit breaker; their bytes count in the process's network
// figures as they move.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "httptransport/http.h"
#include "speedtest/service.h"

namespace fp::speedtest {

struct TestServer {
  std::string URL;  // base URL of the endpoints
  std::string Name;     // city
  std::string Country;
  std::string Sponsor;
};

// The servers of a list document, in its order; entries without a URL are
// skipped. An unreadable document is an error.
fp::Result<std::vector<TestServer>> ParseServerList(std::string_view body);
// "name, country", or either alone when the other is empty.
std::string ServerLocation(const TestServer& s);

struct ClientOptions {
  std::string ServerListURL;  // empty: no list, every run fails
  std::shared_ptr<httptransport::RoundTripper> Transport;  // absent: a transport of its own
  int LatencyProbes = 5;
  int64_t DownloadBytes = 25 * 1000 * 1000;
  int64_t UploadBytes = 10 * 1000 * 1000;
  Duration RequestTimeout = std::chrono::seconds(60);
};

class HTTPRunner final : public Runner {
 public:
  explicit HTTPRunner(ClientOptions opts);
  fp::Result<Result> Run(const Context& ctx) override;

 private:
  ClientOptions o_;
  httptransport::Client client_;
};

}  // namespace fp::speedtest
