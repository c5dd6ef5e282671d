/*
 * Turns a claimed event into one multipart POST to the ingest and sorts the answer into delivered,
 * retry later, or failed for good. The helpers at the end choose the files to send and compose the
 * metadata JSON; the client then gzips that JSON, joins it with the images under a random
 * boundary, adds the credential's headers and sends the request. The status code, together with
 * any Retry-After header, decides which sentinel error comes back, and an empty success means the
 * event is done. The client changes its options only in the constructor, so the methods that
 * follow rely on the defaults filled in there.
 */
#include "eventupload/client.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "jsonpool/parse.h"
#include "core/timefmt.h"

namespace fp::eventupload {

namespace fs = std::filesystem;

// Upload outcomes are told apart by these sentinels, not by text. ErrBodyTooLarge is returned only
// inside an ErrTransient, so a 413 is handled as a retry while its cause stays visible.
FP_DEFINE_SENTINEL(ErrAuth, "eventupload: auth (401/403)")
FP_DEFINE_SENTINEL(ErrSemantic, "eventupload: semantic (4xx)")
FP_DEFINE_SENTINEL(ErrTransient, "eventupload: transient (5xx/network/429)")
FP_DEFINE_SENTINEL(ErrBodyTooLarge, "eventupload: body too large (413)")

namespace {

// An upload error without a server-given wait; only RetryAfterError fills in the second member.
UploadError Detailed(const Error& sentinel, const std::string& detail) {
  return UploadError{sentinel.With(detail), std::nullopt};
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflate init failed");
  }
  std::string out;
  // deflateBound is an upper limit for compressing the whole input in one call, so the single
  // deflate with Z_FINISH below needs no loop for more output space.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  // zlib declares next_in without const by default but does not write through it, so casting the
  // const away leaves the input unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  deflateEnd(&zs);
  // Anything but Z_STREAM_END means the gzip trailer was not written, so partial output is never
  // returned.
  if (rc != Z_STREAM_END) return Fail("deflate: " + std::to_string(rc));
  out.resize(written);
  return out;
}

Result<std::string> NewBoundary() {
  // Thirty bytes become 60 hex digits, within the 70 characters a multipart boundary may have, and
  // hex digits need no quoting in the Content-Type header.
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("random boundary: RAND_bytes failed");
  return HexEncode(raw, sizeof raw);
}

void AppendPart(std::string& out, const std::string& boundary, bool first, std::string_view disposition,
                std::string_view encoding, std::string_view type, std::string_view content) {
  // The line break before a delimiter belongs to the delimiter, not to the content before it. That
  // is why no part ends its own content with one, and why the first part has none in front.
  if (!first) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: ";
  out += disposition;
  out += "\r\n";
  if (!encoding.empty()) {
    out += "Content-Encoding: ";
    out += encoding;
    out += "\r\n";
  }
  out += "Content-Type: ";
  out += type;
  out += "\r\n\r\n";
  out += content;
}

}  // namespace

UploadError RetryAfterError(Duration wait) {
  return UploadError{ErrTransient().With("eventupload: retry after " + DurationText(wait), Error::Reads::kDetailOnly), wait};
}

Result<BuiltMultipart> BuildMultipart(const MultipartBody& body) {
  auto boundary = NewBoundary();
  if (!boundary) return FailWrap("metadata part", boundary.error());
  auto gz = Gzip(body.MetadataJSON);
  if (!gz) return FailWrap("metadata gzip", gz.error());
  // Only an estimate for reserve, with fixed allowances for the part headers; a low guess costs a
  // reallocation, not correctness.
  std::size_t size = gz->size() + body.Snapshot.size() + 512;
  for (const auto& c : body.Crops) size += c.Body.size() + 200;
  BuiltMultipart out;
  out.Body.reserve(size);
  AppendPart(out.Body, *boundary, true, "form-data; name=\"metadata\"; filename=\"metadata.json\"", "gzip",
             "application/json", *gz);
  // The snapshot part is written even when its bytes are empty, whereas empty crops are left out
  // below.
  AppendPart(out.Body, *boundary, false, "form-data; name=\"snapshot\"; filename=\"snapshot.jpg\"", "",
             "image/jpeg", body.Snapshot);
  for (const auto& c : body.Crops) {
    if (c.Body.empty()) continue;
    AppendPart(out.Body, *boundary, false, "form-data; name=\"crop\"; filename=" + Quote(CropFileName(c.Name)), "",
               "image/jpeg", c.Body);
  }
  out.Body += "\r\n--" + *boundary + "--\r\n";
  out.ContentType = "multipart/form-data; boundary=" + *boundary;
  return out;
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  if (opts_.Path.empty()) opts_.Path = "/v1/events";
  if (opts_.UserAgent.empty()) opts_.UserAgent = "ferrand-pellworth";
  // Runs after the default is filled in, because front() on an empty string is undefined.
  if (opts_.Path.front() != '/') opts_.Path.insert(opts_.Path.begin(), '/');
  opts_.Clock = OrSystem(std::move(opts_.Clock));
  // Upload dereferences the holder without a check, so there has to be one.
  if (!opts_.Credentials) opts_.Credentials = std::make_shared<domain::CredentialHolder>();
}

std::string Client::URLFor(std::string_view base_url) const {
  // A base URL written with a trailing "/" must not give "//v1/events",
  // which some proxies answer with 404.
  return TrimTrailingSlashes(std::string(base_url)) + opts_.Path;
}

std::shared_ptr<Client> New(Options opts) { return std::make_shared<Client>(std::move(opts)); }

// Reads the credential holder on every call, so a replaced credential takes effect from the next
// upload on.
UploadResult Client::Upload(const Context& ctx, std::string_view event_id, const MultipartBody& body) {
  return UploadAs(ctx, opts_.Credentials->Get(), event_id, body);
}

UploadResult Client::UploadAs(const Context& ctx, const domain::Credential& who, std::string_view event_id,
                              const MultipartBody& body) const {
  auto built = BuildMultipart(body);
  if (!built) return std::unexpected(UploadError{Wrap("build", built.error()), std::nullopt});
  // Failures before anything is sent, here and in the build step above, carry none of the upload
  // sentinels.
  if (!opts_.HTTPClient) {
    return std::unexpected(UploadError{Wrap("new request", Error("no HTTP client")), std::nullopt});
  }
  httptransport::Request req;
  req.Method = "POST";
  // A base URL in the credential takes precedence over the configured one.
  req.URL = URLFor(who.FerrandBaseURL.empty() ? opts_.BaseURL : who.FerrandBaseURL);
  req.Header = {
      {"Authorization", "Bearer " + who.RefreshToken},
      {"User-Agent", opts_.UserAgent},
      {"Content-Type", built->ContentType},
      {"X-Event-Id", std::string(event_id)},
  };
  if (!who.EdgeServerID.empty()) req.Header.emplace_back("X-Edge-Server-Id", who.EdgeServerID);
  req.Body = std::move(built->Body);
  auto resp = opts_.HTTPClient->Do(ctx, req);
  // No response at all, for instance after a network error, says nothing about the event, so it
  // may be retried.
  if (!resp) return std::unexpected(Detailed(ErrTransient(), resp.error().Text()));
  return ClassifyStatus(resp->StatusCode, httptransport::HeaderValue(resp->Header, "Retry-After"),
                        opts_.Clock->Now());
}

// The order of the tests matters: 404, 408, 413 and 429 must be caught before the general 4xx
// rule, which would make them semantic failures. A 409 counts as delivered. What reaches the last
// line, such as a 302, is retried.
UploadResult ClassifyStatus(int status, std::string_view retry_after, SysTime now) {
  if (status == 409 || (status >= 200 && status <= 299)) return {};
  if (status == 401 || status == 403) return std::unexpected(UploadError{ErrAuth(), std::nullopt});
  if (status == 429) return std::unexpected(RetryAfterError(ParseRetryAfter(retry_after, now)));
  // A 404 or 408 comes from a misrouted request or a proxy that gave up,
  // not from the event: retried, so one misconfigured hop cannot kill
  // every event for good.
  if (status == 404 || status == 408) return std::unexpected(Detailed(ErrTransient(), "status " + std::to_string(status)));
  // A 413 is a hop's body limit far more often than a fault of the event:
  // marked dead, every event would be lost while the limit stands.
  if (status == 413) {
    return std::unexpected(UploadError{
        ErrTransient().With(ErrBodyTooLarge().With("status 413", Error::Reads::kDetailOnly)), std::nullopt});
  }
  if (status == 422) return std::unexpected(UploadError{ErrSemantic(), std::nullopt});
  if (status >= 500) return std::unexpected(Detailed(ErrTransient(), "status " + std::to_string(status)));
  if (status >= 400) return std::unexpected(Detailed(ErrSemantic(), "status " + std::to_string(status)));
  return std::unexpected(Detailed(ErrTransient(), "unexpected status " + std::to_string(status)));
}

// Writes a duration with the largest fitting units and no trailing zeros: 1,500 ms gives "1.5s",
// 90 s gives "1m30s" and one hour gives "1h0m0s".
std::string DurationText(Duration d) {
  if (d == Duration::zero()) return "0s";
  std::string sign;
  // Nanoseconds as unsigned, so the most negative value still prints.
  unsigned long long ns = static_cast<unsigned long long>(d.count());
  if (d.count() < 0) {
    sign = "-";
    ns = 0ULL - ns;
  }
  // The remainder is padded on the left to the unit's number of decimal places before zeros are
  // cut from the right: 1,050,000 ns in ms leaves 50000, padded to "050000", giving "1.05". The
  // digits argument must match the unit, or the padding length would be wrong.
  auto frac = [](unsigned long long v, unsigned long long unit, int digits) {
    std::string s = std::to_string(v / unit);
    unsigned long long rest = v % unit;
    if (rest != 0) {
      std::string f = std::to_string(rest);
      f.insert(f.begin(), static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (ns < 1000ULL) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000ULL) return sign + frac(ns, 1000ULL, 3) + "\u00b5s";
  if (ns < 1000000000ULL) return sign + frac(ns, 1000000ULL, 6) + "ms";
  const unsigned long long secs_ns = ns % 60000000000ULL;
  const unsigned long long mins_total = ns / 60000000000ULL;
  std::string out = sign;
  if (mins_total > 0) {
    const unsigned long long hours = mins_total / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    out += std::to_string(mins_total % 60) + "m";
  }
  return out + frac(secs_ns, 1000000000ULL, 9) + "s";
}

// Lower-cases ASCII letters, keeps digits and underscores and drops every other byte, so the
// result cannot hold a path separator, dot or quote. "Front-Left" becomes "frontleft".
std::string SanitizeUploadCropName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string CropFileName(std::string_view name) {
  if (name.empty()) return "crop.jpg";
  std::string s = SanitizeUploadCropName(name);
  if (s.empty()) s = "crop";
  return "crop-" + s + ".jpg";
}

// Goes back from file name to crop name as far as possible: "crop-plate.jpg" gives "plate", but
// case and dropped characters do not return.
std::string CropNameFromFilename(std::string_view file_name) {
  if (file_name == "crop.jpg") return "";
  std::string_view s = file_name;
  if (s.starts_with("crop-")) s.remove_prefix(5);
  if (s.ends_with(".jpg")) s.remove_suffix(4);
  if (s.empty()) return "crop";
  return std::string(s);
}

// None and an empty list differ: none means the payload has no usable crops array, and
// FilesForEvent then looks for the single "crop.jpg"; an empty list means no crops at all.
std::optional<std::vector<std::string>> CropsFromPayload(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // tests for.
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("crops");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : *it) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) names.push_back(v.get<std::string>());
  }
  return names;
}

std::vector<UploadFile> FilesForEvent(const std::string& blob_base, const repositories::ClaimedEvent& ev) {
  const fs::path dir = fs::path(blob_base) / ev.BlobDir;
  std::vector<UploadFile> out;
  // Listed without looking at the disk, unlike the crops, so the snapshot is always the first
  // entry even if the file is gone.
  out.push_back({(dir / "snapshot.jpg").string(), "snapshot.jpg"});
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
  };
  if (auto names = CropsFromPayload(ev.PayloadJSON)) {
    for (const auto& n : *names) {
      std::string file = CropFileName(n);
      if (exists(dir / file)) out.push_back({(dir / file).string(), file});
    }
  } else if (exists(dir / "crop.jpg")) {
    out.push_back({(dir / "crop.jpg").string(), "crop.jpg"});
  }
  return out;
}

std::string BuildMetadata(const AgentInfo& agent, const repositories::ClaimedEvent& ev) {
  if (ev.PayloadJSON.empty() || !nlohmann::json::accept(ev.PayloadJSON)) return "";
  // The payload goes in as the stored text, compacted, so the ingest sees
  // its members in the emitter's order and its numbers as written.
  std::string raw;
  raw.reserve(ev.PayloadJSON.size());
  jsonpool::StringTracker strings;
  for (char c : ev.PayloadJSON) {
    // InString has to come first: it must see every character, quotes included, to follow where
    // strings begin and end. With the whitespace tests in front, short-circuiting would hide most
    // characters from it. So {"a": "b c"} becomes {"a":"b c"}.
    if (!strings.InString(c) && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    raw += c;
  }
  return JsonObject()
      .Raw("agent", JsonObject()
                        .Str("edge_server_id", agent.EdgeServerID)
                        .Str("version", agent.Version)
                        .Str("workspace_id", agent.WorkspaceID)
                        .Text())
      .Str("captured_at", FormatRFC3339(ev.CapturedAt))
      .Str("device_id", ev.DeviceID)
      .Str("event_id", ev.ID)
      .Str("kind", ev.Kind)
      .Raw("payload", raw)
      .Int("schema_version", 1)
      .Text();
}

}  // namespace fp::eventupload
