#include "httptransport/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "core/strings.h"
#include "core/thread_name.h"
#include "core/urlmask.h"

namespace fp::httptransport {

struct Transport::Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Response resp;

  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;     // guarded by mu
  bool aborted = false;  // removed before it completed
  CURLcode code = CURLE_OK;
  std::size_t max_body = kMaxResponseBody;
  bool too_large = false;  // loop thread only, read after done
  std::string host;        // scheme://host:port, the key of the per-host idle bound
  // Loop thread only: when the TLS handshake of a connection this transfer
  // opened began (zero: none is under way), and whether it ran out of time
  // (read after done).
  std::chrono::steady_clock::time_point handshake_started{};
  bool handshake_timed_out = false;
};

FP_DEFINE_SENTINEL(ErrResponseTooLarge, "http: response body exceeds 16 MiB")

const Error& ErrTLSHandshakeTimeout() {
  static const Error e = Error::Sentinel("net/http: TLS handshake timeout");
  return e;
}

namespace {

std::once_flag g_curl_once;

// A method is one HTTP token; header names are tokens and values hold no
// line breaks, so no caller text can add a line to the request.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

std::string ErrorPrefix(const Request& req) { return fmt::format("{} {}", req.Method, Quote(MaskURL(req.URL))); }

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transport::Transfer*>(user);
  const std::size_t len = size * n;
  if (len > t->max_body - std::min(t->max_body, t->resp.Body.size())) {
    // Returning less than was handed over makes libcurl abort the transfer.
    t->too_large = true;
    return 0;
  }
  t->resp.Body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transport::Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue" or an interim answer): only the
    // final response's fields count.
    t->resp.Header.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  t->resp.Header.emplace_back(std::string(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  return size * n;
}

// libcurl builds a TLS context for every new TLS connection once its TCP
// connection stands, right before the handshake: the handshake's clock
// starts here. Runs on the loop thread.
CURLcode OnTLSContext(CURL* /*easy*/, void* /*ssl_ctx*/, void* user) {
  auto* t = static_cast<Transport::Transfer*>(user);
  if (t->handshake_started == std::chrono::steady_clock::time_point{}) {
    t->handshake_started = std::chrono::steady_clock::now();
  }
  return CURLE_OK;
}

// "scheme://host:port" of a URL, default ports filled in; the URL itself
// when it does not parse (libcurl then refuses the request).
std::string HostKey(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return url;
  std::string key = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = fmt::format("{}://{}:{}", scheme, host, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

struct SocketHooks {
  static curl_socket_t Open(void* clientp, curlsocktype /*purpose*/, curl_sockaddr* addr);
  static int Close(void* clientp, curl_socket_t fd);
};

std::string ProtoText(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      return "";
  }
}

}  // namespace

// Socket open and close run on the loop thread (inside curl_multi_*), which
// alone owns the meter.
struct TransportAccess {
  static iocounters::SocketMeter& Meter(Transport* t) { return t->meter_; }
  static std::mutex& Mu(Transport* t) { return t->mu_; }
  static std::size_t& Open(Transport* t) { return t->open_conns_; }
};

curl_socket_t SocketHooks::Open(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transport*>(clientp);
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  TransportAccess::Meter(t).Track(fd);
  std::lock_guard lk(TransportAccess::Mu(t));
  ++TransportAccess::Open(t);
  return fd;
}

int SocketHooks::Close(void* clientp, curl_socket_t fd) {
  auto* t = static_cast<Transport*>(clientp);
  TransportAccess::Meter(t).Untrack(fd);
  {
    std::lock_guard lk(TransportAccess::Mu(t));
    --TransportAccess::Open(t);
  }
  return ::close(fd);
}

iocounters::TransportConfigSummary Options::Summary() const {
  iocounters::TransportConfigSummary s;
  s.ForceAttemptHTTP2 = ForceAttemptHTTP2;
  s.MaxIdleConns = MaxIdleConns;
  s.MaxIdleConnsPerHost = MaxIdleConnsPerHost;
  s.MaxConnsPerHost = MaxConnsPerHost;
  s.IdleConnTimeoutS = static_cast<int>(IdleConnTimeout.count());
  s.TLSHandshakeTimeoutS = static_cast<int>(TLSHandshakeTimeout.count());
  s.ExpectContinueTimeout = static_cast<int>(ExpectContinueTimeout.count());
  return s;
}

Transport::Transport(Options opts) : opts_(opts) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, opts_.ForceAttemptHTTP2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opts_.MaxConnsPerHost));
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(opts_.MaxIdleConns));
  multi_ = m;
  loop_ = NamedThread("http-transport", [this](std::stop_token st) { Loop(st); });
}

Transport::~Transport() {
  loop_.request_stop();
  Wake();
  if (loop_.joinable()) loop_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Transport::Wake() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

std::size_t Transport::OpenConnections() const {
  std::lock_guard lk(mu_);
  return open_conns_;
}

namespace {

void Finish(const std::shared_ptr<Transport::Transfer>& t, CURLcode code, bool aborted) {
  if (!aborted && code == CURLE_OK) {
    long status = 0;
    long version = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
    t->resp.StatusCode = static_cast<int>(status);
    t->resp.Proto = ProtoText(version);
  }
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  curl_slist_free_all(t->headers);
  t->headers = nullptr;
  std::lock_guard lk(t->mu);
  t->code = code;
  t->aborted = aborted;
  t->done = true;
  t->cv.notify_all();
}

}  // namespace

void Transport::Loop(std::stop_token st) {
  auto* m = static_cast<CURLM*>(multi_);
  ActiveTransfers active;
  auto last_sample = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    std::deque<std::shared_ptr<Transfer>> add, remove;
    {
      std::lock_guard lk(mu_);
      add.swap(add_);
      remove.swap(remove_);
    }
    for (auto& t : add) {
      if (CURLMcode rc = curl_multi_add_handle(m, t->easy); rc != CURLM_OK) {
        fmt::format_to_n(t->errbuf, sizeof t->errbuf - 1, "{}", curl_multi_strerror(rc));
        Finish(t, CURLE_FAILED_INIT, false);
        continue;
      }
      active.emplace(t->easy, t);
    }
    for (auto& t : remove) {
      auto it = t->easy ? active.find(t->easy) : active.end();
      if (it == active.end()) continue;  // completed meanwhile
      curl_multi_remove_handle(m, t->easy);
      active.erase(it);
      Finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    }
    int running = 0;
    curl_multi_perform(m, &running);
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(m, t->easy);
      active.erase(it);
      if (!finished) {
        meter_.SampleAll();
        finished = true;
      }
      Finish(t, code, false);
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_sample >= std::chrono::seconds(1)) {
      meter_.SampleAll();
      last_sample = now;
    }
    const std::chrono::milliseconds wait = ExpireHandshakes(active, now);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Shutting down: nobody may keep waiting for a transfer that will not run.
  {
    std::lock_guard lk(mu_);
    for (auto& t : add_) Finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    add_.clear();
    remove_.clear();
  }
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(m, easy);
    Finish(t, CURLE_ABORTED_BY_CALLBACK, true);
  }
  active.clear();
}

std::chrono::milliseconds Transport::ExpireHandshakes(ActiveTransfers& active,
                                                     std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  milliseconds wait{1000};
  for (auto it = active.begin(); it != active.end();) {
    const std::shared_ptr<Transfer> t = it->second;
    if (t->handshake_started == std::chrono::steady_clock::time_point{}) {
      ++it;
      continue;
    }
    curl_off_t done_us = 0;
    curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &done_us);
    if (done_us > 0) {  // the handshake completed
      t->handshake_started = {};
      ++it;
      continue;
    }
    const auto deadline = t->handshake_started + opts_.TLSHandshakeTimeout;
    if (now < deadline) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
      ++it;
      continue;
    }
    // Removing the transfer drops the connection it was opening.
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
    it = active.erase(it);
    t->handshake_timed_out = true;
    Finish(t, CURLE_OPERATION_TIMEDOUT, false);
  }
  return wait;
}

Result<Response> Transport::RoundTrip(const Context& ctx, const Request& req) {
  if (auto err = ctx.Err(); !err) return FailWrap(ErrorPrefix(req), err.error());
  if (!ValidToken(req.Method)) return Fail(fmt::format("net/http: invalid method {}", Quote(req.Method)));
  auto lower = ToLower(std::string_view(req.URL).substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return FailWrap(ErrorPrefix(req), Error("unsupported protocol scheme"));
  }
  auto t = std::make_shared<Transfer>();
  t->max_body = req.MaxBody > 0 ? std::min(req.MaxBody, opts_.MaxResponseBody) : opts_.MaxResponseBody;
  bool has_content_type = false, has_expect = false;
  for (const auto& [k, v] : req.Header) {
    if (!ValidToken(k)) return Fail(fmt::format("net/http: invalid header field name {}", Quote(k)));
    // The value is left out of the error: it may be a credential.
    if (!ValidHeaderValue(v)) return Fail(fmt::format("net/http: invalid header field value for {}", Quote(k)));
    has_content_type = has_content_type || EqualFold(k, "Content-Type");
    has_expect = has_expect || EqualFold(k, "Expect");
    t->headers = curl_slist_append(t->headers, fmt::format("{}: {}", k, v).c_str());
  }
  // libcurl's own defaults that the request did not ask for.
  if (!has_content_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
  if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* e = curl_easy_init();
  if (e == nullptr) {
    curl_slist_free_all(t->headers);
    return FailWrap(ErrorPrefix(req), Error("curl_easy_init failed"));
  }
  t->easy = e;
  // libcurl copies every text option but the body, which stays the
  // caller's: a request of several hundred kilobytes (an event upload) is
  // not copied, and this call returns only once the transfer is done.
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!opts_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   opts_.ForceAttemptHTTP2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                           : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Waiting for a connection to show whether it multiplexes only pays off
  // where HTTP/2 can be negotiated (TLS); on plain HTTP it would hold every
  // concurrent request behind the first one's answer.
  const bool tls = req.URL.rfind("https://", 0) == 0;
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, opts_.ForceAttemptHTTP2 && tls ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.DialTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.KeepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.KeepAlive.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.ExpectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.IdleConnTimeout.count()));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &SocketHooks::Open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &SocketHooks::Close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  // Called for TLS connections only, whatever the URL's spelling.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnTLSContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  // A declared length above the cap fails before any of the body is read;
  // the write callback catches the rest (chunked or lying answers).
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  const std::string& m = req.Method;
  bool with_body = !req.Body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  t->host = HostKey(req.URL);
  {
    std::lock_guard lk(mu_);
    int& open = in_flight_[t->host];
    // Setting an option is only a store into the handle: safe under the lock.
    if (open >= opts_.MaxIdleConnsPerHost) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    ++open;
    add_.push_back(t);
  }
  Wake();
  {
    std::unique_lock lk(t->mu);
    if (!ctx.Wait(t->cv, lk, [&] { return t->done; })) {
      lk.unlock();
      {
        std::lock_guard g(mu_);
        remove_.push_back(t);
      }
      Wake();
      lk.lock();
      t->cv.wait(lk, [&] { return t->done; });
    }
  }
  {
    std::lock_guard lk(mu_);
    if (auto it = in_flight_.find(t->host); it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
  }
  if (t->handshake_timed_out) return FailWrap(ErrorPrefix(req), ErrTLSHandshakeTimeout());
  if (t->aborted) {
    auto err = ctx.Err();
    return FailWrap(ErrorPrefix(req), err ? Error("transport closed") : err.error());
  }
  if (t->too_large || t->code == CURLE_FILESIZE_EXCEEDED) {
    t->resp.Body.clear();
    t->resp.Body.shrink_to_fit();
    return FailWrap(ErrorPrefix(req), ErrResponseTooLarge());
  }
  if (t->code != CURLE_OK) {
    std::string detail = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(t->code);
    return FailWrap(ErrorPrefix(req), Error(MaskURLsInText(detail)));
  }
  return std::move(t->resp);
}

std::shared_ptr<Transport> New() { return std::make_shared<Transport>(Options{}); }

}  // namespace fp::httptransport
