#pragma once
// The console's front door: everything between an accepted connection and
// the HTTP library's request handling.
//
// The library reads a request on one of its workers, a byte at a time if
// the client sends it so, and inflates or reads an unframed body whole
// before any handler runs. On a small agent that lets a few connections
// hold every worker or take the memory. So the console reads each request
// head itself, on one thread that waits on every connection at once, with
// one total deadline per head; decides on the head alone (host, route,
// origin, CSRF pair, framing, size) before a body byte is read; reads the
// body on the same thread, with a running cap and a budget shared per
// client address that counts the bytes that came, so a client that
// announces a body and stalls holds no worker and no memory; and only
// then hands the library a request it can no longer misread: its head
// unchanged but for a Content-Length framing, and the body exactly. A
// request of a method that takes no body (GET, HEAD, ...) and comes with
// one is refused on its head.
//
// Long-lived responses (event streams, probe video) run on threads of
// their own, a fixed number of them shared per client address; beyond
// that they are refused with 503, so open streams never take the workers
// of ordinary requests. Requests that wait on the management platform run
// on the ordinary workers, but only a few at once, in all and per client
// address; beyond that they are refused with 503, so a stalled platform
// never leaves health checks and reads without a worker.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
}

namespace fp::httpserver {

// One request head as the front door read it.
struct RequestHead {
  std::string Method;
  std::string Target;  // as sent, with its query
  std::string Path;    // percent-decoded, without the query
  std::string Version;
  // Names as sent; look them up with Header().
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string RemoteAddr;

  // The first value of a header (names compared in any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a header.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// The console's answer to a head: a refusal (Status above 0) or a
// request to serve, as a stream or an ordinary one.
struct Admission {
  int Status = 0;
  std::string Body;  // a refusal's body
  std::string ContentType = "text/plain; charset=utf-8";
  bool Stream = false;
  // The request waits on the management platform: it is served within
  // the platform calls' share.
  bool Platform = false;
};
using AdmitFunc = std::function<Admission(const RequestHead& head)>;

struct FrontDoorOptions {
  std::size_t MaxBodyBytes = 4u << 20;
  std::size_t MaxHeadBytes = 64u << 10;
  // A longer request target is refused with 414.
  std::size_t MaxTargetBytes = 2048;
  // From the first moment a connection waits for a head to the head's end.
  std::chrono::milliseconds HeadDeadline{10000};
  // From the head's end to the body's end.
  std::chrono::milliseconds BodyDeadline{60000};
  // Request bodies held at once, in all and from one client address:
  // the bytes that came, from the first until the body was handed to the
  // library. A body beyond either is refused with 503.
  std::size_t BodyBytes = 32u << 20;
  std::size_t BodyBytesPerClient = 8u << 20;
  std::size_t Workers = 8;
  std::size_t QueuedRequests = 64;  // admitted and waiting for a worker
  // Open streams, in all and from one client address.
  std::size_t Streams = 16;
  std::size_t StreamsPerClient = 8;
  // Requests that wait on the platform, queued or served at once, in all
  // and from one client address; at most half the workers in all.
  std::size_t PlatformCalls = 4;
  std::size_t PlatformCallsPerClient = 2;
  // Waiting for a head or a body, shared per client address: when all are
  // taken, a newcomer displaces the longest-waiting connection of the
  // address that holds the most, if that holds more than the newcomer's.
  std::size_t Connections = 512;
};

// An HTTP library server whose connections go through the front door.
// Routes, hooks and timeouts are set on it as on the library's own; its
// write timeout and keep-alive count apply.
class FrontDoorServer;

// Builds the server; admit is asked about every head.
std::unique_ptr<httplib::Server> NewFrontDoorServer(FrontDoorOptions opts, AdmitFunc admit);

// Lets the kernel queue up to backlog connections not yet accepted (the
// library listens with 5, so a burst of connections would see theirs
// dropped and retried a second or more later). Call after binding.
void WidenBacklog(httplib::Server& server, int backlog);

// Decodes %XX escapes of a request path; nullopt for a broken escape.
std::optional<std::string> DecodePath(std::string_view path);

}  // namespace fp::httpserver
