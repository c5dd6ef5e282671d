#include "httpserver/front_door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/context.h"
#include "core/queue.h"
#include "core/strings.h"
#include "core/thread_name.h"
#include "httpserver/handlers/common.h"

namespace fp::httpserver {
// Named rather than anonymous: FrontDoor and FrontDoorServer, which have
// external linkage, hold these types.
namespace frontdoor {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::steady_clock;

// After a refusal the connection is read and thrown away for a moment
// before it is closed, so the client (still sending its body) reads the
// answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8u << 20;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kMaxTrailerBytes = 8u << 10;
constexpr std::size_t kReadSize = 64u << 10;
// Far longer than any range list a client means; far shorter than what
// the library's parse of it could not survive.
constexpr std::size_t kMaxRangeBytes = 256;

// Set on the head-reading thread, which must never wait on one client.
thread_local bool t_head_reader = false;

struct PendingBody;

// One client connection; closes its descriptor when destroyed.
struct Conn {
  int fd = -1;
  std::string buf;  // read and not yet used
  SteadyTime deadline{};
  std::size_t served = 0;  // requests answered on this connection
  bool draining = false;   // refused: read and discard until the deadline
  std::size_t drained = 0;
  bool ended = false;  // the client sent its last byte (half-closed or gone)
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  // Set from an admitted head to the end of its body, which is read here
  // on the head-reading thread.
  std::unique_ptr<PendingBody> body;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
};
using ConnPtr = std::unique_ptr<Conn>;

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// The answer of a refusal, closing the connection.
std::string RefusalText(int status, std::string_view body, std::string_view content_type) {
  std::string reason = handlers::ReasonPhrase(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Waits until fd is ready for events, until the deadline, or until stop_fd
// becomes readable. True when fd is ready.
bool WaitReady(int fd, short events, SteadyTime deadline, int stop_fd) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return false;
    if (p[0].revents != 0) return true;
  }
}

// Writes all of data before the deadline.
bool WriteAll(int fd, std::string_view data, SteadyTime deadline, int stop_fd) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline, stop_fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Something scarce held at once, in all and per client address: bytes of
// request bodies, open streams, requests waiting on the platform. Bodies
// are counted as their bytes come, until they were handed to the library,
// so stalled uploads of one address cannot take the memory every other
// client needs, and a body announced but not sent holds nothing.
class ClientShares {
 public:
  ClientShares(std::size_t total, std::size_t per_client) : total_(total), per_client_(per_client) {}

  bool Take(const std::string& client, std::size_t n) {
    std::lock_guard lk(mu_);
    std::size_t& mine = by_client_[client];
    if (used_ + n > total_ || mine + n > per_client_) {
      if (mine == 0) by_client_.erase(client);
      return false;
    }
    used_ += n;
    mine += n;
    return true;
  }
  void Give(const std::string& client, std::size_t n) {
    std::lock_guard lk(mu_);
    used_ -= n;
    auto it = by_client_.find(client);
    if ((it->second -= n) == 0) by_client_.erase(it);
  }

 private:
  const std::size_t total_, per_client_;
  std::mutex mu_;  // guards used_ and by_client_
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> by_client_;
};

// What one client holds of a ClientShares, given back when destroyed or
// reset.
class Share {
 public:
  Share() = default;
  Share(ClientShares& shares, std::string client) : shares_(&shares), client_(std::move(client)) {}
  Share(Share&& o) noexcept
      : shares_(std::exchange(o.shares_, nullptr)), client_(std::move(o.client_)), held_(std::exchange(o.held_, 0)) {}
  Share& operator=(Share&& o) noexcept {
    if (this != &o) {
      Release();
      shares_ = std::exchange(o.shares_, nullptr);
      client_ = std::move(o.client_);
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~Share() { Release(); }

  bool Grow(std::size_t n) {
    if (n == 0) return true;
    if (!shares_->Take(client_, n)) return false;
    held_ += n;
    return true;
  }
  // Grows to n in all.
  bool GrowTo(std::size_t n) { return n <= held_ || Grow(n - held_); }
  void Release() {
    if (shares_ != nullptr && held_ > 0) shares_->Give(client_, held_);
    held_ = 0;
  }

 private:
  ClientShares* shares_ = nullptr;
  std::string client_;
  std::size_t held_ = 0;
};

// The stream the library reads the rebuilt request from and writes its
// answer to the client through.
class ReplayStream final : public httplib::Stream {
 public:
  // body_share: what the request's body holds of the body budget, given
  // back once the library read the request whole (it holds its own copy
  // from then on, one per worker at most).
  ReplayStream(const Conn& c, std::string request, Share body_share, std::chrono::microseconds write_timeout,
               int stop_fd)
      : conn_(c),
        data_(std::move(request)),
        body_share_(std::move(body_share)),
        write_timeout_(write_timeout),
        stop_fd_(stop_fd) {}

  bool is_readable() const override { return pos_ < data_.size(); }
  bool is_writable() const override {
    return WaitReady(conn_.fd, POLLOUT, steady_clock::now() + write_timeout_, stop_fd_);
  }
  ssize_t read(char* ptr, size_t size) override {
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) {
      std::string().swap(data_);
      pos_ = 0;
      body_share_.Release();
    }
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // A stop does not cut an answer short: streams end through their own
    // context, and an ordinary answer is small.
    if (!WriteAll(conn_.fd, std::string_view(ptr, size), steady_clock::now() + write_timeout_, -1)) return -1;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.remote_ip;
    port = conn_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.local_ip;
    port = conn_.local_port;
  }
  socket_t socket() const override { return conn_.fd; }

 private:
  const Conn& conn_;
  std::string data_;
  std::size_t pos_ = 0;
  Share body_share_;
  const std::chrono::microseconds write_timeout_;
  const int stop_fd_;
};

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The end of the head (the index after its blank line), 0 while incomplete.
std::size_t HeadEnd(std::string_view buf) {
  for (std::size_t p = buf.find('\n'); p != std::string_view::npos; p = buf.find('\n', p + 1)) {
    if (p + 1 < buf.size() && buf[p + 1] == '\n') return p + 2;
    if (p + 2 < buf.size() && buf[p + 1] == '\r' && buf[p + 2] == '\n') return p + 3;
  }
  return 0;
}

std::optional<RequestHead> ParseHead(std::string_view text) {
  RequestHead h;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  std::string_view rl = lines[0];
  auto s1 = rl.find(' ');
  auto s2 = s1 == std::string_view::npos ? s1 : rl.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || rl.find(' ', s2 + 1) != std::string_view::npos) return std::nullopt;
  h.Method = std::string(rl.substr(0, s1));
  h.Target = std::string(rl.substr(s1 + 1, s2 - s1 - 1));
  h.Version = std::string(rl.substr(s2 + 1));
  if (h.Method.empty() || !std::all_of(h.Method.begin(), h.Method.end(), TokenChar)) return std::nullopt;
  if (h.Version != "HTTP/1.1" && h.Version != "HTTP/1.0") return std::nullopt;
  if (h.Target.empty() || h.Target[0] != '/') return std::nullopt;
  for (unsigned char c : h.Target) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  auto path = DecodePath(std::string_view(h.Target).substr(0, h.Target.find('?')));
  if (!path) return std::nullopt;
  h.Path = std::move(*path);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    // A folded line (leading blank) or a name with blanks is refused: two
    // readers could split it differently.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), TokenChar)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    }
    h.Headers.emplace_back(std::string(name), TrimSpace(value));
  }
  return h;
}

std::string StripFraming(const RequestHead& h, std::string_view body) {
  std::string out = h.Method + " " + h.Target + " " + h.Version + "\r\n";
  for (const auto& [k, v] : h.Headers) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Expect")) continue;
    out += k + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

bool BodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// How a head says its body is framed.
struct Framing {
  int Status = 0;  // a refusal
  bool Chunked = false;
  std::size_t Length = 0;
};

Framing ReadFraming(const RequestHead& h, std::size_t max_body) {
  Framing f;
  auto te = h.HeaderValues("Transfer-Encoding");
  auto cl = h.HeaderValues("Content-Length");
  if (!te.empty()) {
    // Both framings at once is how requests are smuggled past a proxy.
    if (!cl.empty() || h.Version == "HTTP/1.0") return {400};
    std::string joined;
    for (const auto& v : te) joined += (joined.empty() ? "" : ",") + v;
    if (ToLower(TrimSpace(joined)) != "chunked") return {501};
    f.Chunked = true;
    return f;
  }
  if (cl.empty()) return f;
  for (const auto& v : cl) {
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos || v != cl[0]) return {400};
  }
  std::size_t n = std::stoull(cl[0]);
  if (n > max_body) return {413};
  f.Length = n;
  return f;
}

bool Compressed(const RequestHead& h) {
  for (const auto& v : h.HeaderValues("Content-Encoding")) {
    for (const auto& part : Split(v, ',')) {
      std::string c = ToLower(TrimSpace(part));
      if (!c.empty() && c != "identity") return true;
    }
  }
  return false;
}

bool Multipart(const RequestHead& h) {
  for (const auto& v : h.HeaderValues("Content-Type")) {
    if (ToLower(TrimSpace(v)).starts_with("multipart/")) return true;
  }
  return false;
}

// Where an incremental read of a chunked body stands.
struct ChunkedBody {
  enum class Step { Size, Data, DataEnd, Trailers };
  Step step = Step::Size;
  std::size_t left = 0;      // bytes of the current chunk still to come
  std::size_t trailers = 0;  // trailer bytes so far
};

// An admitted request whose body is being read.
struct PendingBody {
  RequestHead head;
  Framing framing;
  bool stream = false;
  bool platform = false;
  std::string data;  // the body so far, without its chunk framing
  ChunkedBody chunks;
  Share reserved;  // the bytes that came
};

Conn::~Conn() {
  if (fd >= 0) ::close(fd);
}

}  // namespace frontdoor

using namespace frontdoor;

std::optional<std::string> RequestHead::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RequestHead::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The engine behind the server: one thread reading heads, the ordinary
// workers and the stream workers.
class FrontDoor {
 public:
  FrontDoor(FrontDoorOptions opts, AdmitFunc admit, FrontDoorServer& server);
  ~FrontDoor() { Stop(); }

  void Start();
  // Takes a connection the library accepted (on the accepting thread).
  void Accept(int fd);
  // Closes the waiting connections, lets the admitted requests finish and
  // joins every thread. Streams must have been told to end.
  void Stop();

 private:
  // A request read whole, head and body, waiting for a worker.
  struct Job {
    ConnPtr conn;
    RequestHead head;
    std::string body;
    bool stream = false;
    Share reserved;  // the body's bytes, held until the library read them
    Share slot;      // a stream's or a platform call's, held until served
  };

  void Hand(ConnPtr c);
  void ReadLoop(std::stop_token st);
  // Makes room for a newcomer in a full table of waiting connections;
  // false when the newcomer is to be closed instead.
  bool MakeRoom(std::vector<ConnPtr>& conns, const Conn& newcomer) const;
  // Reads what is waiting on a connection, up to what its stage needs;
  // false when it ended.
  bool Fill(Conn& c);
  // Takes what a connection's buffer holds on: a head, or its body. True
  // while it waits for more; false once it was passed on (queued, refused
  // or closed).
  bool Advance(ConnPtr& c);
  bool TakeHead(ConnPtr& c);
  // The head is complete: refuse it, read its body, or queue it.
  bool Dispatch(ConnPtr& c, std::size_t head_len);
  bool TakeBody(ConnPtr& c);
  // Decodes what has come of a chunked body; the status of a refusal, or
  // 0 (done tells whether the body ended).
  int DecodeChunks(Conn& c, bool& done);
  // Hands a request read whole to its workers.
  void Queue(ConnPtr c, RequestHead head, std::string body, bool stream, bool platform, Share reserved);
  // Answers and lingers; callable from any thread.
  void Refuse(ConnPtr c, int status, std::string_view body = {}, std::string_view type = "text/plain; charset=utf-8");
  void Work(BoundedQueue<std::unique_ptr<Job>>& q);
  void Serve(Job& j);

  const FrontDoorOptions opts_;
  const AdmitFunc admit_;
  FrontDoorServer& server_;
  const int wake_fd_;  // wakes the reading thread for the inbox
  const int stop_fd_;  // readable for ever once stopping

  // Before everything that may hold a share of them.
  ClientShares bodies_;
  ClientShares streams_held_;
  ClientShares platform_calls_;
  std::mutex mu_;  // guards inbox_, started_, stopped_
  std::vector<ConnPtr> inbox_;
  bool started_ = false;
  bool stopped_ = false;

  BoundedQueue<std::unique_ptr<Job>> ordinary_;
  BoundedQueue<std::unique_ptr<Job>> streams_;
  // Declared last: the threads use everything above.
  std::jthread reader_;
  std::vector<std::jthread> workers_;
};

class FrontDoorServer : public httplib::Server {
 public:
  FrontDoorServer(FrontDoorOptions opts, AdmitFunc admit)
      : door_(std::make_shared<FrontDoor>(std::move(opts), std::move(admit), *this)) {
    new_task_queue = [door = door_] {
      door->Start();
      return new Queue(door);
    };
  }
  ~FrontDoorServer() override { door_->Stop(); }

  bool Process(httplib::Stream& s, bool close_connection, bool& connection_closed) {
    return process_request(s, close_connection, connection_closed, nullptr);
  }
  std::chrono::microseconds WriteTimeout() const {
    return std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
  }
  std::size_t KeepAliveMax() const { return keep_alive_max_count_; }
  void Backlog(int n) {
    socket_t fd = svr_sock_;
    if (fd != INVALID_SOCKET) ::listen(fd, n);
  }

 private:
  // The library hands every accepted connection to its task queue; this
  // one passes it straight to the front door on the accepting thread.
  class Queue final : public httplib::TaskQueue {
   public:
    explicit Queue(std::shared_ptr<FrontDoor> door) : door_(std::move(door)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { door_->Stop(); }

   private:
    std::shared_ptr<FrontDoor> door_;
  };

  bool process_and_close_socket(socket_t sock) override {
    door_->Accept(sock);
    return true;
  }

  std::shared_ptr<FrontDoor> door_;
};

FrontDoor::FrontDoor(FrontDoorOptions opts, AdmitFunc admit, FrontDoorServer& server)
    : opts_(std::move(opts)),
      admit_(std::move(admit)),
      server_(server),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      bodies_(opts_.BodyBytes, opts_.BodyBytesPerClient),
      streams_held_(opts_.Streams, opts_.StreamsPerClient),
      platform_calls_(opts_.PlatformCalls, opts_.PlatformCallsPerClient),
      ordinary_(opts_.QueuedRequests),
      streams_(opts_.Streams) {}

void FrontDoor::Start() {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  reader_ = NamedThread("console-reader", [this](std::stop_token st) { ReadLoop(st); });
  for (std::size_t i = 0; i < opts_.Workers; ++i) {
    workers_.push_back(NamedThread("console-worker", [this] { Work(ordinary_); }));
  }
  for (std::size_t i = 0; i < opts_.Streams; ++i) {
    workers_.push_back(NamedThread("console-stream", [this] { Work(streams_); }));
  }
}

void FrontDoor::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // stop_fd_ stays readable, so no wait of the reader or a worker misses it.
  if (reader_.joinable()) reader_.request_stop();
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ordinary_.Close();
  streams_.Close();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  std::lock_guard lk(mu_);
  inbox_.clear();
}

void FrontDoor::Accept(int fd) {
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  AddressOf(fd, true, c->remote_ip, c->remote_port);
  AddressOf(fd, false, c->local_ip, c->local_port);
  c->deadline = steady_clock::now() + opts_.HeadDeadline;
  Hand(std::move(c));
}

void FrontDoor::Hand(ConnPtr c) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;  // closed by c's destructor
    inbox_.push_back(std::move(c));
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool FrontDoor::Fill(Conn& c) {
  // A head is read until it is too long to be one; a body with a length
  // up to its end; a chunked one a piece at a time, decoded in between.
  // The rest waits in the socket.
  std::size_t want = opts_.MaxHeadBytes + 1;
  if (c.body) want = c.body->framing.Chunked ? kReadSize : c.body->framing.Length;
  char buf[16384];
  for (;;) {
    if (!c.draining && c.buf.size() >= want) return true;
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (c.draining) {
        c.drained += static_cast<std::size_t>(n);
        if (c.drained > kLingerBytes) return false;
      } else {
        c.buf.append(buf, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A request whose last byte came with the client's close (a page on
    // its way out sends its stop so, and a loaded machine reads both at
    // once) is still served; only a connection with nothing left to read
    // ends here.
    if (n == 0 && !c.draining && (!c.buf.empty() || c.body)) {
      c.ended = true;
      return true;
    }
    return false;
  }
}

bool FrontDoor::MakeRoom(std::vector<ConnPtr>& conns, const Conn& newcomer) const {
  if (conns.size() < opts_.Connections) return true;
  // The table is shared per client address: a full one closes the
  // longest-waiting connection of the address that holds the most, as long
  // as that is more than the newcomer's address holds. One address that
  // opens connections without end thus only ever displaces its own.
  std::unordered_map<std::string_view, std::size_t> held;
  for (const auto& c : conns) ++held[c->remote_ip];
  auto own = held.find(newcomer.remote_ip);
  const std::size_t mine = own == held.end() ? 0 : own->second;
  auto most =
      std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most->second <= mine) return false;
  const std::string victim(most->first);
  auto it = std::find_if(conns.begin(), conns.end(), [&](const ConnPtr& c) { return c->remote_ip == victim; });
  conns.erase(it);  // closed
  return true;
}

void FrontDoor::ReadLoop(std::stop_token st) {
  t_head_reader = true;
  std::vector<ConnPtr> conns;
  std::vector<pollfd> fds;
  while (!st.stop_requested()) {
    std::vector<ConnPtr> arrived;
    {
      std::lock_guard lk(mu_);
      arrived.swap(inbox_);
    }
    for (auto& c : arrived) {
      if (!MakeRoom(conns, *c)) continue;  // closed: its address holds its share
      if (!c->draining && !Advance(c)) continue;
      conns.push_back(std::move(c));
    }
    fds.assign({pollfd{wake_fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}});
    SteadyTime next = steady_clock::now() + std::chrono::seconds(60);
    for (const auto& c : conns) {
      fds.push_back(pollfd{c->fd, POLLIN, 0});
      next = std::min(next, c->deadline);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - steady_clock::now()).count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    SteadyTime now = steady_clock::now();
    std::vector<ConnPtr> keep;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      ConnPtr& c = conns[i];
      if (n > 0 && fds[i + 2].revents != 0) {
        if (!Fill(*c)) continue;  // ended or lingered enough: closed
        if (!c->draining && !Advance(c)) continue;
        if (c->ended) continue;  // closed before its request was whole
      }
      // A head or body that has not ended by its deadline is dropped,
      // however steadily its bytes come in.
      if (now >= c->deadline) continue;
      keep.push_back(std::move(c));
    }
    conns.swap(keep);
    // Refusals made above arrive through the inbox.
  }
}

bool FrontDoor::Advance(ConnPtr& c) { return c->body ? TakeBody(c) : TakeHead(c); }

bool FrontDoor::TakeHead(ConnPtr& c) {
  // Blank lines before a request line are allowed and skipped.
  std::size_t lead = 0;
  while (lead < c->buf.size() && (c->buf[lead] == '\r' || c->buf[lead] == '\n')) ++lead;
  c->buf.erase(0, lead);
  std::size_t end = HeadEnd(c->buf);
  if (end > 0 && end <= opts_.MaxHeadBytes) return Dispatch(c, end);
  if (end > 0 || c->buf.size() > opts_.MaxHeadBytes) {
    Refuse(std::move(c), 431);
    return false;
  }
  return true;
}

void FrontDoor::Refuse(ConnPtr c, int status, std::string_view body, std::string_view type) {
  std::string text = RefusalText(status, body.empty() ? std::string_view(handlers::ReasonPhrase(status)) : body, type);
  // A fresh connection's send buffer takes a refusal whole; one whose
  // client stopped reading is not waited for on the head-reading thread.
  SteadyTime until = steady_clock::now() + (t_head_reader ? std::chrono::seconds(0) : std::chrono::seconds(2));
  if (!WriteAll(c->fd, text, until, stop_fd_)) return;
  ::shutdown(c->fd, SHUT_WR);
  c->draining = true;
  c->buf.clear();
  c->body.reset();
  c->deadline = steady_clock::now() + kLingerTime;
  Hand(std::move(c));
}

bool FrontDoor::Dispatch(ConnPtr& c, std::size_t head_len) {
  auto refuse = [&](int status, std::string_view body = {}, std::string_view type = "text/plain; charset=utf-8") {
    Refuse(std::move(c), status, body, type);
    return false;
  };
  auto head = ParseHead(std::string_view(c->buf).substr(0, head_len));
  if (!head) return refuse(400);
  // The library matches routes and reads Range headers with regular
  // expressions that recurse once per character: what reaches them is
  // kept far below what could exhaust a thread's stack.
  if (head->Target.size() > opts_.MaxTargetBytes) return refuse(414);
  for (const auto& r : head->HeaderValues("Range")) {
    if (r.size() > kMaxRangeBytes) return refuse(416);
  }
  head->RemoteAddr = c->remote_ip;
  Framing f = ReadFraming(*head, opts_.MaxBodyBytes);
  if (f.Status == 400 || f.Status == 501) return refuse(f.Status);
  Admission a = admit_(*head);
  if (a.Status > 0) return refuse(a.Status, a.Body, a.ContentType);
  bool has_body = f.Chunked || f.Length > 0;
  // No route of such a method reads a body; one sent would only hold
  // memory (and, on a stream, for as long as the stream stays open).
  if (has_body && !BodyMethod(head->Method)) return refuse(413, "this request takes no body");
  if (has_body && Compressed(*head)) return refuse(415, "compressed request bodies are not accepted");
  // The library parses multipart bodies with regular expressions too, and
  // the console reads JSON only.
  if (has_body && Multipart(*head)) return refuse(415, "multipart request bodies are not accepted");
  if (f.Status == 413) return refuse(413);
  // Without framing a request has no body; bytes sent after such a head
  // are a body the client meant to send.
  if (!has_body && BodyMethod(head->Method) && c->buf.size() > head_len) return refuse(411);
  c->buf.erase(0, head_len);
  if (!has_body) {
    Queue(std::move(c), std::move(*head), {}, a.Stream, a.Platform, {});
    return false;
  }
  auto b = std::make_unique<PendingBody>();
  b->framing = f;
  b->stream = a.Stream;
  b->platform = a.Platform;

  // The body is read here, beside the heads, so a client that announces
  // one and never sends it holds nothing but its own connection; what it
  // sends counts against its address's share as it comes.
  b->reserved = Share(bodies_, c->remote_ip);
  auto expect = head->Header("Expect");
  if (c->buf.empty() && expect && EqualFold(*expect, "100-continue") &&
      !WriteAll(c->fd, "HTTP/1.1 100 Continue\r\n\r\n", steady_clock::now(), stop_fd_)) {
    c.reset();  // a fresh connection that takes not even that: closed
    return false;
  }
  b->head = std::move(*head);
  c->body = std::move(b);
  c->deadline = steady_clock::now() + opts_.BodyDeadline;
  return TakeBody(c);
}

int FrontDoor::DecodeChunks(Conn& c, bool& done) {
  PendingBody& b = *c.body;
  ChunkedBody& k = b.chunks;
  std::size_t pos = 0;
  // One line from pos, without its line end; nullopt while it is still
  // coming, and a refusal when it is longer than max.
  auto line = [&](std::size_t max, int& refusal) -> std::optional<std::string> {
    auto nl = c.buf.find('\n', pos);
    if (nl == std::string::npos) {
      if (c.buf.size() - pos > max) refusal = 400;
      return std::nullopt;
    }
    if (nl - pos > max) {
      refusal = 400;
      return std::nullopt;
    }
    std::string l = c.buf.substr(pos, nl - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    pos = nl + 1;
    return l;
  };
  int refusal = 0;
  done = false;
  while (refusal == 0 && !done) {
    if (k.step == ChunkedBody::Step::Size) {
      auto size_line = line(kMaxChunkLine, refusal);
      if (!size_line) break;
      std::string hex = TrimSpace(size_line->substr(0, size_line->find(';')));
      if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        refusal = 400;
        break;
      }
      std::size_t size = std::stoull(hex, nullptr, 16);
      if (size == 0) {
        k.step = ChunkedBody::Step::Trailers;
        continue;
      }
      if (b.data.size() + size > opts_.MaxBodyBytes) {
        refusal = 413;
        break;
      }
      k.left = size;
      k.step = ChunkedBody::Step::Data;
    } else if (k.step == ChunkedBody::Step::Data) {
      std::size_t n = std::min(k.left, c.buf.size() - pos);
      if (n == 0) break;
      if (!b.reserved.Grow(n)) {
        refusal = 503;
        break;
      }
      b.data.append(c.buf, pos, n);
      pos += n;
      k.left -= n;
      if (k.left == 0) k.step = ChunkedBody::Step::DataEnd;
    } else if (k.step == ChunkedBody::Step::DataEnd) {
      if (pos >= c.buf.size()) break;
      if (c.buf[pos] == '\n') {
        pos += 1;
      } else if (c.buf[pos] != '\r') {
        refusal = 400;
        break;
      } else if (pos + 1 >= c.buf.size()) {
        break;
      } else if (c.buf[pos + 1] == '\n') {
        pos += 2;
      } else {
        refusal = 400;
        break;
      }
      k.step = ChunkedBody::Step::Size;
    } else {
      auto t = line(kMaxTrailerBytes, refusal);
      if (!t) break;
      if (t->empty()) {
        done = true;
        break;
      }
      k.trailers += t->size();
      if (k.trailers > kMaxTrailerBytes) refusal = 400;
    }
  }
  // What was read is kept only as the body.
  c.buf.erase(0, pos);
  return refusal;
}

bool FrontDoor::TakeBody(ConnPtr& c) {
  PendingBody& b = *c->body;
  if (b.framing.Chunked) {
    bool done = false;
    if (int st = DecodeChunks(*c, done); st != 0) {
      Refuse(std::move(c), st, st == 503 ? std::string_view("too many request bodies in progress") : std::string_view());
      return false;
    }
    if (!done) return true;
  } else {
    if (!b.reserved.GrowTo(std::min(c->buf.size(), b.framing.Length))) {
      Refuse(std::move(c), 503, "too many request bodies in progress");
      return false;
    }
    if (c->buf.size() < b.framing.Length) return true;
    // The bytes after the body are the next request's.
    std::string rest = c->buf.substr(b.framing.Length);
    c->buf.resize(b.framing.Length);
    b.data = std::move(c->buf);
    c->buf = std::move(rest);
  }
  auto done = std::move(c->body);
  Queue(std::move(c), std::move(done->head), std::move(done->data), done->stream, done->platform,
        std::move(done->reserved));
  return false;
}

void FrontDoor::Queue(ConnPtr c, RequestHead head, std::string body, bool stream, bool platform, Share reserved) {
  auto job = std::make_unique<Job>();
  job->head = std::move(head);
  job->body = std::move(body);
  job->stream = stream;
  job->reserved = std::move(reserved);
  job->conn = std::move(c);
  if (stream) {
    job->slot = Share(streams_held_, job->conn->remote_ip);
    if (!job->slot.Grow(1)) return Refuse(std::move(job->conn), 503, "too many open streams");
    // When stopping, the job, its slot and its connection are gone.
    (void)streams_.TryPush(std::move(job));
    return;
  }
  if (platform) {
    // Refused at once rather than queued: a client that is refused and
    // sends again holds no worker and waits no longer than its own call.
    job->slot = Share(platform_calls_, job->conn->remote_ip);
    if (!job->slot.Grow(1)) return Refuse(std::move(job->conn), 503, "too many platform calls in progress");
  }
  // TryPush leaves the job in place when the queue is full.
  if (!ordinary_.TryPush(std::move(job)) && job) Refuse(std::move(job->conn), 503);
}

void FrontDoor::Work(BoundedQueue<std::unique_ptr<Job>>& q) {
  for (;;) {
    auto job = q.Pop(Context::Background());
    if (!job) return;
    try {
      Serve(**job);
    } catch (...) {
      // The connection closes with the job.
    }
    // The job's shares are given back with it.
  }
}

void FrontDoor::Serve(Job& j) {
  ConnPtr& c = j.conn;
  ReplayStream s(*c, StripFraming(j.head, j.body), std::move(j.reserved), server_.WriteTimeout(), stop_fd_);
  j.body.clear();
  j.body.shrink_to_fit();
  bool closed = false;
  bool close_connection = ++c->served >= server_.KeepAliveMax() || j.stream;
  {
    std::lock_guard lk(mu_);
    close_connection |= stopped_;
  }
  bool ok = server_.Process(s, close_connection, closed);
  if (!ok || closed || close_connection) return;
  c->deadline = steady_clock::now() + opts_.HeadDeadline;
  Hand(std::move(c));
}

void WidenBacklog(httplib::Server& server, int backlog) {
  if (auto* s = dynamic_cast<FrontDoorServer*>(&server)) s->Backlog(backlog);
}

std::unique_ptr<httplib::Server> NewFrontDoorServer(FrontDoorOptions opts, AdmitFunc admit) {
  return std::make_unique<FrontDoorServer>(std::move(opts), std::move(admit));
}

}  // namespace fp::httpserver
