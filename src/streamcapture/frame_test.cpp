#include "streamcapture/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "testing/cameras.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FP_SANITIZED 1
#else
#define FP_SANITIZED 0
#endif

// Counts heap allocations of the calling thread (for the warm-pool test).
namespace {
thread_local long tAllocs = 0;
}
#if !FP_SANITIZED
// A replacement operator new on malloc: its operator delete's free() is the
// matching release, which the compiler cannot see once both are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++tAllocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace fp::streamcapture {
namespace {

TEST(FramePool, BoundWaitsUntilARelease) {
  FramePool pool(2);
  FrameRef a = pool.Get(4, 4);
  FrameRef b = pool.Get(4, 4);
  FrameRef c;
  std::atomic<bool> got{false};
  std::thread t([&] {
    c = pool.Get(4, 4);
    got = true;
  });
  ASSERT_TRUE(fp::testing::Eventually([&] { return pool.BlockedTotal() == 1; }));
  EXPECT_FALSE(got.load());
  a.Reset();
  t.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(pool.HighWater(), 2);
  EXPECT_EQ(pool.InFlight(), 2);
  b.Reset();
  c.Reset();
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(FramePool, WaitEndsWithTheContext) {
  FramePool pool(1);
  FrameRef a = pool.Get(2, 2);
  auto c = Context::Background().WithCancel();
  FrameRef got;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    got = pool.Get(c.ctx, 2, 2);
    returned = true;
  });
  ASSERT_TRUE(fp::testing::Eventually([&] { return pool.BlockedTotal() == 1; }));
  EXPECT_FALSE(returned.load());
  c.cancel();
  t.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(pool.InFlight(), 1);
  a.Reset();
  // The slot the cancelled wait never took is still free.
  EXPECT_TRUE(pool.Get(2, 2));
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(FramePool, SharedFrameReturnsAfterTheLastHandle) {
  FramePool pool;
  FrameRef f = pool.Get(8, 8);
  FrameRef s1 = f.Share();
  FrameRef s2 = s1.Share();
  EXPECT_EQ(f->Refs(), 3);
  f.Reset();
  s1 = std::move(s2);  // the moved-onto handle lets its own reference go
  EXPECT_EQ(s1->Refs(), 1);
  EXPECT_FALSE(s2);
  EXPECT_EQ(pool.InFlight(), 1);
  s1.Reset();
  s1.Reset();  // an empty handle has nothing to give back
  EXPECT_EQ(pool.InFlight(), 0);
  EXPECT_FALSE(FrameRef().Share());
}

TEST(FramePool, ViewKeepsParentAlive) {
  FramePool pool;
  FrameRef f = pool.Get(16, 16);
  FrameRef v = f->CropView(Rect{0.25, 0.25, 0.5, 0.5});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->IsView());
  f.Reset();
  EXPECT_EQ(pool.InFlight(), 1);
  EXPECT_EQ(pool.LiveViews(), 1);
  v.Reset();
  EXPECT_EQ(pool.InFlight(), 0);
  EXPECT_EQ(pool.LiveViews(), 0);
}

TEST(FramePool, CropViewGeometry) {
  FramePool pool;
  FrameRef f = pool.Get(640, 480);
  f->DeviceID = "cam";
  FrameRef v = f->CropView(Rect{0.5, 0.5, 0.5, 0.5});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Width, 320);
  EXPECT_EQ(v->Height, 240);
  EXPECT_EQ(v->Stride, 1920);
  EXPECT_EQ(v->BGR.data(), f->BGR.data() + 240 * 1920 + 320 * 3);
  EXPECT_EQ(v->DeviceID, "cam");
  // A view of a view is relative to the view.
  FrameRef vv = v->CropView(Rect{0.5, 0, 0.5, 1});
  ASSERT_TRUE(vv);
  EXPECT_EQ(vv->Width, 160);
  EXPECT_EQ(vv->BGR.data(), v->BGR.data() + 160 * 3);
  f.Reset();
  v.Reset();
  EXPECT_EQ(pool.InFlight(), 1);  // the view of a view holds the chain
  vv.Reset();
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(FramePool, CropViewNone) {
  FramePool pool;
  FrameRef f = pool.Get(100, 100);
  struct Case {
    Rect r;
    bool some;
  } cases[] = {
      {{0.1, 0.1, 0.004, 0.5}, false},  // narrower than half a pixel
      {{0.996, 0, 0.5, 0.5}, false},    // X rounds to the width
      {{0, 1.0, 0.5, 0.5}, false},
      {{-0.5, 0, 0.4, 0.5}, false},  // wholly left of the picture
      {{-0.5, 0, 0.6, 0.5}, true},   // keeps the part inside
      {{0, 0, 1, 1}, true},
  };
  for (const auto& c : cases) {
    FrameRef v = f->CropView(c.r);
    EXPECT_EQ(static_cast<bool>(v), c.some) << c.r.X << "," << c.r.Y << "," << c.r.W << "," << c.r.H;
  }
  FrameRef part = f->CropView(Rect{-0.5, 0, 0.6, 0.5});
  EXPECT_EQ(part->Width, 10);
  part.Reset();
  f.Reset();
  EXPECT_EQ(pool.InFlight(), 0);
  EXPECT_EQ(pool.LiveViews(), 0);
}

TEST(MotionGrid, Sizes) {
  FramePool pool;
  std::vector<double> g;
  FrameRef f = pool.Get(20, 20);
  for (std::size_t i = 0; i < f->BGR.size(); ++i) f->BGR[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 30 : 0);
  MotionGrid(*f, 8, g);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_DOUBLE_EQ(g[0], 10.0);
  FrameRef thin = pool.Get(7, 100);
  MotionGrid(*thin, 8, g);
  EXPECT_TRUE(g.empty());
}

TEST(FramePool, WarmPoolDoesNotAllocate) {
  if (FP_SANITIZED) GTEST_SKIP() << "sanitizer builds do not recycle frames";
  FramePool pool(4);
  auto cycle = [&] {
    FrameRef f = pool.Get(64, 48);
    f->DeviceID.assign("a-device-id-longer-than-sso-0123456789");
    FrameRef second = f.Share();
    FrameRef v = f->CropView(Rect{0, 0, 0.5, 0.5});
    v.Reset();
    f.Reset();
    second.Reset();
  };
  cycle();
  long before = tAllocs;
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_EQ(tAllocs - before, 0);
  EXPECT_EQ(pool.InFlight(), 0);
}

}  // namespace
}  // namespace fp::streamcapture
