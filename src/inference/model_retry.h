#pragma once
// Waiting for usable models without a restart. A load that fails is tried
// again after a back-off that doubles from 5 s to 5 min, and at once (with
// the back-off reset) when the models directory or its MANIFEST.json
// changes, so models placed later, or a broken manifest fixed, are picked
// up by the running agent. Each failure is reported once per change of
// outcome: a new error text reports again, the same failure repeated does
// not, so a long wait writes no audit flood.
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace fp::inference {

inline constexpr Duration kModelRetryFirst = std::chrono::seconds(5);
inline constexpr Duration kModelRetryMax = std::chrono::minutes(5);
// How often the directory is looked at between attempts (a stat or two).
inline constexpr Duration kModelDirPoll = std::chrono::seconds(2);

// What identifies the state of a models directory: its own and its
// manifest's identity, size and modification time. Equal texts mean that
// nothing a load reads has been added, renamed or rewritten in between.
std::string ModelsDirFingerprint(const std::string& modelsDir);

struct ModelRetryOptions {
  // One attempt. On success the caller keeps what it loaded.
  std::function<Status()> Attempt;
  // The directory state; absent: only the back-off starts a new attempt.
  std::function<std::string()> Fingerprint;
  // A failed attempt whose outcome differs from the last one reported;
  // retryIn is the wait before the next attempt.
  std::function<void(const Error& err, Duration retryIn)> Report;
  Duration First = kModelRetryFirst;
  Duration Max = kModelRetryMax;
  Duration Poll = kModelDirPoll;
  std::shared_ptr<fp::Clock> Clock;  // absent: the system clock
};

class ModelRetry {
 public:
  explicit ModelRetry(ModelRetryOptions opts);
  // Attempts until one succeeds (true) or ctx ends (false).
  bool Run(const Context& ctx);

 private:
  // Sleeps until the back-off has passed or the directory changed; false
  // when ctx ended.
  bool WaitForNext(const Context& ctx, Duration backoff, const std::string& seen);

  const ModelRetryOptions opts_;
  const std::shared_ptr<fp::Clock> clock_;
};

}  // namespace fp::inference
