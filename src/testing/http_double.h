#pragma once
// A loopback HTTP server for tests, on 127.0.0.1 and a port of its own
// choosing, optionally over TLS with a certificate from a TestCA. It answers
// from a scripted table of routes (method and a regular expression over the
// whole path) and records every request it receives, so tests can assert on
// methods, paths, headers and bodies. Service doubles (the management
// platform, the ingest service) are thin layers that install their routes.
//
// Routes are tried newest first, so a test overrides a layer's default by
// adding a route after it. A request no route answers gets 404.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "testing/multipart.h"
#include "testing/test_ca.h"

namespace fp::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Reply {
  int Status = 200;
  HeaderList Headers{};
  std::string Body{};
  std::string ContentType = "application/json";  // sent only with a body
  // Held this long before answering (ends early when the double stops).
  std::chrono::milliseconds Delay{0};

  static Reply JSON(int status, std::string body) { return Reply{.Status = status, .Body = std::move(body)}; }
  Reply& With(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// n copies of r, for runs such as 503 x4.
std::vector<Reply> Times(int n, const Reply& r);

struct RecordedRequest {
  std::string Method;
  std::string Path;   // without the query
  std::string Query;  // raw, without "?"
  std::string Target;  // the request target as sent: path and query, undecoded
  HeaderList Headers;
  std::string Body;  // empty for a multipart body: see Parts
  // The parts of a multipart/form-data body in the order sent, as the
  // server parsed them (name, file name, Content-Type, content).
  std::vector<FormPart> Parts;
  std::chrono::steady_clock::time_point At;

  // First value of the header (names without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpDouble {
 public:
  struct Options {
    bool TLS = false;
  };
  static Result<std::unique_ptr<HttpDouble>> Start(Options opts);
  static Result<std::unique_ptr<HttpDouble>> Start() { return Start(Options{}); }
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  // Stops listening and ends every held reply; idempotent.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseURL() const;
  // The authority that signed the server certificate; null without TLS.
  const TestCA* CA() const { return ca_.get(); }

  // Answers with the replies in order; the last one repeats for ever.
  void Script(std::string method, std::string path_regex, std::vector<Reply> replies);
  // Answers with each reply once, then lets older routes answer.
  void Queue(std::string method, std::string path_regex, std::vector<Reply> replies);
  // Answers every matching request with the handler's reply. Handlers run
  // on the server's threads, without the double's lock held.
  void Handle(std::string method, std::string path_regex, Handler h);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path_regex) const;
  std::size_t Count(std::string_view method, std::string_view path_regex) const;
  // Waits (bounded, real time) until at least n matching requests arrived.
  bool WaitForCount(std::string_view method, std::string_view path_regex, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();

 private:
  // The routes (with their compiled patterns) and the server live in the
  // implementation, so the tests that include this header parse neither.
  struct Route;
  struct Impl;

  HttpDouble();
  void AddRoute(Route r);
  Reply Answer(const RecordedRequest& req);
  void Hold(std::chrono::milliseconds d);

  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;  // guards the routes, requests_, stopping_
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::jthread thread_;  // runs the server's listen loop; joined by Stop
};

}  // namespace fp::testing
