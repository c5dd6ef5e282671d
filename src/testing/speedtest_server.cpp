/*
 * Serves the speed-test routes on a thread of its own and slows both directions to the set rates.
 * Start binds the port before that thread runs, so the URLs are right once it returns. The
 * handlers hold a raw pointer to the heap object, which therefore has to outlive the thread; the
 * destructor stops the server and then joins.
 */
#include "testing/speedtest_server.h"

#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace fp::testing {

namespace {

// Holds the transfer back until bytes/rate seconds have passed since start:
// this double plays a link of that bandwidth.
void Pace(std::chrono::steady_clock::time_point start, int64_t bytes, double rate) {
  // Due times count from the start, so one late chunk does not push back the later ones. At 4e6
  // bytes per second, 1000000 bytes are due after 0.25 seconds.
  auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(bytes) / rate));
  std::this_thread::sleep_until(due);
}

}  // namespace

Result<std::unique_ptr<SpeedtestServer>> SpeedtestServer::Start(Options opts) {
  std::unique_ptr<SpeedtestServer> s(new SpeedtestServer());
  s->o_ = std::move(opts);
  s->srv_ = std::make_unique<httplib::Server>();
  auto* self = s.get();
  s->srv_->Get("/servers.json", [self](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"url", self->BaseURL()},
                    {"name", self->o_.City},
                    {"country", self->o_.Country},
                    {"sponsor", self->o_.Sponsor}});
    res.set_content(list.dump(), "application/json");
  });
  s->srv_->Get("/latency", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s->srv_->Get("/download", [self](const httplib::Request& req, httplib::Response& res) {
    ++self->downloads_;
    int64_t n = req.has_param("bytes") ? std::stoll(req.get_param_value("bytes")) : 1000000;
    auto start = std::chrono::steady_clock::now();
    // The provider runs after this handler has returned, hence its own copy of start.
    res.set_content_provider(
        static_cast<std::size_t>(n), "application/octet-stream",
        [self, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          static const std::string chunk(64 * 1024, 'd');
          std::size_t k = std::min(length, chunk.size());
          // Counts this chunk too, so it leaves only when its last byte is due.
          Pace(start, static_cast<int64_t>(offset + k), self->o_.DownloadBytesPerSec);
          sink.write(chunk.data(), k);
          return true;
        });
  });
  s->srv_->Post("/upload", [self](const httplib::Request&, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    ++self->uploads_;
    auto start = std::chrono::steady_clock::now();
    int64_t got = 0;
    reader([&](const char*, std::size_t n) {
      got += static_cast<int64_t>(n);
      // Sleeping here holds up the reading, which slows the sender once the socket buffers are
      // full.
      Pace(start, got, self->o_.UploadBytesPerSec);
      return true;
    });
    self->uploaded_ += got;
    res.set_content("{}", "application/json");
  });
  s->port_ = s->srv_->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return Fail("speedtest server: cannot listen");
  s->thread_ = std::thread([self] { self->srv_->listen_after_bind(); });
  return s;
}

SpeedtestServer::~SpeedtestServer() {
  if (srv_) srv_->stop();
  // After a failed bind no thread was started, and joining one would throw.
  if (thread_.joinable()) thread_.join();
}

}  // namespace fp::testing
