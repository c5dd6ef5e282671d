/*
 * Drives a Streamer on its own thread against a gRPC server double and checks what arrives there,
 * what is audited and which state and error the streamer reports. Samples go in through the shared
 * rings and come back out of the double. The waits between attempts run on a manual clock that a
 * test has to advance, while backlog pacing and the live tick take real time, so tests poll for a
 * state or a count before they assert on it. The remaining tests open no stream: they turn samples
 * into their wire form and inspect the bytes or the parsed message.
 */
#include "telemetry/streamer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/v1/telemetry.pb.h"
#include "testing/audit_recorder.h"
#include "testing/cameras.h"
#include "testing/grpcdouble/telemetry_double.h"
#include "testing/ports.h"
#include "testing/tempdir.h"
#include "testing/test_ca.h"

namespace fp::telemetry {
namespace {

namespace pb = tovik::agent::v1;
using fp::testing::Eventually;

Sample TimedGauge(std::string metric, double v) {
  Sample s;
  // The odd 5 ns shows that the fraction of a second survives the split into the message's seconds
  // and nanos fields.
  s.At = SysTime{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5);
  s.Metric = std::move(metric);
  // Setting the optional, even to 0, is what gives the sample a value; one left unset has no wire
  // form.
  s.Val.Gauge = v;
  return s;
}

// A loopback port with nothing listening on it.
int ClosedPort() { return fp::testing::UnusedLoopbackPort(); }

// One double, one ring set and one streamer running on its own thread;
// the streamer is stopped on every way out of a test.
class StreamerTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body but still runs TearDown, so Stop has to cope with
  // a thread that was never started.
  void SetUp() override {
    auto ca = fp::testing::TestCA::Make();
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = std::move(*ca);
    auto d = fp::testing::TelemetryDouble::Start(*ca_);
    ASSERT_TRUE(d) << d.error().Text();
    double_ = std::move(*d);
  }
  void TearDown() override { Stop(); }

  StreamerOpts Opts() {
    StreamerOpts o;
    o.BaseURL = double_->Target();
    o.Credential = [] { return StreamCredential{"tok-1", "edge-1"}; };
    o.Rings = &rings_;
    o.Audit = audit_.Func();
    // The double was started from this same CA, so its root is what lets the TLS handshake succeed
    // without touching the system's roots.
    o.RootCertsPEM = ca_->CACertPEM();
    // Backlog pacing ignores the manual clock, so a high rate keeps the tests short: about 1 ms a
    // sample, against 10 ms at the default of 100 per second.
    o.FlushRate = 1000;
    // With this clock a back-off or offline wait ends only when the test advances it or cancels
    // the context.
    o.Clock = clock_;
    return o;
  }
  // The cancel function is stored before the thread starts, so Stop can reach it from then on. The
  // thread takes its own copy of the context because it outlives this call.
  void Start(StreamerOpts o) {
    streamer_ = std::make_unique<Streamer>(std::move(o));
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] { result_ = streamer_->Run(ctx); });
  }
  // Cancels before joining, since Run returns only once its context ends and the join would
  // otherwise block forever. A second call does no harm, which matters because some tests stop the
  // streamer themselves and TearDown then does so again.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<fp::testing::TestCA> ca_;
  std::unique_ptr<fp::testing::TelemetryDouble> double_;
  RingSet rings_{1000};
  fp::testing::AuditRecorder audit_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Streamer> streamer_;
  CancelFunc cancel_;
  std::jthread thread_;
  // Written by the streamer's thread without a lock, so read it only after Stop has joined that
  // thread.
  Status result_;
};

TEST_F(StreamerTest, SendsBacklogThenLiveSamplesWithTheCredential) {
  rings_.Push(TimedGauge("agent.a", 1));
  rings_.Push(TimedGauge("agent.b", 0));
  // Has a metric but no value: it counts as pending in the ring, yet SampleToProto gives nothing
  // to send. Hence 3 pending and 2 flushed below.
  Sample none;
  none.Metric = "agent.none";
  rings_.Push(none);
  Start(Opts());
  ASSERT_TRUE(double_->WaitForSamples(2));
  // The next sample must wait for Live; pushed earlier, it could be taken as backlog and change
  // the flushed count.
  ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::Live; }));
  rings_.Push(TimedGauge("agent.c", 3));
  ASSERT_TRUE(double_->WaitForSamples(3));

  auto streams = double_->Streams();
  // A single stream shows that backlog and live samples share one connection.
  ASSERT_EQ(streams.size(), 1u);
  auto md = streams[0].Metadata;
  ASSERT_EQ(md.count("authorization"), 1u);
  EXPECT_EQ(md.find("authorization")->second, "Bearer tok-1");
  EXPECT_EQ(md.find("x-edge-server-id")->second, "edge-1");

  auto kinds = audit_.Kinds();
  ASSERT_GE(kinds.size(), 3u);
  // The order matters: the connected entry is audited after the backlog has been flushed, not when
  // the stream opens.
  EXPECT_EQ(kinds[0], "telemetry.flush_started");
  EXPECT_EQ(kinds[1], "telemetry.flush_completed");
  EXPECT_EQ(kinds[2], "telemetry.connected");
  EXPECT_EQ(audit_.First("telemetry.flush_started"), R"({"ring_pending_samples":3})");
  // The sample without a value is neither sent nor counted.
  EXPECT_EQ(audit_.First("telemetry.flush_completed"), R"({"samples_flushed":2})");
  EXPECT_EQ(audit_.First("telemetry.connected"), "{\"ferrand_url\":\"" + double_->Target() + "\"}");
  // The server may see the last sample before the sender counts it.
  EXPECT_TRUE(Eventually([&] { return streamer_->SamplesSentTotal() == 3; })) << streamer_->SamplesSentTotal();
  EXPECT_NE(streamer_->LastConnectedAt(), SysTime{});

  auto got = double_->Samples();
  EXPECT_EQ(got[0].at().seconds(), 1700000000);
  EXPECT_EQ(got[0].at().nanos(), 5);
  EXPECT_TRUE(got[1].has_gauge());  // a gauge of 0 keeps its field
}

// A default credential must not drop the metadata: the authorization entry keeps its scheme with
// no token after it, and the edge id entry is present but empty.
TEST_F(StreamerTest, EmptyCredentialStillSendsBothEntries) {
  auto o = Opts();
  o.Credential = [] { return StreamCredential{}; };
  Start(o);
  ASSERT_TRUE(double_->WaitForOpen(1));
  auto md = double_->Streams()[0].Metadata;
  EXPECT_EQ(md.find("authorization")->second, "Bearer ");
  ASSERT_EQ(md.count("x-edge-server-id"), 1u);
  EXPECT_EQ(md.find("x-edge-server-id")->second, "");
}

TEST_F(StreamerTest, CredentialSourceIsReadForEveryConnection) {
  std::atomic<int> n{0};
  auto o = Opts();
  o.Credential = [&n] { return StreamCredential{"rotated-" + std::to_string(++n), "edge-9"}; };
  Start(o);
  ASSERT_TRUE(double_->WaitForOpen(1));
  // Compares the prefix only, because the number depends on how often the source has been read by
  // the time the stream opens.
  EXPECT_EQ(double_->Streams()[0].Metadata.find("authorization")->second.rfind("Bearer rotated-", 0), 0u);
  EXPECT_EQ(double_->Streams()[0].Metadata.find("x-edge-server-id")->second, "edge-9");
}

TEST_F(StreamerTest, NewEdgeServerIdEndsTheLiveStreamAndReconnectsWithIt) {
  std::mutex mu;
  StreamCredential cur{"tok-a", "edge-a"};
  auto o = Opts();
  o.Credential = [&] {
    // The streamer's thread calls this while the test replaces the credential, so both sides take
    // the lock and token and id always change as a pair.
    std::lock_guard lk(mu);
    return cur;
  };
  Start(o);
  ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::Live; }));
  // The first stream must have reached the double before the id changes, or it could already carry
  // edge-b.
  ASSERT_TRUE(double_->WaitForOpen(1));
  {
    std::lock_guard lk(mu);
    cur = StreamCredential{"tok-b", "edge-b"};
  }
  // No back-off wait: the clock is never advanced.
  ASSERT_TRUE(Eventually([&] { return double_->Streams().size() >= 2; })) << StateText(streamer_->State());
  auto streams = double_->Streams();
  EXPECT_EQ(streams[0].Metadata.find("x-edge-server-id")->second, "edge-a");
  EXPECT_EQ(streams[1].Metadata.find("x-edge-server-id")->second, "edge-b");
  EXPECT_EQ(streams[1].Metadata.find("authorization")->second, "Bearer tok-b");
  // Ending a stream because of a new id is deliberate and is not recorded as an error.
  EXPECT_TRUE(streamer_->LastError().empty()) << streamer_->LastError();
}

TEST_F(StreamerTest, ConfigMessagesAreAuditedAndChangeNothing) {
  Start(Opts());
  ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::Live; }));
  ASSERT_TRUE(double_->WaitForOpen(1));
  pb::Config cfg;
  for (auto name : {"agent.a", "agent.b", "agent.c"}) {
    (*cfg.mutable_metrics())[name].set_enabled(true);
  }
  double_->SendConfig(cfg);
  ASSERT_TRUE(Eventually([&] { return !audit_.First("telemetry.config_received").empty(); }));
  // The count is of map entries, so the three distinct names give 3; a repeated name would count
  // once.
  EXPECT_EQ(audit_.First("telemetry.config_received"), R"({"metrics_in_message":3})");
  EXPECT_EQ(streamer_->State(), StreamerState::Live);
}

TEST_F(StreamerTest, ServerEndingTheStreamBacksOffAndReconnectsWithTheBacklog) {
  Start(Opts());
  ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::Live; }));
  ASSERT_TRUE(double_->WaitForOpen(1));
  double_->EndStreams();
  ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::BackingOff; }));
  EXPECT_EQ(streamer_->LastError(), "recv: EOF");
  EXPECT_NE(streamer_->LastErrorAt(), SysTime{});
  // Samples taken while away are the next stream's backlog.
  rings_.Push(TimedGauge("agent.away", 7));
  // The streamer must already be asleep before the clock moves, or the advance would not count
  // towards its wait. One second is the first back-off step.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(double_->WaitForSamples(1));
  EXPECT_EQ(double_->Samples()[0].metric(), "agent.away");
  // The double still lists the ended stream, so the reconnection makes two.
  EXPECT_EQ(double_->Streams().size(), 2u);
}

TEST_F(StreamerTest, RefusedStreamIsRecordedWithItsStatus) {
  // Set before Start so that the very first stream meets the refusal.
  double_->Refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad key"));
  Start(Opts());
  ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::BackingOff; }));
  EXPECT_NE(streamer_->LastError().find("code = Unauthenticated desc = bad key"), std::string::npos)
      << streamer_->LastError();
}

TEST_F(StreamerTest, BackoffDoublesToThirtySecondsAndNeverResets) {
  std::atomic<int> passes{0};
  auto o = Opts();
  // Nothing listens on this port, so each attempt fails and the back-off grows without the double
  // taking part.
  o.BaseURL = "127.0.0.1:" + std::to_string(ClosedPort());
  o.IsOnline = [&passes] {
    ++passes;
    return true;
  };
  Start(o);
  // Doubling from 16 would give 32, which the 30 s maximum cuts short; the second 30 shows that it
  // stays there.
  for (int wait : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::BackingOff; }));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    int before = passes.load();
    // Stops 1 ms short of the expected wait, then supplies the last one: for 8 s, 7.999 s must
    // start no new pass and 0.001 s more must start exactly one. This catches waits that are too
    // short as well as too long.
    clock_->Advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    EXPECT_EQ(passes.load(), before);  // still waiting
    clock_->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(Eventually([&] { return passes.load() == before + 1; }));
  }
  EXPECT_EQ(streamer_->LastError().rfind("open stream: ", 0), 0u) << streamer_->LastError();
}

TEST_F(StreamerTest, OfflineHostIsNotContacted) {
  std::atomic<int> passes{0};
  auto o = Opts();
  o.IsOnline = [&passes] {
    ++passes;
    return false;
  };
  Start(o);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    // Read while the streamer sleeps, so the count cannot move until the clock is advanced.
    int before = passes.load();
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return passes.load() > before; }));
  }
  EXPECT_TRUE(double_->Streams().empty());
  // Being offline is not a failure: no error is recorded and the state never needs to leave
  // Disconnected.
  EXPECT_EQ(streamer_->LastError(), "");
  EXPECT_EQ(streamer_->State(), StreamerState::Disconnected);
}

TEST_F(StreamerTest, NoAddressWaitsFiveSeconds) {
  auto o = Opts();
  o.BaseURL.clear();
  Start(o);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(streamer_->State(), StreamerState::Disconnected);
  // The clock is not advanced, so Run can return here only because cancelling interrupts the wait.
  Stop();
  EXPECT_FALSE(result_);
  EXPECT_TRUE(Is(result_.error(), ErrCanceled()));
}

TEST_F(StreamerTest, StoppingWhileLiveReturnsTheContextError) {
  Start(Opts());
  ASSERT_TRUE(Eventually([&] { return streamer_->State() == StreamerState::Live; }));
  Stop();
  EXPECT_TRUE(Is(result_.error(), ErrCanceled()));
  EXPECT_EQ(streamer_->State(), StreamerState::Disconnected);
}

// The wire form.
TEST(SampleToProto, ValuesKeepTheirFieldsEvenWhenZero) {
  // A tag byte is the field number shifted left by 3, plus the wire type. A double is type 1, so
  // field 4 gives 4 * 8 + 1 = 0x21; a varint is type 0, so field 5 gives 5 * 8 = 0x28.
  struct Case {
    const char* name;
    Value v;
    unsigned char tag;  // first byte of the value's field
  } cases[] = {
      {"gauge 0.0 is field 4", Value{0.0, std::nullopt, std::nullopt}, 0x21},
      {"counter 0 is field 5", Value{std::nullopt, int64_t{0}, std::nullopt}, 0x28},
      {"gauge wins over counter", Value{1.5, int64_t{2}, std::nullopt}, 0x21},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    s.Val = c.v;
    auto m = SampleToProto(s);
    ASSERT_TRUE(m);
    std::string wire = m->SerializeAsString();
    // No time set still writes the at field (epoch), no metric, no labels.
    ASSERT_FALSE(wire.empty());
    // Looks for the byte anywhere in the message, which works only because the samples are nearly
    // empty. New cases need values whose own bytes do not contain 0x21, 0x28 or 0x1a.
    EXPECT_NE(wire.find(static_cast<char>(c.tag)), std::string::npos);
    EXPECT_EQ(wire.find(static_cast<char>(0x1a)), std::string::npos);  // no field 3
    pb::Sample back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_NE(back.value_case(), pb::Sample::VALUE_NOT_SET);
  }
  EXPECT_FALSE(SampleToProto(Sample{}));
}

// Decoding without the schema shows the bare field numbers, so the check does not lean on the
// generated classes that wrote the bytes.
TEST(SampleToProto, DecodedRawAGaugeOfZeroShowsFieldFour) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc not installed";
  fp::testing::TempDir dir;
  Sample s;
  s.Metric = "agent.zero";
  s.Val.Gauge = 0.0;
  auto m = SampleToProto(s);
  ASSERT_TRUE(m);
  {
    // The inner scope closes the file, and so flushes it, before protoc reads it.
    std::ofstream f(dir.file("sample.bin"), std::ios::binary);
    f << m->SerializeAsString();
  }
  std::string cmd = "protoc --decode_raw < '" + dir.file("sample.bin") + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so protoc cannot be stuck on a full pipe; a
  // non-zero exit means it could not decode the bytes.
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("2: \"agent.zero\""), std::string::npos) << out;
  // Matches the start of the value only, as protoc prints a raw 64-bit field in hexadecimal, 0x
  // followed by zeros.
  EXPECT_NE(out.find("4: 0"), std::string::npos) << out;
}

TEST(SampleToProto, HistogramBucketsKeepTheirOrder) {
  Sample s;
  s.Metric = "agent.process.gc_pause_us";
  s.Labels = MakeLabels({{"k", "v"}});
  // Bucket counts are cumulative: 3 observations up to 100 and 7 up to 1000, so 4 lie between, and
  // the last bucket equals the total of 7.
  s.Val.Hist = Histogram{7, 12.5, {{100, 3}, {1000, 7}}};
  auto m = SampleToProto(s);
  ASSERT_TRUE(m);
  pb::Sample back;
  ASSERT_TRUE(back.ParseFromString(m->SerializeAsString()));
  ASSERT_TRUE(back.has_histogram());
  ASSERT_EQ(back.histogram().buckets_size(), 2);
  EXPECT_EQ(back.histogram().buckets(0).upper_bound(), 100);
  EXPECT_EQ(back.histogram().buckets(0).cumulative_count(), 3);
  EXPECT_EQ(back.histogram().buckets(1).upper_bound(), 1000);
  EXPECT_EQ(back.histogram().count(), 7);
  EXPECT_EQ(back.labels().at("k"), "v");
}

TEST(WireSchema, EmptyMessagesEncodeToNothing) {
  EXPECT_EQ(pb::Config().ByteSizeLong(), 0u);
  pb::MetricConfig mc;
  // Setting a plain proto3 field to its default writes nothing. Declaring these fields optional
  // would make the explicit false and 0 take up bytes and fail this test.
  mc.set_enabled(false);
  mc.set_sample_interval_ms(0);
  EXPECT_EQ(mc.ByteSizeLong(), 0u);
  EXPECT_EQ(pb::Config::descriptor()->file()->name(), "agent/v1/telemetry.proto");
  // The package is part of the gRPC method path, so renaming it would break calls to the existing
  // service.
  EXPECT_EQ(pb::Config::descriptor()->file()->package(), "tovik.agent.v1");
}

}  // namespace
}  // namespace fp::telemetry
