/*
 * Exercises the upload client without a network: a scripted round-tripper takes the place of the
 * wire, records the requests it gets and hands back prepared responses or errors. Client tests
 * build a client over it with a fixed credential and a clock standing at kClientT0, call Upload,
 * then split the recorded body back into parts. Status classification, Retry-After reading,
 * duration text, crop names and the metadata document are checked as direct calls with no
 * transport. File selection looks at the disk, so its fixture writes into a temporary directory.
 */
#include "eventupload/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/timefmt.h"
#include "testing/multipart.h"
#include "testing/tempdir.h"

namespace fp::eventupload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-05-01 10:20:30 UTC
const SysTime kClientT0 = SysTime{} + std::chrono::seconds(1714558830);

// A round-tripper that records each request and answers with the next
// scripted response (the last one repeats).
class ScriptedTransport final : public httptransport::RoundTripper {
 public:
  // Fill this before the first request: with an empty script, Script.size() - 1 wraps to a huge
  // value, the index becomes 0 and at() throws.
  std::vector<Result<httptransport::Response>> Script;
  // Read by the tests without the lock, which is sound because they look only after Upload has
  // returned.
  std::vector<httptransport::Request> Seen;
  Result<httptransport::Response> RoundTrip(const Context&, const httptransport::Request& req) override {
    // One lock covers both the recording and the counter, so the nth request seen is the one that
    // got the nth answer.
    std::lock_guard lk(mu_);
    Seen.push_back(req);
    // The index stops at the last entry: with two scripted responses, four requests take entries
    // 0, 1, 1 and 1.
    auto r = Script.at(std::min(n_, Script.size() - 1));
    ++n_;
    return r;
  }

 private:
  std::mutex mu_;
  std::size_t n_ = 0;
};

httptransport::Response Answer(int code, httptransport::Headers h = {}) {
  httptransport::Response r;
  r.StatusCode = code;
  r.Header = std::move(h);
  return r;
}

// The default base ends in "/" so that ordinary tests also pass through the slash trimming. An
// empty edge stands for a server that has no id yet sends events.
std::shared_ptr<Client> ClientOver(std::shared_ptr<ScriptedTransport> t, std::string base = "http://127.0.0.1:1/",
                                   std::string edge = "es-1") {
  Options o;
  o.BaseURL = std::move(base);
  o.Credentials = std::make_shared<domain::CredentialHolder>();
  // Designated initialisers must follow the order of declaration, so EdgeServerID has to stay
  // ahead of RefreshToken.
  o.Credentials->Set({.EdgeServerID = std::move(edge), .RefreshToken = "key-1"});
  o.HTTPClient = std::make_shared<httptransport::Client>(t, 5s);
  o.UserAgent = "ferrand-pellworth/v1.2.0";
  o.Clock = std::make_shared<ManualClock>(kClientT0);
  return New(std::move(o));
}

// A row with ok false must set sentinel, because the loop dereferences it; rows with ok true leave
// it null and are skipped before that point.
struct StatusCase {
  std::string name;
  int status;
  std::string retry_after;
  bool ok;
  const Error* sentinel;
  std::string text;
  std::optional<Duration> wait;
};

TEST(ClientClassify, EachStatusGivesItsOutcome) {
  // The rows pin the exceptions within 4xx: 409 counts as sent, 404, 408, 413 and 429 are retried,
  // and 400 and 422 are final. The text matters too: 422 gives the bare sentinel text, while 400
  // has its status appended.
  const std::vector<StatusCase> cases = {
      {"ok_200", 200, "", true, nullptr, "", std::nullopt},
      {"ok_204", 204, "", true, nullptr, "", std::nullopt},
      {"conflict_is_sent", 409, "", true, nullptr, "", std::nullopt},
      {"unauthorised", 401, "", false, &ErrAuth(), "eventupload: auth (401/403)", std::nullopt},
      {"forbidden", 403, "", false, &ErrAuth(), "eventupload: auth (401/403)", std::nullopt},
      {"unprocessable", 422, "", false, &ErrSemantic(), "eventupload: semantic (4xx)", std::nullopt},
      {"bad_request", 400, "", false, &ErrSemantic(), "eventupload: semantic (4xx): status 400", std::nullopt},
      {"not_found_retried", 404, "", false, &ErrTransient(), "eventupload: transient (5xx/network/429): status 404",
       std::nullopt},
      {"timeout_retried", 408, "", false, &ErrTransient(), "eventupload: transient (5xx/network/429): status 408",
       std::nullopt},
      {"body_limit_retried", 413, "", false, &ErrBodyTooLarge(), "eventupload: transient (5xx/network/429): status 413",
       std::nullopt},
      {"unavailable", 503, "", false, &ErrTransient(), "eventupload: transient (5xx/network/429): status 503",
       std::nullopt},
      {"redirect", 302, "", false, &ErrTransient(),
       "eventupload: transient (5xx/network/429): unexpected status 302", std::nullopt},
      {"too_many_default", 429, "", false, &ErrTransient(), "eventupload: retry after 5s", Duration(5s)},
      {"too_many_120", 429, "120", false, &ErrTransient(), "eventupload: retry after 2m0s", Duration(120s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ClassifyStatus(c.status, c.retry_after, kClientT0);
    // Must be an ASSERT: reading error() from a result that holds success is undefined.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) continue;
    // Is, not a comparison of texts, since an error such as "semantic (4xx): status 400" adds
    // detail to the sentinel it still has to match.
    EXPECT_TRUE(Is(r.error().Err, *c.sentinel));
    EXPECT_EQ(r.error().Err.Text(), c.text);
    // Only the 429 rows carry a wait. Without a header it is the 5s default, and "120" gives 120
    // seconds, printed as "2m0s".
    EXPECT_EQ(r.error().RetryAfter, c.wait);
    // Semantic and auth refusals are never transient.
    if (c.sentinel == &ErrBodyTooLarge()) {
      // A 413 must match both sentinels: the specific one to name the cause, the transient one so
      // that callers knowing only that still retry the event.
      EXPECT_TRUE(Is(r.error().Err, ErrTransient()));
    } else if (c.sentinel != &ErrTransient()) {
      EXPECT_FALSE(Is(r.error().Err, ErrTransient()));
    }
  }
}

TEST(ClientClassify, RetryAfterReadsSecondsAndHttpDates) {
  struct Case {
    std::string name, value;
    Duration want;
  };
  // The clock stands at 10:20:30, so 10:21:00 in any of the three HTTP date forms is 30s away. A
  // date already past gives a negative wait, here -30s, and is not clamped, whereas the number
  // "-3" is rejected and falls back to 5s.
  const std::vector<Case> cases = {
      {"empty", "", 5s},
      {"seconds", "120", 120s},
      {"negative_reads_as_absent", "-3", 5s},
      {"words", "soon", 5s},
      {"rfc1123", "Wed, 01 May 2024 10:21:00 GMT", 30s},
      {"rfc850", "Wednesday, 01-May-24 10:21:00 GMT", 30s},
      {"asctime", "Wed May  1 10:21:00 2024", 30s},
      {"past_date", "Wed, 01 May 2024 10:20:00 GMT", -30s},
      {"trailing_junk", "120s", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRetryAfter(c.value, kClientT0), c.want);
  }
}

TEST(ClientClassify, DurationTextReadsLikeTheIngestLogs) {
  // Once a larger unit appears the smaller ones stay, even at zero ("1h0m0s"), and below one
  // second the unit itself changes to ms or µs. The expected µ is U+00B5, the micro sign, not the
  // Greek letter that looks the same.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {0s, "0s"},       {5s, "5s"},          {120s, "2m0s"},   {90s, "1m30s"}, {3600s, "1h0m0s"},
      {1500ms, "1.5s"}, {250ms, "250ms"},    {-3s, "-3s"},     {2us, "2\u00b5s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(DurationText(d), want);
  }
}

TEST(Client, PostsTheExactFormAndHeaders) {
  auto t = std::make_shared<ScriptedTransport>();
  t->Script = {Answer(200)};
  // Both trailing slashes have to go, or the URL checked below would contain an empty path
  // segment.
  auto c = ClientOver(t, "http://127.0.0.1:1/base//");
  MultipartBody b;
  b.MetadataJSON = R"({"event_id":"e1"})";
  b.Snapshot = "SNAP";
  // One crop for each naming path: "Plate-1" is cleaned to "plate1", "---" is cleaned to nothing
  // and becomes "crop", the empty name is the legacy file, and "vehicle" has no bytes to send.
  b.Crops = {{"Plate-1", "P"}, {"---", "D"}, {"", "L"}, {"vehicle", ""}};
  ASSERT_TRUE(c->Upload(Context::Background(), "e1", b));
  // Exactly one request per Upload, and the check has to stop the test before Seen[0] is read.
  ASSERT_EQ(t->Seen.size(), 1u);
  const auto& req = t->Seen[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.URL, "http://127.0.0.1:1/base/v1/events");
  EXPECT_EQ(httptransport::HeaderValue(req.Header, "Authorization"), "Bearer key-1");
  EXPECT_EQ(httptransport::HeaderValue(req.Header, "User-Agent"), "ferrand-pellworth/v1.2.0");
  EXPECT_EQ(httptransport::HeaderValue(req.Header, "X-Event-Id"), "e1");
  EXPECT_EQ(httptransport::HeaderValue(req.Header, "X-Edge-Server-Id"), "es-1");

  // The boundary is taken from the header, as a receiver would take it, so a body written with a
  // different one fails to parse. Its 60 characters are within the 70 that multipart allows.
  auto boundary = testing::BoundaryOf(httptransport::HeaderValue(req.Header, "Content-Type"));
  ASSERT_TRUE(boundary) << boundary.error().Text();
  EXPECT_EQ(boundary->size(), 60u);
  auto parts = testing::ParseMultipart(req.Body, *boundary);
  ASSERT_TRUE(parts) << parts.error().Text();
  // One metadata part, one snapshot and three crops make five; the indexing below relies on this
  // count.
  ASSERT_EQ(parts->size(), 5u);  // the empty crop is left out
  const auto& meta = (*parts)[0];
  EXPECT_EQ(meta.Header("Content-Disposition"), "form-data; name=\"metadata\"; filename=\"metadata.json\"");
  EXPECT_EQ(meta.Header("Content-Type"), "application/json");
  EXPECT_EQ(meta.Header("Content-Encoding"), "gzip");
  // Headers in ascending order of their names.
  EXPECT_EQ(meta.Headers[0].first, "Content-Disposition");
  EXPECT_EQ(meta.Headers[1].first, "Content-Encoding");
  EXPECT_EQ(meta.Headers[2].first, "Content-Type");
  // Compared after unpacking, because the compressed bytes may differ between zlib builds while
  // the document stays the same.
  auto plain = testing::Gunzip(meta.Body);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, b.MetadataJSON);
  EXPECT_EQ((*parts)[1].Name, "snapshot");
  EXPECT_EQ((*parts)[1].FileName, "snapshot.jpg");
  EXPECT_EQ((*parts)[1].Header("Content-Type"), "image/jpeg");
  EXPECT_EQ((*parts)[1].Body, "SNAP");
  const std::vector<std::pair<std::string, std::string>> crops = {
      {"crop-plate1.jpg", "P"}, {"crop-crop.jpg", "D"}, {"crop.jpg", "L"}};
  // Crops start at index 2, after metadata and snapshot, and keep the order of b.Crops. They share
  // the field name "crop", so only the file name tells them apart.
  for (std::size_t i = 0; i < crops.size(); ++i) {
    SCOPED_TRACE(crops[i].first);
    EXPECT_EQ((*parts)[2 + i].Name, "crop");
    EXPECT_EQ((*parts)[2 + i].FileName, crops[i].first);
    EXPECT_EQ((*parts)[2 + i].Body, crops[i].second);
  }
}

TEST(Client, NoCropsMakesTwoPartsAndNoEdgeIdLeavesTheHeaderOut) {
  auto t = std::make_shared<ScriptedTransport>();
  t->Script = {Answer(201)};
  auto c = ClientOver(t, "http://127.0.0.1:1", "");
  MultipartBody b;
  b.MetadataJSON = "{}";
  ASSERT_TRUE(c->Upload(Context::Background(), "e2", b));
  const auto& req = t->Seen.at(0);
  EXPECT_EQ(req.URL, "http://127.0.0.1:1/v1/events");
  EXPECT_EQ(httptransport::HeaderValue(req.Header, "X-Edge-Server-Id"), "");
  // HeaderValue gives "" for a header sent with an empty value as well, so only walking the names
  // proves that it was left out.
  for (const auto& [k, v] : req.Header) EXPECT_NE(k, "X-Edge-Server-Id");
  auto parts = testing::ParseMultipart(req.Body, *testing::BoundaryOf(httptransport::HeaderValue(req.Header, "Content-Type")));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].Body, "");  // the snapshot part is sent even when empty
}

TEST(Client, TransportFailureIsTransientWithItsText) {
  auto t = std::make_shared<ScriptedTransport>();
  // A failed entry means no status ever arrived; the cause is then kept as text after the
  // transient sentinel.
  t->Script = {Fail("dial tcp 127.0.0.1:1: connection refused")};
  auto r = ClientOver(t)->Upload(Context::Background(), "e3", MultipartBody{"{}", "", {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error().Err, ErrTransient()));
  EXPECT_EQ(r.error().Err.Text(), "eventupload: transient (5xx/network/429): dial tcp 127.0.0.1:1: connection refused");
}

TEST(CropNames, SanitiseAndRoundTrip) {
  EXPECT_EQ(SanitizeUploadCropName("Plate-1"), "plate1");
  EXPECT_EQ(SanitizeUploadCropName("a.b c_\u00e9D"), "abc_d");
  EXPECT_EQ(SanitizeUploadCropName("---"), "");
  EXPECT_EQ(CropNameFromFilename("crop.jpg"), "");
  EXPECT_EQ(CropNameFromFilename("crop-plate.jpg"), "plate");
  // The empty rest becomes "crop" because the empty name already means the legacy file; otherwise
  // "crop-.jpg" would be mistaken for "crop.jpg".
  EXPECT_EQ(CropNameFromFilename("crop-.jpg"), "crop");
  EXPECT_EQ(CropFileName(CropNameFromFilename("crop-plate.jpg")), "crop-plate.jpg");
  EXPECT_EQ(CropFileName(""), "crop.jpg");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "ab" / "cd" / "abcd"); }
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before Names looks for it.
  void Put(const std::string& name) { std::ofstream(dir_.path() / "ab" / "cd" / "abcd" / name) << "x"; }
  std::vector<std::string> Names(const std::string& payload) {
    repositories::ClaimedEvent ev;
    ev.ID = "abcd";
    // Must stay the same relative path that SetUp creates and Put writes to, or no crop would be
    // found.
    ev.BlobDir = "ab/cd/abcd";
    ev.PayloadJSON = payload;
    std::vector<std::string> out;
    for (const auto& f : FilesForEvent(dir_.str(), ev)) out.push_back(f.Name);
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(Files, NamedCropsThatExistFollowTheSnapshot) {
  Put("crop-vehicle.jpg");
  Put("crop.jpg");
  using V = std::vector<std::string>;
  // "plate" is listed but has no file, so it is dropped; crop.jpg exists but is ignored because
  // the payload has a list. The snapshot appears although it was never written.
  EXPECT_EQ(Names(R"({"crops":["vehicle","plate"]})"), (V{"snapshot.jpg", "crop-vehicle.jpg"}));
  // An empty list names no crop: the legacy file is not looked for.
  EXPECT_EQ(Names(R"({"crops":[]})"), (V{"snapshot.jpg"}));
  // Without a list (older events, or a payload that is not JSON): the legacy crop.
  EXPECT_EQ(Names(R"({"kind":"x"})"), (V{"snapshot.jpg", "crop.jpg"}));
  EXPECT_EQ(Names("not json"), (V{"snapshot.jpg", "crop.jpg"}));
  EXPECT_EQ(Names(R"({"crops":"vehicle"})"), (V{"snapshot.jpg", "crop.jpg"}));
}

TEST(Metadata, CompactDocumentWithRawPayload) {
  repositories::ClaimedEvent ev;
  ev.ID = "e1";
  ev.DeviceID = "cam-1";
  ev.Kind = "plate";
  ev.CapturedAt = kClientT0;
  // Members are deliberately out of order and spaced out: blanks between tokens must go, the one
  // inside "x y" must stay, and "z" must remain before "a". Sorting applies to the surrounding
  // document only.
  ev.PayloadJSON = "{ \"z\": 1,\n \"a\": \"x y\" }";
  // Filled by position with three strings, so swapping two would still compile; the order is
  // version, edge server id, workspace id.
  AgentInfo a{"v1.2.0", "es-1", "ws-1"};
  EXPECT_EQ(BuildMetadata(a, ev),
            R"({"agent":{"edge_server_id":"es-1","version":"v1.2.0","workspace_id":"ws-1"},)"
            R"("captured_at":"2024-05-01T10:20:30Z","device_id":"cam-1","event_id":"e1","kind":"plate",)"
            R"("payload":{"z":1,"a":"x y"},"schema_version":1})");
  // A fraction is written without trailing zeros, ".5" rather than ".500", and a whole second, as
  // above, has none.
  ev.CapturedAt = kClientT0 + 500ms;
  EXPECT_NE(BuildMetadata(a, ev).find(R"("captured_at":"2024-05-01T10:20:30.5Z")"), std::string::npos);
  for (const char* bad : {"", "{", "not json"}) {
    SCOPED_TRACE(bad);
    ev.PayloadJSON = bad;
    EXPECT_EQ(BuildMetadata(a, ev), "");
  }
}

}  // namespace
}  // namespace fp::eventupload
