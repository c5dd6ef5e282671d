#pragma once
// Camera stream URLs come from outside (the management platform, the
// console) and end up on ffmpeg's and ffprobe's command lines and in the
// reachability prober's requests. They are parsed and checked here, once,
// by the one function that capture, the stream probe, the prober and the
// console's live probe all call:
//   - only the schemes a network camera serves (rtsp, rtsps, http, https,
//     rtmp, rtmps), so no local file, pipe, device or listening socket can
//     be named;
//   - a host is required and must not be the unspecified address, and no
//     "listen" query parameter, so the URL cannot make ffmpeg wait for
//     connections instead of dialling the camera;
//   - no control byte anywhere and no blank in host, path or query, so the
//     URL cannot carry a second request line or header (a password may hold
//     blanks: cameras accept them, and they never reach a request line);
//   - the text cannot start with "-", so it is never read as an option.
// Errors quote at most a short, masked prefix of the refused text.
#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace fp {

struct StreamURL {
  std::string Scheme;     // lower case
  std::string UserInfo;   // as written, may be empty; never shown unmasked
  std::string Authority;  // host with its port, as written ("[::1]:554")
  std::string Host;       // without brackets and port
  int Port = 0;           // 0 when the URL names none
  std::string PathQuery;  // request target: path and query, at least "/"
  std::string Text;       // the whole URL as given

  bool IsRTSP() const { return Scheme == "rtsp" || Scheme == "rtsps"; }
  bool IsHTTP() const { return Scheme == "http" || Scheme == "https"; }
  bool IsRTMP() const { return Scheme == "rtmp" || Scheme == "rtmps"; }
  bool IsTLS() const { return Scheme == "rtsps" || Scheme == "https" || Scheme == "rtmps"; }
  // The named port, else the scheme's usual one.
  int PortOrDefault() const;
  // Host and port for a connection ("cam:554", "[fe80::1]:80").
  std::string DialAddress() const;
  // Loopback (127.0.0.0/8, ::1, "localhost"), link-local (169.254.0.0/16,
  // fe80::/10) or unspecified host, written as the name localhost (with or
  // without a final dot) or as a literal in any form the resolver reads
  // ("127.1", "2130706433", "0x7f.1", "::ffff:7f00:1"). Names are not looked
  // up: see ReachesLoopbackOrLinkLocal.
  bool HostIsLoopbackOrLinkLocal() const;
};

// Does a connection to the URL's host reach this machine or its link? The
// host is resolved as ffmpeg resolves it (getaddrinfo) before the deadline,
// and it does when any of its addresses is loopback, link-local or
// unspecified. A host that does not resolve is an error.
Result<bool> ReachesLoopbackOrLinkLocal(const Context& ctx, const StreamURL& url,
                                        std::chrono::steady_clock::time_point deadline);

// Parses and checks a camera stream URL (see above). The error says why
// the URL is refused.
Result<StreamURL> ParseStreamURL(std::string_view text);

// The protocols ffmpeg may open for the URL's scheme ("-protocol_whitelist"):
// the scheme itself and what it is carried over, nothing that reads local
// files or listens.
std::string FFmpegProtocolWhitelist(const StreamURL& url);

// The demuxers ffmpeg may use for the URL's scheme ("-format_whitelist"):
// video containers and elementary streams a camera sends, never the text,
// image-sequence or playlist-of-files readers.
std::string FFmpegFormatWhitelist(const StreamURL& url);

}  // namespace fp
