#include "inference/tuning/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "inference/tuning/store_adapters.h"
#include "inference/tuning/test_store.h"

namespace fp::tuning {
namespace {

using std::chrono::milliseconds;

class ProviderTest : public StateDBTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StateDBTest::SetUp());
    adapter_.emplace(repositories::NewCameraTuning(store_->DB()));
  }
  void Put(const StoredTuning& t) { ASSERT_TRUE(adapter_->Upsert(ctx_, t, "manual")); }

  std::optional<CameraTuningAdapter> adapter_;
};

// Wraps a real store and fails on demand.
class FlakyStore final : public Store {
 public:
  explicit FlakyStore(const Store& inner) : inner_(inner) {}
  Result<StoredTuning> Get(const Context& ctx, std::string_view id) const override {
    if (fail) return Fail("disk I/O error");
    return inner_.Get(ctx, id);
  }
  Result<std::vector<StoredTuning>> List(const Context& ctx) const override {
    if (fail) return Fail("disk I/O error");
    return inner_.List(ctx);
  }
  std::atomic<bool> fail{false};

 private:
  const Store& inner_;
};

// Wraps a real store; the first Get after `hold` is set reads the row, then
// waits until released, like a read stalled behind a busy database.
class StallingStore final : public Store {
 public:
  explicit StallingStore(const Store& inner) : inner_(inner) {}
  Result<StoredTuning> Get(const Context& ctx, std::string_view id) const override {
    auto row = inner_.Get(ctx, id);
    std::unique_lock lk(mu_);
    if (hold_) {
      hold_ = false;
      stalled_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    return row;
  }
  Result<std::vector<StoredTuning>> List(const Context& ctx) const override { return inner_.List(ctx); }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  bool WaitStalled() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return stalled_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const Store& inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool hold_ = false, stalled_ = false, released_ = false;
};

TEST_F(ProviderTest, OlderReadFinishingLastNeverReplacesANewerOne) {
  Put({"cam-a", false, 0.3, 0.5, 0.5, 0.3, 1500, 2000, {}, "", "", ""});
  StallingStore store(*adapter_);
  auto p = NewCachedProvider(ctx_, store);
  ASSERT_TRUE(p);
  CachedProvider& prov = **p;
  std::atomic<int> hooked{0};
  prov.OnInvalidate([&](const Context&, std::string_view id) {
    EXPECT_EQ(id, "cam-a");
    ++hooked;
  });

  store.Hold();
  std::jthread slow([&] { prov.Invalidate(ctx_, "cam-a"); });  // reads 0.3, then stalls
  ASSERT_TRUE(store.WaitStalled());
  Put({"cam-a", false, 0.45, 0.5, 0.5, 0.3, 1500, 2000, {}, "", "", ""});
  prov.Invalidate(ctx_, "cam-a");
  EXPECT_EQ(prov.For("cam-a").CocoThreshold, 0.45f);
  store.Release();
  slow.join();
  EXPECT_EQ(prov.For("cam-a").CocoThreshold, 0.45f);
  EXPECT_EQ(hooked, 2);
}

TEST_F(ProviderTest, LoadsStoredRowsClampedAndDefaultsOtherwise) {
  Put({"cam-a", false, 0.9, 0.4, 0.4, 0.2, 10000, 3000, {}, "", "", ""});
  auto p = NewCachedProvider(ctx_, *adapter_);
  ASSERT_TRUE(p) << p.error().Text();
  const Tuning a = (*p)->For("cam-a");
  EXPECT_EQ(a.CocoThreshold, 0.6f);
  EXPECT_EQ(a.PlateThreshold, 0.4f);
  EXPECT_EQ(a.StackerWindow, milliseconds(5000));
  EXPECT_EQ(a.PlateWindow, milliseconds(3000));
  EXPECT_EQ(a.MotionThreshold, 25.0f);
  EXPECT_EQ((*p)->For("never-seen"), Defaults());
}

TEST_F(ProviderTest, InvalidateFollowsTheStore) {
  auto p = NewCachedProvider(ctx_, *adapter_);
  ASSERT_TRUE(p);
  Put({"cam-a", false, 0.3, 0.4, 0.4, 0.2, 1000, 3000, {}, "", "", ""});
  // A write elsewhere stays invisible until the camera is invalidated.
  EXPECT_EQ((*p)->For("cam-a"), Defaults());
  (*p)->Invalidate(ctx_, "cam-a");
  EXPECT_EQ((*p)->For("cam-a").CocoThreshold, 0.3f);

  // The console's reset deletes the row: back to the default set.
  ASSERT_TRUE(adapter_->Repo.Delete(ctx_, "cam-a"));
  (*p)->Invalidate(ctx_, "cam-a");
  EXPECT_EQ((*p)->For("cam-a"), Defaults());
}

// A transient read error keeps the camera's last good knobs (not the
// defaults) and leaves the camera for a retry, which picks up the row
// written meanwhile; a row that is gone still means the defaults.
TEST_F(ProviderTest, FailedReadsKeepTheLastGoodEntryOrFailConstruction) {
  Put({"cam-a", false, 0.3, 0.4, 0.4, 0.2, 1000, 3000, {}, "", "", ""});
  FlakyStore flaky(*adapter_);
  auto p = NewCachedProvider(ctx_, flaky);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->For("cam-a").CocoThreshold, 0.3f);

  Put({"cam-a", false, 0.45, 0.4, 0.4, 0.2, 1000, 3000, {}, "", "", ""});
  flaky.fail = true;
  (*p)->Invalidate(ctx_, "cam-a");
  EXPECT_EQ((*p)->For("cam-a").CocoThreshold, 0.3f);
  EXPECT_EQ((*p)->FailedReloads(), std::vector<std::string>{"cam-a"});
  (*p)->RetryFailed(ctx_);  // still failing: still the last good knobs
  EXPECT_EQ((*p)->For("cam-a").CocoThreshold, 0.3f);
  flaky.fail = false;
  (*p)->RetryFailed(ctx_);
  EXPECT_EQ((*p)->For("cam-a").CocoThreshold, 0.45f);
  EXPECT_TRUE((*p)->FailedReloads().empty());

  // A camera never loaded that fails stays on the defaults meanwhile.
  flaky.fail = true;
  (*p)->Invalidate(ctx_, "cam-b");
  EXPECT_EQ((*p)->For("cam-b"), Defaults());
  flaky.fail = false;
  ASSERT_TRUE(adapter_->Repo.Delete(ctx_, "cam-a"));
  (*p)->Invalidate(ctx_, "cam-a");
  EXPECT_EQ((*p)->For("cam-a"), Defaults());
  (*p)->RetryFailed(ctx_);
  EXPECT_TRUE((*p)->FailedReloads().empty());

  // A failed refresh keeps the cache as it was.
  Put({"cam-a", false, 0.3, 0.4, 0.4, 0.2, 1000, 3000, {}, "", "", ""});
  (*p)->Invalidate(ctx_, "cam-a");
  flaky.fail = true;
  EXPECT_FALSE((*p)->Refresh(ctx_));
  EXPECT_EQ((*p)->For("cam-a").CocoThreshold, 0.3f);

  auto none = NewCachedProvider(ctx_, flaky);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "disk I/O error");
}

TEST_F(ProviderTest, ConcurrentReadersAndInvalidations) {
  Put({"cam-a", false, 0.3, 0.4, 0.4, 0.2, 1000, 3000, {}, "", "", ""});
  auto p = NewCachedProvider(ctx_, *adapter_);
  ASSERT_TRUE(p);
  CachedProvider& prov = **p;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const Tuning t = prov.For("cam-a");
        ASSERT_TRUE(t.CocoThreshold == 0.3f || t.CocoThreshold == 0.5f);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    Put({"cam-a", false, i % 2 ? 0.5 : 0.3, 0.4, 0.4, 0.2, 1000, 3000, {}, "", "", ""});
    prov.Invalidate(ctx_, "cam-a");
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(prov.For("cam-a").CocoThreshold, 0.5f);
}

}  // namespace
}  // namespace fp::tuning
