#include "core/context.h"

#include <thread>

namespace fp {

struct Context::State {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive for Err()
  std::optional<std::stop_callback<std::function<void()>>> link;
  // Set when the token was handed in from outside (FromStopToken): we
  // cannot stop it ourselves, so the source above mirrors it.
};

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    return s;
  }();
  return Context(bg);
}

Context Context::FromStopToken(std::stop_token token) {
  auto s = std::make_shared<State>();
  std::stop_source src = s->source;
  s->link.emplace(std::move(token), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(std::move(s));
}

Context::WithCancelResult Context::WithDeadline(SteadyTime deadline) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  auto pdl = Deadline();
  if (pdl && *pdl < deadline) deadline = *pdl;
  if (deadline != SteadyTime::max()) s->deadline = deadline;
  std::stop_source src = s->source;
  s->link.emplace(s_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  Context child(s);
  CancelFunc cancel = [src]() mutable { src.request_stop(); };
  return {child, cancel};
}

Context::WithCancelResult Context::WithCancel() const { return WithDeadline(SteadyTime::max()); }

Context::WithCancelResult Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(SaturatingAdd(std::chrono::steady_clock::now(), d));
}

bool Context::Done() const { return !Err().has_value(); }

Status Context::Err() const {
  if (s_->source.stop_requested()) {
    // A child cancelled because its parent passed its deadline reports the
    // deadline, as the parent does.
    for (const State* p = s_.get(); p != nullptr; p = p->parent.get()) {
      if (p->deadline && std::chrono::steady_clock::now() >= *p->deadline) return Fail(ErrDeadlineExceeded());
    }
    return Fail(ErrCanceled());
  }
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline) return Fail(ErrDeadlineExceeded());
  return {};
}

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

std::optional<Context::SteadyTime> Context::Deadline() const { return s_->deadline; }

void Context::WaitDone() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  Wait(cv, lk, [] { return false; });
}

Context::SteadyTime Context::SaturatingAdd(SteadyTime t, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return t;
  if (SteadyTime::max() - t < d) return SteadyTime::max();
  return t + d;
}

}  // namespace fp
