/*
 * Tests the live stream at three depths. The argument builder, frame cutter and stderr line picker
 * are called directly; fan-out is driven by hand on streams that are never started; the remaining
 * tests launch a real process, so they need ffmpeg on the path. Those last tests poll for a
 * condition under a deadline and then call Stop before reading the final error, because Stop waits
 * for the workers that may still be recording it. The drop hook and drop total are shared by the
 * whole process, so the test using them measures a difference and removes its hook.
 */
#include "debugstream/live_stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/cameras.h"
#include "testing/processes.h"
#include "testing/tempdir.h"

namespace fp::debugstream {
namespace {

using namespace std::chrono_literals;

int FFmpegChildren() { return testing::ChildrenNamed("ffmpeg"); }

// Wraps a body in the two markers the cutter looks for, so Jpeg("aa") is 6 bytes. The body is not
// image data and must not itself contain FF D9, or the picture would be cut early.
std::string Jpeg(std::string_view body) { return "\xFF\xD8" + std::string(body) + "\xFF\xD9"; }

TEST(FFmpegArgs, TransportRateAndQuality) {
  struct Case {
    std::string name, url, transport;
    int fps, quality;
    std::vector<std::string> want_prefix;
    std::string want_q, want_r;
  };
  // Each expected prefix runs up to "-i", so an extra option before the input fails the case as
  // surely as a missing one. The scheme is matched in any letter case.
  const Case cases[] = {
      {"rtsp in capitals", "RTSP://cam/x", "", 0, 0, {"ffmpeg", "-hide_banner", "-rtsp_transport", "tcp", "-i"}, "5", "10"},
      {"udp", "rtsp://cam/x", "udp", 25, 3, {"ffmpeg", "-hide_banner", "-rtsp_transport", "udp", "-i"}, "3", "25"},
      {"TCP in capitals adds nothing", "rtsp://cam/x", "TCP", 0, 0, {"ffmpeg", "-hide_banner", "-i"}, "5", "10"},
      {"http with tcp", "http://cam/x", "tcp", 0, 0,
       {"ffmpeg", "-hide_banner", "-rtsp_transport", "tcp", "-max_redirects", "0", "-i"}, "5", "10"},
      {"http without transport", "http://cam/x", "", 0, 0, {"ffmpeg", "-hide_banner", "-max_redirects", "0", "-i"}, "5", "10"},
      {"https in capitals", "HTTPS://cam/x", "", 0, 0, {"ffmpeg", "-hide_banner", "-max_redirects", "0", "-i"}, "5", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;  // a rate and quality of 0 in the table: the defaults, as the console's probes run
    o.URL = c.url;
    o.Transport = c.transport;
    if (c.fps) o.Fps = c.fps;
    if (c.quality) o.JPEGQuality = c.quality;
    // The arguments come from the options the stream holds, not from o, so anything New changes in
    // them is covered too.
    auto s = LiveStream::New(o);
    auto args = FFmpegArgs(s->options());
    // Fatal, because the range built next would run past the end of a shorter vector.
    ASSERT_GE(args.size(), c.want_prefix.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(c.want_prefix.size())),
              c.want_prefix);
    // Gives the argument after a flag, or an empty string when the flag is absent or last, so a
    // missing flag shows up as a failed comparison and not as a read past the end.
    auto at = [&](const std::string& flag) {
      auto it = std::find(args.begin(), args.end(), flag);
      return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(at("-i"), c.url);
    EXPECT_EQ(at("-q:v"), c.want_q);
    EXPECT_EQ(at("-r"), c.want_r);
    EXPECT_EQ(args.back(), "pipe:1");
  }
  Options w;
  w.URL = "rtsp://cam/x";
  w.ProtocolWhitelist = "rtsp,tcp";
  w.FormatWhitelist = "rtsp";
  auto args = FFmpegArgs(w);
  auto wl = std::find(args.begin(), args.end(), "-protocol_whitelist");
  auto fl = std::find(args.begin(), args.end(), "-format_whitelist");
  auto in = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(wl, args.end());
  ASSERT_NE(fl, args.end());
  // ffmpeg applies an option to the next file named on its command line, so a whitelist placed
  // after "-i" would not restrict the input.
  EXPECT_LT(wl, in);
  EXPECT_LT(fl, in);
  EXPECT_EQ(*(wl + 1), "rtsp,tcp");
  EXPECT_EQ(*(fl + 1), "rtsp");
}

TEST(FrameCutter, CutsResyncsAndCaps) {
  // left is the number of bytes the cutter must still hold after the last read.
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> want;
    std::size_t left;
  };
  std::string a = Jpeg("aa"), b = Jpeg("bbb");
  // For "junk" plus FF, four of the five bytes are discarded and the FF stays, since it may be the
  // first half of a start marker. The literal "\xD8" "cc" is in two pieces because a hex escape
  // would otherwise swallow the two c's as digits.
  const Case cases[] = {
      {"two in one read", {a + b}, {a, b}, 0},
      {"end marker split across reads", {a.substr(0, a.size() - 1), a.substr(a.size() - 1)}, {a}, 0},
      {"garbage before the start", {"xyz" + a}, {a}, 0},
      {"lone trailing FF kept", {"junk\xFF"}, {}, 1},
      {"start marker split across reads", {"x\xFF", "\xD8" "cc\xFF\xD9"}, {Jpeg("cc")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCutter cut;
    std::vector<std::string> got;
    for (const auto& r : c.reads) cut.Feed(r, [&](JPEG f) { got.push_back(*f); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cut.Buffered(), c.left);
  }
  // A picture without an end past the cap is dropped; the next one gets through.
  FrameCutter small(64);
  std::vector<std::string> got;
  // The marker and 100 bytes make 102, over the cap of 64 with no end marker in sight. At most one
  // byte may remain, room for a possible first half of the next marker.
  small.Feed("\xFF\xD8" + std::string(100, 'x'), [&](JPEG f) { got.push_back(*f); });
  EXPECT_LE(small.Buffered(), 1u);
  small.Feed(a, [&](JPEG f) { got.push_back(*f); });
  EXPECT_EQ(got, std::vector<std::string>{a});
}

TEST(LiveStream, EventQueueKeepsTheNewestAndReportsDropsAtMostEvery10s) {
  std::vector<std::pair<std::string, std::string>> reports;
  SetEventDropAudit([&](std::string_view path, std::string_view kind) { reports.emplace_back(path, kind); });
  auto s = LiveStream::New(Options{.URL = "rtsp://x"});
  auto sub = s->SubscribeEventsWithPath("/api/events");
  // The total covers every stream in the process, so only its growth is compared.
  int64_t before = DetectionDropsTotal();
  // Sixteen rounds of two events fill the 32 places exactly. The empty dispatch after the loop
  // adds a 33rd, which pushes out the oldest event, the first "vehicle"; the report therefore
  // names the kind that was lost, not the "frame" that arrived.
  for (int i = 0; i < 16; ++i) {
    Detection d;
    d.Kind = "vehicle";
    d.Text = std::to_string(i);
    s->DispatchDetections({d}, "t");  // one detection and one summary each
  }
  s->DispatchDetections({}, "t2");
  EXPECT_EQ(sub.Queue->Size(), kEventBuffer);
  EXPECT_EQ(DetectionDropsTotal() - before, 33 - 32);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "/api/events");
  EXPECT_EQ(reports[0].second, "vehicle");
  // The newest event is the empty summary of the last frame.
  Detection last;
  while (auto e = sub.Queue->TryPop()) last = *e;
  EXPECT_EQ(last.Kind, "frame");
  EXPECT_EQ(last.At, "t2");
  EXPECT_TRUE(last.Detections.empty());
  auto j = ToJSON(last);
  EXPECT_EQ(j.dump(), R"({"kind":"frame","at":"t2"})");
  Detection x;
  x.Kind = "plate";
  x.Y = 0.25f;
  // 0.9f widened to double would print as 0.8999999761581421, so the expected 0.9 requires the
  // encoder to keep the short form of a float. X stays zero and its key is left out.
  x.Score = 0.9f;
  x.At = "t";
  EXPECT_EQ(ToJSON(x).dump(), R"({"kind":"plate","y":0.25,"score":0.9,"at":"t"})");
  // The hook holds a reference to the local reports, so it must not outlive this test.
  SetEventDropAudit(nullptr);
  sub.Unsubscribe();
  sub.Unsubscribe();  // a second call does nothing
}

TEST(LiveStream, LogSubscribersSeeTheKeptTailFirst) {
  auto s = LiveStream::New(Options{.URL = "rtsp://x"});
  s->EmitLog("nobody listens");
  auto first = s->SubscribeLogs();
  s->EmitLog("line one");
  // Being first in the queue, this line also proves that the one emitted before the subscription
  // was not kept for later.
  EXPECT_EQ(first.Queue->TryPop()->Line, "line one");
  // The ring only fills from ffmpeg's own output; a stream that never ran
  // has none to replay.
  auto second = s->SubscribeLogs();
  EXPECT_EQ(second.Queue->Size(), 0u);
  first.Unsubscribe();
  second.Unsubscribe();
}

TEST(LiveStream, StartStopAndSubscriptionsAfterTheEnd) {
  // The program does not exist, so Start fails. A failed start still uses up the stream: it counts
  // as stopped, and a second Start is refused instead of retried.
  auto s = LiveStream::New(Options{.URL = "rtsp://127.0.0.1:1/none", .FFmpegPath = "/nonexistent/ffmpeg"});
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("ffmpeg start: ")) << st.error().Text();
  EXPECT_TRUE(s->Stopped());
  auto again = s->Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrAlreadyStarted()));
  s->Stop();
  s->Stop();
  // A subscription to a stopped stream is already closed.
  auto v = s->SubscribeViewer();
  EXPECT_TRUE(v.Queue->Closed());
  auto e = s->SubscribeEventsWithPath("/x");
  EXPECT_TRUE(e.Queue->Closed());
  // The writer never fails and the context never ends, so only the closed queue can make this
  // return.
  EXPECT_TRUE(s->ServeMJPEG(Context::Background(), [](std::string_view) { return true; }));
}

// Returns the same detection for every picture, so the events do not depend on what the camera
// shows. The counter is atomic because several frames may be analysed at once.
class CountingInferer final : public Inferer {
 public:
  Result<std::vector<Detection>> Detect(const Context&, std::string_view jpeg) override {
    calls.fetch_add(1);
    // Four bytes are the two markers alone; anything shorter cannot be a whole picture.
    if (jpeg.size() < 4) return Fail("short");
    Detection d;
    d.Kind = "person";
    d.X = 0.5f;
    return std::vector<Detection>{d};
  }
  std::atomic<int> calls{0};
};

TEST(LiveStream, RtspCameraFramesReachViewersAndEvents) {
  auto cam = testing::Camera::Start(testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  auto inf = std::make_shared<CountingInferer>();
  Options o;
  // The address carries a password so that the checks after the stop can look for it in the kept
  // text.
  o.URL = (*cam)->URL("user:secret");
  o.Inferer = inf;
  o.ProtocolWhitelist = "rtsp,rtp,udp,tcp";
  auto s = LiveStream::New(o);
  // Subscribed before Start so that the earliest events are not missed.
  auto events = s->SubscribeEventsWithPath("/api/events");
  ASSERT_TRUE(s->Start());
  std::atomic<int> parts{0};
  std::string head;
  auto view = Context::Background().WithCancel();
  std::jthread viewer([&] {
    (void)s->ServeMJPEG(view.ctx, [&](std::string_view b) {
      // head is filled before the first increment of parts and then left alone, so the test thread
      // may read it once it has seen parts reach 2.
      if (head.empty()) head = std::string(b);
      if (b.starts_with("--frame")) parts.fetch_add(1);
      return true;
    });
  });
  auto got = events.Queue->PopUntil(Context::Background(), std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(got) << s->StderrTail();
  // Either kind will do: a full queue drops its oldest entries, so the first one popped may be a
  // detection or a summary.
  EXPECT_TRUE(got->Kind == "person" || got->Kind == "frame");
  EXPECT_TRUE(testing::Eventually([&] { return parts.load() >= 2; }, 20s)) << s->StderrTail();
  EXPECT_TRUE(head.starts_with("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ")) << head;
  EXPECT_GT(s->Stats().Frames, 0);
  EXPECT_NE(s->Stats().StartedAt, SysTime{});
  s->Stop();
  viewer.join();  // the viewer's queue is closed by the stop
  EXPECT_TRUE(s->Stopped());
  // No ffmpeg child is left behind, running or as a zombie.
  EXPECT_EQ(FFmpegChildren(), 0);
  // Nothing kept shows the camera's password.
  EXPECT_EQ(s->StderrTail().find("secret"), std::string::npos);
  // A stream ended on request may have no error, so the text is checked only if there is one.
  if (auto e = s->LastError()) {
    EXPECT_EQ(e->Text().find("secret"), std::string::npos);
  }
  view.cancel();
}

TEST(LiveStream, UnreachableURLEndsWithTheExitAsLastError) {
  Options o;
  o.URL = "rtsp://user:pw@127.0.0.1:1/none";
  auto s = LiveStream::New(o);
  auto logs = s->SubscribeLogs();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(testing::Eventually([&] { return s->Stopped(); }, 20s));
  // Stopped can turn true while workers are still finishing; this call waits for them, so the
  // error and log lines read below are complete.
  s->Stop();
  auto err = s->LastError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text().starts_with("ffmpeg exited: ")) << err->Text();
  EXPECT_EQ(err->Text().find(":pw@"), std::string::npos) << err->Text();
  bool any = false;
  while (auto l = logs.Queue->TryPop()) {
    any = true;
    EXPECT_EQ(l->Line.find(":pw@"), std::string::npos);
  }
  // Without this the masking check in the loop would pass on an empty queue.
  EXPECT_TRUE(any);
  logs.Unsubscribe();
}

// A refused connection ends the stream with ffmpeg's own reason, not its
// banner or build configuration, in a bounded text.
TEST(LiveStream, RefusedURLLeavesTheReasonNotTheBanner) {
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"rtsp", "rtsp://127.0.0.1:1/none"},
      {"http", "http://127.0.0.1:1/video.mjpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.URL = c.url;
    auto s = LiveStream::New(o);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(testing::Eventually([&] { return s->Stopped(); }, 20s));
    s->Stop();
    auto err = s->LastError();
    ASSERT_TRUE(err);
    const std::string text = err->Text();
    EXPECT_TRUE(text.starts_with("ffmpeg exited: ")) << text;
    // The closing parenthesis belongs to the stream's own text, which quotes ffmpeg's line in
    // parentheses at the end.
    EXPECT_TRUE(text.ends_with("Connection refused)")) << text;
    for (const char* banner : {"ffmpeg version", "configuration:", "built with", "libavcodec", "Copyright"})
      EXPECT_EQ(text.find(banner), std::string::npos) << banner << " in " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // The extra 64 bytes are for the words around the quoted line: "ffmpeg exited: " takes 15,
    // leaving 49 for the rest.
    EXPECT_LE(text.size(), kErrorLineBytes + 64) << text;
  }
}

TEST(LastMeaningfulLine, SkipsProgressAndClosingLinesAndBoundsTheRest) {
  EXPECT_EQ(LastMeaningfulLine("a\nrtsp://cam/x: Connection refused\n\n  \n"), "rtsp://cam/x: Connection refused");
  // Searching from the end, the closing line and the progress updates, which ffmpeg separates with
  // carriage returns, are passed over until the first line remains.
  EXPECT_EQ(LastMeaningfulLine("Invalid data found\nframe=  10 fps=5\rsize=  1kB\nConversion failed!\n"),
            "Invalid data found");
  EXPECT_EQ(LastMeaningfulLine(""), "");
  EXPECT_EQ(LastMeaningfulLine(std::string(5000, 'x')).size(), kErrorLineBytes);
}

TEST(LiveStream, IdleWatchdogStopsAnUnwatchedStream) {
  auto cam = testing::Camera::Start(testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  Options o;
  o.URL = (*cam)->URL();
  o.IdleTimeout = 400ms;
  auto s = LiveStream::New(o);
  auto logs = s->SubscribeLogs();  // log subscribers do not count as watching
  ASSERT_TRUE(s->Start());
  // The 10 s limit is far below the default time-out of 60 s, so the test also fails if the 400 ms
  // setting is ignored.
  EXPECT_TRUE(testing::Eventually([&] { return s->Stopped(); }, 10s));
  s->Stop();
  logs.Unsubscribe();
}

}  // namespace
}  // namespace fp::debugstream
