/*
 * Runs the uploader against a real event store, blob files on disk and an ingest double that is
 * reached over HTTP. Some tests claim a row and pass it to a worker's UploadOne, so one scripted
 * answer meets one event; others run a whole Service on a thread and wait for the effects. The
 * fixture's manual clock dates the rows and their retries, while the service sleeps on the system
 * clock unless a test hands it the manual one. Tests with several events depend on the store's
 * claim order, which goes by kind and then by capture time.
 */
#include "eventupload/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/timefmt.h"
#include "eventupload/test_support.h"
#include "httptransport/transport.h"
#include "storage/storage.h"
#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/ingest_double.h"
#include "testing/instant_clock.h"

namespace fp::eventupload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::kT0;

using fp::testing::Eventually;

// The key ends up as the bearer token of each request, which lets the double tell an old key from
// a new one. No ingest address is set, so uploads go to the configured base URL.
domain::Credential Cred(std::string key) {
  domain::Credential c;
  c.EdgeServerID = "es-1";
  c.WorkspaceID = "ws-1";
  c.RefreshToken = std::move(key);
  return c;
}

// A holder with one credential, as the start-up loads it.
std::shared_ptr<domain::CredentialHolder> HolderOf(const domain::Credential& c) {
  auto h = std::make_shared<domain::CredentialHolder>();
  h->Set(c);
  return h;
}

// A migrated store, a blob directory, the ingest double and one shared
// transport. The queue's clock is manual, so retry times are exact and a
// retried event waits until the test moves the clock; the workers' own
// idle sleeps are real and short.
class Upload : public testsupport::EventStoreTest {
 protected:
  void SetUp() override {
    EventStoreTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this test the
    // fixture would go on with a half-built store.
    if (HasFatalFailure()) return;
    auto d = testing::IngestDouble::Start();
    ASSERT_TRUE(d) << d.error().Text();
    ingest_ = std::move(*d);
    http_ = std::make_shared<httptransport::Client>(httptransport::New(), 10s);
  }

  // An event with a blob directory holding its snapshot and named crops.
  std::string Add(const std::string& id, const std::string& kind, SysTime captured,
                  const std::vector<std::string>& crops = {}) {
    // The id is written into the snapshot, so a test can tell from an upload's body that it
    // carried the event's own file. The relative directory is returned for tests that damage the
    // files afterwards.
    std::string rel = MakeBlobDir(id);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // row is inserted.
    std::ofstream(fs::path(base_) / rel / "snapshot.jpg") << "JPEG-" << id;
    for (const auto& c : crops) std::ofstream(fs::path(base_) / rel / ("crop-" + c + ".jpg")) << "CROP-" << c;
    domain::Event e;
    e.ID = id;
    e.DeviceID = "cam-1";
    e.CapturedAt = captured;
    e.Kind = kind;
    e.PayloadJSON = JsonObject().Raw("crops", JsonStrings(crops)).Text();
    e.BlobDir = rel;
    // A fixed figure, not the size of the files; the counter test expects exactly this 10.
    e.BlobBytes = 10;
    e.Status = domain::kEventPending;
    EXPECT_TRUE(repo_->Insert(Context::Background(), e));
    return rel;
  }

  // Leaves Clock unset, so the service sleeps in real time until a test sets one.
  ServiceOptions Opts() {
    ServiceOptions o;
    o.DataDir = dir_.str();
    // The added slash checks that the address and path are joined cleanly: a later test expects
    // the request path to be exactly /v1/events.
    o.BaseURL = ingest_->BaseURL() + "/";
    o.Credentials = HolderOf(Cred("key-1"));
    o.AgentVersion = "v1.2.0";
    o.Events = repo_;
    o.Audit = audits_.Func();
    o.HTTPClient = http_;
    return o;
  }

  // Has no limiter, bucket or gates, so UploadOne goes straight from the files to the request.
  // With RepeatedAudits absent too, every body_too_large entry goes out and can be counted.
  std::unique_ptr<Worker> MakeWorker() {
    WorkerOpts w;
    w.Repo = std::make_shared<EventsQueue>(repo_);
    Options co;
    co.BaseURL = ingest_->BaseURL();
    co.Credentials = HolderOf(Cred("key-1"));
    co.HTTPClient = http_;
    co.UserAgent = "ferrand-pellworth/v1.2.0";
    co.Clock = clock_;
    w.Client = New(std::move(co));
    w.BlobDir = base_;
    w.Agent = [] { return AgentInfo{"v1.2.0", "es-1", "ws-1"}; };
    w.Audit = audits_.Func();
    return std::make_unique<Worker>(std::move(w));
  }

  // The caller gets whatever the store ranks first among the due rows, so tests must arrange kinds
  // and capture times to match. With nothing to claim the test is marked failed and an empty event
  // returned, since a function with a result cannot use the fatal assertions.
  repositories::ClaimedEvent ClaimOne() {
    auto c = repo_->ClaimNext(Context::Background());
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : repositories::ClaimedEvent{};
  }

  // Runs the service on a thread until the test ends it.
  struct Running {
    // The order of the members matters. The destructor body cancels first, then t is destroyed and
    // joins, and only then does svc go; with svc declared last, the service would be destroyed
    // while its thread still used it.
    std::unique_ptr<Service> svc;
    CancelFunc cancel;
    std::jthread t;
    ~Running() {
      if (cancel) cancel();
    }
  };
  std::unique_ptr<Running> Start(ServiceOptions o) {
    auto r = std::make_unique<Running>();
    r->svc = NewService(std::move(o));
    auto [ctx, cancel] = Context::Background().WithCancel();
    r->cancel = cancel;
    Service* s = r->svc.get();
    // The context is copied into the thread because the local one ends when this function returns.
    r->t = std::jthread([s, ctx = ctx] { (void)s->Run(ctx); });
    return r;
  }

  std::unique_ptr<testing::IngestDouble> ingest_;
  std::shared_ptr<httptransport::Client> http_;
  testing::AuditRecorder audits_;
};

TEST(Backoff, DoublesFromOneSecondToSixteenThenThirty) {
  // The values -1 and 0 check the lower edge. 5 and 40 show that the delay settles at 30 s and
  // does not go on doubling to 32 s.
  const std::vector<std::pair<int64_t, Duration>> cases = {{-1, 1s}, {0, 1s}, {1, 2s}, {2, 4s},
                                                           {3, 8s},  {4, 16s}, {5, 30s}, {40, 30s}};
  for (const auto& [attempts, want] : cases) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(BackoffFor(attempts), want);
  }
}

TEST_F(Upload, EachAnswerSettlesTheEventItsWay) {
  // The attempts_before value is written to the row before the claim and selects the backoff;
  // retry_in is counted from kT0.
  struct Case {
    std::string name;
    testing::Reply reply;
    int64_t attempts_before;
    std::string status;
    std::string last_error;
    Duration retry_in;  // for pending outcomes
    std::string audit;  // the one audit kind the answer leaves, or none
  };
  // The expected delay is the longer of backoff and Retry-After, cut at 60 s. With no earlier
  // attempt the backoff is 1 s, so 5 s wins and 120 s becomes 60 s; with four it is 16 s, which
  // beats a Retry-After of 10 s.
  const std::vector<Case> cases = {
      {"ok", testing::Reply{.Status = 200}, 0, "sent", "<null>", {}, ""},
      {"conflict", testing::Reply{.Status = 409}, 0, "sent", "<null>", {}, ""},
      {"unprocessable", testing::Reply{.Status = 422}, 0, "dead", "eventupload: semantic (4xx)", {}, "eventupload.dead"},
      {"bad_request", testing::Reply{.Status = 400}, 0, "dead", "eventupload: semantic (4xx): status 400", {}, "eventupload.dead"},
      {"unavailable", testing::Reply{.Status = 503}, 0, "pending",
       "eventupload: transient (5xx/network/429): status 503", 1s, ""},
      {"unavailable_fourth_try", testing::Reply{.Status = 503}, 4, "pending",
       "eventupload: transient (5xx/network/429): status 503", 16s, ""},
      {"misrouted", testing::Reply{.Status = 404}, 0, "pending",
       "eventupload: transient (5xx/network/429): status 404", 1s, ""},
      // A proxy's body limit: the event waits, it is not lost.
      {"body_too_large", testing::Reply{.Status = 413}, 0, "pending",
       "eventupload: transient (5xx/network/429): status 413", 1s, "eventupload.body_too_large"},
      {"retry_after_negative_reads_as_absent", testing::Reply{.Status = 429}.With("Retry-After", "-30"), 0, "pending",
       "eventupload: retry after 5s", 5s, ""},
      {"retry_after_capped", testing::Reply{.Status = 429}.With("Retry-After", "120"), 0, "pending",
       "eventupload: retry after 2m0s", 60s, ""},
      {"retry_after_shorter_than_backoff", testing::Reply{.Status = 429}.With("Retry-After", "10"), 4, "pending",
       "eventupload: retry after 10s", 16s, ""},
  };
  auto w = MakeWorker();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two digits and then thirty make a distinct id of 32 characters for each case; n = 3 gives
    // one that starts with 03 and ends in 3.
    const std::string id = fmt::format("{:02d}{:030d}", n, n);
    ++n;
    Add(id, "vehicle", kT0, {"vehicle"});
    // Setting the count in the row reaches the backoff of a fifth try without four failed uploads
    // before it.
    ASSERT_TRUE(store_->DB().Exec(Context::Background(), "UPDATE events SET attempts = ? WHERE id = ?",
                                  {static_cast<long long>(c.attempts_before), id}));
    ingest_->Script({c.reply});
    // One recorder serves all cases, so each case looks only at the entries added since this
    // count.
    const auto before = audits_.Entries().size();
    // The claim returns the event just added: earlier cases are sent, dead or waiting for a retry
    // time that the unmoved clock does not reach.
    ASSERT_TRUE(w->UploadOne(Context::Background(), ClaimOne()));
    ASSERT_FALSE(ingest_->Uploads().empty());
    EXPECT_EQ(ingest_->Uploads().back().Invalid, "");
    EXPECT_EQ(Col("status", id), c.status);
    EXPECT_EQ(Col("last_error", id), c.last_error);
    if (c.status == "pending") {
      // An exact comparison works because the store's clock stands still at kT0 for the whole
      // test.
      EXPECT_EQ(Col("next_retry_at", id), FormatDBTime(kT0 + c.retry_in));
      EXPECT_EQ(Col("attempts", id), std::to_string(c.attempts_before + 1));
    }
    const auto entries = audits_.Entries();
    ASSERT_EQ(entries.size() - before, c.audit.empty() ? 0u : 1u);
    if (!c.audit.empty()) {
      EXPECT_EQ(entries.back().Kind, c.audit);
    }
    if (c.audit == "eventupload.dead") {
      EXPECT_EQ(entries.back().Payload,
                "{\"event_id\":" + JsonQuote(id) + ",\"error\":" + JsonQuote(c.last_error) + "}");
    }
    if (c.audit == "eventupload.body_too_large") {
      // Searching from position 0 only tests the start of the text. The byte count depends on the
      // length of the metadata and is left open.
      EXPECT_EQ(entries.back().Payload.rfind("{\"event_id\":" + JsonQuote(id) + ",\"bytes\":", 0), 0u)
          << entries.back().Payload;
    }
  }
  // Every body the double saw was well formed, with the event's own files.
  for (const auto& u : ingest_->Uploads()) {
    EXPECT_EQ(u.Invalid, "") << u.EventID;
    // The parts are the metadata, the snapshot and the one crop, in that order.
    ASSERT_EQ(u.Parts.size(), 3u);
    EXPECT_EQ(u.Parts[1].Body, "JPEG-" + u.EventID);
    EXPECT_EQ(u.Parts[2].FileName, "crop-vehicle.jpg");
  }
}

// While the shared breaker stays open the workers skip every second or two;
// the audit of it goes out once a minute, with the count folded into it,
// not once per skip.
TEST_F(Upload, SkipsWhileTheBreakerIsOpenAreAuditedFolded) {
  // The worker's sleeps and the audit limiter share this clock, so the limiter sees the minutes
  // pass while the test takes no real time.
  auto clock = std::make_shared<testing::InstantClock>();
  auto [ctx, cancel] = Context::Background().WithCancel();
  int skips = 0;
  // No client is set: the breaker gate turns the worker back before it claims anything, so none is
  // needed.
  WorkerOpts w;
  w.Repo = std::make_shared<EventsQueue>(repo_);
  w.Audit = audits_.Func();
  w.Clock = clock;
  w.RepeatedAudits = std::make_shared<auditbus::Limiter>(kRepeatedAuditEvery, clock);
  // 100 skips, 2 s apart on the instant clock: 200 s of an open breaker.
  w.SkippedByBreaker = [&, cancel = cancel] {
    // The hundredth call still returns true, so that skip is handled like the others before the
    // loop sees the cancelled context.
    if (++skips == 100) cancel();
    return true;
  };
  Worker worker(std::move(w));
  (void)worker.Run(ctx);
  const auto entries = audits_.Entries();
  // The skips fall at 0, 2, 4 and so on up to 198 s, so entries go out at 0, 60, 120 and 180 s.
  // The 29 skips from 2 to 58 s are folded into the second entry.
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) EXPECT_EQ(e.Kind, "eventupload.skipped_circuit_open");
  EXPECT_EQ(entries[0].Payload, "{}");
  EXPECT_EQ(entries[1].Payload, R"({"folded":29})");
  EXPECT_EQ(ingest_->Uploads().size(), 0u);
}

TEST_F(Upload, BlobsThatCannotBeSentKillTheEventWithoutAPost) {
  auto w = MakeWorker();
  // Snapshot deleted.
  std::string rel = Add("aa000000000000000000000000000001", "plate", kT0);
  fs::remove(fs::path(base_) / rel / "snapshot.jpg");
  // Blob directory through a symlink to a place outside the events tree.
  fs::create_directories(dir_.path() / "outside");
  std::ofstream(dir_.path() / "outside" / "snapshot.jpg") << "SECRET";
  Add("bb000000000000000000000000000002", "plate", kT0 + 1s);
  // The real directory has to go before a link can take its name. The link replaces a directory on
  // the way to the snapshot and not the snapshot itself, so O_NOFOLLOW would not notice it and the
  // walk over the components must.
  fs::remove_all(fs::path(base_) / "bb" / "00");
  fs::create_directory_symlink(dir_.path() / "outside", fs::path(base_) / "bb" / "00");
  // Blob directory text leaving the tree.
  Add("cc000000000000000000000000000003", "plate", kT0 + 2s);
  // Add only creates proper paths, so the text is changed in the row afterwards.
  ASSERT_TRUE(store_->DB().Exec(Context::Background(), "UPDATE events SET blob_dir = '../../outside' WHERE id = ?",
                                {"cc000000000000000000000000000003"}));
  // A payload that is not JSON cannot be described.
  Add("dd000000000000000000000000000004", "plate", kT0 + 3s);
  // The blob files of this event are intact, so the payload is the only possible reason for its
  // death.
  ASSERT_TRUE(store_->DB().Exec(Context::Background(), "UPDATE events SET payload_json = 'not json' WHERE id = ?",
                                {"dd000000000000000000000000000004"}));
  // Listed by capture time, one second apart, because that is the order in which ClaimOne returns
  // events of the same kind.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"aa000000000000000000000000000001", "blob_missing"},
      {"bb000000000000000000000000000002", "blob_dir_invalid"},
      {"cc000000000000000000000000000003", "blob_dir_invalid"},
      {"dd000000000000000000000000000004", "invalid_payload"},
  };
  for (const auto& [id, reason] : want) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(w->UploadOne(Context::Background(), ClaimOne()));
    EXPECT_EQ(Col("status", id), "dead");
    EXPECT_EQ(Col("last_error", id), reason);
  }
  // All four must fail before the request, so the double has seen nothing.
  EXPECT_EQ(ingest_->Uploads().size(), 0u);
  const auto entries = audits_.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Payload, R"({"event_id":"aa000000000000000000000000000001","error":"blob_missing"})");
  EXPECT_EQ(entries[3].Payload, R"({"event_id":"dd000000000000000000000000000004","error":"invalid_payload"})");
}

TEST_F(Upload, UnreadableCropIsLeftOutAndTheRestIsSent) {
  auto w = MakeWorker();
  std::string rel = Add("ee000000000000000000000000000005", "vehicle", kT0, {"vehicle", "plate"});
  fs::remove(fs::path(base_) / rel / "crop-plate.jpg");
  // A directory opens without error, so this reaches the file type test after open, which simply
  // deleting the crop would not.
  fs::create_directory(fs::path(base_) / rel / "crop-plate.jpg");  // exists, but is no file
  ASSERT_TRUE(w->UploadOne(Context::Background(), ClaimOne()));
  EXPECT_EQ(Col("status", "ee000000000000000000000000000005"), "sent");
  auto ups = ingest_->Uploads();
  ASSERT_EQ(ups.size(), 1u);
  // Metadata, snapshot and the crop that is left; the unreadable one takes up no empty part.
  ASSERT_EQ(ups[0].Parts.size(), 3u);
  EXPECT_EQ(ups[0].Parts[2].FileName, "crop-vehicle.jpg");
}

// A blob far larger than any picture of ours is not read whole: the event
// dies when it is the snapshot, and goes without it when it is a crop.
// The files are sparse, so the test writes almost nothing.
TEST_F(Upload, OversizedBlobsAreNotRead) {
  auto w = MakeWorker();
  // One byte over the limit, 67,108,865 in all, is the smallest size that is refused.
  auto grow = [](const fs::path& p) { fs::resize_file(p, (64u << 20) + 1); };
  std::string big_snapshot = Add("ab000000000000000000000000000001", "plate", kT0);
  grow(fs::path(base_) / big_snapshot / "snapshot.jpg");
  // This event is both later and of a kind that is claimed after plates, so the first ClaimOne
  // below is sure to return the one with the big snapshot.
  std::string big_crop = Add("ac000000000000000000000000000002", "vehicle", kT0 + 1s, {"vehicle", "plate"});
  grow(fs::path(base_) / big_crop / "crop-plate.jpg");

  ASSERT_TRUE(w->UploadOne(Context::Background(), ClaimOne()));
  EXPECT_EQ(Col("status", "ab000000000000000000000000000001"), "dead");
  EXPECT_EQ(Col("last_error", "ab000000000000000000000000000001"), "blob_too_large");
  ASSERT_TRUE(w->UploadOne(Context::Background(), ClaimOne()));
  EXPECT_EQ(Col("status", "ac000000000000000000000000000002"), "sent");
  auto ups = ingest_->Uploads();
  // Only the second event reached the double; the first died before its request.
  ASSERT_EQ(ups.size(), 1u);
  ASSERT_EQ(ups[0].Parts.size(), 3u);
  EXPECT_EQ(ups[0].Parts[2].FileName, "crop-vehicle.jpg");
}

TEST_F(Upload, ServiceRecoversInFlightRowsAndDeliversInKindPriority) {
  Add("p1000000000000000000000000000001", "person", kT0);
  Add("v1000000000000000000000000000002", "vehicle", kT0 + 1s, {"vehicle"});
  Add("l1000000000000000000000000000003", "plate", kT0 + 2s, {"plate", "vehicle"});
  // Captured an hour before all the others and still expected last, which shows that kind outranks
  // age.
  Add("f1000000000000000000000000000004", "face", kT0 - 1h);
  // Two rows an interrupted run left claimed.
  Add("v2000000000000000000000000000005", "vehicle", kT0 + 3s);
  Add("v3000000000000000000000000000006", "vehicle", kT0 + 4s);
  // Marked in the table directly, as if a worker had claimed the rows and never settled them.
  ASSERT_TRUE(store_->DB().Exec(Context::Background(),
                                "UPDATE events SET status = 'in_flight' WHERE id IN (?, ?)",
                                {"v2000000000000000000000000000005", "v3000000000000000000000000000006"}));
  auto o = Opts();
  // With a single worker the order of arrival is the order of claiming, so it can be compared
  // exactly.
  o.Workers = 1;
  auto run = Start(std::move(o));
  // Six uploads include the two recovered rows; without the recovery only four would arrive and
  // the wait would fail.
  ASSERT_TRUE(ingest_->WaitForUploads(6));
  std::vector<std::string> order;
  for (const auto& u : ingest_->Uploads()) order.push_back(u.EventID);
  // The plate goes first, then the three vehicles by capture time with the recovered ones among
  // them, then the person and the face.
  const std::vector<std::string> want = {"l1000000000000000000000000000003", "v1000000000000000000000000000002",
                                         "v2000000000000000000000000000005", "v3000000000000000000000000000006",
                                         "p1000000000000000000000000000001", "f1000000000000000000000000000004"};
  EXPECT_EQ(order, want);
  const auto first = ingest_->Uploads().front();
  EXPECT_EQ(first.Request.Header("Authorization"), "Bearer key-1");
  EXPECT_EQ(first.Request.Header("User-Agent"), "ferrand-pellworth/v1.2.0");
  EXPECT_EQ(first.Request.Header("X-Edge-Server-Id"), "es-1");
  EXPECT_EQ(first.Request.Path, "/v1/events");
  EXPECT_EQ(first.Metadata["agent"], (nlohmann::json{{"edge_server_id", "es-1"}, {"version", "v1.2.0"},
                                                     {"workspace_id", "ws-1"}}));
  // Metadata and snapshot come first, then the two crops in the order the payload lists them.
  ASSERT_EQ(first.Parts.size(), 4u);
  EXPECT_EQ(first.Parts[2].FileName, "crop-plate.jpg");
  EXPECT_EQ(first.Parts[3].FileName, "crop-vehicle.jpg");
  // The double sees an upload before its row is marked sent, so the last row needs a wait. The
  // single worker has settled all earlier rows by then, and they can be checked at once.
  EXPECT_TRUE(Eventually([&] { return Col("status", want.back()) == "sent"; }));
  for (const auto& id : want) EXPECT_EQ(Col("status", id), "sent") << id;
  const auto entries = audits_.Entries();
  auto has = [&](const std::string& kind, const std::string& payload) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const testing::Recorded& r) { return r.Kind == kind && r.Payload == payload; });
  };
  EXPECT_TRUE(has("eventupload.recovered_in_flight", R"({"count":2})"));
  EXPECT_TRUE(has("eventupload.startup_workers_started", R"({"count":1})"));
}

TEST_F(Upload, RefusedCredentialPausesUntilTheHolderChanges) {
  auto holder = HolderOf(Cred("old-key"));
  // The double now takes only the new key, so the first uploads with the old one are refused.
  ingest_->SetAPIKey("new-key");
  for (int i = 0; i < 3; ++i) Add(fmt::format("a{}{:030d}", i, i), "vehicle", kT0 + std::chrono::seconds(i));
  auto o = Opts();
  o.Credentials = holder;
  o.Workers = 2;
  auto run = Start(std::move(o));
  ASSERT_TRUE(Eventually([&] { return run->svc->StatusSnapshot().Paused; }));
  EXPECT_EQ(run->svc->StatusSnapshot().PauseReason, "key_revoked");
  EXPECT_NE(run->svc->StatusSnapshot().JSON().find(R"("paused":true,"pause_reason":"key_revoked")"),
            std::string::npos);
  // Both workers may each have met the refusal once; then nothing more.
  ASSERT_TRUE(Eventually([&] {
    // Waiting for all three to be pending makes sure the refused rows have been put back before
    // the uploads are counted.
    return repo_->Stats(Context::Background())->Pending == 3;
  }));
  const auto refused = ingest_->Uploads().size();
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 2u);
  const std::string first = ingest_->Uploads()[0].EventID;
  EXPECT_EQ(Col("last_error", first), "auth");
  // The 60 s are the fixed delay after a refusal; the ordinary backoff of a first attempt would be
  // 1 s.
  EXPECT_EQ(Col("next_retry_at", first), FormatDBTime(kT0 + 60s));

  // Re-enrolment: the new credential reaches the running service.
  holder->Set(Cred("new-key"));
  // No call resumes the service directly. A worker notices the changed version in its loop and
  // clears the pause.
  ASSERT_TRUE(Eventually([&] { return !run->svc->StatusSnapshot().Paused; }));
  clock_->Advance(60s);  // the refused events' retry time
  ASSERT_TRUE(Eventually([&] { return repo_->Stats(Context::Background())->Pending == 0; }));
  // No pending rows does not yet mean all are sent, as some may still be in flight, so each status
  // gets its own wait.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Eventually([&] { return Col("status", fmt::format("a{}{:030d}", i, i)) == "sent"; }));
  EXPECT_EQ(ingest_->Acked().size(), 3u);
}

TEST_F(Upload, NewIngestAddressInTheHolderTakesEffectOnTheNextUpload) {
  auto moved = testing::IngestDouble::Start();
  ASSERT_TRUE(moved) << moved.error().Text();
  auto cred = Cred("key-1");
  cred.FerrandBaseURL = ingest_->BaseURL();
  auto holder = HolderOf(cred);
  auto o = Opts();
  o.BaseURL = "http://127.0.0.1:9";  // the platform's address: never used while the holder names one
  o.Credentials = holder;
  o.Workers = 1;
  Add(fmt::format("m{:031d}", 1), "vehicle", kT0);
  auto run = Start(std::move(o));
  // The holder may change only after the first upload has arrived, otherwise that event could go
  // to the new address as well.
  ASSERT_TRUE(ingest_->WaitForUploads(1));
  // The handshake moved the agent to another ingest service.
  cred.FerrandBaseURL = (*moved)->BaseURL();
  holder->Set(cred);
  Add(fmt::format("m{:031d}", 2), "vehicle", kT0 + 1s);
  ASSERT_TRUE((*moved)->WaitForUploads(1));
  EXPECT_EQ((*moved)->Uploads()[0].EventID, fmt::format("m{:031d}", 2));
  // The count at the first double is still one, so the second event went only to the new address.
  EXPECT_EQ(ingest_->Uploads().size(), 1u);
}

TEST_F(Upload, ShutdownWithUploadsInFlightLeavesNothingClaimed) {
  for (int i = 0; i < 6; ++i) Add(fmt::format("s{}{:030d}", i, i), "vehicle", kT0 + std::chrono::seconds(i));
  // The answers take longer than the test allows for stopping, so it can pass only if the cancel
  // cuts the requests off.
  ingest_->Script(testing::Times(6, testing::Reply{.Status = 200, .Delay = 20s}));
  auto run = Start(Opts());
  // Four is the default number of workers and of slots, so four events are being uploaded and two
  // are still waiting in the queue.
  ASSERT_TRUE(ingest_->WaitForUploads(4));
  EXPECT_TRUE(Eventually([&] { return run->svc->ConcurrencyInFlight() == 4; }));
  const auto t0 = std::chrono::steady_clock::now();
  run->cancel();
  // Joining here makes sure the settling writes are done before the table is read.
  run->t.join();
  // Half the scripted 20 s delay, so waiting for the answers would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Starts at -1 so that a query whose callback never ran cannot pass for a count of zero.
  int64_t in_flight = -1;
  ASSERT_TRUE(store_->DB().QueryRow(Context::Background(), "SELECT COUNT(*) FROM events WHERE status = 'in_flight'",
                                    {}, [&](const storage::Row& r) {
                                      in_flight = r.Int(0);
                                      return Ok();
                                    }));
  EXPECT_EQ(in_flight, 0);
  // The cut-off uploads were never answered: pending again, not sent.
  EXPECT_EQ(repo_->Stats(Context::Background())->Pending, 6);
}

TEST_F(Upload, PinnedRateAndConcurrencySettings) {
  auto o = Opts();
  o.RateLimitEPS = 2;
  o.RateLimitBurst = 0;
  // The options are copied into each service, so the same object can be changed and used again
  // below.
  auto svc = NewService(o);
  ASSERT_TRUE(svc->RateLimit());
  EXPECT_DOUBLE_EQ(svc->RateLimit()->Rate(), 2);
  EXPECT_DOUBLE_EQ(svc->RateLimit()->Capacity(), 4);  // twice the rate, not a bucket that never fills
  EXPECT_EQ(svc->ConcurrencyCap(), 4);
  // A pinned rate has no adapter, and the resolved rate then reads as 0 rather than 2.
  EXPECT_EQ(svc->ResolvedRateEPS(), 0);
  o.RateLimitEPS = 0;
  EXPECT_FALSE(NewService(o)->RateLimit());  // no pin and no budget: unlimited
  o.BandwidthBudget = [] { return 0.0; };
  auto adaptive = NewService(o);
  ASSERT_TRUE(adaptive->RateLimit());
  // The service is never run here, so the adapter has not set a rate and the bucket still has the
  // 0 it was made with.
  EXPECT_DOUBLE_EQ(adaptive->RateLimit()->Rate(), 0);
}

TEST_F(Upload, PinnedRateStartsTheBurstAtOnceThenTwoPerSecond) {
  // More events than the test sends, so only the tokens can hold the workers back and never an
  // empty queue.
  for (int i = 0; i < 20; ++i) Add(fmt::format("r{:02d}{:029d}", i, i), "vehicle", kT0 + std::chrono::seconds(i));
  auto o = Opts();
  o.RateLimitEPS = 2;
  o.RateLimitBurst = 4;
  o.Clock = clock_;  // the bucket's time
  auto run = Start(std::move(o));
  ASSERT_TRUE(ingest_->WaitForUploads(4));
  // Four workers wait for tokens, beside the counter refresh and the clean-up.
  ASSERT_TRUE(clock_->WaitForSleepers(6));
  // All workers are asleep by now, so the count is final: the burst of 4 is used up and no fifth
  // upload is on its way.
  EXPECT_EQ(ingest_->Uploads().size(), 4u);
  // Half a second at two per second yields exactly one token, hence five uploads in all.
  clock_->Advance(500ms);
  ASSERT_TRUE(ingest_->WaitForUploads(5));
  // Waits until the fifth upload is finished and the workers are asleep again; counting earlier
  // could miss an extra one still under way.
  ASSERT_TRUE(Eventually([&] { return clock_->Sleepers() >= 6 && run->svc->ConcurrencyInFlight() == 0; }));
  EXPECT_EQ(ingest_->Uploads().size(), 5u);
  // A full second yields two more tokens, which takes the total from five to seven.
  clock_->Advance(1s);
  ASSERT_TRUE(ingest_->WaitForUploads(7));
}

TEST_F(Upload, ConcurrencyOfOneKeepsOneUploadInFlight) {
  for (int i = 0; i < 4; ++i) Add(fmt::format("k{:02d}{:029d}", i, i), "vehicle", kT0 + std::chrono::seconds(i));
  ingest_->Script(testing::Times(4, testing::Reply{.Status = 200, .Delay = 100ms}));
  auto o = Opts();
  // The default four workers compete for one slot, so the limiter alone keeps the uploads apart.
  // With two slots, pairs would start together and the 100 ms gap between arrivals would be
  // missing.
  o.MaxConcurrency = 1;
  auto run = Start(std::move(o));
  ASSERT_TRUE(ingest_->WaitForUploads(4));
  auto ups = ingest_->Uploads();
  // Each upload starts only after the one before it was answered.
  for (std::size_t i = 1; i < ups.size(); ++i) EXPECT_GE(ups[i].At - ups[i - 1].At, 100ms) << i;
}

TEST_F(Upload, StatusCountersRefreshOnTheirPeriod) {
  Add("c0000000000000000000000000000001", "vehicle", kT0);
  auto o = Opts();
  o.IsOnline = [] { return false; };  // nothing is claimed
  o.Clock = clock_;
  o.Workers = 1;
  auto run = Start(std::move(o));
  EXPECT_EQ(run->svc->StatusSnapshot().EventsPending, 0);  // zero until the first refresh
  // The counter refresh, the blob clean-up and the offline worker sleep on the clock.
  ASSERT_TRUE(clock_->WaitForSleepers(3));
  // Matches the default refresh period. The wait for sleepers before it matters, because moving
  // the clock before the ticker waits could miss the refresh.
  clock_->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return run->svc->StatusSnapshot().EventsPending == 1; }));
  // Reports the configured worker, even though it is offline and uploads nothing.
  EXPECT_EQ(run->svc->StatusSnapshot().WorkersActive, 1);
  EXPECT_EQ(run->svc->StatusSnapshot().BlobBytesPending, 10);
  EXPECT_EQ(ingest_->Uploads().size(), 0u);
}

TEST_F(Upload, SentBlobsOlderThanTheRetentionAreCleanedAtStart) {
  std::string rel = Add("g0000000000000000000000000000001", "vehicle", kT0);
  // Marked sent without an upload, since the clean-up looks at the row and its files and needs no
  // answer from the ingest.
  ASSERT_TRUE(repo_->MarkSent(Context::Background(), "g0000000000000000000000000000001"));
  // Seven days is the default retention, and the extra second takes the row just past it.
  clock_->Advance(std::chrono::hours(24 * 7) + 1s);
  auto o = Opts();
  // Keeps the worker from claiming, so any change to the event comes from the clean-up.
  o.IsOnline = [] { return false; };
  auto run = Start(std::move(o));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(fs::path(base_) / rel); }));
  // The files and the row are changed in separate steps, so the cleared column gets a wait of its
  // own.
  EXPECT_TRUE(Eventually([&] { return Col("blob_dir", "g0000000000000000000000000000001") == "<null>"; }));
  const auto entries = audits_.Entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const testing::Recorded& r) {
    return r.Kind == "eventupload.blob_gc" && r.Payload == R"({"removed_count":1})";
  }));
}

}  // namespace
}  // namespace fp::eventupload
