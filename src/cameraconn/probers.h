#pragma once
// Camera reachability probes. Each opens a plain connection of its own
// (outside the shared HTTP transport and its circuit breaker):
//   RTSP  TCP connect to host:port (the scheme's port by default), 1 s
//   HTTP  HEAD request, any response counts, 2 s for the whole request
//   ONVIF GetSystemDateAndTime SOAP POST to <target>/onvif/device_service,
//         any response counts, 3 s for the whole request
//   TCP   TCP connect to host:port (a port is required), 1 s
// Every probe also ends when its context does. No error means reachable;
// an error only counts as a failure and never carries a credential.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace fp::cameraconn {

class Prober {
 public:
  virtual ~Prober() = default;
  virtual Status Probe(const Context& ctx, const std::string& target) = 0;
};

// A Prober over a plain function.
class ProberFunc final : public Prober {
 public:
  using Func = std::function<Status(const Context&, const std::string&)>;
  explicit ProberFunc(Func f) : f_(std::move(f)) {}
  Status Probe(const Context& ctx, const std::string& target) override { return f_(ctx, target); }

 private:
  Func f_;
};

inline constexpr std::chrono::milliseconds kConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kHTTPTimeout{2000};
inline constexpr std::chrono::milliseconds kONVIFTimeout{3000};

// What a device's settings say about reaching it.
struct ProbeOptions {
  bool TLSSkipVerify = false;  // the device's "rtsp"."tls_skip_verify"
};

Status ProbeRTSP(const Context& ctx, const std::string& target);
Status ProbeHTTP(const Context& ctx, const std::string& target, const ProbeOptions& opts = {});
Status ProbeONVIF(const Context& ctx, const std::string& target, const ProbeOptions& opts = {});
Status ProbeTCPFallback(const Context& ctx, const std::string& target);

// By the URL capture dials: rtsp(s) the RTSP prober; http(s) the ONVIF
// prober for kind "onvif" (any letter case), else the HTTP prober; rtmp(s)
// a connection to its port. A target that is no camera URL goes by kind
// ("http", "rtsp", "onvif"), else the TCP prober. URLs are checked with
// ParseStreamURL before anything is sent.
std::shared_ptr<Prober> SelectProber(std::string_view kind, std::string_view target, const ProbeOptions& opts = {});

// host:port of a target: a URL's host with its port (defaultPort appended
// when it names none), else the target itself when it holds a ":", else the
// target with the default port. defaultPort 0 means none.
Result<std::string> HostPort(std::string_view target, int defaultPort);

// The ONVIF device-service address for a target and the request body.
std::string ONVIFDeviceServiceURL(std::string_view target);
extern const std::string_view kGetSystemDateAndTimeBody;
extern const std::string_view kGetSystemDateAndTimeAction;

}  // namespace fp::cameraconn
