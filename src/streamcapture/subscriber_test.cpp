/*
 * Tests the subscriber's rate, region, motion and queue rules by calling Handle, TryDeliver and
 * Run on the test's own thread. A manual clock sets the exact frame spacing, the counting sink
 * shows what passed, and the pool's counts show that dropped frames were released.
 */
#include "streamcapture/subscriber.h"

#include <gtest/gtest.h>

#include <thread>

#include "streamcapture/test_support.h"
#include "testing/cameras.h"

namespace fp::streamcapture {
namespace {

using testsupport::CountingSink;
using namespace std::chrono_literals;

// A uniform picture makes the motion difference equal to the change in value divided by 255.
FrameRef Filled(FramePool& pool, int w, int h, std::uint8_t v) {
  FrameRef f = pool.Get(w, h);
  std::fill(f->BGR.begin(), f->BGR.end(), v);
  return f;
}

// Opts ties the subscriber to this rig's clock and sink, so advancing the clock moves its rate
// limit.
struct SubscriberRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  FramePool pool;
  SubscriberOpts Opts(double fps) {
    SubscriberOpts o;
    o.DeviceID = "cam";
    o.Stream = "main";
    o.Task = "vehicle";
    o.FPS = fps;
    o.Sink = sink;
    o.Clock = clock;
    return o;
  }
};

TEST(Subscriber, RateAndMultiplier) {
  struct C {
    double mult;  // <= 0: no multiplier
    std::chrono::milliseconds gap;
  } cases[] = {{0, 500ms}, {1, 500ms}, {0.5, 1000ms}};
  for (const auto& c : cases) {
    SubscriberRig rig;
    auto o = rig.Opts(2);
    if (c.mult > 0) o.FPSMultiplier = [m = c.mult] { return m; };
    Subscriber s(o);
    s.Handle(Filled(rig.pool, 8, 8, 0));  // the first frame always passes
    EXPECT_EQ(rig.sink->Count(), 1);
    // One millisecond short of the gap is refused; the next step lands exactly on it and passes.
    rig.clock->Advance(c.gap - 1ms);
    s.Handle(Filled(rig.pool, 8, 8, 0));
    EXPECT_EQ(rig.sink->Count(), 1) << c.mult;
    rig.clock->Advance(1ms);
    s.Handle(Filled(rig.pool, 8, 8, 0));
    EXPECT_EQ(rig.sink->Count(), 2) << c.mult;
    EXPECT_EQ(s.Gap(), c.gap);
    EXPECT_EQ(rig.pool.InFlight(), 0);
  }
}

TEST(Subscriber, MotionThreshold) {
  SubscriberRig rig;
  auto o = rig.Opts(30);
  o.MotionThreshold = 0.02;
  Subscriber s(o);
  auto step = [&](std::uint8_t v) {
    // Far beyond the 33 ms gap of 30 FPS, so only the motion test decides.
    rig.clock->Advance(1s);
    s.Handle(Filled(rig.pool, 32, 32, v));
    return rig.sink->Count();
  };
  EXPECT_EQ(step(100), 0);  // the first frame sets the baseline
  EXPECT_EQ(step(100), 0);  // identical
  EXPECT_EQ(step(104), 0);  // 4/255 < 2 %
  // The dropped 104 became the baseline: 6/255 is about 0.0235, above 0.02.
  EXPECT_EQ(step(110), 1);  // 6/255 >= 2 % against the previous frame
  EXPECT_EQ(step(110), 1);
  EXPECT_EQ(rig.pool.InFlight(), 0);
}

TEST(Subscriber, RegionOfInterest) {
  SubscriberRig rig;
  auto o = rig.Opts(30);
  o.ROI = Rect{0.5, 0.5, 0.5, 0.5};
  Subscriber s(o);
  s.Handle(Filled(rig.pool, 64, 32, 1));
  EXPECT_EQ(rig.sink->Count(), 1);
  EXPECT_EQ(rig.sink->LastSize(), (std::pair<int, int>{32, 16}));
  // A region that yields no view drops every frame.
  auto n = rig.Opts(30);
  // 0.001 of 64 pixels is far less than one pixel.
  n.ROI = Rect{0, 0, 0.001, 0.5};
  Subscriber none(n);
  rig.clock->Advance(1s);
  none.Handle(Filled(rig.pool, 64, 32, 1));
  EXPECT_EQ(rig.sink->Count(), 1);
  EXPECT_EQ(rig.pool.InFlight(), 0);
  EXPECT_EQ(rig.pool.LiveViews(), 0);
}

TEST(Subscriber, FullQueueRefusesAndStopReleases) {
  SubscriberRig rig;
  auto o = rig.Opts(30);
  o.BufLen = 2;
  // Without a sink the frames can only be in the queue or back in the pool.
  o.Sink = nullptr;
  auto s = std::make_shared<Subscriber>(o);
  EXPECT_TRUE(s->TryDeliver(Filled(rig.pool, 4, 4, 0)));
  EXPECT_TRUE(s->TryDeliver(Filled(rig.pool, 4, 4, 0)));
  EXPECT_FALSE(s->TryDeliver(Filled(rig.pool, 4, 4, 0)));
  EXPECT_EQ(s->Dropped(), 1);
  EXPECT_EQ(rig.pool.InFlight(), 2);  // the refused frame went back at once
  auto ctx = Context::Background().WithCancel();
  ctx.cancel();
  // The context is already cancelled, so Run releases both queued frames and returns its error,
  // which tests as false.
  EXPECT_FALSE(s->Run(ctx.ctx));
  EXPECT_EQ(rig.pool.InFlight(), 0);
  // After the stop nothing is taken any more, and that is no drop.
  EXPECT_FALSE(s->TryDeliver(Filled(rig.pool, 4, 4, 0)));
  EXPECT_EQ(rig.pool.InFlight(), 0);
  EXPECT_EQ(s->Dropped(), 1);
}

}  // namespace
}  // namespace fp::streamcapture
