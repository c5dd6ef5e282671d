/*
 * Measures one server from start to end in a single blocking call. HTTPRunner::Run fetches and
 * parses the server list, then times the latency probes, the download and the upload in turn;
 * Fetch turns transport errors and statuses outside 2xx into errors, and the first error ends the
 * run without a partial result. Durations come from the steady clock, and only the result's
 * timestamp uses the system clock.
 */
#include "speedtest/client.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "httptransport/transport.h"
#include "jsonpool/parse.h"

namespace fp::speedtest {

// An empty array, or one whose entries are all skipped, parses to an empty list and no error; Run
// makes the error from that.
fp::Result<std::vector<TestServer>> ParseServerList(std::string_view body) {
  auto parsed = jsonpool::Parse(body);
  if (!parsed || !parsed->is_array()) return Fail("speedtest: server list: not a JSON array");
  const nlohmann::json& j = *parsed;
  std::vector<TestServer> out;
  // A missing key and a value that is not a string both read as empty, so one odd field does not
  // cost the whole entry.
  auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    TestServer s{text(e, "url"), text(e, "name"), text(e, "country"), text(e, "sponsor")};
    while (!s.URL.empty() && s.URL.back() == '/') s.URL.pop_back();
    // Trailing slashes are gone by now, so paths such as "/latency" can be appended directly. A
    // URL made only of slashes is empty here and is skipped too.
    if (s.URL.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string ServerLocation(const TestServer& s) {
  if (s.Name.empty()) return s.Country;
  if (s.Country.empty()) return s.Name;
  return s.Name + ", " + s.Country;
}

namespace {

// The download test reads one body of DownloadBytes: the shared cap on
// response bodies is raised to that size for the speed test's own transport.
std::shared_ptr<httptransport::RoundTripper> DownloadTransport(int64_t download_bytes) {
  httptransport::Options o;
  // A negative size becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // number. The default 25000000 bytes ask for a cap of at least 25004096.
  o.MaxResponseBody = std::max<std::size_t>(o.MaxResponseBody, static_cast<std::size_t>(std::max<int64_t>(download_bytes, 0)) + 4096);
  return std::make_shared<httptransport::Transport>(std::move(o));
}

}  // namespace

// client_ is built from o_, so o_ must stay declared before it. The transport's size comes from
// the options as given, before the limits below apply.
HTTPRunner::HTTPRunner(ClientOptions opts)
    : o_(std::move(opts)),
      client_(o_.Transport ? o_.Transport : DownloadTransport(o_.DownloadBytes), o_.RequestTimeout) {
  // At least one probe, as the mean latency divides by their number.
  if (o_.LatencyProbes < 1) o_.LatencyProbes = 1;
  if (o_.DownloadBytes < 1) o_.DownloadBytes = 1;
  if (o_.UploadBytes < 1) o_.UploadBytes = 1;
}

namespace {

fp::Result<httptransport::Response> Fetch(const httptransport::Client& c, const Context& ctx,
                                          httptransport::Request req, std::string_view what) {
  auto r = c.Do(ctx, req);
  if (!r) return FailWrap(std::string("speedtest: ") + std::string(what), r.error());
  if (r->StatusCode < 200 || r->StatusCode > 299) {
    return Fail("speedtest: " + std::string(what) + ": status " + std::to_string(r->StatusCode));
  }
  return r;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

fp::Result<Result> HTTPRunner::Run(const Context& ctx) {
  // The wrapped sentinel lets callers recognise this case with Is, as they can an empty list.
  if (o_.ServerListURL.empty()) return Fail(Wrap("speedtest: no server list configured", ErrNoServers()));
  auto list = Fetch(client_, ctx, {"GET", o_.ServerListURL, {}, {}}, "server list");
  if (!list) return Fail(list.error());
  auto servers = ParseServerList(list->Body);
  if (!servers) return Fail(servers.error());
  if (servers->empty()) return Fail(ErrNoServers());
  const TestServer& srv = servers->front();

  // Latency: the mean round trip of small requests; jitter: the mean
  // difference between consecutive round trips.
  std::vector<double> rtts;
  for (int i = 0; i < o_.LatencyProbes; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Fetch(client_, ctx, {"GET", srv.URL + "/latency", {}, {}}, "latency test");
    if (!r) return Fail(r.error());
    rtts.push_back(Seconds(std::chrono::steady_clock::now() - t0) * 1000.0);
  }
  double latency = 0, jitter = 0;
  for (double v : rtts) latency += v;
  latency /= static_cast<double>(rtts.size());
  // Round trips of 10, 14 and 12 ms give (4 + 2) / 2 = 3 ms; a single probe leaves the jitter at
  // 0.
  for (std::size_t i = 1; i < rtts.size(); ++i) jitter += std::fabs(rtts[i] - rtts[i - 1]);
  if (rtts.size() > 1) jitter /= static_cast<double>(rtts.size() - 1);

  auto t0 = std::chrono::steady_clock::now();
  auto down = Fetch(client_, ctx,
                    {"GET", srv.URL + "/download?bytes=" + std::to_string(o_.DownloadBytes), {}, {}},
                    "download test");
  if (!down) return Fail(down.error());
  double down_s = Seconds(std::chrono::steady_clock::now() - t0);
  if (down->Body.empty() || down_s <= 0) return Fail("speedtest: download test: nothing received");
  // Uses the bytes received, which may differ from the number asked for.
  double down_bps = static_cast<double>(down->Body.size()) / down_s;

  // Filled before the timer starts, so building it does not count as upload time.
  std::string payload(static_cast<std::size_t>(o_.UploadBytes), 'x');
  t0 = std::chrono::steady_clock::now();
  auto up = Fetch(client_, ctx,
                  {"POST", srv.URL + "/upload", {{"Content-Type", "application/octet-stream"}}, std::move(payload)},
                  "upload test");
  if (!up) return Fail(up.error());
  double up_s = Seconds(std::chrono::steady_clock::now() - t0);
  if (up_s <= 0) return Fail("speedtest: upload test: no duration");
  // The payload has been moved away, so its size comes from the options.
  double up_bps = static_cast<double>(o_.UploadBytes) / up_s;

  Result res;
  res.At = std::chrono::system_clock::now();
  // 1 Mbit/s is 125000 bytes per second: 4000000 bytes per second give 32.
  res.DownloadMbps = down_bps / 125000.0;
  res.UploadMbps = up_bps / 125000.0;
  res.LatencyMs = latency;
  res.Jitter = jitter;
  res.ServerName = srv.Sponsor;
  res.ServerLoc = ServerLocation(srv);
  return res;
}

}  // namespace fp::speedtest
