#include "storage/integrity/checker.h"

#include <utility>

#include "core/options_check.h"
#include "core/strings.h"

namespace fp::integrity {

namespace {

std::string Encode(const std::vector<std::string>& errors, bool truncated) {
  JsonObject out;
  out.Raw("errors", JsonStrings(errors));
  if (truncated) out.Bool("truncated", true);
  return out.Text();
}

}  // namespace

std::string EncodeFailurePayload(std::vector<std::string> errors, int max_errors, int max_bytes) {
  // Only the first max_errors entries are kept. Both limits are cast to an unsigned type, so they
  // must not be negative; New checks this for the options.
  if (errors.size() > static_cast<std::size_t>(max_errors)) errors.resize(static_cast<std::size_t>(max_errors));
  bool truncated = false;
  std::string enc = Encode(errors, truncated);
  const auto limit = static_cast<std::size_t>(max_bytes);
  while (enc.size() > limit) {
    if (errors.size() >= 2) {
      // Problems are dropped from the end, so the first ones found survive, and the rest is
      // encoded anew each time to measure it.
      errors.pop_back();
      truncated = true;
      enc = Encode(errors, truncated);
      continue;
    }
    if (!errors.empty()) {
      // With no room for any text at all the text is dropped to nothing
      // rather than sent whole.
      const std::size_t keep = max_bytes > 64 ? static_cast<std::size_t>(max_bytes - 64) : 0;
      // With max_bytes 200 the one text left keeps at most 136 bytes; with 50 it becomes empty.
      if (errors[0].size() > keep) errors[0] = std::string(TruncateUTF8(errors[0], keep));
    }
    truncated = true;
    enc = Encode(errors, truncated);
    break;
  }
  return enc;
}

fp::Status Validate(const Options& o) {
  return FirstFailure({RequirePositive("integrity", "Interval", o.Interval),
                       RequirePositive("integrity", "MaxErrors", o.MaxErrors),
                       RequirePositive("integrity", "MaxPayloadBytes", o.MaxPayloadBytes)});
}

Result<std::shared_ptr<Checker>> New(Options opts) {
  if (auto st = Validate(opts); !st) return Fail(st.error());
  return std::make_shared<Checker>(std::move(opts));
}

// log_ and clock_ read opts_, not the moved-from opts, so opts_ has to be declared before them in
// the class.
Checker::Checker(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.Logger ? *opts_.Logger : logging::Default()),
      clock_(OrSystem(opts_.Clock)) {}

fp::Status Checker::Run(const Context& ctx) {
  if (!opts_.DB.Valid()) return Fail("integrity: nil DB");
  if (opts_.QuickCheckAtStart) QuickCheck(ctx);
  Ticker ticker(clock_, opts_.Interval);
  while (ticker.Wait(ctx)) Tick(ctx);
  return ctx.Err();
}

std::optional<std::vector<std::string>> Checker::Check(const Context& ctx, const char* pragma, std::string_view name) {
  std::vector<std::string> errors;
  bool failed = false;
  bool any_row = false;
  auto st = opts_.DB.Query(ctx, pragma, {}, [&](const storage::Row& r) -> fp::Status {
    any_row = true;
    std::string text = r.Text(0);
    if (text == "ok") return Ok();
    failed = true;
    if (errors.size() < static_cast<std::size_t>(opts_.MaxErrors)) errors.push_back(std::move(text));
    return Ok();
  });
  if (!st) {
    if (!any_row) {
      // The statement itself did not run (or failed on its first step).
      log_.Error(std::string(name) + " query failed", {{"error", st.error()}});
      return std::vector<std::string>{st.error().Text()};
    }
    log_.Error(std::string(name) + " rows iteration failed", {{"error", st.error()}});
    errors.push_back(st.error().Text());
    failed = true;
  }
  if (!failed) return std::nullopt;
  return errors;
}

void Checker::Tick(const Context& ctx) {
  auto errors = Check(ctx, "PRAGMA integrity_check", "integrity_check");
  if (!errors) {
    ReportSuccess();
    return;
  }
  ReportFailure(std::move(*errors));
}

void Checker::QuickCheck(const Context& ctx) {
  auto errors = Check(ctx, "PRAGMA quick_check", "quick_check");
  // An ended context makes the query fail, which says nothing about the database, so neither
  // status nor audit is touched.
  if (ctx.Done()) return;
  if (!errors) {
    status_.store(static_cast<int32_t>(integrity::Status::StatusOK));
    log_.Info("quick_check passed");
    Audit(opts_.Audit, "db.quick_check_passed", "{}");
    return;
  }
  status_.store(static_cast<int32_t>(integrity::Status::StatusFailed));
  if (errors->empty()) errors->push_back("unknown_integrity_error");
  std::string payload = EncodeFailurePayload(std::move(*errors), opts_.MaxErrors, opts_.MaxPayloadBytes);
  log_.Error("quick_check failed: the database is damaged", {{"errors", payload}});
  Audit(opts_.Audit, "db.quick_check_failed", payload);
}

void Checker::ReportSuccess() {
  // exchange stores the new status and gives the old one in a single step; a pass that follows a
  // pass writes no audit entry.
  const auto prev = static_cast<integrity::Status>(status_.exchange(static_cast<int32_t>(integrity::Status::StatusOK)));
  if (prev == integrity::Status::StatusFailed) Audit(opts_.Audit, "db.integrity_check_passed", "{}");
}

void Checker::ReportFailure(std::vector<std::string> errors) {
  status_.store(static_cast<int32_t>(integrity::Status::StatusFailed));
  if (errors.empty()) errors.push_back("unknown_integrity_error");
  Audit(opts_.Audit, "db.integrity_check_failed",
        EncodeFailurePayload(std::move(errors), opts_.MaxErrors, opts_.MaxPayloadBytes));
}

}  // namespace fp::integrity
