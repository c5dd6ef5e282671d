/*
 * Tells whether a camera address answers. SelectProber picks a probe by the target's URL scheme
 * and, failing that, by its kind. RTSP and fallback probes only open a TCP connection through
 * ConnectOnly; HTTP and ONVIF probes go through Exchange, which sends one request over a Conn and
 * looks for a status line. Both paths use Dial, and sockets are non-blocking, so waits on them go
 * through WaitFD against one absolute deadline fixed at the start of the probe. The TLS context is
 * shared by the whole process.
 */
#include "cameraconn/probers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/resolve.h"
#include "core/streamurl.h"
#include "core/strings.h"
#include "core/urlmask.h"
#include "core/fd.h"

namespace fp::cameraconn {

namespace {

using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------- URLs

// host and port of "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  // Brackets keep the colons of an IPv6 address apart from the port's: in "[::1]:554" the bracket
  // closes at 4, so host is "::1" and port starts at 6.
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    // The length test comes first, so the character after the bracket is read only if there is
    // one.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return Fail("missing port in address");
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port in address");
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  // The order matters: at most five characters, all digits, means stoi can neither throw nor
  // overflow, since the largest value it sees is 99999. Port 0 and values above 65535 are then
  // refused.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoi(std::string(port)) == 0 ||
      std::stoi(std::string(port)) > 65535)
    return Fail("invalid port");
  if (host.empty()) return Fail("missing host in address");
  return std::pair{std::string(host), std::string(port)};
}

// ---------------------------------------------------------------- sockets

Error TimeoutError() { return Error("i/o timeout"); }

// Waits until fd is ready for events, the deadline passes or the context
// ends. Short poll slices keep cancellation prompt.
Status WaitFD(const Context& ctx, int fd, short events, Steady::time_point deadline) {
  for (;;) {
    // Checked before the deadline, so a cancelled context is reported as such even when time has
    // run out too.
    if (ctx.Done()) return ctx.Err();
    auto now = Steady::now();
    if (now >= deadline) return Fail(TimeoutError());
    auto slice = std::min<Steady::duration>(deadline - now, std::chrono::milliseconds(50));
    // Rounded up: with 0.3 ms left, rounding down would give poll a timeout of 0 and make this
    // loop spin until the deadline.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
      // The remaining time is worked out again on each turn, so signals can't stretch the wait.
      if (errno == EINTR) continue;
      return Fail(fmt::format("poll: {}", std::strerror(errno)));
    }
    // An error or hang-up on the socket also counts as ready; the caller's next call on it brings
    // out the cause.
    if (rc > 0) return Ok();
  }
}

// Opens a TCP connection to host:port before the deadline.
Result<UniqueFd> Dial(const Context& ctx, std::string_view hostport, Steady::time_point deadline) {
  // Tries the resolved addresses in order and returns the first that connects. All of them, and
  // the name lookup, share the one deadline.
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(Wrap("dial", hp.error()));
  auto addrs = ResolveHost(ctx, hp->first, hp->second, deadline);
  if (!addrs) return Fail(Wrap("dial", addrs.error()));
  // Replaced by each failed address, so the caller sees the last failure; this text remains only
  // if the lookup returned an empty list.
  Error last("dial: no address");
  for (const ResolvedAddress& a : *addrs) {
    // Owned from the start, so every continue and return below closes a socket that didn't
    // connect. Non-blocking mode lets connect return at once and leaves the waiting to WaitFD.
    UniqueFd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = Error(fmt::format("dial: socket: {}", std::strerror(errno)));
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = Error(fmt::format("dial: connect: {}", std::strerror(errno)));
      continue;
    }
    // A timeout or cancellation ends the whole dial: the next address would have the same spent
    // deadline.
    if (auto w = WaitFD(ctx, fd.get(), POLLOUT, deadline); !w) return Fail(Wrap("dial", w.error()));
    // Writable only means that the attempt has finished. SO_ERROR tells how: 0 is connected, while
    // a refused connection shows up here and moves on to the next address.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
    if (soerr == 0) return fd;
    last = Error(fmt::format("dial: connect: {}", std::strerror(soerr)));
  }
  return Fail(last);
}

// A camera URL is dialled on its port or its scheme's usual one; any other
// target as HostPort derives it.
Status ConnectOnly(const Context& ctx, const std::string& target, int defaultPort, const char* name) {
  // Only a starting value; one of the two branches below replaces it.
  Result<std::string> hp = Fail("no address");
  if (auto u = ParseStreamURL(target)) {
    // defaultPort plays no part here: the URL's scheme supplies a missing port.
    hp = u->DialAddress();
  } else {
    hp = HostPort(target, defaultPort);
  }
  if (!hp) return Fail(hp.error());
  // The connection closes when fd goes out of scope, so the probe sends no data to the camera.
  auto fd = Dial(ctx, *hp, Steady::now() + kConnectTimeout);
  if (!fd) return FailWrap(name, fd.error());
  return Ok();
}

// ---------------------------------------------------------------- HTTP

SSL_CTX* ClientTLS() {
  // Built once, on first use, and kept for the life of the process. If creation fails, the null is
  // kept too and every later StartTLS fails.
  static SSL_CTX* const tls = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_default_verify_paths(c);
      // Verification is the default for every connection. StartTLS relaxes it on its own SSL
      // object, never here, as this context is shared.
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    }
    return c;
  }();
  return tls;
}

std::string TLSErrorText() {
  // Takes the oldest queued error and drops the rest, so they can't be blamed on a later
  // operation. The queue can be empty, for instance when the peer just drops the connection.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// One connection, plain or TLS, with deadline-bound reads and writes.
class Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  // A copy would free the same SSL object twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    // Runs before fd_ is destroyed, so the socket is still open here. SSL_set_fd leaves ownership
    // of the descriptor alone, and fd_ closes it afterwards.
    if (ssl_) SSL_free(ssl_);
  }

  // Call it before any WriteAll or Read: setting ssl_ is what switches both from the plain socket
  // to TLS.
  Status StartTLS(const Context& ctx, const std::string& hostname, bool skipVerify, Steady::time_point deadline) {
    SSL_CTX* tls = ClientTLS();
    if (!tls) return Fail("tls: " + TLSErrorText());
    ssl_ = SSL_new(tls);
    if (!ssl_) return Fail("tls: " + TLSErrorText());
    SSL_set_fd(ssl_, fd_.get());
    // The device's own setting: capture reads a self-signed camera the same
    // way, and a probe stricter than capture would pause a working camera.
    if (skipVerify) SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    // Only tells an address from a name; the parsed bytes aren't used. The IPv6 size has room for
    // either family.
    unsigned char ip[sizeof(in6_addr)];
    const bool literal = ::inet_pton(AF_INET, hostname.c_str(), ip) == 1 || ::inet_pton(AF_INET6, hostname.c_str(), ip) == 1;
    if (literal) {
      // An address is matched against the certificate's IP entries. It isn't sent as a server
      // name, because that extension carries DNS names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), hostname.c_str());
    } else {
      // The server name lets a host with several certificates choose the right one; the next call
      // makes the certificate's name part of verification.
      SSL_set_tlsext_host_name(ssl_, hostname.c_str());
      SSL_set1_host(ssl_, hostname.c_str());
    }
    return Retry(ctx, deadline, [&] { return SSL_connect(ssl_); }, "tls handshake");
  }

  Status WriteAll(const Context& ctx, std::string_view data, Steady::time_point deadline) {
    // Either kind of write may take only part of the data. If 120 of 300 bytes go out, the loop
    // comes round with the other 180.
    while (!data.empty()) {
      std::size_t n = 0;
      if (ssl_) {
        int rc = 0;
        // OpenSSL wants an interrupted write repeated with the same buffer and length. data
        // changes only after Retry returns, so this holds. The lambda stores rc to bring the byte
        // count out.
        auto st = Retry(ctx, deadline, [&] { return rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size())); },
                        "write");
        if (!st) return st;
        n = static_cast<std::size_t>(rc);
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the camera has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t rc = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (rc < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(fmt::format("write: {}", std::strerror(errno)));
          if (auto w = WaitFD(ctx, fd_.get(), POLLOUT, deadline); !w) return FailWrap("write", w.error());
          continue;
        }
        n = static_cast<std::size_t>(rc);
      }
      data.remove_prefix(n);
    }
    return Ok();
  }

  // Reads some bytes; 0 at the end of the stream.
  Result<std::size_t> Read(const Context& ctx, char* buf, std::size_t cap, Steady::time_point deadline) {
    if (ssl_) {
      int rc = 0;
      auto st = Retry(ctx, deadline, [&] { return rc = SSL_read(ssl_, buf, static_cast<int>(cap)); }, "read", true);
      if (!st) return Fail(st.error());
      // After a clean TLS close rc isn't positive, so it is turned into the 0 that means end of
      // stream, as recv reports it on a plain socket.
      return static_cast<std::size_t>(rc > 0 ? rc : 0);
    }
    for (;;) {
      ssize_t rc = ::recv(fd_.get(), buf, cap, 0);
      if (rc >= 0) return static_cast<std::size_t>(rc);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(fmt::format("read: {}", std::strerror(errno)));
      if (auto w = WaitFD(ctx, fd_.get(), POLLIN, deadline); !w) return Fail(Wrap("read", w.error()));
    }
  }

 private:
  // Runs a TLS operation until it stops asking to wait. eofOK makes a
  // clean close count as success (a read of 0 bytes).
  template <typename Op>
  Status Retry(const Context& ctx, Steady::time_point deadline, Op op, const char* what, bool eofOK = false) {
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so a leftover entry could make a
      // plain request to wait look like a failure.
      ERR_clear_error();
      int rc = op();
      if (rc > 0) return Ok();
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN && eofOK) return Ok();
      short ev = 0;
      // The event follows what OpenSSL asks for, not the operation: a read may have to wait for
      // the socket to be writable, and a write for it to be readable.
      if (err == SSL_ERROR_WANT_READ) ev = POLLIN;
      else if (err == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
      else return Fail(fmt::format("{}: {}", what, TLSErrorText()));
      if (auto w = WaitFD(ctx, fd_.get(), ev, deadline); !w) return FailWrap(what, w.error());
    }
  }

  UniqueFd fd_;
  // Null means a plain connection.
  SSL* ssl_ = nullptr;
};

bool IsStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK": protocol, a blank, three digits.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return false;
  auto sp = line.find(' ');
  // Makes sure all three digits lie inside the line. In "HTTP/1.1 200 OK" the blank is at 8, the
  // digits are at 9 to 11 and the next blank is at 12.
  if (sp == std::string_view::npos || sp + 4 > line.size()) return false;
  for (std::size_t i = sp + 1; i < sp + 4; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  // The reason phrase may be missing, but a fourth digit may not follow: "HTTP/1.1 2000" is
  // refused.
  return sp + 4 == line.size() || line[sp + 4] == ' ';
}

// Sends one request and succeeds when a well-formed status line comes back,
// whatever the status. The URL's user name and password are not sent.
Status Exchange(const Context& ctx, std::string_view method, std::string_view url, std::string_view headers,
                std::string_view body, std::chrono::milliseconds limit, const ProbeOptions& opts) {
  // One limit covers the lookup, connection, handshake, request and answer together, so a slow
  // step leaves less time for the rest.
  const auto deadline = Steady::now() + limit;
  // The request line and Host header are built from the checked URL, so
  // nothing of it can end a line early and start another request.
  auto u = ParseStreamURL(url);
  if (!u) return Fail(u.error());
  if (!u->IsHTTP()) return Fail(fmt::format("unsupported protocol scheme {}", Quote(u->Scheme)));
  const std::string hostport = u->DialAddress();
  auto fd = Dial(ctx, hostport, deadline);
  if (!fd) return Fail(fd.error());
  Conn conn(std::move(*fd));
  if (u->IsTLS())
    if (auto st = conn.StartTLS(ctx, u->Host, opts.TLSSkipVerify, deadline); !st) return st;

  // headers is inserted as it stands, so each line in it must end with its own CRLF.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: ferrand-pellworth\r\n{}", method,
                                u->PathQuery, u->Authority, headers);
  // A POST states its length even when the body is empty; a HEAD without a body leaves the header
  // out.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "Connection: close\r\n\r\n";
  req += body;
  if (auto st = conn.WriteAll(ctx, req, deadline); !st) return st;

  std::string got;
  char buf[512];
  // Searches everything received so far, so a CRLF split across two reads is still found. The size
  // test comes before each read of up to 512 bytes, so got ends at 4607 bytes at most.
  while (got.find("\r\n") == std::string::npos && got.size() < 4096) {
    auto n = conn.Read(ctx, buf, sizeof(buf), deadline);
    if (!n) return Fail(n.error());
    // The stream ended early; the check below decides whether a full status line had arrived.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  auto eol = got.find("\r\n");
  if (eol == std::string::npos || !IsStatusLine(std::string_view(got).substr(0, eol)))
    return Fail("malformed HTTP response");
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------- public

const std::string_view kGetSystemDateAndTimeBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
    "<s:Body><tds:GetSystemDateAndTime/></s:Body></s:Envelope>";
const std::string_view kGetSystemDateAndTimeAction = "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime";

Result<std::string> HostPort(std::string_view target, int defaultPort) {
  if (target.find("://") != std::string_view::npos) {
    auto u = ParseStreamURL(target);
    if (!u) return Fail(Wrap("cameraconn", u.error()));
    // A port in the URL wins over defaultPort: a URL for host cam without one gives "cam:554" when
    // the default is 554.
    if (u->Port == 0 && defaultPort > 0) return fmt::format("{}:{}", u->Authority, defaultPort);
    return u->Authority;
  }
  // Refuses blanks and control characters. The cast keeps UTF-8 bytes from turning negative where
  // char is signed, which would make them pass for control characters.
  const bool clean = !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  // Any colon is taken to mean that a port is present; SplitHostPort checks the port itself when
  // the address is dialled.
  if (clean && target.find(':') != std::string_view::npos) return std::string(target);
  if (clean && defaultPort > 0) return fmt::format("{}:{}", target, defaultPort);
  // The target may hold a password, so it is masked before it is cut to 48 and quoted.
  return Fail(fmt::format("cameraconn: cannot derive host:port from {}", Quote(TruncateUTF8(MaskURL(target), 48))));
}

std::string ONVIFDeviceServiceURL(std::string_view target) {
  constexpr std::string_view kPath = "/onvif/device_service";
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  std::string out(target);
  // The size is compared first, as the subtraction would wrap round on a shorter target. A target
  // that already ends in the path is left as it is, so it never appears twice.
  if (!(target.size() >= kPath.size() && target.substr(target.size() - kPath.size()) == kPath)) out += kPath;
  return out;
}

// Port 554 applies only to a target that doesn't parse as a camera URL.
Status ProbeRTSP(const Context& ctx, const std::string& target) { return ConnectOnly(ctx, target, 554, "rtsp probe"); }

Status ProbeTCPFallback(const Context& ctx, const std::string& target) {
  // With 0 there is no port to fall back on, so a bare "cam" fails and "cam:9000" is dialled.
  return ConnectOnly(ctx, target, 0, "tcp probe");
}

Status ProbeHTTP(const Context& ctx, const std::string& target, const ProbeOptions& opts) {
  if (auto st = Exchange(ctx, "HEAD", target, "", "", kHTTPTimeout, opts); !st) return FailWrap("http probe", st.error());
  return Ok();
}

// Any well-formed status counts, so a device that refuses the call with an error status still
// passes as reachable.
Status ProbeONVIF(const Context& ctx, const std::string& target, const ProbeOptions& opts) {
  std::string headers = fmt::format(
      "Content-Type: application/soap+xml; charset=utf-8\r\nSOAPAction: \"{}\"\r\n", kGetSystemDateAndTimeAction);
  if (auto st =
          Exchange(ctx, "POST", ONVIFDeviceServiceURL(target), headers, kGetSystemDateAndTimeBody, kONVIFTimeout, opts);
      !st)
    return FailWrap("onvif probe", st.error());
  return Ok();
}

std::shared_ptr<Prober> SelectProber(std::string_view kind, std::string_view target, const ProbeOptions& opts) {
  // These two take no options, so one shared instance serves every call. The HTTP and ONVIF
  // probers below carry their own copy of opts and are made anew each time.
  static const auto rtsp = std::make_shared<ProberFunc>([](const Context& c, const std::string& t) { return ProbeRTSP(c, t); });
  static const auto tcp =
      std::make_shared<ProberFunc>([](const Context& c, const std::string& t) { return ProbeTCPFallback(c, t); });
  auto http = [opts] {
    return std::make_shared<ProberFunc>([opts](const Context& c, const std::string& t) { return ProbeHTTP(c, t, opts); });
  };
  auto onvif = [opts] {
    return std::make_shared<ProberFunc>([opts](const Context& c, const std::string& t) { return ProbeONVIF(c, t, opts); });
  };
  // The probe speaks to the address capture dials: an RTSP camera is
  // reached on its RTSP port whatever its kind says, so a kind that names
  // another protocol can never mark a camera that streams fine unreachable.
  if (auto u = ParseStreamURL(target)) {
    if (u->IsRTSP()) return rtsp;
    // For an HTTP URL the kind only chooses between the two HTTP probes: a kind of "rtsp" here
    // still gets the plain HTTP one.
    if (u->IsHTTP()) return EqualFold(kind, "onvif") ? onvif() : http();
    return tcp;
  }
  // Not a camera URL (a bare host:port, or one the checks refuse, which
  // every prober then reports as a failure): by kind, else a connection.
  if (EqualFold(kind, "http")) return http();
  if (EqualFold(kind, "rtsp")) return rtsp;
  if (EqualFold(kind, "onvif")) return onvif();
  return tcp;
}

}  // namespace fp::cameraconn
