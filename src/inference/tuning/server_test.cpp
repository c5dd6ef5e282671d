/*
 * Checks the query helper, the provider that merges server recommendations with local tuning, the
 * task that fetches those recommendations, and the decoding of answers. Data runs from a scripted
 * platform reply through a tick of the task into the cache table, then through a reload into the
 * tuning the provider returns. The two fixtures build on each other: the first supplies store,
 * settable clock, failing cache and provider, the second adds the platform double and the task.
 * Since the provider answers from memory, a test that writes rows or statistics must refresh or
 * invalidate before it can expect a changed tuning.
 */
#include "inference/tuning/server.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "cindralclient/client.h"
#include "core/timefmt.h"
#include "httptransport/transport.h"
#include "inference/tuning/store_adapters.h"
#include "inference/tuning/test_platform.h"
#include "inference/tuning/test_store.h"

namespace fp::tuning {
namespace {

using namespace std::chrono_literals;
namespace repo = fp::repositories;
using testing::PlatformDouble;
using testing::Reply;

constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00:00 UTC

// The server table behind the provider, with a switch that fails reads.
class FlakyCache final : public ServerCache {
 public:
  explicit FlakyCache(repo::CameraTuningServerRepo r) : a_(std::move(r)) {}
  // Fails before touching the table, so a test can tell a provider that answers from memory from
  // one that reads the database.
  Result<std::optional<ServerCacheRow>> Get(const Context& ctx, std::string_view id) const override {
    if (fail) return Fail("database is locked");
    return a_.Get(ctx, id);
  }
  Status Upsert(const Context& ctx, const ServerCacheRow& row) const override { return a_.Upsert(ctx, row); }
  Status Dismiss(const Context& ctx, std::string_view id, SysTime until) const override {
    return a_.Dismiss(ctx, id, until);
  }
  // Consulted by Get alone: Upsert and Dismiss still reach the table while it is true. It can be
  // flipped on a cache the provider already holds.
  std::atomic<bool> fail{false};

 private:
  CameraTuningServerAdapter a_;
};

// Gives the same tuning for any camera id, so a difference from Defaults() in these tests must
// come from the server's recommendation.
class FixedLocal final : public Provider {
 public:
  Tuning For(std::string_view) const override { return local; }
  Tuning local = Defaults();
};

class ServerTuningTest : public StateDBTest {
 protected:
  void SetUp() override {
    // The lines below use store_ and clock_, so a fatal failure in the base setup has to end this
    // one too.
    ASSERT_NO_FATAL_FAILURE(StateDBTest::SetUp());
    clock_->Set(FromUnixSeconds(kNow));
    cache_ = std::make_shared<FlakyCache>(repo::NewCameraTuningServer(store_->DB()));
    stats_ = std::make_shared<CameraStatsAdapter>(repo::NewCameraStats(store_->DB(), clock_));
    // The provider gets a plain pointer to local_. That member is declared before provider_ and is
    // therefore destroyed after it; keep this order.
    provider_ = std::make_unique<ServerAwareProvider>(&local_, cache_, stats_);
    provider_->Now = clock_;
    // Reads devices_ at the time of the call, so a test may replace the camera list after setup
    // and have the next refresh use it.
    provider_->Devices = [this](const Context&) -> Result<std::vector<std::string>> { return devices_; };
  }

  // Spaces the buckets five minutes apart going back from the current time: n = 6 puts them 5, 10,
  // 15, 20, 25 and 30 minutes ago, well inside the last day.
  void AddBuckets(const std::string& id, const std::string& det, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(stats_->Insert(ctx_, Bucket(id, det, clock_->Now() - std::chrono::minutes(5 * (i + 1)), 10)));
    }
  }

  // A fresh, undismissed row received now and expiring in 24 hours. Two calls with the same
  // arguments give equal rows as long as the clock has not moved, which lets a test compare a
  // stored row with a new one.
  ServerCacheRow Row(const std::string& id, std::string json = R"({"coco_threshold":0.4})") {
    ServerCacheRow r;
    r.DeviceID = id;
    r.ClusterID = "cluster-9";
    r.RecommendedJSON = std::move(json);
    r.ReceivedAt = clock_->Now();
    r.ExpiresAt = clock_->Now() + 24h;
    return r;
  }

  std::shared_ptr<FlakyCache> cache_;
  std::shared_ptr<CameraStatsAdapter> stats_;
  FixedLocal local_;
  std::unique_ptr<ServerAwareProvider> provider_;
  std::vector<std::string> devices_ = {"cam"};
};

TEST(WithQueryParamTest, Cases) {
  // The cases fix the form of the result: existing parameters stay but come out ordered by name,
  // an old device value is replaced instead of repeated, and the value is form-encoded. In "a
  // b&c/é" the space becomes +, & becomes %26, / becomes %2F and the two UTF-8 bytes of é become
  // %C3%A9.
  struct Case {
    const char* name;
    const char* url;
    const char* value;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "http://h/x/recommend", "cam-1", "http://h/x/recommend?device=cam-1"},
           {"kept and sorted", "http://h/r?z=1&a=b", "c", "http://h/r?a=b&device=c&z=1"},
           {"replaced", "http://h/r?device=old", "new", "http://h/r?device=new"},
           {"escaped", "http://h/r", "a b&c/é", "http://h/r?device=a+b%26c%2F%C3%A9"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithQueryParam(c.url, "device", c.value), c.want);
  }
}

TEST_F(ServerTuningTest, RecommendationAppliesOnlyWhileFreshUndismissedAndSparse) {
  // The default row names only coco_threshold. The other knobs set here are expected at their
  // lower bounds, not at their default values, so a partial recommendation still replaces the
  // whole local tuning.
  const Tuning want = [] {
    Tuning t = Defaults();
    t.CocoThreshold = 0.4f;
    t.PlateThreshold = PlateBound.Min;
    t.SCRFDThreshold = SCRFDBound.Min;
    t.StackerIoU = IoUBound.Min;
    t.StackerWindow = WindowMin;
    t.PlateWindow = PlateWinMin;
    return t;
  }();
  struct Case {
    const char* name;
    std::function<void(ServerCacheRow&)> row;  // edits the cached row; null: no row
    int coco, plate;                           // statistics buckets in the last day
    bool recommended;
  };
  // Sparseness counts buckets over all detectors together: 3 coco and 2 plate make 5 and still let
  // the recommendation through, while 6 of one detector do not. The last four cases have no
  // buckets at all, so local statistics cannot be what rules their recommendation out.
  const std::vector<Case> cases = {
      {"sparse: 3 coco + 2 plate", [](ServerCacheRow&) {}, 3, 2, true},
      {"enough local statistics", [](ServerCacheRow&) {}, 6, 0, false},
      {"no row", nullptr, 0, 0, false},
      {"expired", [&](ServerCacheRow& r) { r.ExpiresAt = clock_->Now() - 1s; }, 0, 0, false},
      {"dismissed", [&](ServerCacheRow& r) { r.DismissedUntil = clock_->Now() + 24h; }, 0, 0, false},
      {"malformed", [](ServerCacheRow& r) { r.RecommendedJSON = "{not json"; }, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case (cam-0, cam-1 and so on) keeps the rows and buckets of earlier cases,
    // which stay in the same database, from affecting this one.
    const std::string id = "cam-" + std::to_string(n++);
    devices_ = {id};
    if (c.row) {
      ServerCacheRow r = Row(id);
      c.row(r);
      ASSERT_TRUE(cache_->Upsert(ctx_, r));
      // A dismissal goes through its own call, made after the upsert so that there is a row to
      // mark.
      if (r.DismissedUntil != SysTime{}) {
        ASSERT_TRUE(cache_->Dismiss(ctx_, id, r.DismissedUntil));
      }
    }
    AddBuckets(id, "coco", c.coco);
    AddBuckets(id, "plate", c.plate);
    // Must come after the row and the buckets are written, as For answers from what the last load
    // found.
    provider_->Refresh(ctx_);
    EXPECT_EQ(provider_->For(id), c.recommended ? want : Defaults());
  }
}

TEST_F(ServerTuningTest, AnswersFromMemoryUntilInvalidated) {
  // Loads the camera once with a good database; the rest of the test changes the store underneath
  // and checks which calls make that visible.
  ASSERT_TRUE(cache_->Upsert(ctx_, Row("cam")));
  provider_->Refresh(ctx_);
  ASSERT_EQ(provider_->For("cam").CocoThreshold, 0.4f);

  // A failing or slow database is never asked on the frame path, and a
  // reload that fails keeps the camera on what it had.
  cache_->fail = true;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(provider_->For("cam").CocoThreshold, 0.4f);
  // This reload hits the failing Get. The value loaded earlier has to survive it, or a short
  // database error would switch a camera's thresholds.
  provider_->Invalidate(ctx_, "cam");
  EXPECT_EQ(provider_->For("cam").CocoThreshold, 0.4f);
  cache_->fail = false;

  // The camera tuned itself meanwhile: only a reload shows it.
  AddBuckets("cam", "face", 6);
  EXPECT_EQ(provider_->For("cam").CocoThreshold, 0.4f);
  provider_->Invalidate(ctx_, "cam");
  EXPECT_EQ(provider_->For("cam"), Defaults());

  // Expiry needs no reload: it is judged on the clock at each read.
  provider_->SparseThreshold = 100;
  provider_->Invalidate(ctx_, "cam");
  EXPECT_EQ(provider_->For("cam").CocoThreshold, 0.4f);
  // The row expires 24 hours after it was received, so 25 hours put the clock past it. No
  // Invalidate follows, so the change has to come from For itself.
  clock_->Advance(25h);
  EXPECT_EQ(provider_->For("cam"), Defaults());
}

TEST_F(ServerTuningTest, CachedProviderInvalidationReachesTheServerView) {
  repo::CameraTuningRepo tuning_repo = repo::NewCameraTuning(store_->DB(), clock_);
  CameraTuningAdapter tuning_store(tuning_repo);
  auto cached = NewCachedProvider(ctx_, tuning_store);
  ASSERT_TRUE(cached);
  // A second provider, layered over the cached one instead of local_. It is given no device list
  // and is not refreshed, so the invalidation of a single camera is what loads the row.
  ServerAwareProvider p(cached->get(), cache_, stats_);
  p.Now = clock_;
  (*cached)->OnInvalidate([&p](const Context& c, std::string_view id) { p.Invalidate(c, id); });
  // Written straight to the table, which tells neither provider; hence the defaults on the next
  // line.
  ASSERT_TRUE(cache_->Upsert(ctx_, Row("cam")));
  EXPECT_EQ(p.For("cam"), Defaults());  // not loaded yet
  (*cached)->Invalidate(ctx_, "cam");    // the auto-tuner or the console wrote
  EXPECT_EQ(p.For("cam").CocoThreshold, 0.4f);
}

// The recommendations task against the platform double, through the
// agent's platform client.
class RecommendationsTest : public ServerTuningTest {
 protected:
  // Builds the task on top of the provider fixture. The agent id holds a space on purpose, so that
  // a path built without escaping would show up in the request target.
  void SetUp() override {
    ServerTuningTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(net_.Start("es 1"));
    platform_ = net_.Double.get();
    client_ = net_.Client;
    writer_ = std::make_shared<logging::CaptureWriter>();
    RecommendationsDeps deps;
    deps.AgentID = [] { return std::string("es 1"); };
    deps.Cache = cache_;
    deps.Devices = [this](const Context&) -> Result<std::vector<std::string>> { return devices_; };
    deps.Call = net_.Call();
    // Ignores the camera it is passed: the same path serves all cameras, and the device is added
    // later as a query parameter.
    deps.RecommendURL = [path = client_->AgentPath("tuning/recommend")](std::string_view) { return path; };
    deps.Logger = *logging::New("debug", "text", writer_);
    deps.Now = clock_;
    // Evaluated when the task asks, so a test can open the breaker after the task has been built.
    deps.SkippedByBreaker = [this] { return breaker_open_.load(); };
    deps.Audit = [this](std::string_view kind, std::string_view payload) {
      audits_.emplace_back(std::string(kind), std::string(payload));
    };
    // Lent, not owned. provider_ lives in the base fixture, whose members are destroyed after
    // those of this class, so it outlives rec_.
    deps.Provider = provider_.get();
    posteriors_ = std::make_shared<CameraBanditPosteriorsAdapter>(repo::NewCameraBanditPosteriors(store_->DB(), clock_));
    deps.Posteriors = posteriors_;
    rec_ = std::make_unique<Recommendations>(std::move(deps));
  }

  // A failed read and a missing row both come back as nullopt, but the failed read also marks the
  // test as failed, so the two cannot be confused.
  std::optional<ServerCacheRow> Cached(const std::string& id) {
    auto got = cache_->Get(ctx_, id);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  EnrolledPlatform net_;
  PlatformDouble* platform_ = nullptr;
  std::shared_ptr<cindralclient::Client> client_;
  std::shared_ptr<logging::CaptureWriter> writer_;
  std::atomic<bool> breaker_open_{false};
  std::vector<std::pair<std::string, std::string>> audits_;
  // Its callbacks use this fixture's devices_, breaker_open_ and audits_. All of them are declared
  // earlier and so are still alive when the task is destroyed.
  std::unique_ptr<Recommendations> rec_;
  std::shared_ptr<CameraBanditPosteriorsAdapter> posteriors_;
};

TEST_F(RecommendationsTest, AnswerLandsInTheCacheAndInTheKnobs) {
  platform_->SetRecommendation("cam", R"({"schema_version":1,"device_id":"cam","cluster_id":"c-7",)"
                                      R"("cluster_confidence":0.8,"rationale":"similar cameras",)"
                                      R"("recommended_tuning":{"coco_threshold":0.45,"plate_threshold":0.6,)"
                                      R"("scrfd_threshold":0.55,"stacker_iou":0.35,"stacker_window_ms":2000,)"
                                      R"("plate_window_ms":2500}})");
  rec_->Tick(ctx_);
  // The stored row is checked field by field: the tuning object is kept as compact JSON with its
  // knobs in the order sent, and since the answer gives no expiry the row gets seven days from the
  // current time.
  auto row = Cached("cam");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ClusterID, "c-7");
  EXPECT_EQ(row->Rationale, "similar cameras");
  EXPECT_EQ(row->RecommendedJSON, R"({"coco_threshold":0.45,"plate_threshold":0.6,"scrfd_threshold":0.55,)"
                                  R"("stacker_iou":0.35,"stacker_window_ms":2000,"plate_window_ms":2500})");
  EXPECT_EQ(row->ExpiresAt, clock_->Now() + std::chrono::hours(24 * 7));  // no expires_at

  // The tick reloaded the provider: the detectors now read the recommendation.
  const Tuning t = provider_->For("cam");
  EXPECT_EQ(t.CocoThreshold, 0.45f);
  EXPECT_EQ(t.StackerWindow, 2000ms);

  // The request: bearer credential of the platform client, the agent id as
  // one escaped path segment and as X-Agent-Id, the camera in the query.
  auto reqs = platform_->Http().Requests("GET", PlatformDouble::kRecommend);
  // Guards the call to back() below, which is undefined on an empty list.
  ASSERT_FALSE(reqs.empty());
  const auto& last = reqs.back();
  EXPECT_EQ(last.Header("Authorization"), "Bearer " + platform_->AccessToken());
  EXPECT_EQ(last.Target, "/v1/sensors/edge-servers/es%201/tuning/recommend?device=cam");
  EXPECT_EQ(last.Header("X-Agent-Id"), "es 1");
}

// A recommended window too large for a nanosecond count reaches the
// detectors as the maximum, not wrapped to some other value.
TEST_F(RecommendationsTest, HugeRecommendedWindowsClampToTheMaximum) {
  // Both windows break a naive conversion. 9300000000000 ms is 9.3e18 ns, just above the signed
  // 64-bit limit of about 9.22e18. 18446744073709551615 is 2^64 - 1 and does not fit a signed
  // 64-bit integer even before scaling.
  platform_->SetRecommendation("cam", R"({"recommended_tuning":{"coco_threshold":0.45,)"
                                      R"("stacker_window_ms":9300000000000,"plate_window_ms":18446744073709551615}})");
  rec_->Tick(ctx_);
  auto row = Cached("cam");
  ASSERT_TRUE(row);
  const Tuning t = provider_->For("cam");
  // An ordinary knob in the same answer keeps its value, so one extreme number does not discard
  // the rest.
  EXPECT_EQ(t.CocoThreshold, 0.45f);
  EXPECT_EQ(t.StackerWindow, WindowMax);
  EXPECT_EQ(t.PlateWindow, PlateWinMax);
}

// The platform's warm start seeds the arms the camera has not learned; what
// it has learned stays, and entries outside the arms or the weights are
// skipped.
TEST_F(RecommendationsTest, WarmStartSeedsOnlyUnlearnedArms) {
  // Alpha 5 and beta 2 mark an arm with evidence of its own, while 1 and 1 is the flat prior of an
  // arm that has learned nothing yet. The warm start may overwrite the second but not the first.
  ASSERT_TRUE(posteriors_->Upsert(ctx_, BanditPosteriorRecord{"cam", "coco_threshold", 0.3, 5, 2, clock_->Now()}));
  ASSERT_TRUE(posteriors_->Upsert(ctx_, BanditPosteriorRecord{"cam", "stacker_iou", 0.4, 1, 1, clock_->Now()}));
  platform_->SetRecommendation(
      "cam", R"({"recommended_tuning":{"coco_threshold":0.4},"recommended_bandit_warmstart":{)"
             R"("coco_threshold":{"arm_value":0.3,"alpha":40,"beta":3},)"            // learned: kept
             R"("stacker_iou":{"arm_value":0.4,"alpha":9,"beta":2},)"                // flat prior: seeded
             R"("motion_threshold":{"arm_value":30.0000001,"alpha":7,"beta":1},)"   // nearest arm: seeded
             R"("plate_threshold":{"arm_value":0.45,"alpha":7,"beta":1},)"          // no such arm
             R"("scrfd_threshold":{"arm_value":0.5,"alpha":5000,"beta":1},)"        // too heavy
             R"("stacker_window_ms":{"arm_value":1500,"alpha":0.5,"beta":1},)"      // below the prior
             R"("no_such_knob":{"arm_value":1,"alpha":2,"beta":2}}})");
  rec_->Tick(ctx_);
  auto rows = posteriors_->GetAll(ctx_, "cam");
  ASSERT_TRUE(rows);
  // Keyed by knob and exact arm value. The platform sends 30.0000001 for motion_threshold, and the
  // lookup under 30 matches only if the arm's own value was stored in its place.
  std::map<std::pair<std::string, double>, std::pair<double, double>> got;
  for (const auto& r : *rows) got[{r.Knob, r.ArmValue}] = {r.Alpha, r.Beta};
  const std::map<std::pair<std::string, double>, std::pair<double, double>> want = {
      {{"coco_threshold", 0.3}, {5, 2}},
      {{"stacker_iou", 0.4}, {9, 2}},
      {{"motion_threshold", 30}, {7, 1}},
  };
  // Comparing whole maps also proves that the rejected entries left no rows behind.
  EXPECT_EQ(got, want);
  // Skipped warm-start entries do not cost the camera its tuning: the answer is cached all the
  // same.
  EXPECT_TRUE(Cached("cam"));
}

TEST_F(RecommendationsTest, FailuresKeepTheCachedRow) {
  ASSERT_TRUE(cache_->Upsert(ctx_, Row("cam")));
  struct Case {
    const char* name;
    Reply reply;
    const char* logged;  // in the debug record of the failed fetch
  };
  // A 404 is a valid answer meaning there is no recommendation, so Fetch succeeds with an empty
  // value; the other replies are errors. The oversized body exceeds kMaxPlatformBody by no more
  // than the 16 bytes of JSON around its text.
  const std::vector<Case> cases = {
      {"no recommendation", Reply::JSON(404, R"({"title":"none"})"), nullptr},
      {"server error", Reply::JSON(500, R"({"title":"boom"})"), "recommend: unexpected status 500"},
      {"not JSON", Reply::JSON(200, "<html>"), "decode:"},
      {"oversized", Reply::JSON(200, R"({"rationale":")" + std::string(kMaxPlatformBody, 'x') + R"("})"),
       "decode: recommend response larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->Http().Script("GET", PlatformDouble::kRecommend, {c.reply});
    auto got = rec_->Fetch(ctx_, "cam");
    if (c.logged) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.logged), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
    }
    rec_->Tick(ctx_);
    // Equality with a new Row works because the clock stands still in this test, so the received
    // and expiry times agree as well.
    EXPECT_EQ(Cached("cam"), Row("cam"));
  }
}

TEST_F(RecommendationsTest, DismissedCameraAndOpenBreakerSendNothing) {
  ASSERT_TRUE(cache_->Upsert(ctx_, Row("cam")));
  ASSERT_TRUE(cache_->Dismiss(ctx_, "cam", clock_->Now() + 24h));
  rec_->Tick(ctx_);
  EXPECT_EQ(platform_->Http().Count("GET", PlatformDouble::kRecommend), 0u);

  breaker_open_ = true;
  // A camera without a row or dismissal. Had the list stayed on "cam", its dismissal alone would
  // explain the silence and the breaker would go untested.
  devices_ = {"other"};
  rec_->Tick(ctx_);
  EXPECT_EQ(platform_->Http().Count("GET", PlatformDouble::kRecommend), 0u);
  // The count covers both ticks: the open breaker leaves one audit entry and the dismissed camera
  // none.
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].first, "tuning.recommendations.skipped_circuit_open");
  EXPECT_EQ(audits_[0].second, "{}");
}

TEST(RecommendDecodeTest, ExpiryAndZeroTime) {
  auto r = DecodeRecommendResponse(R"({"expires_at":"2026-01-08T00:00:00Z","recommended_tuning":{}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(UnixSeconds(r->ExpiresAt), kNow + 7 * 24 * 3600);
  // The year 1 timestamp stands for no expiry and decodes to the empty SysTime, the same value as
  // a field that was left out.
  auto zero = DecodeRecommendResponse(R"({"expires_at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->ExpiresAt, SysTime{});
  // An empty expiry is replaced by the reception time plus the default: 1767225600 + 604800 =
  // 1767830400, seven days later.
  const ServerCacheRow row = BuildCacheRow("cam", *zero, FromUnixSeconds(kNow), kDefaultRecommendationExpiry);
  EXPECT_EQ(UnixSeconds(row.ExpiresAt), kNow + 7 * 24 * 3600);
  // Valid JSON is not enough; the top level has to be an object.
  EXPECT_FALSE(DecodeRecommendResponse("[1]"));
}

// The platform's texts and documents are outside input: a rationale is kept
// only to its bound, and an answer nested past the bound is refused unread.
TEST(RecommendDecodeTest, RationaleIsCutAndDeepAnswersAreRefused) {
  const std::string long_text(5000, 'r');
  auto r = DecodeRecommendResponse(R"({"rationale":")" + long_text + R"("})");
  ASSERT_TRUE(r) << r.error().Text();
  // The text is plain ASCII, so a cut at a byte count cannot split a character and a simple prefix
  // is the right expectation.
  EXPECT_EQ(r->Rationale, long_text.substr(0, kMaxRationaleBytes));
  // The 400000 brackets stay below the body limit of 1048576 bytes, so it is the nesting bound
  // that has to refuse this answer.
  auto deep = DecodeRecommendResponse(R"({"recommended_tuning":{"x":)" + std::string(200000, '[') +
                                      std::string(200000, ']') + "}}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "decode: JSON nested deeper than 64 levels");
}

}  // namespace
}  // namespace fp::tuning
