#pragma once
// A loopback speed-test server with a known rate limit: "/servers.json"
// lists itself, "/latency" answers at once, "/download?bytes=N" sends N
// bytes and "/upload" takes a request body, each paced to its limit in
// bytes per second. Counts the requests it served.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace httplib {
class Server;
}

namespace fp::testing {

class SpeedtestServer {
 public:
  struct Options {
    double DownloadBytesPerSec = 4e6;
    double UploadBytesPerSec = 2e6;
    std::string Sponsor = "Loopback Sponsor";
    std::string City = "Loopback City";
    std::string Country = "BR";
  };
  static Result<std::unique_ptr<SpeedtestServer>> Start(Options opts);
  static Result<std::unique_ptr<SpeedtestServer>> Start() { return Start(Options{}); }
  ~SpeedtestServer();
  SpeedtestServer(const SpeedtestServer&) = delete;
  SpeedtestServer& operator=(const SpeedtestServer&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ListURL() const { return BaseURL() + "/servers.json"; }
  int Downloads() const { return downloads_.load(); }
  int Uploads() const { return uploads_.load(); }
  int64_t UploadedBytes() const { return uploaded_.load(); }

 private:
  SpeedtestServer() = default;
  Options o_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::atomic<int> downloads_{0};
  std::atomic<int> uploads_{0};
  std::atomic<int64_t> uploaded_{0};
};

}  // namespace fp::testing
