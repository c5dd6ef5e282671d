/*
 * Serves the telemetry stream over TLS with gRPC's callback API and keeps what arrives for the
 * test to inspect. Each call gets a Reactor, which reports its opening, its samples and its end to
 * the double; the double stores them under mu_ and wakes the Wait methods through cv_. In the
 * other direction SendConfig and EndStreams copy the set of open reactors, release mu_, and only
 * then call them. Reactors stay allocated until the server has shut down, so such a copy never
 * holds a dangling pointer.
 */
#include "testing/grpcdouble/telemetry_double.h"

#include <deque>

namespace fp::testing {

namespace pb = tovik::agent::v1;

// One stream, driven by gRPC's callback threads. Its own lock guards the
// write queue and the finish state (recursive, in case a reaction runs
// inline); it never calls into the double while holding it.
class TelemetryDouble::Reactor final : public grpc::ServerBidiReactor<pb::Sample, pb::Config> {
 public:
  Reactor(TelemetryDouble* d, grpc::CallbackServerContext* ctx) : d_(d) {
    StreamRecord rec;
    for (const auto& [k, v] : ctx->client_metadata()) {
      // gRPC's string_ref need not end in a null byte, so both are copied by length.
      rec.Metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    rec.OpenedAt = std::chrono::steady_clock::now();
    std::optional<grpc::Status> refuse;
    {
      std::lock_guard lk(d_->mu_);
      refuse = d_->refuse_;
    }
    // Registered before End or StartRead, so the double owns the reactor before any later callback
    // can report on it.
    d_->OnOpened(this, std::move(rec), refuse.has_value());
    if (refuse) {
      End(*refuse);
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      End(grpc::Status::OK);
      return;
    }
    // OnSample stores a copy, which must happen before the next read overwrites in_.
    d_->OnSample(in_);
    StartRead(&in_);
  }

  void Send(const pb::Config& cfg) {
    std::lock_guard lk(mu_);
    if (finishing_) return;
    // gRPC allows one write at a time and needs the message to stay put until it is done. The
    // front element therefore remains queued while it is written, and push_back on a deque does
    // not move it. With A and B sent in a row, A is written at once and B waits for OnWriteDone.
    out_.push_back(cfg);
    if (!writing_) {
      writing_ = true;
      StartWrite(&out_.front());
    }
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    out_.pop_front();
    if (ok && !out_.empty() && !finishing_) {
      StartWrite(&out_.front());
      return;
    }
    writing_ = false;
    // End came during the write and left the finish to this callback. Messages still queued behind
    // that write are dropped.
    if (pending_finish_) {
      pending_finish_.reset();
      Finish(finish_status_);
    }
  }

  // Finishes once; a write in flight finishes first.
  void End(grpc::Status st) {
    std::lock_guard lk(mu_);
    // Finish may be called only once per stream, yet the test, a failed read and a cancellation
    // can all arrive here; the first status wins.
    if (finishing_) return;
    finishing_ = true;
    if (writing_) {
      pending_finish_ = true;
      finish_status_ = st;
      return;
    }
    Finish(st);
  }

  void OnCancel() override { End(grpc::Status::CANCELLED); }
  // The double owns the reactor from its opening and deletes it after the
  // server has stopped, so a reactor the test still calls is never freed.
  void OnDone() override { d_->OnDone(this); }

 private:
  TelemetryDouble* d_;
  pb::Sample in_;
  std::recursive_mutex mu_;
  std::deque<pb::Config> out_;
  bool writing_ = false;
  bool finishing_ = false;
  std::optional<bool> pending_finish_;
  grpc::Status finish_status_;
};

class TelemetryDouble::Impl final : public pb::Telemetry::CallbackService {
 public:
  explicit Impl(TelemetryDouble* d) : d_(d) {}
  grpc::ServerBidiReactor<pb::Sample, pb::Config>* Stream(grpc::CallbackServerContext* ctx) override {
    // Not freed by gRPC: the constructor has already put the reactor in the double's all_ list.
    return new Reactor(d_, ctx);
  }
  std::unique_ptr<grpc::Server> server;

 private:
  TelemetryDouble* d_;
};

Result<std::unique_ptr<TelemetryDouble>> TelemetryDouble::Start(const TestCA& ca, int port) {
  std::unique_ptr<TelemetryDouble> d(new TelemetryDouble());
  d->impl_ = std::make_unique<Impl>(d.get());
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({ca.ServerKeyPEM(), ca.ServerCertPEM()});
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls), &d->port_);
  b.RegisterService(d->impl_.get());
  d->impl_->server = b.BuildAndStart();
  // BuildAndStart fills in port_, with the port picked by the system when 0 was asked for; it
  // stays 0 if the bind failed.
  if (!d->impl_->server || d->port_ == 0) return Fail("telemetry double: cannot listen");
  return d;
}

TelemetryDouble::~TelemetryDouble() {
  if (impl_ && impl_->server) {
    EndStreams();
    // Calls still open after two seconds are cancelled. Wait must return before the deletes below,
    // since callbacks use the reactors until then.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
  }
  std::lock_guard lk(mu_);
  for (Reactor* r : all_) delete r;
}

void TelemetryDouble::OnOpened(Reactor* r, StreamRecord rec, bool refused) {
  {
    std::lock_guard lk(mu_);
    streams_.push_back(std::move(rec));
    all_.push_back(r);
    if (!refused) open_.insert(r);
  }
  cv_.notify_all();
}

void TelemetryDouble::OnSample(const pb::Sample& s) {
  {
    std::lock_guard lk(mu_);
    samples_.push_back(s);
  }
  cv_.notify_all();
}

void TelemetryDouble::OnDone(Reactor* r) {
  {
    std::lock_guard lk(mu_);
    // Only the open set shrinks; the pointer stays in all_ for the destructor. For a refused
    // stream, which was never in the set, this does nothing.
    open_.erase(r);
  }
  cv_.notify_all();
}

std::vector<TelemetryDouble::StreamRecord> TelemetryDouble::Streams() const {
  std::lock_guard lk(mu_);
  return streams_;
}

std::vector<pb::Sample> TelemetryDouble::Samples() const {
  std::lock_guard lk(mu_);
  return samples_;
}

int TelemetryDouble::OpenStreams() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(open_.size());
}

// Reactors live as long as the double, so they are called without its lock.
void TelemetryDouble::SendConfig(const pb::Config& cfg) {
  std::set<Reactor*> open;
  {
    std::lock_guard lk(mu_);
    open = open_;
  }
  // A stream may have ended since the copy was made; its Send then sees finishing_ and returns.
  for (Reactor* r : open) r->Send(cfg);
}

void TelemetryDouble::EndStreams() {
  std::set<Reactor*> open;
  {
    std::lock_guard lk(mu_);
    open = open_;
  }
  for (Reactor* r : open) r->End(grpc::Status::OK);
}

void TelemetryDouble::Refuse(std::optional<grpc::Status> st) {
  std::lock_guard lk(mu_);
  refuse_ = std::move(st);
}

bool TelemetryDouble::WaitForSamples(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return samples_.size() >= n; });
}

bool TelemetryDouble::WaitForStreams(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts every stream opened so far, refused ones too, so it never falls, whereas WaitForOpen
  // below follows a number that drops as streams end.
  return cv_.wait_for(lk, timeout, [&] { return streams_.size() >= n; });
}

bool TelemetryDouble::WaitForOpen(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return static_cast<int>(open_.size()) >= n; });
}

}  // namespace fp::testing
