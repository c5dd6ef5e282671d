/*
 * Tests the snapshot writer against a temporary directory, reading the written files back and
 * decoding them with turbojpeg. Two tests run the writer's loop in the background under a manual
 * clock and wait on counters or the frame pool instead of sleeping for the interval; the others
 * call Write or Run directly. The pool's in-flight count shows in several places that the writer
 * gave its frames back.
 */
#include "streamcapture/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "domain/picture_region.h"
#include "streamcapture/test_support.h"
#include "testing/cameras.h"
#include "testing/tempdir.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"

namespace fp::streamcapture {
namespace {

using fp::testing::AuditRecorder;
using namespace std::chrono_literals;

// Blue and red are constant while green follows x, so a crop keeps the first and third channel and
// a swap of the two would show after decoding. Rows are addressed by the stride, which may exceed
// w * 3.
FrameRef Gradient(FramePool& pool, int w, int h) {
  FrameRef f = pool.Get(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = f->BGR.data() + y * f->Stride + x * 3;
      p[0] = 200;  // blue
      p[1] = static_cast<std::uint8_t>(x);
      p[2] = 10;
    }
  }
  return f;
}

// Covers the interval, the file modes, the crop's size and the channel order in one run.
TEST(SnapshotWriter, WritesLatestJpegAtIntervals) {
  fp::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  AuditRecorder audit(clock);
  FramePool pool;
  SnapshotOpts o{"cam-1", dir.file("snapshots"), 30s, 80, audit.Func(), clock};
  SnapshotWriter w(o);
  fp::testing::BackgroundRun run([&](const Context& ctx) { return w.Run(ctx); });
  // Returns once no frame is in flight. Run holds its frame until the counters are updated, so
  // Written can be checked right after.
  auto deliver = [&] {
    FrameRef v = Gradient(pool, 64, 48)->CropView(Rect{0.5, 0, 0.5, 1});  // a view: read at its stride
    // Each try shares a new handle, because a refused one is let go.
    EXPECT_TRUE(fp::testing::Eventually([&] { return w.TryDeliver(v.Share()); }));
    // Our own handle would otherwise keep the count above zero.
    v.Reset();
    EXPECT_TRUE(fp::testing::Eventually([&] { return pool.InFlight() == 0; }));
  };
  deliver();
  EXPECT_EQ(w.Written(), 1);
  // 29 s is below the 30 s interval, so this frame is skipped; one more second makes exactly 30 s,
  // which is enough.
  clock->Advance(29s);
  deliver();
  EXPECT_EQ(w.Written(), 1);
  clock->Advance(1s);
  deliver();
  EXPECT_EQ(w.Written(), 2);
  (void)run.Stop();

  const std::string path = SnapshotWriter::PathFor(dir.file("snapshots"), "cam-1");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.file("snapshots") + "/cam-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto jpg = ReadFile(path);
  ASSERT_TRUE(jpg);
  tjhandle d = tjInitDecompress();
  int w2 = 0, h2 = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size(), &w2, &h2, &sub, &cs), 0);
  // Half of the 64 pixel width, at full height.
  EXPECT_EQ(w2, 32);
  EXPECT_EQ(h2, 48);
  std::vector<unsigned char> px(static_cast<std::size_t>(w2) * h2 * 3);
  ASSERT_EQ(tjDecompress2(d, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size(), px.data(), w2, 0, h2, TJPF_BGR, 0), 0);
  tjDestroy(d);
  // JPEG is lossy, hence the tolerance. With the channels swapped these two would read about 10
  // and 200.
  EXPECT_NEAR(px[0], 200, 8);  // blue stays blue
  EXPECT_NEAR(px[2], 10, 8);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(audit.Count("streamcapture.snapshot_failed"), 0);
}

// A frame that shows part of the picture (cut by ffmpeg to the single
// task's region, so carrying it) is written naming that part, for the
// console's mask editor; the whole picture names none. Both decode alike.
TEST(SnapshotWriter, ACutOutSnapshotNamesItsPartOfThePicture) {
  struct Case {
    const char* name;
    Rect region;
    bool named;
  };
  const Case cases[] = {
      {"whole picture", Rect{0, 0, 1, 1}, false},
      {"single task's region", Rect{0.25f, 0.5f, 0.5f, 0.5f}, true},
      {"uneven whole pixels", Rect{214 / 1280.0f, 120 / 720.0f, 426 / 1280.0f, 239 / 720.0f}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::testing::TempDir dir;
    FramePool pool;
    // Write is called directly, so the interval plays no part and neither an audit function nor a
    // clock is needed.
    SnapshotWriter w(SnapshotOpts{"cam-1", dir.file("snapshots"), 5s, 85, nullptr, nullptr});
    FrameRef f = Gradient(pool, 64, 48);
    f->Region = c.region;
    ASSERT_TRUE(w.Write(*f));
    auto jpg = ReadFile(SnapshotWriter::PathFor(dir.file("snapshots"), "cam-1"));
    ASSERT_TRUE(jpg);
    auto region = domain::PictureRegionOf(*jpg);
    ASSERT_EQ(region.has_value(), c.named);
    if (c.named) {
      // Compared for equality, so fractions such as 214/1280 have to survive being written and
      // read back.
      EXPECT_EQ(*region, c.region);
    }
    tjhandle d = tjInitDecompress();
    int w2 = 0, h2 = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size(), &w2, &h2, &sub, &cs), 0);
    std::vector<unsigned char> px(static_cast<std::size_t>(64) * 48 * 3);
    // The marked file must still decode as an ordinary JPEG of the full frame size.
    EXPECT_EQ(tjDecompress2(d, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size(), px.data(), 64, 0, 48, TJPF_BGR, 0), 0);
    tjDestroy(d);
    EXPECT_EQ(w2, 64);
    EXPECT_EQ(h2, 48);
    EXPECT_NEAR(px[0], 200, 8);
  }
}

// The directory cannot be created, so each delivered frame fails in Write's first file operation.
// Audits are due at 0 s and 31 s, while the failure at 1 s is just counted.
TEST(SnapshotWriter, FailuresAreAuditedAtMostEvery30s) {
  fp::testing::TempDir dir;
  // A file where the snapshot directory should be.
  ASSERT_TRUE(AtomicWriteFile(dir.file("snapshots"), "x"));
  auto clock = std::make_shared<ManualClock>();
  AuditRecorder audit(clock);
  FramePool pool;
  SnapshotWriter w({"cam", dir.file("snapshots"), 5s, 85, audit.Func(), clock});
  fp::testing::BackgroundRun run([&](const Context& ctx) { return w.Run(ctx); });
  auto deliver = [&](int failuresAfter) {
    FrameRef f = Gradient(pool, 8, 8);
    EXPECT_TRUE(fp::testing::Eventually([&] { return w.TryDeliver(f.Share()); }));
    f.Reset();
    // Waits for the count as well as the release, so the audit entry is already recorded when the
    // test goes on.
    EXPECT_TRUE(fp::testing::Eventually([&] { return w.Failures() == failuresAfter && pool.InFlight() == 0; }));
  };
  deliver(1);
  clock->Advance(1s);
  deliver(2);  // tried again (no success yet), not audited again
  EXPECT_EQ(audit.Count("streamcapture.snapshot_failed"), 1);
  // 31 s after the first audited failure, past the 30 s limit, so the third failure is audited
  // too.
  clock->Advance(30s);
  deliver(3);
  (void)run.Stop();
  auto e = audit.Of("streamcapture.snapshot_failed");
  ASSERT_EQ(e.size(), 2u);
  // The prefix shows which step failed; the rest of the message depends on the system.
  EXPECT_EQ(e[0].Payload.rfind(R"({"device_id":"cam","error":"mkdir: )", 0), 0u) << e[0].Payload;
}

// The id is checked in Write, not on delivery, so a writer with a bad id still queues a frame and
// has to release it on stop.
TEST(SnapshotWriter, RefusesBadDeviceIDsAndReleasesOnStop) {
  fp::testing::TempDir dir;
  FramePool pool;
  for (const char* id : {"", ".", "..", "a/b"}) {
    SnapshotWriter w({id, dir.str(), 5s, 85, nullptr, nullptr});
    FrameRef f = Gradient(pool, 4, 4);
    EXPECT_FALSE(w.Write(*f)) << id;
    EXPECT_TRUE(w.TryDeliver(std::move(f)));
    EXPECT_FALSE(w.TryDeliver(Gradient(pool, 4, 4)));  // one slot: the refused frame goes back at once
    // The one still in the slot.
    EXPECT_EQ(pool.InFlight(), 1);
    auto ctx = Context::Background().WithCancel();
    // Cancelled before Run starts, so Run only empties the queue and writes nothing.
    ctx.cancel();
    (void)w.Run(ctx.ctx);
    EXPECT_EQ(pool.InFlight(), 0);
  }
  // The id is refused before any directory is made.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace fp::streamcapture
