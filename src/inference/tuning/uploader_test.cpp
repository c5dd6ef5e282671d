/*
 * Checks the tuning upload at two levels. The formatting functions are called directly with
 * hand-made values, while the Uploader runs against the platform double and a database filled by
 * the fixture. One test clock drives the uploader and the repositories, so window ends, back-off
 * and file ages move only when a test advances it. The uploader tests mostly call Tick and then
 * look at the bodies the double accepted, the files left in the buffer directory and the captured
 * log lines. The camera list is read anew whenever the uploader asks for it, so a test may change
 * devices_ between ticks.
 */
#include "inference/tuning/uploader.h"

#include <gtest/gtest.h>

#include "domain/records.h"
#include "storage/repositories/events.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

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
namespace fs = std::filesystem;
namespace repo = fp::repositories;
using testing::PlatformDouble;

constexpr int64_t kUploadNow = 1767225600;  // 2026-01-01 00:00:00 UTC

TEST(UploaderFormatTest, FileNamesKeepLookalikeIdsApart) {
  EXPECT_EQ(SafeFilenameSegment(""), "anon");
  // The space, the slash and the two-byte letter each become one underscore, so the name ends in
  // two of them and not three.
  EXPECT_EQ(SafeFilenameSegment("cam 7/\xCE\xB2"), "cam_7__");
  // 0xFF cannot begin a UTF-8 sequence, so it is replaced alone and the hyphen behind it survives.
  EXPECT_EQ(SafeFilenameSegment("a\xFF-b"), "a_-b");
  const SysTime t = FromUnixSeconds(kUploadNow);
  const std::string a = BufferFilename("cam 7/\xCE\xB2", t);
  // Only the two ends of the name are pinned: the readable id in front and the window end behind.
  // The digest stands between them.
  EXPECT_TRUE(a.starts_with("cam_7__-")) << a;
  EXPECT_TRUE(a.ends_with("_1767225600.json")) << a;
  // "cam/1" and "cam:1" sanitise alike; their reports must not overwrite
  // each other.
  EXPECT_NE(BufferFilename("cam/1", t), BufferFilename("cam:1", t));
  // The name depends on the id and the window end alone, so the same report maps to the same file
  // each time.
  EXPECT_EQ(BufferFilename("cam/1", t), BufferFilename("cam/1", t));
}

TEST(UploaderFormatTest, SourcesAndSummary) {
  struct Case {
    const char* reason;
    const char* want;
  };
  // What stands before the colon is decisive: "policy:bandit" mentions the bandit and still counts
  // as default. Under "auto:", a bandit reason wins even with another reason listed after it, and
  // "auto:bootstrap" falls to rules.
  for (const auto& c : std::vector<Case>{{"", "default"},
                                         {"manual:locked", "manual"},
                                         {"auto:bandit.coco_threshold", "bandit"},
                                         {"auto:bandit.warmup,high_dedup_rate", "bandit"},
                                         {"auto:bootstrap", "rules"},
                                         {"scene:parking", "default"},
                                         {"policy:bandit", "default"}}) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(ClassifySource(c.reason), c.want);
  }
  std::vector<StatsBucket> coco;
  // The rates are out of order on purpose, so the percentiles have to sort them. The p95 is 5, a
  // rate that was observed; linear interpolation between the two highest would give 4.8.
  for (double f : {5, 1, 4, 2, 3}) {
    StatsBucket b;
    b.FPSObserved = f;
    coco.push_back(b);
  }
  auto [p50, p95] = FPSPercentiles(coco);
  EXPECT_EQ(p50, 3);
  EXPECT_EQ(p95, 5);
}

TEST(UploaderFormatTest, ValidPlateRateComesFromTheReadingsOrIsZero) {
  const SysTime from = FromUnixSeconds(kUploadNow);
  // Builds a reward epoch from its end time and its signals. The signals_available list, not the
  // valid_plate number, tells whether the epoch read a plate.
  auto reward = [&](int64_t at, const char* sub) {
    BanditRewardRecord r;
    r.EpochEnd = FromUnixSeconds(at);
    r.SubSignalsJSON = sub;
    return r;
  };
  const std::vector<BanditRewardRecord> rewards = {
      reward(kUploadNow + 600, R"({"valid_plate":0.5,"signals_available":["valid_plate"]})"),
      reward(kUploadNow + 300, R"({"valid_plate":0,"signals_available":["recall_proxy"]})"),  // no plate read
      reward(kUploadNow + 200, R"({"valid_plate":1,"signals_available":["recall_proxy","valid_plate"]})"),
      reward(kUploadNow - 300, R"({"valid_plate":0,"signals_available":["valid_plate"]})"),  // before the window
  };
  // Only the first and third epochs count: (0.5 + 1) / 2 = 0.75. Averaging in the second one's 0
  // would give 0.5, so a zero without a reading must stay out of the mean.
  EXPECT_EQ(ValidPlateRateOf(rewards, from), 0.75f);
  // No reading gives no value here, which keeps it distinct from a window whose readings were all
  // invalid. It turns into 0 only in the JSON.
  EXPECT_EQ(ValidPlateRateOf({rewards[1]}, from), std::nullopt);

  // No stored row is passed, so the tuning source and values checked further down are those of a
  // camera that was never tuned.
  UploadEnvelope e = BuildUploadEnvelope("es-1", "cam", from - 6h, from, std::nullopt,
                                         SummariseStats({}, {}, {}, 0, 6, std::nullopt), {});
  auto j = nlohmann::json::parse(EncodeEnvelope(e));
  // Every key of the summary is sent; without a source the rate is 0.
  EXPECT_EQ(j["stats_summary"]["valid_plate_rate"], 0);
  // Ten keys, one for each field of StatsSummary. A new field has to be counted here too.
  EXPECT_EQ(j["stats_summary"].size(), 10u);
  // Without rewards, the newest plate bucket: the share its readings did
  // not mark invalid.
  StatsBucket plate;
  plate.InvalidRate = 0.25;
  // 1 - 0.25 = 0.75. The next line shows that a rate taken from rewards wins over this fallback.
  EXPECT_EQ(SummariseStats({}, {plate}, {}, 0, 6, std::nullopt).ValidPlateRate, 0.75f);
  EXPECT_EQ(SummariseStats({}, {plate}, {}, 0, 6, 0.5f).ValidPlateRate, 0.5f);
  EXPECT_EQ(SummariseStats({}, {}, {}, 12, 6, std::nullopt).EventsPerHour, 2.0f);
  EXPECT_EQ(j["tuning_source"], "default");
  // The printed text is compared because a float 0.3 widened to double would print as
  // 0.30000001192092896, which a comparison with a tolerance would let pass.
  EXPECT_EQ(j["current_tuning"]["stacker_iou"].dump(), "0.3");
  e.Stats.ValidPlateRate = 0.75f;
  e.Posterior["coco_threshold"] = PosteriorSummary{{0.2, 0.25}, {0.5, 0.75}};
  // The start is checked as raw text since nlohmann::json sorts object keys when it parses, which
  // would hide a change in the order sent.
  const std::string text = EncodeEnvelope(e);
  EXPECT_TRUE(text.starts_with(R"({"agent_id":"es-1","device_id":"cam","schema_version":1,)"
                               R"("captured_window":{"from":"2025-12-31T18:00:00Z","to":"2026-01-01T00:00:00Z"},)"))
      << text;
  j = nlohmann::json::parse(text);
  EXPECT_EQ(j["stats_summary"]["valid_plate_rate"], 0.75);
  EXPECT_EQ(j["bandit_posterior_summary"]["coco_threshold"]["arm_means"][1], 0.75);
}

// The uploader against the platform double, over a real state.db.
class UploaderTest : public StateDBTest {
 protected:
  // The fatal-failure wrappers are needed because a failed ASSERT inside a called function returns
  // from that function only; without them the setup would go on half built.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StateDBTest::SetUp());
    clock_->Set(FromUnixSeconds(kUploadNow));
    tuning_ = std::make_shared<CameraTuningAdapter>(repo::NewCameraTuning(store_->DB(), clock_));
    stats_ = std::make_shared<CameraStatsAdapter>(repo::NewCameraStats(store_->DB(), clock_));
    ASSERT_NO_FATAL_FAILURE(net_.Start("es-1"));
    platform_ = net_.Double.get();
    client_ = net_.Client;
    writer_ = std::make_shared<logging::CaptureWriter>();
    buffer_ = dir_.file("server-tuning/pending");

    UploaderDeps deps;
    deps.AgentID = [] { return std::string("es-1"); };
    deps.TuningStore = tuning_;
    deps.Stats = stats_;
    deps.Events = [events = repo::NewEvents(store_->DB(), clock_)](const Context& c, std::string_view id,
                                                                   Duration window) {
      return events.CapturedByDeviceLastWindow(c, id, window);
    };
    // Captures the fixture and not a copy of the list, so a later change to devices_ reaches the
    // uploader.
    deps.Devices = [this](const Context&) -> Result<std::vector<std::string>> { return devices_; };
    deps.Call = net_.Call();
    deps.UploadURL = [path = client_->AgentPath("tuning/upload")](std::string_view) { return path; };
    deps.Enabled = true;
    deps.BufferDir = buffer_;
    deps.Logger = *logging::New("debug", "text", writer_);
    deps.Now = clock_;
    up_ = std::make_unique<Uploader>(std::move(deps));

    // Each camera gets a tuning row and one coco bucket that starts an hour ago, inside the
    // six-hour window. Its rate of 4 is what the report test expects as the p50.
    for (const auto& id : devices_) {
      StoredTuning row = ToStored(Defaults());
      row.DeviceID = id;
      ASSERT_TRUE(tuning_->Upsert(ctx_, row, "auto:bootstrap"));
      StatsBucket b = Bucket(id, "coco", clock_->Now() - 1h, 10);
      b.FPSObserved = 4;
      ASSERT_TRUE(stats_->Insert(ctx_, b));
    }
  }

  // The names are sorted because directory order is unspecified. The error code overload makes a
  // buffer directory that does not exist yet count as empty instead of throwing.
  std::vector<std::string> Pending() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(buffer_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<CameraTuningAdapter> tuning_;
  std::shared_ptr<CameraStatsAdapter> stats_;
  EnrolledPlatform net_;
  PlatformDouble* platform_ = nullptr;
  std::shared_ptr<cindralclient::Client> client_;
  std::shared_ptr<logging::CaptureWriter> writer_;
  std::string buffer_;
  std::vector<std::string> devices_ = {"cam-a", "cam-b"};
  // Declared last so that it is destroyed first, while the members its callbacks refer to still
  // exist.
  std::unique_ptr<Uploader> up_;
};

TEST_F(UploaderTest, ReportReachesThePlatformWithTheBearer) {
  // cam-a captured 12 events in the 6 hours of the window, one before it.
  auto events = repo::NewEvents(store_->DB(), clock_);
  for (int i = 0; i < 13; ++i) {
    domain::Event e;
    e.ID = "ev-" + std::to_string(i);
    e.DeviceID = "cam-a";
    e.Kind = "vehicle";
    // The first twelve events lie 1 to 221 minutes back, within the 360 of the window; the
    // thirteenth lies 7 hours back. The rate is therefore 12 / 6 = 2 per hour.
    e.CapturedAt = clock_->Now() - (i < 12 ? std::chrono::minutes(20 * i + 1) : 7h);
    e.PayloadJSON = "{}";
    e.Status = domain::kEventPending;
    ASSERT_TRUE(events.Insert(ctx_, e));
  }
  up_->Tick(ctx_);
  auto uploads = platform_->TuningUploads();
  ASSERT_EQ(uploads.size(), 2u);
  auto j = nlohmann::json::parse(uploads[0]);
  EXPECT_EQ(j["agent_id"], "es-1");
  EXPECT_EQ(j["device_id"], "cam-a");
  EXPECT_EQ(j["stats_summary"]["fps_observed_p50"], 4);
  EXPECT_EQ(j["stats_summary"]["events_per_hour"], 2);
  EXPECT_EQ(j["stats_summary"]["valid_plate_rate"], 0);  // no plate read: 0, and sent
  EXPECT_EQ(nlohmann::json::parse(uploads[1])["stats_summary"]["events_per_hour"], 0);
  auto reqs = platform_->Http().Requests("POST", PlatformDouble::kTuningUpload);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer " + platform_->AccessToken());
  EXPECT_EQ(reqs.back().Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs.back().Path, "/v1/sensors/edge-servers/es-1/tuning/upload");
  EXPECT_TRUE(Pending().empty());
}

TEST_F(UploaderTest, PlatformDownBuffersAndFlushesOldestFirstWhenBack) {
  platform_->SetTuningDown(true);
  up_->Tick(ctx_);
  EXPECT_EQ(Pending().size(), 2u);
  EXPECT_EQ(writer_->Count("uploader: POST failed; envelope buffered"), 2);

  // Within the back-off nothing is tried; after it the reports fail again
  // and pile up under new window ends.
  clock_->Advance(30min);
  up_->Tick(ctx_);
  EXPECT_EQ(Pending().size(), 2u);
  // This lands 6.5 hours after the first failure, past the one-hour back-off. Both cameras fail
  // again with a new window end, so two files join the first two.
  clock_->Advance(6h);
  up_->Tick(ctx_);
  EXPECT_EQ(Pending().size(), 4u);
  EXPECT_TRUE(platform_->TuningUploads().empty());

  platform_->SetTuningDown(false);
  clock_->Advance(6h);
  up_->Tick(ctx_);
  EXPECT_TRUE(Pending().empty());
  auto uploads = platform_->TuningUploads();
  // The first live report that succeeds triggers the flush before the second camera's turn. Index
  // 0 is cam-a's live report, 1 to 4 are the pending ones and 5 is cam-b's live report.
  ASSERT_EQ(uploads.size(), 6u);  // two live reports, four re-sent
  std::vector<std::string> flushed_ends;
  for (size_t i = 1; i < 5; ++i) {
    flushed_ends.push_back(nlohmann::json::parse(uploads[i])["captured_window"]["to"].get<std::string>());
  }
  EXPECT_TRUE(std::is_sorted(flushed_ends.begin(), flushed_ends.end()));
  EXPECT_EQ(flushed_ends.front(), FormatRFC3339(FromUnixSeconds(kUploadNow)));
}

// A pending file is whole or absent: a write the file system cuts short
// (here at 64 bytes, as a full disk would; the last bytes go out only when
// the file is closed) leaves nothing for a later flush to send truncated.
TEST_F(UploaderTest, AFailedBufferWriteLeavesNoPendingFile) {
  auto env = up_->BuildEnvelope(ctx_, "cam-a", clock_->Now());
  ASSERT_TRUE(env);
  // The report must be longer than the limit, or the write would succeed and the test would prove
  // nothing.
  ASSERT_GT(EncodeEnvelope(*env).size(), 64u);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard limit again
  // afterwards.
  small.rlim_cur = 64;
  auto* const former = signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  // The limit holds for the whole process, so it encloses the one write and is lifted before the
  // checks, whose own output may go to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  up_->BufferEnvelope(*env);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, former);
  EXPECT_TRUE(Pending().empty()) << ::testing::PrintToString(Pending());
  EXPECT_EQ(writer_->Count("uploader: buffer write failed"), 1) << writer_->Text();
  // With room again the same report is kept whole.
  up_->BufferEnvelope(*env);
  ASSERT_EQ(Pending().size(), 1u);
  std::ifstream in(fs::path(buffer_) / Pending()[0], std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, EncodeEnvelope(*env));
}

TEST_F(UploaderTest, BackoffGrowsOneTwoFourFour) {
  const SysTime t0 = clock_->Now();
  Duration want[] = {1h, 2h, 4h, 4h};
  SysTime now = t0;
  // Each pass moves on 6 hours, more than the longest wait, so every failure comes after the
  // previous back-off has run out. An attempt is refused one second before the wait ends and
  // allowed exactly at its end.
  for (Duration w : want) {
    up_->RecordFailure("cam-a", now);
    EXPECT_FALSE(up_->ShouldAttempt("cam-a", now + w - 1s));
    EXPECT_TRUE(up_->ShouldAttempt("cam-a", now + w));
    now += 6h;
  }
  up_->RecordSuccess("cam-a");
  // t0 lies before every next attempt recorded above, so this passes only if the success cleared
  // the back-off entirely.
  EXPECT_TRUE(up_->ShouldAttempt("cam-a", t0));
}

TEST_F(UploaderTest, StaleFilesGoWhenANewOneIsBuffered) {
  platform_->SetTuningDown(true);
  devices_ = {"cam-a"};
  up_->Tick(ctx_);
  ASSERT_EQ(Pending().size(), 1u);
  const fs::path old = fs::path(buffer_) / Pending()[0];
  // Kept 8 days ago (by the uploader's clock).
  clock_->Advance(8 * 24h);
  // The file system stamped the file with the system's time, not the test clock's, so its age is
  // set by hand: 192 hours against a limit of 168.
  fs::last_write_time(old, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                               clock_->Now() - 8 * 24h)));
  up_->Tick(ctx_);
  auto left = Pending();
  // The failed tick wrote one new file and removed the old one, so the count alone would not tell
  // them apart; the name check does.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], old.filename().string());
  EXPECT_EQ(fs::status(buffer_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(buffer_) / left[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UploaderTest, SwitchedOffDoesNothing) {
  // The stores, the statistics and the clock are left unset: Tick has to stop at the switch before
  // it needs them.
  UploaderDeps deps;
  deps.Enabled = false;
  deps.Devices = [this](const Context&) -> Result<std::vector<std::string>> { return devices_; };
  deps.Call = net_.Call();
  deps.UploadURL = [path = client_->AgentPath("tuning/upload")](std::string_view) { return path; };
  deps.BufferDir = buffer_;
  Uploader off(std::move(deps));
  off.Tick(ctx_);
  EXPECT_EQ(platform_->Http().Count("POST", PlatformDouble::kTuningUpload), 0u);
  EXPECT_TRUE(Pending().empty());
}

}  // namespace
}  // namespace fp::tuning
