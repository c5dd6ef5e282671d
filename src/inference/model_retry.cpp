/*
 * Runs a load attempt until one succeeds or the context ends, sleeping after each failure. Run
 * takes a fingerprint before the attempt and hands that same text to WaitForNext, which compares
 * it after each sleep; Run then compares once more to choose between the first back-off and a
 * doubled one. The callbacks are called on the thread that runs Run.
 */
#include "inference/model_retry.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace fp::inference {

namespace {

std::string StatText(const std::string& path) {
  struct stat st{};
  // A failed stat gives a text too, so a missing path is a state that equals itself and differs
  // from a present one.
  if (::stat(path.c_str(), &st) != 0) return "-";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string FingerprintOf(const ModelRetryOptions& o) { return o.Fingerprint ? o.Fingerprint() : std::string(); }

}  // namespace

std::string ModelsDirFingerprint(const std::string& modelsDir) {
  return StatText(modelsDir) + "|" + StatText((std::filesystem::path(modelsDir) / "MANIFEST.json").string());
}

ModelRetry::ModelRetry(ModelRetryOptions opts) : opts_(std::move(opts)), clock_(OrSystem(opts_.Clock)) {}

bool ModelRetry::Run(const Context& ctx) {
  Duration backoff = opts_.First;
  std::optional<std::string> reported;  // error text of the last report
  while (!ctx.Done()) {
    // Read before the attempt: a change while it runs shows as a change.
    const std::string seen = FingerprintOf(opts_);
    Status st = opts_.Attempt();
    if (st) return true;
    std::string outcome = st.error().Text();
    // An optional without a value differs from any string, so the first failure is reported even
    // if its text is empty.
    if (outcome != reported) {
      if (opts_.Report) opts_.Report(st.error(), backoff);
      reported = std::move(outcome);
    }
    if (!WaitForNext(ctx, backoff, seen)) return false;
    // A changed directory is a fresh start: the next failure waits the
    // first back-off again.
    backoff = FingerprintOf(opts_) != seen ? opts_.First : std::min(backoff * 2, opts_.Max);
  }
  return false;
}

bool ModelRetry::WaitForNext(const Context& ctx, Duration backoff, const std::string& seen) {
  const auto due = Context::SaturatingAdd(clock_->Steady(), backoff);
  while (true) {
    const auto now = clock_->Steady();
    if (now >= due) return true;
    // With the defaults a first wait of 5 s wakes after 2, 4 and 5 s.
    const auto wake = opts_.Fingerprint ? std::min(due, Context::SaturatingAdd(now, opts_.Poll)) : due;
    if (!clock_->SleepUntilSteady(ctx, wake)) return false;
    if (opts_.Fingerprint && opts_.Fingerprint() != seen) return true;
  }
}

}  // namespace fp::inference
