/*
 * Serves the edge agent's local console and JSON API on top of cpp-httplib. Each request head
 * first goes through Impl::Admit, which checks Host, route, origin and CSRF pair before the
 * library dispatches it; the handler then fills the response, and the post-routing hook compresses
 * it. The Server constructor registers the routes, most of them only when the matching option is
 * present. Each route is recorded twice, in the library and in Impl::routes, and admission and the
 * 405 answers rely on both agreeing. One stop source is shared by the long-lived streams and ends
 * them on shutdown. Call Listen before Serve, or Run for both.
 */
#include "httpserver/server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "capabilities/detectors/detectors.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/timefmt.h"
#include "domain/capability_json.h"
#include "httplisten/listener.h"
#include "httpserver/front_door.h"
#include "httpserver/ui/ui.h"
#include "version/version.h"

namespace fp::httpserver {
namespace {

using handlers::Handler;
using OJSON = nlohmann::ordered_json;

std::string ZeroOrTime(SysTime t) { return handlers::TimeText(t); }

const char* ContentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  // Lower-casing makes "APP.JS" resolve like "app.js". A path without a dot gives an empty
  // extension and falls through to the generic binary type.
  std::string ext = dot == std::string_view::npos ? std::string() : ToLower(path.substr(dot));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

bool Compressible(const std::string& content_type) {
  // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html".
  std::string t = ToLower(content_type.substr(0, content_type.find(';')));
  // Must come before the "text/" prefix test, which would otherwise accept event streams.
  if (t == "text/event-stream") return false;
  return t.starts_with("text/") || t == "application/json" || t == "application/javascript" ||
         t == "image/svg+xml" || t == "application/xml" || t == "application/xhtml+xml";
}

// Shared by Admit, which flags these paths as streams, and the post-routing hook, which leaves
// them uncompressed. A new streaming route has to match here to get both treatments.
bool StreamingPath(const std::string& path) { return path == "/api/events" || path.ends_with("/video"); }

// localhost, the machine's own name (with and without its domain, and as
// the LAN's multicast name) and the names the operator listed.
std::vector<std::string> OwnHostNames(const std::vector<std::string>& listed) {
  // The list is only searched for equality with a lower-cased Host that has lost its port and
  // trailing dot, so entries are stored in that same shape. Duplicates do no harm.
  std::vector<std::string> out{"localhost"};
  std::string own = ToLower(HostName());
  if (!own.empty()) {
    // A host name "Edge1.lan" yields "edge1.lan", "edge1" and "edge1.local". Without a dot the
    // first two are equal.
    std::string short_name = own.substr(0, own.find('.'));
    out.insert(out.end(), {own, short_name, short_name + ".local"});
  }
  for (const auto& n : listed) {
    // Entries that are blank after trimming are dropped. An entry is expected without a port,
    // since HostAllowed cuts the port off before it compares.
    std::string v = ToLower(TrimSpace(n));
    if (v.ends_with('.')) v.pop_back();
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}


// A route's path form: literal text, ":name" for one non-empty path
// segment, and a final "*" for the non-empty rest of the path.
//
// Paths are matched here by one walk over the form and the path, never by
// a regular expression: the standard library's recurses once per
// character of its input, and a request path is the client's to choose.
bool PathMatches(std::string_view form, std::string_view path) {
  // Each pass consumes one literal run or one parameter from both views. For
  // "/api/events/:id/blob" and "/api/events/7/blob", the first pass strips "/api/events/", the
  // second drops ":id" and "7", the third strips "/blob", and both are empty, so it matches. A "*"
  // has to be the last character of a form: with text after it the literal would be empty and the
  // loop would not advance.
  for (;;) {
    if (form == "*") {
      // As the library's pattern for it, "(.+)", which takes no line end.
      return !path.empty() && path.find_first_of("\r\n") == std::string_view::npos;
    }
    if (form.starts_with(':')) {
      const auto seg = path.find('/');
      // A parameter needs at least one character, so "/api/events//blob" does not match.
      if (seg == 0 || path.empty()) return false;
      const auto next = form.find('/');
      form = next == std::string_view::npos ? std::string_view() : form.substr(next);
      path = seg == std::string_view::npos ? std::string_view() : path.substr(seg);
    } else {
      const std::string_view literal = form.substr(0, form.find_first_of(":*"));
      if (!path.starts_with(literal)) return false;
      form.remove_prefix(literal.size());
      path.remove_prefix(literal.size());
    }
    // Once the form is used up, leftover path means no match: "/status/x" is not "/status".
    if (form.empty()) return path.empty();
  }
}

// The same form as the HTTP library's route pattern, which fills the
// request's matches for the handlers. The front door bounds the request
// target, so the library's regular expressions only ever see short paths.
std::string LibraryPattern(std::string_view form) {
  std::string out;
  while (!form.empty()) {
    if (form == "*") {
      out += "(.+)";
      break;
    }
    if (form.starts_with(':')) {
      out += "([^/]+)";
      const auto next = form.find('/');
      form = next == std::string_view::npos ? std::string_view() : form.substr(next);
      continue;
    }
    // Literal characters that mean something in a regular expression are escaped, so they match
    // only themselves.
    if (std::string_view(".^$|()[]{}*+?\\").find(form.front()) != std::string_view::npos) out += '\\';
    out += form.front();
    form.remove_prefix(1);
  }
  return out;
}

// The encoding a request accepted, kept from the pre-routing step (which
// removes the header so the library does not compress on its own) to the
// post-routing step on the same worker thread.
thread_local std::string t_encoding;

}  // namespace

// Builds the status object served by the status routes, the event stream and the debug info. The
// ordered JSON type keeps keys in insertion order, so moving a line moves the key in the output.
// Flags such as "revoked" and "paused" appear only when true, and an empty server id or zero frame
// width is left out.
OJSON ToJSON(const StatusDocument& s) {
  OJSON j = OJSON::object();
  j["registered"] = s.Registered;
  j["online"] = s.Online;
  if (s.Revoked) j["revoked"] = true;
  if (s.Paused) j["paused"] = true;
  j["name"] = s.Name;
  if (!s.EdgeServerID.empty()) j["edge_server_id"] = s.EdgeServerID;
  j["last_sync_at"] = ZeroOrTime(s.LastSyncAt);
  j["devices_count"] = s.DevicesCount;
  j["storage_status"] = s.StorageStatus;
  j["cameras"] = s.Cameras;
  j["upload"] = s.Upload;
  // A null inference section is sent as an object with "models" set to null, so readers can look
  // up "models" without first testing the section itself.
  if (s.Inference.is_null()) {
    OJSON none = OJSON::object();
    none["models"] = nullptr;
    j["inference"] = std::move(none);
  } else {
    j["inference"] = s.Inference;
  }
  j["telemetry"] = s.Telemetry;
  j["update"] = s.Update;
  if (s.FrameWidthMeters != 0) j["frame_width_meters"] = handlers::Float32(s.FrameWidthMeters);
  return j;
}

// Picks by a fixed preference of br, then gzip, then deflate; q values only exclude a coding, they
// do not rank the rest. "gzip, br;q=0" gives "gzip", while "gzip;q=1, br;q=0.1" gives "br". An
// empty result means the response stays uncompressed.
std::string ChooseEncoding(std::string_view accept) {
  bool br = false, gzip = false, deflate = false;
  for (const auto& part : Split(accept, ',')) {
    std::string token = TrimSpace(part);
    std::string q;
    auto semi = token.find(';');
    if (semi != std::string::npos) {
      q = TrimSpace(token.substr(semi + 1));
      token = TrimSpace(token.substr(0, semi));
    }
    // "q=0" refuses the coding.
    if (q.starts_with("q=") && std::strtod(q.c_str() + 2, nullptr) <= 0) continue;
    token = ToLower(token);
    br |= token == "br";
    gzip |= token == "gzip";
    deflate |= token == "deflate";
  }
  if (br) return "br";
  if (gzip) return "gzip";
  if (deflate) return "deflate";
  return "";
}

// Compresses the whole body in one call, at the fastest setting of either library (brotli quality
// 0, zlib level 1). An encoding it does not know returns the body unchanged.
std::string Compress(std::string_view body, std::string_view encoding) {
  if (encoding == "br") {
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    // The brotli bound is 0 when the size computation would overflow, so a plain margin over the
    // input size is used instead.
    if (size == 0) size = body.size() + 1024;
    // size goes in as the capacity of the buffer and comes back as the number of bytes written,
    // hence the resize after the call.
    std::string out(size, '\0');
    if (BrotliEncoderCompress(0, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                              reinterpret_cast<const uint8_t*>(body.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE) {
      return std::string(body);
    }
    out.resize(size);
    return out;
  }
  if (encoding == "gzip" || encoding == "deflate") {
    z_stream zs{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer. Without it
    // zlib writes its own wrapper, which is the format HTTP calls "deflate".
    int bits = encoding == "gzip" ? 15 + 16 : 15;
    if (deflateInit2(&zs, 1, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string(body);
    // deflateBound needs the initialised stream to know the wrapper's size. With that much room a
    // single Z_FINISH call can complete, so there is no output loop.
    std::string out(deflateBound(&zs, body.size()) + 32, '\0');
    // zlib declares next_in without const by default but does not write through it, so the cast
    // leaves the body untouched.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t n = zs.total_out;
    // Runs before the result is examined, so zlib's state is released on the failure path too.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::string(body);
    out.resize(n);
    return out;
  }
  return std::string(body);
}

// Holds everything the handlers share. Members initialise in declaration order, and that order
// matters: own_names reads opts, http refers into http_owner, listener takes http, and
// shutdown_ctx takes its token from shutdown. The front door and the camera routes capture this
// pointer, so the object must stay at one address, which the unique_ptr in Server provides.
struct Server::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        own_names(OwnHostNames(opts.AllowedHosts)),
        http_owner(NewFrontDoorServer(FrontDoorOptions{}, [this](const RequestHead& h) { return Admit(h); })),
        http(*http_owner) {}

  Options opts;
  SysTime started_at{};
  // The host names the console answers to besides IP literals.
  const std::vector<std::string> own_names;
  std::unique_ptr<httplib::Server> http_owner;
  httplib::Server& http;
  httplisten::Listener listener{http, "httpserver"};
  // Ends every streaming response when the server shuts down.
  std::stop_source shutdown;
  // A stop request on a stop_source cannot be undone, so once shutdown has begun every stream
  // handed this context sees it as ended.
  Context shutdown_ctx = Context::FromStopToken(shutdown.get_token());
  handlers::EventsBroadcaster broadcaster;

  // Whether a route's handler waits on the management platform.
  enum class Calls { Local, Platform };
  // The program's own record of a registered route. Routed, PathKnown and WaitsOnPlatform search
  // this list; the library keeps its own patterns for dispatch.
  struct Route {
    std::string Method;
    std::string Form;  // the path with ":name" parameters and a final "*"
    Calls Waits = Calls::Local;
  };
  std::vector<Route> routes;

  // Registers a route, first wrapping per-camera paths in the id check. AddForm then puts the CSRF
  // check outside that, so a state-changing request is tested for CSRF before any camera is looked
  // up. "/api/cameras" and "/api/cameras/health" do not start with the ":id" prefix and are not
  // wrapped.
  void Add(const std::string& method, std::string_view path, Handler h, Calls waits = Calls::Local) {
    // A snapshot is a file, not a row: its id is checked, not looked up.
    if (path.starts_with("/api/cameras/:id/")) h = CameraScoped(std::move(h), !path.ends_with("/snapshot"));
    AddForm(method, path, std::move(h), waits);
  }

  // The per-camera routes take only ids a camera can have, and those that
  // read or write rows of a camera only ids of a stored camera: anything
  // else would leave rows behind that name no camera, or alias one ("a%00b"
  // is "a" to a C string).
  Handler CameraScoped(Handler h, bool rows) const {
    return [this, h = std::move(h), rows](const httplib::Request& req, httplib::Response& res) {
      const std::string id = handlers::PathParam(req);
      if (!handlers::PlausibleCameraID(id)) return handlers::WriteError(res, 400, "invalid camera id");
      // Without a camera list only the form of the id is checked. With one, the list is read again
      // on each request, so a camera added or removed later counts at once. A failed read answers
      // 500 rather than letting the id through.
      if (rows && opts.Cameras) {
        auto cams = opts.Cameras->List(Context::Background());
        if (!cams) return handlers::WriteError(res, 500, cams.error().Text());
        bool known = std::any_of(cams->begin(), cams->end(), [&](const domain::Device& d) { return d.ID == id; });
        if (!known) return handlers::WriteError(res, 404, "no such camera");
      }
      h(req, res);
    };
  }

  // Records the route and registers it with the library. A method other than these four would be
  // recorded but never dispatched, so supporting a new one means extending both the CSRF test and
  // the branches below.
  void AddForm(const std::string& method, std::string_view form, Handler h, Calls waits = Calls::Local) {
    routes.push_back(Route{method, std::string(form), waits});
    const std::string pattern = LibraryPattern(form);
    bool changes_state = method == "POST" || method == "PUT" || method == "DELETE";
    Handler wrapped = [h = std::move(h), changes_state](const httplib::Request& req, httplib::Response& res) {
      // Admit has already tested the pair from the request head; this repeats the test next to the
      // handler, which does not run when it fails.
      if (changes_state && !handlers::CheckCSRF(req, res)) return;
      h(req, res);
    };
    if (method == "GET") {
      http.Get(pattern, wrapped);
    } else if (method == "POST") {
      http.Post(pattern, wrapped);
    } else if (method == "PUT") {
      http.Put(pattern, wrapped);
    } else if (method == "DELETE") {
      http.Delete(pattern, wrapped);
    }
  }

  bool Routed(const std::string& method, const std::string& path) const {
    // The library answers HEAD through GET handlers, so HEAD counts as routed wherever GET is.
    const std::string m = method == "HEAD" ? "GET" : method;
    for (const auto& r : routes) {
      if (r.Method == m && PathMatches(r.Form, path)) return true;
    }
    return false;
  }
  // Admit passes this result to the front door as Platform. The method is compared exactly,
  // without the HEAD mapping, which suffices because the routes marked Platform are all POST.
  bool WaitsOnPlatform(const std::string& method, const std::string& path) const {
    return std::any_of(routes.begin(), routes.end(), [&](const Route& r) {
      return r.Waits == Calls::Platform && r.Method == method && PathMatches(r.Form, path);
    });
  }
  // Ignores the method. Together with a false Routed, it tells a wrong method (405) from an
  // unknown path (404).
  bool PathKnown(const std::string& path) const {
    for (const auto& r : routes) {
      if (PathMatches(r.Form, path)) return true;
    }
    return false;
  }

  // A name in Host the console answers to. A page on another domain whose
  // name was rebound to this machine's address still sends its own name,
  // and is refused here before the CSRF pair is even looked at.
  bool HostAllowed(const std::optional<std::string>& host) const {
    if (!host) return true;  // no browser leaves it out
    std::string h = ToLower(*host);
    // IPv6 literals come in brackets and contain colons, so they are handled before the port is
    // cut. "[::1]:8080" leaves "::1" for inet_pton; a missing closing bracket is refused.
    if (h.starts_with('[')) {
      auto close = h.find(']');
      if (close == std::string::npos) return false;
      in6_addr v6{};
      return ::inet_pton(AF_INET6, h.substr(1, close - 1).c_str(), &v6) == 1;
    }
    if (auto colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
    if (h.ends_with('.')) h.pop_back();
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return true;
    if (h.empty()) return false;
    return std::find(own_names.begin(), own_names.end(), h) != own_names.end();
  }

  // Decides from the request head alone whether a request goes on. The checks run in the order
  // host, route, origin, CSRF, and the first failure sets the status and returns. A request that
  // passes carries only the Stream and Platform flags.
  Admission Admit(const RequestHead& h) const {
    Admission a;
    auto host = h.Header("Host");
    if (!HostAllowed(host)) {
      a.Status = 421;
      a.Body = "host not allowed";
      return a;
    }
    bool changes_state = h.Method == "POST" || h.Method == "PUT" || h.Method == "DELETE" || h.Method == "PATCH";
    // A request that announces a body must hit a route whatever its method. A bodiless GET to an
    // unknown path passes here and gets its 404 from the library.
    bool framed = h.Header("Content-Length") || h.Header("Transfer-Encoding");
    if (changes_state || framed) {
      const std::string m = h.Method == "HEAD" ? "GET" : h.Method;
      // PATCH always ends here, since AddForm registers no such routes: 405 on a known path, 404
      // otherwise.
      if (!Routed(m, h.Path)) {
        a.Status = PathKnown(h.Path) ? 405 : 404;
        return a;
      }
    }
    if (changes_state) {
      httplib::Response r;
      // A browser names the page that sends a request; a page of another
      // origin may not change anything here, CSRF pair or not.
      if (auto origin = h.Header("Origin");
          origin && (!host || (!EqualFold(*origin, "http://" + *host) && !EqualFold(*origin, "https://" + *host)))) {
        handlers::WriteProblem(r, 403, "origin", "request origin not allowed");
      } else {
        httplib::Request q;
        // CSRFValid takes a library request, so the head's headers are copied into a temporary
        // one; nothing else in it is filled.
        for (const auto& [k, v] : h.Headers) q.headers.emplace(k, v);
        if (!handlers::CSRFValid(q)) handlers::WriteProblem(r, 403, "csrf", "CSRF token missing or invalid");
      }
      if (r.status == 403) {
        a.Status = 403;
        a.Body = r.body;
        a.ContentType = handlers::kJSONType;
        return a;
      }
    }
    a.Stream = h.Method == "GET" && StreamingPath(h.Path);
    a.Platform = WaitsOnPlatform(h.Method, h.Path);
    return a;
  }
};

std::unique_ptr<Server> Server::New(Options opts) { return std::unique_ptr<Server>(new Server(std::move(opts))); }

// Stop is requested before the library is stopped, so streaming handlers see their context end and
// can release their workers.
Server::~Server() {
  impl_->shutdown.request_stop();
  if (impl_->http.is_running()) impl_->http.stop();
}

// Installs the hooks, then registers the routes. Many handlers capture this, so they are valid
// only while the Server stays where it was created; New returns it by pointer.
Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  Impl& m = *impl_;
  // The start time comes from the options if set, else from the injected clock, else from the
  // system clock.
  m.started_at = m.opts.StartedAt != SysTime{} ? m.opts.StartedAt
                 : m.opts.Clock                ? m.opts.Clock->Now()
                                               : std::chrono::system_clock::now();
  auto& http = m.http;
  http.set_payload_max_length(kMaxBodyBytes);
  // A client that stops reading ends its response at the event streams'
  // write deadline instead of holding a worker for ever.
  http.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(handlers::CurrentSSETimeout()));

  // Compression: the request's choice is kept here and the header removed,
  // so the library does not compress with its own levels.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    t_encoding = ChooseEncoding(req.get_header_value("Accept-Encoding"));
    // The library holds the request as a mutable object; it hands it to
    // this hook as const only by convention.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string enc;
    // The swap empties the thread's slot as it reads it, so a choice is used for one response and
    // cannot carry over to the next request on this worker.
    enc.swap(t_encoding);
    // An empty body also covers responses fed by a content provider, whose bytes are not in
    // res.body. A response that already names an encoding must not be encoded twice.
    if (enc.empty() || res.body.empty() || StreamingPath(req.path) || res.has_header("Content-Encoding")) return;
    if (!Compressible(res.get_header_value("Content-Type"))) return;
    res.body = Compress(res.body, enc);
    res.set_header("Content-Encoding", enc);
    // Headers are a multimap and set_header adds an entry, so the old length has to be erased or
    // both would be sent.
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(res.body.size()));
    res.set_header("Vary", "Accept-Encoding");
  });
  // A path that has routes only for other methods answers 405.
  http.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                     httplib::Response& res) {
    // Only a 404 for a path without a route for this method is rewritten. DELETE on "/api/status"
    // becomes 405, while a 404 written by a matching handler, such as "no such camera", stays as
    // it is.
    if (res.status != 404 || impl_->Routed(req.method, req.path) || !impl_->PathKnown(req.path)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handlers::WriteStatus(res, 405);
    return httplib::Server::HandlerResponse::Handled;
  }));

  // Read from Impl, because the constructor's argument has been moved from by now.
  const Options& o = m.opts;
  m.Add("GET", "/healthz", handlers::Healthz);
  m.Add("GET", "/readyz", [this](const httplib::Request& q, httplib::Response& r) { Readyz(q, r); });
  // From here on, a route whose option is absent is not registered at all, so its path answers 404
  // unless another route covers it.
  if (o.Health) {
    handlers::HealthOptions h = *o.Health;
    if (!h.Now) {
      // The options were copied above so that a missing time source can be filled in without
      // changing the stored ones.
      h.Now = [clock = OrSystem(o.Clock)] { return clock->Now(); };
    }
    m.Add("GET", "/api/health", handlers::NewHealth(std::move(h)));
  }
  auto status = [this](const httplib::Request& q, httplib::Response& r) { StatusRoute(q, r); };
  m.Add("GET", "/api/status", status);
  m.Add("GET", "/status", status);
  if (o.Register.Register) {
    m.Add("POST", "/api/bootstrap", handlers::NewBootstrap(o.Register), Impl::Calls::Platform);
    m.Add("POST", "/bootstrap", handlers::NewBootstrap(o.Register), Impl::Calls::Platform);
  }
  if (o.CapsProvider) {
    m.Add("GET", "/api/debug/info", handlers::NewDebugInfo([this](const Context& c) { return DebugInfo(c); }));
  }
  if (o.MetricsProvider) m.Add("GET", "/api/debug/metrics", handlers::NewDebugMetrics(o.MetricsProvider));
  if (o.SlowQueries) m.Add("GET", "/api/debug/slow-queries", handlers::NewDebugSlowQueries(o.SlowQueries));
  if (auto reg = o.ProbeRegistry) {
    Context sd = m.shutdown_ctx;
    m.Add("POST", "/api/debug/probe", [reg](const httplib::Request& q, httplib::Response& r) { reg->Start(q, r); });
    m.Add("GET", "/api/debug/probe/:id/video",
          [reg, sd](const httplib::Request& q, httplib::Response& r) { reg->ServeVideo(q, r, sd); });
    m.Add("GET", "/api/debug/probe/:id/status",
          [reg](const httplib::Request& q, httplib::Response& r) { reg->Status(q, r); });
    m.Add("POST", "/api/debug/probe/:id/stop",
          [reg](const httplib::Request& q, httplib::Response& r) { reg->Stop(q, r); });
  }
  if (o.Speedtest) {
    m.Add("GET", "/api/speedtest/latest", handlers::NewSpeedtestLatest(*o.Speedtest));
    m.Add("POST", "/api/speedtest/run", handlers::NewSpeedtestRun(*o.Speedtest));
  }
  if (o.SpeedtestHistory) m.Add("GET", "/api/speedtest/history", handlers::NewSpeedtestHistory(*o.SpeedtestHistory));
  if (!o.BlobBaseDir.empty() && o.BlobResolver) {
    m.Add("GET", "/api/events/:id/blob", handlers::NewEventBlob(o.BlobBaseDir, o.BlobResolver));
  }
  if (o.EventLocator) m.Add("GET", "/api/events/lookup", handlers::NewEventLookup(o.EventLocator));
  if (o.EntitiesReader) m.Add("GET", "/api/entities", handlers::NewEntitiesList(o.EntitiesReader, o.Clock));
  if (o.Cameras) m.Add("GET", "/api/cameras", handlers::NewCamerasList(o.Cameras));
  if (!o.SnapshotBaseDir.empty()) m.Add("GET", "/api/cameras/:id/snapshot", handlers::NewCameraSnapshot(o.SnapshotBaseDir));
  if (o.CameraMasks && o.CameraMasks->Store) {
    m.Add("GET", "/api/cameras/:id/masks", handlers::NewCameraMasksGet(*o.CameraMasks));
    m.Add("POST", "/api/cameras/:id/masks", handlers::NewCameraMasksPost(*o.CameraMasks));
    m.Add("POST", "/api/cameras/:id/masks/push", handlers::NewCameraMasksPush(*o.CameraMasks), Impl::Calls::Platform);
  }
  if (o.CameraMaskSuggestions && o.CameraMaskSuggestions->Suggestions && o.CameraMaskSuggestions->Masks) {
    m.Add("GET", "/api/cameras/:id/mask-suggestions", handlers::NewCameraMaskSuggestionsGet(*o.CameraMaskSuggestions));
    m.Add("POST", "/api/cameras/:id/mask-suggestions/approve",
          handlers::NewCameraMaskSuggestionsApprove(*o.CameraMaskSuggestions));
  }
  if (o.CameraTuning && o.CameraTuning->Store) {
    const auto& t = *o.CameraTuning;
    m.Add("GET", "/api/cameras/:id/tuning", handlers::NewCameraTuningGet(t));
    m.Add("PUT", "/api/cameras/:id/tuning", handlers::NewCameraTuningPut(t));
    m.Add("POST", "/api/cameras/:id/tuning/lock", handlers::NewCameraTuningLock(t));
    m.Add("POST", "/api/cameras/:id/tuning/unlock", handlers::NewCameraTuningUnlock(t));
    m.Add("POST", "/api/cameras/:id/tuning/reset", handlers::NewCameraTuningReset(t));
    // The routes for server-proposed tuning exist only with a cache to read the proposals from.
    if (t.ServerCache) {
      m.Add("GET", "/api/cameras/:id/tuning/server", handlers::NewCameraTuningServerGet(t));
      m.Add("POST", "/api/cameras/:id/tuning/server/accept", handlers::NewCameraTuningServerAccept(t));
      m.Add("POST", "/api/cameras/:id/tuning/server/dismiss", handlers::NewCameraTuningServerDismiss(t));
    }
  }
  if (o.CameraBandit && o.CameraBandit->Bandit && o.CameraBandit->Tuning) {
    const auto& b = *o.CameraBandit;
    m.Add("GET", "/api/cameras/:id/bandit", handlers::NewCameraBanditInspect(b));
    m.Add("POST", "/api/cameras/:id/bandit/reset", handlers::NewCameraBanditReset(b));
    m.Add("POST", "/api/cameras/:id/bandit/enable", handlers::NewCameraBanditEnable(b));
    m.Add("POST", "/api/cameras/:id/bandit/disable", handlers::NewCameraBanditDisable(b));
  }
  if (o.Config && !o.Config->EnvFilePath.empty()) {
    m.Add("GET", "/api/config", handlers::NewConfigGet(*o.Config));
    m.Add("PUT", "/api/config", handlers::NewConfigPut(*o.Config));
  }
  if (o.CameraHealthReader) m.Add("GET", "/api/cameras/health", handlers::NewCameraHealth(o.CameraHealthReader));

  // The console's event stream (metrics and status) or, with a probe id,
  // one probe's stream.
  auto metrics = o.MetricsProvider;
  auto status_fn = o.StatusProvider;
  // Must be assigned before the server starts, as the events route uses this member. Both
  // callbacks hold copies of the providers: a missing metrics provider yields an empty array, a
  // missing status provider yields no status at all.
  m.broadcaster = handlers::NewEventsBroadcaster(
      [metrics](const Context& c) { return metrics ? metrics(c) : nlohmann::json::array(); },
      [status_fn](const Context& c) -> std::optional<OJSON> {
        if (!status_fn) return std::nullopt;
        return ToJSON(status_fn(c));
      });
  m.broadcaster.Clock = o.Clock;
  if (o.MetricsProvider || o.StatusProvider || o.ProbeRegistry) {
    auto reg = o.ProbeRegistry;
    bool broadcast = o.MetricsProvider || o.StatusProvider;
    m.Add("GET", "/api/events", [this, reg, broadcast](const httplib::Request& q, httplib::Response& r) {
      std::string probe = handlers::Query(q, "probe");
      // With a registry, a request naming a probe goes to that probe's stream. When there is
      // nothing to broadcast, every request goes to the registry, even without a probe id. Without
      // a registry the probe parameter is ignored and the broadcaster serves.
      if (reg && (!broadcast || !probe.empty())) return reg->ServeEvents(q, r, impl_->shutdown_ctx);
      impl_->broadcaster.Serve(q, r, impl_->shutdown_ctx);
    });
  }

  // The console's files, served from memory.
  const ui::MinifiedSet& files = ui::MinifiedFS();
  // "/ui/app.js" serves "app.js", "/ui/views/live.html" "views/live.html".
  m.AddForm("GET", "/ui/*", [&files](const httplib::Request& q, httplib::Response& r) {
    r.set_header("Cache-Control", "no-cache, must-revalidate");
    // matches[1] is the part captured by "*". It is used only as an exact key into the in-memory
    // set, so no file system path is built from it.
    std::string rel = q.matches[1].str();
    auto it = files.find(rel);
    if (it == files.end()) return handlers::WriteStatus(r, 404);
    r.set_content(it->second.Bytes, ContentTypeFor(rel));
  });
  m.Add("GET", "/favicon.ico", [](const httplib::Request&, httplib::Response& r) {
    auto it = ui::FS().find("favicon.ico");
    if (it == ui::FS().end()) return handlers::WriteStatus(r, 404);
    r.set_header("Cache-Control", "public, max-age=86400");
    r.set_content(it->second, "image/x-icon");
  });
  // The one page behind every console address. Each load issues a new CSRF token in a cookie, and
  // "no-store" keeps caches from reusing a page in place of that step. An empty token means none
  // could be issued and answers 500.
  auto shell = [&files](const httplib::Request&, httplib::Response& r) {
    std::string token = handlers::IssueCSRFToken();
    if (token.empty()) return handlers::WriteStatus(r, 500);
    r.set_header("Set-Cookie", "csrf=" + token + "; Path=/; SameSite=Strict");
    auto it = files.find("shell.html");
    if (it == files.end()) return handlers::WriteStatus(r, 500);
    r.set_header("Cache-Control", "no-store");
    r.set_content(it->second.Bytes, "text/html; charset=utf-8");
  };
  for (const char* page : {"/", "/overview", "/metrics", "/server", "/live", "/settings"}) m.Add("GET", page, shell);
}

// Ready means registered, synced at least once, and the last sync no older than kReadyMaxSyncAge,
// with the exact limit still counting as ready. The zero time is tested separately because it
// stands for "never synced".
void Server::Readyz(const httplib::Request&, httplib::Response& res) const {
  StatusDocument s = impl_->opts.StatusProvider(Context::Background());
  SysTime now = OrSystem(impl_->opts.Clock)->Now();
  bool ready = s.Registered && s.LastSyncAt != SysTime{} && now - s.LastSyncAt <= kReadyMaxSyncAge;
  handlers::WriteStatus(res, ready ? 200 : 503);
}

void Server::StatusRoute(const httplib::Request&, httplib::Response& res) const {
  handlers::WriteJSON(res, 200, ToJSON(impl_->opts.StatusProvider(Context::Background())));
}

// Combines build and host facts with the capabilities and status, both fetched anew on each call.
// Without a capability provider a default payload is reported, and without a status provider
// "status" is null.
OJSON Server::DebugInfo(const Context& ctx) const {
  const Options& o = impl_->opts;
  OJSON agent = OJSON::object();
  agent["version"] = version::Version();
  agent["commit"] = version::Commit();
  agent["build_time"] = version::BuildTime();
  agent["started_at"] = handlers::TimeTextSeconds(impl_->started_at);
  agent["hostname"] = HostName();
  agent["toolchain_version"] = std::string("gcc ") + __VERSION__;
  agent["os"] = "linux";
  agent["arch"] = detectors::BuildArch();
  OJSON j = OJSON::object();
  j["agent"] = std::move(agent);
  domain::CapabilityPayload caps;
  if (o.CapsProvider) caps = o.CapsProvider(ctx);
  j["capabilities"] = caps;
  j["status"] = o.StatusProvider ? ToJSON(o.StatusProvider(ctx)) : OJSON(nullptr);
  return j;
}

// Binds without accepting requests yet and returns the port or the bind error. The backlog is
// widened only after success, since it applies to a socket that is already there.
Result<int> Server::Listen(const std::string& addr) {
  auto port = impl_->listener.Bind(addr);
  if (port) WidenBacklog(impl_->http, SOMAXCONN);
  return port;
}

fp::Status Server::Serve(const Context& ctx) {
  // The callback handed to the listener requests the stop that shutdown_ctx carries, which ends
  // open event and video streams.
  return impl_->listener.Serve(ctx, [this] { impl_->shutdown.request_stop(); });
}

fp::Status Server::Run(const Context& ctx, const std::string& addr) {
  // A bind failure is returned as the result, and Serve is not entered.
  if (auto port = Listen(addr); !port) return Fail(port.error());
  return Serve(ctx);
}

}  // namespace fp::httpserver
