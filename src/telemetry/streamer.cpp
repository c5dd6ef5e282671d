#include "telemetry/streamer.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <condition_variable>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "agent/v1/telemetry.grpc.pb.h"
#include "agent/v1/telemetry.pb.h"
#include "core/strings.h"
#include "core/thread_name.h"
#include "iocounters/iocounters.h"

namespace fp::telemetry {

namespace pb = tovik::agent::v1;

std::string_view StateText(StreamerState s) {
  switch (s) {
    case StreamerState::Disconnected: return "disconnected";
    case StreamerState::Connecting: return "connecting";
    case StreamerState::Connected: return "connected";
    case StreamerState::Flushing: return "flushing";
    case StreamerState::Live: return "live";
    case StreamerState::BackingOff: return "backing_off";
  }
  return "disconnected";
}

std::optional<pb::Sample> SampleToProto(const Sample& s) {
  if (s.Val.Empty()) return std::nullopt;
  pb::Sample out;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.At.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  out.mutable_at()->set_seconds(secs);
  out.mutable_at()->set_nanos(static_cast<int32_t>(frac));
  out.set_metric(s.Metric);
  if (s.Labels) {
    auto& m = *out.mutable_labels();
    for (const auto& [k, v] : *s.Labels) m[k] = v;
  }
  if (s.Val.Gauge) {
    out.set_gauge(*s.Val.Gauge);
  } else if (s.Val.Counter) {
    out.set_counter(*s.Val.Counter);
  } else {
    auto* h = out.mutable_histogram();
    h->set_count(s.Val.Hist->Count);
    h->set_sum(s.Val.Hist->Sum);
    for (const auto& b : s.Val.Hist->Buckets) {
      auto* pbb = h->add_buckets();
      pbb->set_upper_bound(b.UpperBound);
      pbb->set_cumulative_count(b.CumulativeCount);
    }
  }
  return out;
}

namespace {

// Ends a live stream whose edge server id is no longer the credential's.
FP_DEFINE_SENTINEL(ErrIdentityChanged, "telemetry: identity changed")


// The per-call credentials: exactly two metadata entries on every call,
// both sent also when empty.
class BearerCreds final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit BearerCreds(std::function<StreamCredential()> source) : source_(std::move(source)) {}
  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* md) override {
    StreamCredential c = source_();
    md->emplace("authorization", "Bearer " + c.Token);
    md->emplace("x-edge-server-id", c.EdgeID);
    return grpc::Status::OK;
  }

 private:
  std::function<StreamCredential()> source_;
};

std::string_view CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "Canceled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// A stream that the server ended normally reads as "EOF"; any other end
// carries the status code and its message.
Error StatusError(const grpc::Status& st) {
  if (st.ok()) return Error("EOF");
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(st.error_code()), st.error_message()));
}

}  // namespace

// One connection: the channel and the stub over it. Destroying it closes
// the connection (each channel keeps its own subchannel pool).
struct Streamer::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::Telemetry::Stub> stub;
};

Streamer::Streamer(StreamerOpts opts)
    : o_(std::move(opts)), log_(o_.Logger ? *o_.Logger : logging::Default()), clock_(OrSystem(o_.Clock)) {}

Streamer::~Streamer() = default;

std::string Streamer::LastError() const {
  std::lock_guard lk(err_mu_);
  return last_error_;
}

SysTime Streamer::LastConnectedAt() const {
  return SysTime{} + std::chrono::nanoseconds(last_connected_ns_.load(std::memory_order_relaxed));
}

SysTime Streamer::LastErrorAt() const {
  return SysTime{} + std::chrono::nanoseconds(last_error_ns_.load(std::memory_order_relaxed));
}

void Streamer::RecordErr(const Error& e) {
  {
    std::lock_guard lk(err_mu_);
    last_error_ = e.Text();
  }
  last_error_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

bool Streamer::SleepCtx(const Context& ctx, Duration d) const { return clock_->Sleep(ctx, d); }

Status Streamer::Run(const Context& ctx) {
  Duration backoff = std::chrono::seconds(1);
  while (true) {
    if (ctx.Done()) {
      SetState(StreamerState::Disconnected);
      return ctx.Err();
    }
    if (o_.IsOnline && !o_.IsOnline()) {
      SleepCtx(ctx, std::chrono::seconds(1));
      continue;
    }
    if (o_.BaseURL.empty()) {
      SetState(StreamerState::Disconnected);
      SleepCtx(ctx, std::chrono::seconds(5));
      continue;
    }
    SetState(StreamerState::Connecting);
    auto conn = Dial();
    if (!conn) {
      RecordErr(conn.error());
    } else {
      SetState(StreamerState::Connected);
      last_connected_ns_.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count(),
          std::memory_order_relaxed);
      auto st = RunStream(ctx, **conn);
      conn->reset();
      if (ctx.Done()) {
        SetState(StreamerState::Disconnected);
        return ctx.Err();
      }
      if (!st && Is(st.error(), ErrIdentityChanged())) {
        // Not a failure: connect again at once with the new identity.
        log_.Info("telemetry identity changed; reconnecting");
        continue;
      }
      if (!st) {
        RecordErr(st.error());
        log_.Warn("telemetry stream failed", {{"error", st.error()}});
      }
    }
    SetState(StreamerState::BackingOff);
    if (!SleepCtx(ctx, backoff)) {
      SetState(StreamerState::Disconnected);
      return ctx.Err();
    }
    backoff = std::min(backoff * 2, o_.BackoffMax);
  }
}

Result<std::unique_ptr<Streamer::Conn>> Streamer::Dial() {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = o_.RootCertsPEM;
  std::function<StreamCredential()> source = o_.Credential;
  if (!source) source = [] { return StreamCredential{}; };
  // The call credentials ride only on this TLS channel.
  auto creds = grpc::CompositeChannelCredentials(
      grpc::SslCredentials(tls), grpc::MetadataCredentialsFromPlugin(std::make_unique<BearerCreds>(source)));
  if (!creds) return Fail("telemetry: build credentials failed");
  grpc::ChannelArguments args;
  // A channel of its own for every connection, so closing it closes the
  // connection; no proxy, like every other outbound connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(o_.BaseURL, creds, args);
  if (!channel) return Fail("telemetry: create channel failed");
  auto c = std::make_unique<Conn>();
  c->stub = pb::Telemetry::NewStub(channel);
  c->channel = std::move(channel);
  return c;
}

namespace {

// Waits until the channel is connected, its connection attempt failed, or
// the context or the time-out ends.
Status AwaitConnected(const Context& ctx, grpc::Channel& ch, Duration timeout) {
  auto end = std::chrono::system_clock::now() + timeout;
  auto state = ch.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return Fail("connection failed");
    if (state == GRPC_CHANNEL_SHUTDOWN) return Fail("channel shut down");
    if (ctx.Done()) return ctx.Err();
    auto now = std::chrono::system_clock::now();
    if (now >= end) return Fail("connection timed out");
    auto slice = std::min(end, now + std::chrono::milliseconds(100));
    ch.WaitForStateChange(state, slice);
    state = ch.GetState(true);
  }
  return Ok();
}

// What the receive task hands the live loop: one slot, written once.
struct RecvResult {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
};

}  // namespace

std::string Streamer::CurrentEdgeID() const { return o_.Credential ? o_.Credential().EdgeID : std::string(); }

Status Streamer::RunStream(const Context& ctx, Conn& conn) {
  // The call's credentials are fixed when it opens: a stream opened for one
  // edge server must not go on speaking for it after a re-enrolment.
  const std::string opened_for = CurrentEdgeID();
  if (auto st = AwaitConnected(ctx, *conn.channel, o_.ConnectTimeout); !st) {
    return FailWrap("open stream", st.error());
  }
  grpc::ClientContext cctx;
  // An ended context cancels the call, which wakes a blocked write or read.
  std::stop_callback cancel_on_stop(ctx.StopToken(), [&cctx] { cctx.TryCancel(); });
  auto stream = conn.stub->Stream(&cctx);
  if (!stream) return Fail("open stream: no stream");

  RecvResult recv;
  std::jthread receiver;
  // Ends the call and returns its status; joins the receive task first so
  // that Finish never runs beside a read.
  auto finish = [&](bool cancel) {
    if (cancel) cctx.TryCancel();
    if (receiver.joinable()) receiver.join();
    return stream->Finish();
  };
  // Writes one sample: true once sent, false for a sample with no wire
  // form (skipped); an error is what the run returns, the call then over.
  auto send = [&](const Sample& s, const char* what) -> Result<bool> {
    auto msg = SampleToProto(s);
    if (!msg) return false;
    if (!stream->Write(*msg)) {
      auto st = finish(false);
      if (ctx.Done()) return Fail(ctx.Err().error());
      return FailWrap(what, StatusError(st));
    }
    iocounters::AddWritten(static_cast<int64_t>(msg->ByteSizeLong()));
    sent_.fetch_add(1, std::memory_order_relaxed);
    return true;
  };

  SetState(StreamerState::Flushing);
  auto backlog = o_.Rings->DrainAll(o_.Rings->Cap());
  Audit(o_.Audit, "telemetry.flush_started", JsonObject().Int("ring_pending_samples", backlog.size()).Text());
  const Duration gap = std::chrono::nanoseconds(1000000000LL / o_.FlushRate);
  int64_t flushed = 0;
  for (const auto& s : backlog) {
    if (ctx.Done()) {
      finish(true);
      return ctx.Err();
    }
    auto sent = send(s, "send (flush)");
    if (!sent) return Fail(sent.error());
    if (!*sent) continue;
    ++flushed;
    if (gap >= std::chrono::nanoseconds(1)) SleepFor(ctx, gap);
  }
  Audit(o_.Audit, "telemetry.flush_completed", JsonObject().Int("samples_flushed", flushed).Text());
  Audit(o_.Audit, "telemetry.connected", JsonObject().Str("ferrand_url", o_.BaseURL).Text());

  SetState(StreamerState::Live);
  receiver = NamedThread("telemetry-recv", [&stream, &recv, audit = o_.Audit] {
    pb::Config cfg;
    while (stream->Read(&cfg)) {
      iocounters::AddRead(static_cast<int64_t>(cfg.ByteSizeLong()));
      Audit(audit, "telemetry.config_received", JsonObject().Int("metrics_in_message", cfg.metrics_size()).Text());
      cfg.Clear();
    }
    {
      std::lock_guard lk(recv.mu);
      recv.done = true;
    }
    recv.cv.notify_all();
  });

  const int per_tick = o_.FlushRate / 10 > 0 ? o_.FlushRate / 10 : 1;
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (true) {
    bool ended;
    {
      std::unique_lock lk(recv.mu);
      ended = ctx.WaitUntil(recv.cv, lk, next, [&] { return recv.done; });
    }
    if (ctx.Done()) {
      finish(true);
      return ctx.Err();
    }
    if (ended) {
      auto st = finish(false);
      return FailWrap("recv", StatusError(st));
    }
    if (CurrentEdgeID() != opened_for) {
      finish(true);
      return Fail(ErrIdentityChanged());
    }
    // Ticks missed while sending are skipped, not queued.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += std::chrono::milliseconds(100);
    for (const auto& s : o_.Rings->DrainAll(per_tick)) {
      if (auto sent = send(s, "send (live)"); !sent) return Fail(sent.error());
    }
  }
}

}  // namespace fp::telemetry
