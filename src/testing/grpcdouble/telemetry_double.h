#pragma once
// A loopback double of the ingest service's telemetry stream: a gRPC server
// on 127.0.0.1 with TLS from a test CA. It records every stream's metadata
// and the samples it receives, and the test can send Config messages, end
// the open streams normally, or refuse new streams with a status.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "agent/v1/telemetry.grpc.pb.h"
#include "core/error.h"
#include "testing/test_ca.h"

namespace fp::testing {

class TelemetryDouble {
 public:
  struct StreamRecord {
    std::multimap<std::string, std::string> Metadata;
    std::chrono::steady_clock::time_point OpenedAt;
  };

  // Listens on 127.0.0.1 with the CA's server certificate; port 0 picks a
  // free one.
  static Result<std::unique_ptr<TelemetryDouble>> Start(const TestCA& ca, int port = 0);
  ~TelemetryDouble();
  TelemetryDouble(const TelemetryDouble&) = delete;
  TelemetryDouble& operator=(const TelemetryDouble&) = delete;

  int Port() const { return port_; }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Streams opened so far (refused ones included), in order.
  std::vector<StreamRecord> Streams() const;
  std::vector<tovik::agent::v1::Sample> Samples() const;
  int OpenStreams() const;

  // Sends the message on every open stream.
  void SendConfig(const tovik::agent::v1::Config& cfg);
  // Ends every open stream with OK, as a server that closes normally.
  void EndStreams();
  // New streams end at once with this status; nullopt accepts again.
  void Refuse(std::optional<grpc::Status> st);

  bool WaitForSamples(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForStreams(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForOpen(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  class Reactor;

 private:
  TelemetryDouble() = default;
  class Impl;
  friend class Reactor;
  void OnOpened(Reactor* r, StreamRecord rec, bool refused);
  void OnSample(const tovik::agent::v1::Sample& s);
  void OnDone(Reactor* r);

  int port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<StreamRecord> streams_;
  std::vector<tovik::agent::v1::Sample> samples_;
  std::set<Reactor*> open_;
  std::vector<Reactor*> all_;  // owned; deleted after the server stopped
  std::optional<grpc::Status> refuse_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fp::testing
