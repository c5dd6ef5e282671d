/*
 * Fetches a recommended tuning for each camera, stores it as a cache row and serves it from memory
 * to cameras with few statistics of their own. A tick runs Poll, which goes through Fetch,
 * DecodeRecommendResponse and BuildCacheRow to the cache and may seed bandit posteriors, then has
 * the provider reload. The two halves meet only in the cache: Invalidate reads a row back, parses
 * it and stores an entry under mu_. For then decides on each call whether that entry still
 * applies. Failures are handled camera by camera, so one bad answer leaves the others untouched.
 */
#include "inference/tuning/server.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cindralclient/client.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "httptransport/transport.h"
#include "jsonpool/parse.h"

namespace fp::tuning {
namespace {

// Absent and null both give 0. A value of another type throws, which DecodeRecommendResponse turns
// into a decode error.
float NumberF(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<float>();
}

// Takes an unsigned char so that bytes of multi-byte UTF-8 characters compare as values above 127
// and are escaped.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Form encoding, byte by byte: "a b/c" becomes "a+b%2Fc", the slash being 0x2F.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns -1 for a character that is no hex digit, which the caller uses to recognise a broken
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Never fails: a percent sign without two hex digits after it is kept as it stands, so "100%"
// comes back unchanged.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Steps over the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Absent fields keep their defaults, while a field of the wrong type makes the JSON library throw
// and the whole answer is refused.
Result<RecommendResponse> DecodeRecommendResponse(std::string_view body) {
  auto parsed = jsonpool::Parse(body);
  if (!parsed) return FailWrap("decode", parsed.error());
  try {
    const nlohmann::json& j = *parsed;
    // Checked first because value() throws on anything but an object.
    if (!j.is_object()) return Fail("decode: recommend response is not a JSON object");
    RecommendResponse r;
    r.SchemaVersion = j.value("schema_version", int64_t{0});
    r.DeviceID = j.value("device_id", std::string());
    r.ClusterID = j.value("cluster_id", std::string());
    r.ClusterConfidence = NumberF(j, "cluster_confidence");
    r.Rationale = std::string(TruncateUTF8(j.value("rationale", std::string()), kMaxRationaleBytes));
    if (auto t = j.find("recommended_tuning"); t != j.end() && !t->is_null()) {
      // Turned back into text so that the answer goes through the same decoder as the cached row
      // does later. An absent or null tuning leaves the payload at its defaults.
      auto p = DecodePayload(t->dump());
      if (!p) return FailWrap("decode", p.error());
      r.RecommendedTuning = *p;
    }
    if (auto w = j.find("recommended_bandit_warmstart"); w != j.end() && w->is_object()) {
      for (auto it = w->begin(); it != w->end(); ++it) {
        // A missing number becomes 0 and is not an error here; ApplyWarmstart later skips the arm,
        // since it wants weights of at least 1. An arm that is not an object throws and fails the
        // decode.
        r.RecommendedBanditWarmstart[it.key()] =
            ArmWarmstart{it->value("arm_value", 0.0), it->value("alpha", 0.0), it->value("beta", 0.0)};
      }
    }
    if (auto e = j.find("expires_at"); e != j.end() && !e->is_null()) {
      // A "never" time leaves ExpiresAt at zero, just as an absent one does, and BuildCacheRow
      // then fills in the default expiry.
      const std::string text = e->get<std::string>();
      // The zero time of year 1 lies outside the range a time point holds.
      if (!IsNeverTime(text)) {
        auto at = ParseDBTime(text);
        if (!at) return Fail("decode: expires_at is not an RFC 3339 time");
        r.ExpiresAt = *at;
      }
    }
    return r;
  } catch (const std::exception& e) {
    // Type errors thrown by value() and get() end here, so callers see a failed Result and no
    // exception.
    return FailWrap("decode", Error(cindralclient::DecodeErrorText(e)));
  }
}

// For example, "/r?device=old&b=2#x" with device set to "cam 1" gives "/r?b=2&device=cam+1#x".
std::string WithQueryParam(std::string_view url, std::string_view key, std::string_view value) {
  std::string_view fragment;
  // The fragment is cut off before looking for the query, because a question mark after the hash
  // belongs to the fragment.
  if (auto h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h);
    url = url.substr(0, h);
  }
  std::string_view base = url, query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    base = url.substr(0, q);
    query = url.substr(q + 1);
  }
  // A multimap keeps repeated parameters of other names, in their original order within one name.
  std::multimap<std::string, std::string> params;
  for (const auto& part : Split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Without an equals sign substr takes the whole part as the key, so "flag" is written back as
    // "flag=".
    std::string k = QueryUnescape(part.substr(0, eq));
    std::string v = eq == std::string::npos ? std::string() : QueryUnescape(part.substr(eq + 1));
    // Compared after unescaping, so an escaped spelling of the same key is replaced too.
    if (k != key) params.emplace(std::move(k), std::move(v));
  }
  params.emplace(std::string(key), std::string(value));
  std::string out(base);
  char sep = '?';
  for (const auto& [k, v] : params) {
    out += sep;
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
    sep = '&';
  }
  out += fragment;
  return out;
}

ServerCacheRow BuildCacheRow(std::string_view device_id, const RecommendResponse& resp, SysTime now,
                             Duration default_expiry) {
  ServerCacheRow row;
  row.DeviceID = std::string(device_id);
  row.ClusterID = resp.ClusterID;
  row.ClusterConfidence = resp.ClusterConfidence;
  row.RecommendedJSON = EncodePayload(resp.RecommendedTuning);
  row.Rationale = resp.Rationale;
  row.ReceivedAt = now;
  // A zero expiry must not reach the cache: For treats it as out of date and would never use the
  // row.
  row.ExpiresAt = resp.ExpiresAt == SysTime{} ? now + default_expiry : resp.ExpiresAt;
  return row;
}

// ---- Recommendations

Recommendations::Recommendations(RecommendationsDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.Logger ? *deps_.Logger : logging::Default()),
      clock_(OrSystem(deps_.Now)) {}

// Ticks run one after another on the calling thread, so a slow poll delays the next tick but never
// overlaps it.
Status Recommendations::Run(const Context& ctx, Duration period) {
  Ticker ticker(clock_, period);
  while (ticker.Wait(ctx)) Tick(ctx);
  return ctx.Err();
}

// Poll is kept separate so that its early returns still lead to the refresh below.
void Recommendations::Tick(const Context& ctx) {
  Poll(ctx);
  // The provider's view follows the cache and the statistics gathered
  // since the last tick, also when this tick asked nothing.
  if (deps_.Provider) deps_.Provider->Refresh(ctx);
}

void Recommendations::Poll(const Context& ctx) {
  // Any of these four missing turns polling off.
  if (!deps_.Cache || !deps_.Devices || !deps_.RecommendURL || !deps_.Call) return;
  if (deps_.SkippedByBreaker && deps_.SkippedByBreaker()) {
    Audit(deps_.Audit, "tuning.recommendations.skipped_circuit_open", "{}");
    return;
  }
  auto ids = deps_.Devices(ctx);
  if (!ids) {
    log_.Warn("recommendations: device list failed", {{"error", ids.error()}});
    return;
  }
  // One time for the whole pass, used for the dismissal check, the receipt time and the default
  // expiry of every camera.
  const SysTime now = clock_->Now();
  for (const auto& id : *ids) {
    // On cancellation the rows already stored stay, and the remaining cameras wait for another
    // poll.
    if (ctx.Done()) return;
    // A dismissed camera costs no request. If the cache read fails, the camera is asked for
    // anyway.
    if (auto cached = deps_.Cache->Get(ctx, id); cached && *cached) {
      const SysTime until = (*cached)->DismissedUntil;
      if (until != SysTime{} && until > now) continue;
    }
    auto got = Fetch(ctx, id);
    if (!got) {
      log_.Debug("recommendations: fetch failed; keeping cached row", {{"device", id}, {"error", got.error()}});
      continue;
    }
    // The platform has nothing for this camera; an earlier row is left to run out by its own
    // expiry.
    if (!*got) continue;
    // A failed write is only logged, and the warm start below is still tried.
    if (auto st = deps_.Cache->Upsert(ctx, BuildCacheRow(id, **got, now, deps_.DefaultExpiry)); !st) {
      log_.Warn("recommendations: cache upsert failed", {{"device", id}, {"error", st.error()}});
    }
    if (deps_.Posteriors && !(*got)->RecommendedBanditWarmstart.empty()) {
      auto seeded = ApplyWarmstart(ctx, *deps_.Posteriors, id, (*got)->RecommendedBanditWarmstart, now);
      if (!seeded) {
        log_.Warn("recommendations: bandit warm start failed", {{"device", id}, {"error", seeded.error()}});
      } else if (*seeded > 0) {
        log_.Info("recommendations: bandit warm start applied", {{"device", id}, {"arms", int64_t{*seeded}}});
      }
    }
  }
}

Result<int> ApplyWarmstart(const Context& ctx, const BanditPosteriorStore& store, std::string_view device_id,
                           const std::map<std::string, ArmWarmstart>& warm, SysTime now) {
  auto rows = store.GetAll(ctx, device_id);
  if (!rows) return std::unexpected(rows.error());
  const auto grouped = GroupPosteriors(std::move(*rows));
  // The upper bound keeps a warm start from outweighing what the camera learns later.
  auto weight_ok = [](double v) { return std::isfinite(v) && v >= 1 && v <= kMaxWarmstartWeight; };
  int seeded = 0;
  for (const auto& [knob, w] : warm) {
    const auto arms = ArmsFor(knob);
    const int i = NearestArmIndex(w.ArmValue, arms);
    // The index is tested before it is used to read an arm.
    if (i < 0 || !weight_ok(w.Alpha) || !weight_ok(w.Beta)) continue;
    const double arm = arms[static_cast<size_t>(i)];
    // The nearest arm may still be far away, so the value must match within one millionth,
    // relative for arms above 1. For an arm of 0.3, 0.3000005 passes and 0.31 is skipped. The
    // negated comparison also rejects NaN.
    if (!(std::fabs(arm - w.ArmValue) <= 1e-6 * std::max(1.0, std::fabs(arm)))) continue;
    if (auto k = grouped.find(knob); k != grouped.end()) {
      auto learned = std::find_if(k->second.begin(), k->second.end(), [&](const BanditPosteriorRecord& r) {
        // Alpha 1 with beta 1 is the flat prior and counts as not learned. Once seeded with other
        // weights an arm counts as learned, so later polls do not overwrite it.
        return r.ArmValue == arm && !(r.Alpha == 1 && r.Beta == 1);
      });
      if (learned != k->second.end()) continue;
    }
    // Stores the knob's own arm value, not the received one, so that the exact comparison above
    // finds this row next time.
    if (auto st = store.Upsert(ctx, BanditPosteriorRecord{std::string(device_id), knob, arm, w.Alpha, w.Beta, now});
        !st) {
      // Arms written before the failure stay seeded, though their count is not returned.
      return std::unexpected(st.error());
    }
    ++seeded;
  }
  return seeded;
}

Result<std::optional<RecommendResponse>> Recommendations::Fetch(const Context& ctx,
                                                                std::string_view device_id) const {
  httptransport::Request req;
  req.Method = "GET";
  // Read once, so the URL and the header name the same agent even if the id changes meanwhile.
  const std::string agent = AgentIDOf(deps_.AgentID);
  req.URL = WithQueryParam(deps_.RecommendURL(agent), "device", device_id);
  req.MaxBody = kMaxPlatformBody;
  if (!agent.empty()) req.Header.emplace_back("X-Agent-Id", agent);
  auto resp = deps_.Call(ctx, std::move(req));
  if (!resp) {
    if (Is(resp.error(), httptransport::ErrResponseTooLarge())) {
      return Fail(fmt::format("decode: recommend response larger than {} bytes", kMaxPlatformBody));
    }
    if (const auto* p = As<cindralclient::ProblemDetails>(resp.error())) {
      // The platform client reports statuses of 400 and above as errors, so "no recommendation"
      // usually arrives here; the test further down covers a call that hands the 404 back as a
      // response.
      if (p->Status == 404) return std::optional<RecommendResponse>{};
      return Fail(Error(fmt::format("recommend: unexpected status {}", p->Status)).With(resp.error()));
    }
    return FailWrap("get", resp.error());
  }
  if (resp->StatusCode == 404) return std::optional<RecommendResponse>{};
  // Catches what the client does not map to an error, such as a redirect status.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return Fail(fmt::format("recommend: unexpected status {}", resp->StatusCode));
  }
  auto decoded = DecodeRecommendResponse(resp->Body);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<RecommendResponse>(std::move(*decoded));
}

// ---- ServerAwareProvider

ServerAwareProvider::ServerAwareProvider(const Provider* local, std::shared_ptr<const ServerCache> cache,
                                         std::shared_ptr<const SparsenessChecker> stats)
    : Logger(logging::Default()), local_(local), cache_(std::move(cache)), stats_(std::move(stats)) {}

void ServerAwareProvider::Refresh(const Context& ctx) {
  if (!Devices) return;
  auto ids = Devices(ctx);
  if (!ids) {
    Logger.Warn("server provider: device list failed", {{"error", ids.error()}});
    return;
  }
  // Invalidate locks mu_ itself, so the lock below may only be taken after this loop; holding it
  // here would deadlock.
  for (const auto& id : *ids) Invalidate(ctx, id);
  std::unique_lock lk(mu_);
  // An empty but successful list therefore clears the whole map.
  std::erase_if(by_device_, [&](const auto& kv) { return std::find(ids->begin(), ids->end(), kv.first) == ids->end(); });
}

void ServerAwareProvider::Invalidate(const Context& ctx, std::string_view device_id) {
  if (!cache_ || !stats_) return;
  // Drawn before the cache read, so it reflects when this reload began. If Commit refuses it
  // below, the loaded entry is dropped and the map stays as it is.
  const uint64_t ticket = order_.Begin();
  auto row = cache_->Get(ctx, device_id);
  if (!row) {
    // A failed read keeps what was loaded: the camera's knobs do not flip
    // to its local ones and back with the database's moods.
    Logger.Debug("server provider: cache read failed", {{"device", device_id}, {"error", row.error()}});
    return;
  }
  Entry e;
  if (*row) {
    e.Recommended = ParseRecommended(**row);
    e.ExpiresAt = (*row)->ExpiresAt;
    e.DismissedUntil = (*row)->DismissedUntil;
    // Asked only for cameras with a row, as the verdict matters to no others. All reading is done
    // before the lock is taken, so For never waits for the database.
    e.Sparse = LocalIsSparse(ctx, device_id);
  }
  std::unique_lock lk(mu_);
  if (!order_.Commit(device_id, ticket)) return;
  if (!*row) {
    // Without a row the camera falls back to its local knobs.
    if (auto it = by_device_.find(device_id); it != by_device_.end()) by_device_.erase(it);
    return;
  }
  by_device_.insert_or_assign(std::string(device_id), std::move(e));
}

Tuning ServerAwareProvider::For(std::string_view device_id) const {
  if (!local_) return Defaults();
  // Taken before the lock, so no lock of the local provider is nested inside mu_.
  const Tuning local = local_->For(device_id);
  std::shared_lock lk(mu_);
  auto it = by_device_.find(device_id);
  if (it == by_device_.end()) return local;
  const Entry& e = it->second;
  if (!e.Sparse || !e.Recommended) return local;
  const SysTime now = OrSystem(Now)->Now();
  // Checked on every call, so a recommendation ends on time without a reload. One that expires
  // exactly now is already stale.
  if (e.ExpiresAt == SysTime{} || !(e.ExpiresAt > now)) return local;
  // A dismissal likewise runs out by itself, and the recommendation returns if it is still fresh.
  if (e.DismissedUntil != SysTime{} && e.DismissedUntil > now) return local;
  // A recommendation carries no motion knobs: the camera keeps its own.
  Tuning t = *e.Recommended;
  KeepUnexchanged(t, local);
  return t;
}

// Counts rows over all detectors together. With a threshold of 6, three for coco and three for
// plate already make the camera not sparse, and face is not queried. Needs stats_, which
// Invalidate checks beforehand.
bool ServerAwareProvider::LocalIsSparse(const Context& ctx, std::string_view device_id) const {
  const int threshold = SparseThreshold > 0 ? SparseThreshold : DefaultSparseThreshold;
  const Duration window = SparseWindow > Duration::zero() ? SparseWindow : std::chrono::hours(24);
  int64_t total = 0;
  for (const auto& det : DefaultDetectors()) {
    auto rows = stats_->Recent(ctx, device_id, det, window, threshold + 1);
    // Unreadable statistics count as too few, so a fresh recommendation is then preferred to the
    // local knobs.
    if (!rows) return true;
    total += static_cast<int64_t>(rows->size());
    if (total >= threshold) return false;
  }
  return total < threshold;
}

// Returns nothing for an empty or malformed row, and For then keeps the local knobs; only the
// malformed one is logged.
std::optional<Tuning> ServerAwareProvider::ParseRecommended(const ServerCacheRow& row) const {
  if (row.RecommendedJSON.empty()) return std::nullopt;
  auto p = DecodePayload(row.RecommendedJSON);
  if (!p) {
    Logger.Warn("server provider: malformed cached JSON", {{"device", row.DeviceID}, {"error", p.error()}});
    return std::nullopt;
  }
  return FromPayload(*p);
}

}  // namespace fp::tuning
