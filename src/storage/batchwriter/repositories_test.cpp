// The three writers the agent builds, over the real repositories of a
// state.db: rows that fail validation or a key spoil their batch, and the
// row-by-row fallback stores the rest.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "core/timefmt.h"
#include "storage/batchwriter/batchwriter.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/entities.h"
#include "storage/repositories/test_util.h"

namespace fp::batchwriter {
namespace {

using namespace std::chrono_literals;

// Each test queues its rows first and then drains them on its own thread, so batch boundaries
// depend only on the number of rows.
class Writers : public repositories::StoreTest {
 protected:
  int64_t Count(const std::string& table) { return Int("SELECT count(*) FROM " + table); }
  // A writer over the repository as the agent builds one: batches through
  // its InsertTx, the row-by-row fallback through its Insert (whose new id,
  // where it gives one, the writer does not need).
  template <typename T, typename Repo>
  Options<T> Over(std::string name, Repo repo) {
    // The row type must be named by the caller, while the repository type is deduced. Sizes,
    // interval and clock keep their defaults; the drain needs no tick to flush.
    Options<T> o;
    o.Name = std::move(name);
    o.DB = db();
    o.Insert = [repo](storage::Tx& tx, const T& r) { return repo.InsertTx(tx, r); };
    o.Fallback = [repo](const Context& c, const T& r) -> Status {
      auto res = repo.Insert(c, r);
      // Only the error is passed on, so repositories whose insert returns a value and those that
      // return a bare status both fit the fallback's signature.
      if (!res) return Fail(res.error());
      return Ok();
    };
    o.Audit = Audit();
    return o;
  }
  // The callback keeps a pointer to the fixture, so it must not be called after the fixture is
  // gone.
  AuditFunc Audit() {
    return [this](std::string_view kind, std::string_view payload) {
      std::lock_guard lk(mu_);
      // The arguments are views, so both texts are copied to outlast the call.
      audits_.emplace_back(std::string(kind), std::string(payload));
    };
  }
  // Runs the loop with an ended context: everything queued is written
  // before it returns.
  template <typename T>
  void Drain(BatchWriter<T>& w) {
    // The loop sees the cancelled context before taking a row, so the drain writes everything. Run
    // then returns the context's error, hence the false status expected on success.
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    ASSERT_FALSE(w.Run(ctx));
  }

  // Guards the audit list while the callback appends; the tests read the list only after the drain
  // has returned.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> audits_;
  std::shared_ptr<logging::CaptureWriter> logs_ = std::make_shared<logging::CaptureWriter>();
};

TEST_F(Writers, CameraStatsRowWithoutDetectorIsDroppedAlone) {
  auto o = Over<repositories::CameraStatsRow>("camera_stats", repositories::NewCameraStats(db()));
  o.Logger = logging::Logger(logging::Level::Info, logging::Format::JSON, logs_)
                 .With({{"component", "batchwriter"}, {"writer", "camera_stats"}});
  auto w = New(std::move(o));
  for (int i = 0; i < 5; ++i) {
    repositories::CameraStatsRow r;
    r.DeviceID = "cam-1";
    // The third of five rows lacks a detector. It fails the shared transaction, then fails again
    // alone in the fallback, which stores the other four.
    r.Detector = i == 2 ? "" : "coco";
    r.SampleCount = i;
    ASSERT_TRUE(w->Submit(r));
  }
  Drain(*w);
  EXPECT_EQ(Count("camera_observation_stats"), 4);
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].first, "batchwriter.fallback");
  EXPECT_EQ(audits_[0].second,
            R"({"writer":"camera_stats","reason":"camera_stats insert: device_id + detector required","batch_size":5})");
  ASSERT_TRUE(logs_->WaitFor("batchwriter fallback insert failed", 1s));
  // The warning about the transaction is logged before the rows are retried, so the last record is
  // the one for the rejected row.
  auto rec = nlohmann::json::parse(logs_->Lines().back());
  EXPECT_EQ(rec["component"], "batchwriter");
  EXPECT_EQ(rec["error"], "camera_stats insert: device_id + detector required");
}

TEST_F(Writers, BanditRewardsGoInOneTransaction) {
  auto w = New(
      Over<repositories::BanditRewardRow>("camera_bandit_rewards", repositories::NewCameraBanditRewards(db())));
  for (int i = 0; i < 150; ++i) {
    repositories::BanditRewardRow r;
    r.DeviceID = "cam-" + std::to_string(i % 3);
    // Every row gets its own second, so no two rows share a device and start time even though only
    // three device ids are used.
    r.EpochStart = FromUnixSeconds(1740830405 + i);
    r.Reward = i / 150.0;
    ASSERT_TRUE(w->Submit(std::move(r)));
  }
  Drain(*w);
  EXPECT_EQ(Count("camera_bandit_rewards"), 150);
  // With the default batch size the 150 rows are split into transactions of 100 and 50, hence two
  // commits.
  EXPECT_EQ(w->Commits(), 2u);
  EXPECT_TRUE(audits_.empty());
}

TEST_F(Writers, EntityWithADuplicateIdFailsAloneInTheFallback) {
  auto w = New(Over<repositories::EntityBatchItem>("entities", repositories::NewEntities(db())));
  const SysTime t0 = FromUnixSeconds(1740830405);
  // The second "e1" breaks the batch of four, and the rollback also undoes the first. In the
  // fallback the first "e1", "e2" and "e3" are stored, and only the repeat is lost.
  for (const char* id : {"e1", "e2", "e1", "e3"}) {
    repositories::EntityBatchItem it;
    it.Entity = {id, "cam-1", "vehicle", t0, t0 + 1s, 2, "{}", "", {}};
    domain::EntityObservation o;
    o.EntityID = id;
    o.Role = "vehicle";
    o.Source = "coco-detection";
    o.ObservedAt = t0;
    o.Score = 0.95f;
    o.MetaJSON = "{}";
    it.Observations.push_back(o);
    ASSERT_TRUE(w->Submit(std::move(it)));
  }
  Drain(*w);
  EXPECT_EQ(Count("entities"), 3);
  // One observation for each stored entity: the rejected duplicate must not leave its own behind.
  EXPECT_EQ(Count("entity_observations"), 3);
  EXPECT_EQ(w->Written(), 3u);
  EXPECT_EQ(w->Lost(), 1u);
  ASSERT_EQ(audits_.size(), 1u);
  auto j = nlohmann::json::parse(audits_[0].second);
  EXPECT_EQ(j["writer"], "entities");
  EXPECT_EQ(j["batch_size"], 4);
  // A match at position 0 means the reason starts with this prefix; the rest of the error text is
  // left open.
  EXPECT_EQ(j["reason"].get<std::string>().rfind("entities insert: ", 0), 0u) << audits_[0].second;
}

}  // namespace
}  // namespace fp::batchwriter
