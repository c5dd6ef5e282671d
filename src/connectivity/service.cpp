/*
 * Samples the targets on a ticker and turns the samples into a state that short disturbances do
 * not flip. Run calls Tick, which pings in parallel, waits for the answers, stores their median
 * time and hands the quorum verdict to ApplySample, where the state changes and is published.
 */
#include "connectivity/service.h"

#include <algorithm>
#include <thread>

#include "core/thread_name.h"

namespace fp::connectivity {

Service::Service(Options opts) : opts_(std::move(opts)) {
  opts_.Clock = OrSystem(opts_.Clock);
  const int n = static_cast<int>(opts_.Targets.size());
  // With Quorum 2 and one target this gives 1. With no targets it is still 1, so a tick without
  // answers counts as offline.
  quorum_ = std::max(1, std::min(opts_.Quorum, n));
}

std::shared_ptr<Service> New(Options opts) { return std::make_shared<Service>(std::move(opts)); }

int64_t MedianInt64(std::vector<int64_t>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Status Service::Run(const Context& ctx) {
  Ticker ticker(opts_.Clock, opts_.SampleEvery);
  do {
    Tick(ctx);
    if (ctx.Done()) break;
  } while (ticker.Wait(ctx));
  return ctx.Err();
}

void Service::Tick(const Context& ctx) {
  std::mutex mu;  // guards successes and times, shared by this tick's pings
  int successes = 0;
  std::vector<int64_t> times;
  {
    // Declared after mu, successes and times, because the pings refer to them: the threads join at
    // the closing brace, while all three still exist.
    std::vector<std::jthread> pings;
    pings.reserve(opts_.Targets.size());
    for (const auto& target : opts_.Targets) {
      pings.push_back(NamedThread("ping", [&, target] {
        PingResult r = opts_.Pinger ? opts_.Pinger->Ping(ctx, target) : PingResult{};
        const int64_t ms = r.OK ? std::chrono::duration_cast<std::chrono::milliseconds>(r.RTT).count() : 0;
        if (opts_.SampleSink) opts_.SampleSink(target, r.OK, ms);
        if (r.OK) {
          std::lock_guard lk(mu);
          ++successes;
          times.push_back(ms);
        }
      }));
    }
  }  // every ping of the tick has finished here
  // A cancelled tick says nothing about the network.
  if (ctx.Done()) return;
  last_rtt_ms_.store(MedianInt64(times));
  ApplySample(successes >= quorum_);
}

void Service::ApplySample(bool positive) {
  const auto sample = positive ? domain::StateOnline : domain::StateOffline;
  bool publish = false;
  {
    std::lock_guard lk(mu_);
    const auto cur = state_.load();
    if (cur == sample) {
      streak_ = 0;
    } else if (cur == domain::StateUnknown) {
      state_.store(sample);
      streak_ = 0;
      publish = true;
    } else if (++streak_ >= kFlipAfter) {
      state_.store(sample);
      streak_ = 0;
      publish = true;
    }
  }
  // Published once mu_ is released, so the lock is not held while the bus runs.
  if (publish && opts_.Bus) opts_.Bus->Publish(events::ConnectivityChanged{.Online = positive});
}

}  // namespace fp::connectivity
