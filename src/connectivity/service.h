#pragma once
// Decides whether the agent is online. Every SampleEvery it pings every
// target at once; a sample is online when at least the quorum of targets
// answered. The first sample decides the state at once; after that the
// state flips only after three contrary samples in a row. Each flip is
// published on the ConnectivityChanged bus; every ping result goes to the
// sample sink (the health samples the platform heartbeat reports).
//
// The quorum is min(Quorum, number of targets), so a single configured
// target can make the agent online.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connectivity/pinger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "events/bus.h"
#include "events/types.h"

namespace fp::connectivity {

using SampleSink = std::function<void(const std::string& target, bool success, int64_t rtt_ms)>;

struct Options {
  std::shared_ptr<connectivity::Pinger> Pinger{};
  std::vector<std::string> Targets{};
  Duration SampleEvery = std::chrono::seconds(10);  // positive
  int Quorum = 2;  // at most the number of targets, at least 1 in force
  std::shared_ptr<events::Bus<events::ConnectivityChanged>> Bus{};  // may be absent
  connectivity::SampleSink SampleSink{};  // may be absent; called from the ping threads at once
  std::shared_ptr<fp::Clock> Clock{};     // the system clock when absent
};

inline constexpr int kFlipAfter = 3;

class Service {
 public:
  explicit Service(Options opts);

  // Samples at once, then every SampleEvery, until ctx ends; returns its error.
  Status Run(const Context& ctx);
  // One sample: pings every target concurrently and applies the result.
  void Tick(const Context& ctx);

  domain::ConnectivityState State() const { return state_.load(); }
  bool IsOnline() const { return State() == domain::StateOnline; }
  // Median round-trip time of the last sample's answers (ms); 0 when none.
  int64_t LastPingRTTMs() const { return last_rtt_ms_.load(); }
  int Quorum() const { return quorum_; }

  // Applies one sample; exposed for the state machine's tests.
  void ApplySample(bool positive);

 private:
  Options opts_;
  int quorum_;
  std::atomic<domain::ConnectivityState> state_{domain::StateUnknown};
  std::mutex mu_;  // serialises transitions; guards streak_
  int streak_ = 0;
  std::atomic<int64_t> last_rtt_ms_{0};
};

std::shared_ptr<Service> New(Options opts);

// The median of the values (the upper middle one for an even count); 0
// for none. Sorts its argument.
int64_t MedianInt64(std::vector<int64_t>& v);

}  // namespace fp::connectivity
