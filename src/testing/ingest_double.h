#pragma once
// The ingest service as a loopback double over an HttpDouble: it takes
// "POST /v1/events", reads the multipart body the way the real service does
// (part names, file names, content types, the gzip metadata decoded and
// checked against the X-Event-Id header), and answers from a scripted list
// (200, 409, 422, 503 runs, 429 with Retry-After, 401, slow answers), then
// 200. Every upload is recorded with its receive time and its answer.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/http_double.h"
#include "testing/multipart.h"

namespace fp::testing {

class IngestDouble {
 public:
  static constexpr const char* kEvents = "/v1/events";

  struct Options {
    bool TLS = false;
    // The credential it accepts as "Bearer <key>"; empty: any.
    std::string APIKey;
  };
  static Result<std::unique_ptr<IngestDouble>> Start(Options opts);
  static Result<std::unique_ptr<IngestDouble>> Start() { return Start(Options{}); }

  HttpDouble& Http() { return *http_; }
  std::string BaseURL() const { return http_->BaseURL(); }

  // The next answers, each used once in order; 200 after them.
  void Script(std::vector<Reply> replies);
  void SetAPIKey(std::string key);

  struct Upload {
    std::string EventID;  // X-Event-Id
    RecordedRequest Request;
    std::vector<FormPart> Parts;
    nlohmann::json Metadata;  // the decoded metadata document
    std::string Invalid;      // why the body was refused (400); empty when well formed
    int Answered = 0;         // the status it answered with
    std::chrono::steady_clock::time_point At;  // receive time
  };
  std::vector<Upload> Uploads() const;
  // Event ids answered 2xx or 409, in answer order (duplicates kept).
  std::vector<std::string> Acked() const;
  // Waits (bounded, real time) until n uploads have been answered.
  bool WaitForUploads(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  IngestDouble() = default;
  Reply Receive(const RecordedRequest& r);

  std::unique_ptr<HttpDouble> http_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  std::string api_key_;
  std::vector<Upload> uploads_;
};

// Checks one upload body; the parts and the metadata, or why it is refused.
Result<std::pair<std::vector<FormPart>, nlohmann::json>> ReadEventUpload(const RecordedRequest& r);

}  // namespace fp::testing
