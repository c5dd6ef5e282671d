/*
 * Runs a scripted HTTP or HTTPS server on loopback that records each request and answers it from
 * routes the test sets up. Catch-all handlers turn a request into a RecordedRequest, Answer stores
 * it and picks a reply, and the handler waits out any delay before filling the response. Worker
 * threads and the test share the request list, the routes and the stopping flag under mu_, with
 * cv_ announcing new requests and shutdown. Start returns once the accept loop runs or ten seconds
 * have passed, and Stop ends held replies before joining the thread.
 */
#include "testing/http_double.h"

#include <deque>
#include <regex>

#include <httplib.h>

#include "core/strings.h"

namespace fp::testing {

std::vector<Reply> Times(int n, const Reply& r) { return std::vector<Reply>(static_cast<std::size_t>(n), r); }

// Returns the first match, ignoring case as HTTP header names require. A missing header and an
// empty one both give "", which HasHeader tells apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// One scripted answer. A handler, when set, takes precedence over replies; otherwise next is the
// index of the reply to give, and fall_through decides what happens once it reaches the end.
struct HttpDouble::Route {
  std::string method{};
  std::regex path{};
  std::vector<Reply> replies{};
  std::size_t next = 0;
  bool fall_through = false;  // Queue: exhausted routes stop matching
  Handler handler{};
};

struct HttpDouble::Impl {
  std::unique_ptr<httplib::Server> server;
  std::deque<Route> routes;  // newest first; guarded by mu_
};

HttpDouble::HttpDouble() : impl_(std::make_unique<Impl>()) {}

HttpDouble::~HttpDouble() { Stop(); }

Result<std::unique_ptr<HttpDouble>> HttpDouble::Start(Options opts) {
  std::unique_ptr<HttpDouble> d(new HttpDouble());
  d->tls_ = opts.TLS;
  if (opts.TLS) {
    auto ca = TestCA::Make();
    if (!ca) return Fail(ca.error());
    d->ca_ = std::move(*ca);
    auto srv = std::make_unique<httplib::SSLServer>(d->ca_->ServerCertFile().c_str(), d->ca_->ServerKeyFile().c_str());
    if (!srv->is_valid()) return Fail("http double: tls server setup failed");
    d->impl_->server = std::move(srv);
  } else {
    d->impl_->server = std::make_unique<httplib::Server>();
  }
  auto& s = *d->impl_->server;
  // Eight workers let other requests be served while a delayed reply holds its own thread.
  s.new_task_queue = [] { return new httplib::ThreadPool(8); };
  HttpDouble* self = d.get();
  auto record = [](const httplib::Request& req) {
    RecordedRequest r;
    r.Method = req.method;
    r.Path = req.path;
    r.Target = req.target;
    auto q = req.target.find('?');
    // For the target "/a?x=1" this gives "x=1"; without a question mark Query stays empty.
    if (q != std::string::npos) r.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.Headers.emplace_back(k, v);
    r.At = std::chrono::steady_clock::now();
    return r;
  };
  auto answer = [self](RecordedRequest r, httplib::Response& res) {
    Reply reply = self->Answer(r);
    // Answer has recorded the request by now, so a test can see it arrive while its reply is still
    // held back.
    if (reply.Delay > std::chrono::milliseconds::zero()) self->Hold(reply.Delay);
    res.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
    if (!reply.Body.empty()) res.set_content(reply.Body, reply.ContentType);
  };
  auto handler = [record, answer](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    r.Body = req.body;
    answer(std::move(r), res);
  };
  // Bodies are read through the content reader, so a multipart body keeps
  // its parts in the order they were sent (the server parses multipart
  // bodies itself and does not keep the raw bytes).
  auto with_body = [record, answer](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    RecordedRequest r = record(req);
    if (req.is_multipart_form_data()) {
      // The first callback opens a part and the second appends to the newest one, as a part's
      // content may come in several pieces.
      reader(
          [&](const httplib::MultipartFormData& f) {
            FormPart p;
            p.Name = f.name;
            p.FileName = f.filename;
            if (!f.content_type.empty()) p.Headers.emplace_back("Content-Type", f.content_type);
            r.Parts.push_back(std::move(p));
            return true;
          },
          [&](const char* data, size_t n) {
            if (!r.Parts.empty()) r.Parts.back().Body.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        r.Body.append(data, n);
        return true;
      });
    }
    answer(std::move(r), res);
  };
  s.Get(".*", handler);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // Binding happens before the thread starts, so the port is known and a failure can still be
  // returned to the caller.
  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail("http double: bind 127.0.0.1 failed");
  d->port_ = port;
  d->thread_ = std::jthread([self] { self->impl_->server->listen_after_bind(); });
  // stop() does nothing until the loop runs: a double stopped right after
  // starting would otherwise leave its thread in accept() for ever.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!self->impl_->server->is_running() && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::yield();
  }
  // listen_after_bind accepts from the bound socket at once; connections
  // made before the loop runs wait in the backlog.
  return d;
}

void HttpDouble::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set before the server stops: a worker sitting in Hold would otherwise keep the join below
    // waiting for its whole delay.
    stopping_ = true;
  }
  cv_.notify_all();
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpDouble::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpDouble::AddRoute(Route r) {
  std::lock_guard lk(mu_);
  // Answer searches from the front, so a route added later overrides an earlier one that matches
  // the same request.
  impl_->routes.push_front(std::move(r));
}

void HttpDouble::Script(std::string method, std::string path_regex, std::vector<Reply> replies) {
  // Without fall_through the last reply repeats: replies of 500 and 200 answer 500, 200, 200 and
  // so on.
  AddRoute(Route{.method = std::move(method), .path = std::regex(path_regex), .replies = std::move(replies)});
}

void HttpDouble::Queue(std::string method, std::string path_regex, std::vector<Reply> replies) {
  // Each reply is used once. After that the route is passed over and an older matching one
  // answers, or the 404 if there is none.
  AddRoute(Route{
      .method = std::move(method), .path = std::regex(path_regex), .replies = std::move(replies), .fall_through = true});
}

void HttpDouble::Handle(std::string method, std::string path_regex, Handler h) {
  AddRoute(Route{.method = std::move(method), .path = std::regex(path_regex), .handler = std::move(h)});
}

Reply HttpDouble::Answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    for (auto& r : impl_->routes) {
      // regex_match must cover the whole path, so "/a" does not match "/a/b". The query is not
      // part of Path and plays no role here.
      if (r.method != req.Method || !std::regex_match(req.Path, r.path)) continue;
      if (r.handler) {
        // Copied so that it can run after the lock is released; a handler may then call back into
        // the double, whose methods take mu_.
        handler = r.handler;
        break;
      }
      if (r.replies.empty()) continue;
      if (r.next >= r.replies.size()) {
        if (r.fall_through) continue;
        // next equals the number of replies here and is not advanced any further.
        return r.replies.back();
      }
      return r.replies[r.next++];
    }
  }
  if (handler) return handler(req);
  return Reply::JSON(404, R"({"title":"no route in the double","status":404})");
}

void HttpDouble::Hold(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Sleeps for d but wakes early when Stop sets the flag; the lock is released during the wait, so
  // other requests go on.
  cv_.wait_for(lk, d, [&] { return stopping_; });
}

std::vector<RecordedRequest> HttpDouble::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> HttpDouble::Requests(std::string_view method, std::string_view path_regex) const {
  // Compiled before the lock is taken, which keeps that work from holding up the server's workers.
  std::regex re{std::string(path_regex)};
  std::vector<RecordedRequest> out;
  std::lock_guard lk(mu_);
  for (const auto& r : requests_) {
    if (r.Method == method && std::regex_match(r.Path, re)) out.push_back(r);
  }
  return out;
}

std::size_t HttpDouble::Count(std::string_view method, std::string_view path_regex) const {
  return Requests(method, path_regex).size();
}

bool HttpDouble::WaitForCount(std::string_view method, std::string_view path_regex, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  std::regex re{std::string(path_regex)};
  std::unique_lock lk(mu_);
  // Recounts the whole list on each wake-up, so requests recorded before the call count towards n
  // as well.
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : requests_) {
      if (r.Method == method && std::regex_match(r.Path, re)) ++c;
    }
    return c >= n;
  });
}

void HttpDouble::ClearRequests() {
  std::lock_guard lk(mu_);
  // Only the record is emptied. Routes keep their position, so a half-used script carries on from
  // its next reply.
  requests_.clear();
}

}  // namespace fp::testing
