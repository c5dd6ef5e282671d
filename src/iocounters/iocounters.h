#pragma once
// Process-wide counters of the bytes the agent itself moves over its
// outbound connections, a dialer whose connections feed them, and the
// description of the one shared HTTP transport that start-up records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"

namespace fp::iocounters {

// Add n to the matching counter when it is positive.
void AddRead(int64_t n);
void AddWritten(int64_t n);
// Totals since the process started; they only grow.
uint64_t Read();
uint64_t Written();

// End of stream on a connection (the peer closed it).
const Error& ErrEOF();

// A byte-stream connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes; 0 bytes only together with an error (ErrEOF at the
  // end of the stream).
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Writes all n bytes or fails.
  virtual Result<std::size_t> Write(const char* buf, std::size_t n) = 0;
  virtual void Close() = 0;
};

// Forwards every operation to the wrapped connection and adds the bytes that
// a read or a write moved to the process counters.
class CountingConn final : public Conn {
 public:
  explicit CountingConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Result<std::size_t> Write(const char* buf, std::size_t n) override;
  void Close() override { inner_->Close(); }
  Conn& Inner() { return *inner_; }

 private:
  std::unique_ptr<Conn> inner_;
};

// A TCP connection owning its socket. Reads and writes block; callers that
// need a bound set socket time-outs on Fd().
class TCPConn final : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd) {}
  ~TCPConn() override { Close(); }
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Result<std::size_t> Write(const char* buf, std::size_t n) override;
  void Close() override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The default dialer's settings.
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};

// Dials network ("tcp", "tcp4", "tcp6") at address ("host:port", IPv6 hosts
// in brackets) with a 30 s connect time-out and TCP keep-alive every 30 s.
// A failed dial returns the dialer's own error; a connected one comes back
// wrapped in a CountingConn.
Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network, std::string_view address);

// Counts the bytes of sockets that another library reads and writes itself
// (the HTTP client library): the kernel's per-socket totals are sampled and
// their growth since the previous sample is added to the counters. Not
// thread-safe: one owner thread opens, samples and closes the sockets.
class SocketMeter {
 public:
  void Track(int fd);
  // Adds the growth of every tracked socket since its previous sample.
  void SampleAll();
  // Final sample, then forgets the socket (call before closing it).
  void Untrack(int fd);
  std::size_t Size() const { return last_.size(); }

 private:
  struct Totals {
    uint64_t read = 0;
    uint64_t written = 0;
  };
  void Sample(int fd, Totals& t);
  std::unordered_map<int, Totals> last_;
};

// The shared transport's settings as start-up records them in
// "http.transport_configured".
struct TransportConfigSummary {
  bool ForceAttemptHTTP2 = true;
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 16;
  int MaxConnsPerHost = 32;
  int IdleConnTimeoutS = 90;
  int TLSHandshakeTimeoutS = 10;
  int ExpectContinueTimeout = 1000;  // milliseconds

  // JSON object with the field names as keys, in field order.
  std::string JSON() const;
};

}  // namespace fp::iocounters
