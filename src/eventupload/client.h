#pragma once
// The ingest client: one event is one POST of a multipart form holding the
// gzip-compressed metadata document, the snapshot JPEG and one JPEG per
// named crop. The answer is classified into what the upload worker does
// with the event: sent, retried later, or dead. The request format is the
// contract with the ingest service: headers, part names, file names and
// keys are exact.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/retry_after.h"
#include "domain/credential_holder.h"
#include "httptransport/http.h"
#include "storage/repositories/events.h"

namespace fp::eventupload {

// "eventupload: auth (401/403)": the credential was refused.
const Error& ErrAuth();
// "eventupload: semantic (4xx)": the event itself was refused; never retried.
const Error& ErrSemantic();
// "eventupload: transient (5xx/network/429)": try again later.
const Error& ErrTransient();
// "eventupload: body too large (413)": a hop on the way (a proxy's body
// limit, most often) refused the request's size. Found with Is in a
// transient error: the event is retried, not lost.
const Error& ErrBodyTooLarge();

// A failed upload: the classified error and, for a 429, the wait the ingest
// asked for. Err then reads "eventupload: retry after 2m0s" and is
// ErrTransient for callers that only know the sentinels.
struct UploadError {
  Error Err;
  std::optional<Duration> RetryAfter;
};
using UploadResult = std::expected<void, UploadError>;

// An error that reads "eventupload: retry after <wait>" and is ErrTransient.
UploadError RetryAfterError(Duration wait);

struct NamedCropPayload {
  std::string Name;  // without "crop-" and ".jpg"; empty for the legacy single crop
  std::string Body;  // JPEG bytes
};

struct MultipartBody {
  std::string MetadataJSON;  // uncompressed
  std::string Snapshot;      // may be empty
  std::vector<NamedCropPayload> Crops;
};

struct BuiltMultipart {
  std::string Body;
  std::string ContentType;  // "multipart/form-data; boundary=..."
};

// The form in part order: metadata (gzip), snapshot, then one part per crop
// with a non-empty body.
Result<BuiltMultipart> BuildMultipart(const MultipartBody& body);

struct Options {
  // The ingest base URL used while the credential names none.
  std::string BaseURL;
  // Each upload sends the holder's credential of that moment: its refresh
  // token as the bearer key (an empty one still sends "Bearer ") and its
  // edge server id (the header left out when empty). Absent: an empty one.
  std::shared_ptr<domain::CredentialHolder> Credentials;
  // Performs the request; absent: the request fails as a transport failure.
  std::shared_ptr<httptransport::Client> HTTPClient;
  std::string Path = "/v1/events";
  std::string UserAgent = "ferrand-pellworth";
  std::shared_ptr<fp::Clock> Clock;  // Retry-After dates; the system clock when absent
};

// What the workers need of the client.
class UploadClient {
 public:
  virtual ~UploadClient() = default;
  virtual UploadResult Upload(const Context& ctx, std::string_view event_id, const MultipartBody& body) = 0;
};

// Immutable after New; any number of threads may upload at once.
class Client final : public UploadClient {
 public:
  explicit Client(Options opts);
  UploadResult Upload(const Context& ctx, std::string_view event_id, const MultipartBody& body) override;
  // As the credential given, read from the holder by the caller (the
  // service keeps the version it used).
  UploadResult UploadAs(const Context& ctx, const domain::Credential& who, std::string_view event_id,
                        const MultipartBody& body) const;
  // BaseURL without its trailing "/" followed by Path.
  std::string URLFor(std::string_view base_url) const;
  const Options& Config() const { return opts_; }

 private:
  Options opts_;
};

std::shared_ptr<Client> New(Options opts);

// Classifies one ingest answer (2xx and 409 are success).
UploadResult ClassifyStatus(int status, std::string_view retry_after, SysTime now);

// Go's duration text ("5s", "2m0s", "1.5s", "250ms").
std::string DurationText(Duration d);

// Crop names keep 'a'-'z', '0'-'9' and '_', with 'A'-'Z' lower-cased.
std::string SanitizeUploadCropName(std::string_view name);
// "crop.jpg" gives the empty (legacy) name; otherwise "crop-" and ".jpg"
// come off, and an empty rest gives "crop".
std::string CropNameFromFilename(std::string_view file_name);
// The crop file name for a crop name: "crop-<sanitised>.jpg" ("crop-crop.jpg"
// when nothing is left), "crop.jpg" for the empty legacy name.
std::string CropFileName(std::string_view name);

// The names in the payload's "crops" array (non-empty strings, in order);
// nullopt when the payload has no such array.
std::optional<std::vector<std::string>> CropsFromPayload(std::string_view payload);

struct UploadFile {
  std::string Path;
  std::string Name;
};

// The files to send for an event: the snapshot first (not tested here), then
// the named crops that exist, or the legacy "crop.jpg" when the payload
// names none.
std::vector<UploadFile> FilesForEvent(const std::string& blob_base, const repositories::ClaimedEvent& ev);

struct AgentInfo {
  std::string Version;
  std::string EdgeServerID;
  std::string WorkspaceID;
};

// The compact metadata document; empty when the stored payload is not valid
// JSON (such an event cannot be described to the ingest).
std::string BuildMetadata(const AgentInfo& agent, const repositories::ClaimedEvent& ev);

}  // namespace fp::eventupload
