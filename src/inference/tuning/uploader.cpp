/*
 * Reports each camera's knobs, detector statistics and bandit state to the platform, and keeps
 * reports on disk while the platform cannot be reached. On each tick every camera that is not
 * backing off gets an envelope, built from the stores and posted as JSON. A failed post lengthens
 * that camera's backoff and writes the envelope to the buffer directory; a successful one clears
 * the backoff and then resends the buffered files, oldest first. File names carry the window end,
 * which the flush reads back to order them. The backoff maps are the mutable state shared between
 * calls and are guarded by the mutex.
 */
#include "inference/tuning/uploader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cindralclient/client.h"
#include "core/files.h"
#include "core/strings.h"
#include "jsonpool/parse.h"
#include "core/timefmt.h"
#include "httptransport/transport.h"

namespace fs = std::filesystem;

namespace fp::tuning {
namespace {

// Shortest text of a 32-bit value: 0.3, not 0.30000001192092896.
std::string F32(float v) { return std::isfinite(v) ? fmt::format("{}", v) : "0"; }

// 64-bit FNV-1a: stable across builds and hosts, unlike std::hash.
uint64_t Fnv1a(std::string_view s) {
  // The byte is mixed in before the multiplication, as the 1a variant requires, and the product
  // wraps modulo 2^64 by design. Iterating as unsigned char keeps bytes above 127 from being
  // sign-extended into the hash.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// File times use their own clock, so they must be converted before they can be subtracted from the
// uploader's time.
SysTime FileTimeToSys(fs::file_time_type t) {
  return std::chrono::time_point_cast<Duration>(std::chrono::file_clock::to_sys(t));
}

// The Unix seconds after the last "_" of a pending file's name.
std::optional<int64_t> WindowEndOf(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  name.remove_suffix(5);
  auto us = name.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto digits = name.substr(us + 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits must fill the whole rest of the name: "cam_1700.json" gives 1700, while
  // "cam_17x.json" and "cam_.json" give nothing, and the caller falls back to the file time.
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Looks only at the six exchanged knobs; the motion knobs are not part of the payload and do not
// count. An absent row, replaced by an empty one, also lands here.
bool IsZeroTuning(const StoredTuning& r) {
  return r.CocoThreshold == 0 && r.PlateThreshold == 0 && r.SCRFDThreshold == 0 && r.StackerIoU == 0 &&
         r.StackerWindowMs == 0 && r.PlateWindowMs == 0;
}

}  // namespace

PosteriorSummaries BuildPosteriorSummaries(const std::vector<BanditPosteriorRecord>& records) {
  PosteriorSummaries out;
  for (const auto& r : records) {
    auto& s = out[r.Knob];
    s.ArmValues.push_back(r.ArmValue);
    // The mean of a Beta distribution: Alpha 3 and Beta 1 give 0.75. With no evidence at all the
    // sum is 0, and 0.5 stands in to avoid the division. Values and means are pushed together, so
    // equal indexes belong to the same arm.
    s.ArmMeans.push_back(r.Alpha + r.Beta > 0 ? r.Alpha / (r.Alpha + r.Beta) : 0.5);
  }
  return out;
}

// Averages the plate signal over the epochs that end at or after `from`. Returns nothing, not 0,
// when no epoch qualifies, so that SummariseStats can tell "no reading" from "no valid plates" and
// use its fallback.
std::optional<float> ValidPlateRateOf(const std::vector<BanditRewardRecord>& rewards, SysTime from) {
  double sum = 0;
  int n = 0;
  for (const auto& r : rewards) {
    if (r.EpochEnd < from) continue;
    // Parses without exceptions; malformed text yields a discarded value, which is not an object
    // and is skipped like any other unusable record.
    auto j = nlohmann::json::parse(r.SubSignalsJSON, nullptr, false);
    if (!j.is_object()) continue;
    auto avail = j.find("signals_available");
    auto rate = j.find("valid_plate");
    if (avail == j.end() || !avail->is_array() || rate == j.end() || !rate->is_number()) continue;
    // A number under "valid_plate" is not enough: the epoch must also list the signal as
    // available, otherwise the value stays out of the average.
    if (std::find(avail->begin(), avail->end(), "valid_plate") == avail->end()) continue;
    sum += rate->get<double>();
    ++n;
  }
  if (n == 0) return std::nullopt;
  return static_cast<float>(sum / n);
}

std::pair<double, double> FPSPercentiles(const std::vector<StatsBucket>& rows) {
  if (rows.empty()) return {0, 0};
  std::vector<double> v;
  v.reserve(rows.size());
  for (const auto& r : rows) v.push_back(r.FPSObserved);
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // Rounds 0.95 n to the nearest index. For 20 rows that is 19, the last element; for 10 rows it
  // is 10, one past the end, so the next line pulls it back to 9. The median is simply v[n / 2],
  // the upper of the two middle values when n is even.
  size_t i95 = static_cast<size_t>(0.95 * static_cast<double>(n) + 0.5);
  if (i95 > n - 1) i95 = n - 1;
  return {v[n / 2], v[i95]};
}

StatsSummary SummariseStats(const std::vector<StatsBucket>& coco, const std::vector<StatsBucket>& plate,
                            const std::vector<StatsBucket>& /*face*/, int64_t events, float window_hours,
                            std::optional<float> valid_plate_rate) {
  StatsSummary s;
  // The scores and the motion overlap come from the first bucket alone, while the frame rates
  // further down use all coco rows. The order of the rows therefore matters to the scores but not
  // to the percentiles.
  if (!coco.empty()) {
    const auto& b = coco.front();
    s.ScoreP10Coco = static_cast<float>(b.ScoreP10);
    s.ScoreP50Coco = static_cast<float>(b.ScoreP50);
    s.ScoreP95Coco = static_cast<float>(b.ScoreP95);
    s.MotionP50IoU = static_cast<float>(b.MotionP50IoU);
  }
  if (!plate.empty()) {
    s.ScoreP10Plate = static_cast<float>(plate.front().ScoreP10);
    s.ScoreP50Plate = static_cast<float>(plate.front().ScoreP50);
  }
  auto [p50, p95] = FPSPercentiles(coco);
  s.FPSObservedP50 = static_cast<float>(p50);
  s.FPSObservedP95 = static_cast<float>(p95);
  // The readings' rate over the window when the rewards hold one, else the
  // newest plate bucket's share of samples its reading did not mark invalid.
  s.ValidPlateRate = valid_plate_rate;
  // An InvalidRate of 0.25 is reported as 0.75. Without plate rows the rate stays unset and is
  // encoded as 0.
  if (!s.ValidPlateRate && !plate.empty()) s.ValidPlateRate = static_cast<float>(1 - plate.front().InvalidRate);
  // The guard avoids a division by zero; the caller passes whole hours, so a window shorter than
  // one hour arrives as 0.
  if (window_hours > 0) s.EventsPerHour = static_cast<float>(events) / window_hours;
  return s;
}

// Maps the stored change reason to the short label sent with the report. Text that matches no
// known form counts as "default"; "manual" must stand alone or be followed by a colon, so
// "manually" does not match.
std::string ClassifySource(std::string_view reason) {
  if (reason.empty() || reason == "default") return "default";
  if (reason == "manual" || reason.starts_with("manual:")) return "manual";
  // Has to come before the general "auto:" test, which would otherwise claim the bandit's reasons
  // as "rules".
  if (reason.starts_with("auto:bandit")) return "bandit";
  if (reason.starts_with("auto:")) return "rules";
  return "default";
}

UploadEnvelope BuildUploadEnvelope(std::string_view agent_id, std::string_view device_id, SysTime from, SysTime to,
                                   const std::optional<StoredTuning>& current, const StatsSummary& stats,
                                   PosteriorSummaries posterior) {
  UploadEnvelope e;
  e.AgentID = std::string(agent_id);
  e.DeviceID = std::string(device_id);
  e.From = from;
  e.To = to;
  const StoredTuning rec = current.value_or(StoredTuning{});
  e.TuningSource = ClassifySource(rec.UpdatedReason);
  // An all-zero row means nothing was tuned. Passing it through FromStored would clamp the zeros
  // to the minimums, for example a coco threshold of 0.2, where the default is 0.25.
  e.CurrentTuning = ToPayload(IsZeroTuning(rec) ? Defaults() : FromStored(rec));
  e.Locked = rec.Locked;
  e.Stats = stats;
  e.Posterior = std::move(posterior);
  return e;
}

// Writes the text by hand to keep the key order and the short float form. F32 also replaces NaN
// and infinities with 0, as JSON has no notation for them. The doubled braces are fmt escapes for
// single ones.
std::string EncodeEnvelope(const UploadEnvelope& e) {
  const StatsSummary& s = e.Stats;
  std::string stats = fmt::format(
      R"({{"fps_observed_p50":{},"fps_observed_p95":{},"score_p10_coco":{},"score_p50_coco":{},)"
      R"("score_p95_coco":{},"score_p10_plate":{},"score_p50_plate":{},"motion_p50_iou":{},)",
      F32(s.FPSObservedP50), F32(s.FPSObservedP95), F32(s.ScoreP10Coco), F32(s.ScoreP50Coco), F32(s.ScoreP95Coco),
      F32(s.ScoreP10Plate), F32(s.ScoreP50Plate), F32(s.MotionP50IoU));
  // Every key is always sent; a value without a source is 0.
  stats += fmt::format(R"("valid_plate_rate":{},"events_per_hour":{}}})", F32(s.ValidPlateRate.value_or(0)),
                       F32(s.EventsPerHour));

  std::string out = fmt::format(
      R"({{"agent_id":{},"device_id":{},"schema_version":{},"captured_window":{{"from":{},"to":{}}},)"
      R"("current_tuning":{},"tuning_source":{},"locked":{},"stats_summary":{})",
      JsonQuote(e.AgentID), JsonQuote(e.DeviceID), e.SchemaVersionValue, JsonQuote(FormatRFC3339(e.From)),
      JsonQuote(FormatRFC3339(e.To)), EncodePayload(e.CurrentTuning), JsonQuote(e.TuningSource),
      e.Locked ? "true" : "false", stats);
  // The only optional key: it is left out entirely when there are no posteriors.
  if (!e.Posterior.empty()) {
    nlohmann::json p = nlohmann::json::object();
    for (const auto& [knob, sum] : e.Posterior) {
      p[knob] = nlohmann::json{{"arm_values", sum.ArmValues}, {"arm_means", sum.ArmMeans}};
    }
    out += R"(,"bandit_posterior_summary":)" + p.dump();
  }
  out += "}";
  return out;
}

// Letters, digits, "_" and "-" pass through and the rest becomes "_", so "cam/1.a" turns into
// "cam_1_a". No separator or dot survives, which also means the result cannot look like the
// dot-prefixed temporaries the flush skips. Different ids can end up equal; BufferFilename adds a
// hash for that reason.
std::string SafeFilenameSegment(std::string_view s) {
  if (s.empty()) return "anon";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // A valid multi-byte character becomes one "_"; each byte of an
    // invalid sequence one "_" of its own.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The length guessed from the lead byte counts only if that many bytes remain and form valid
    // UTF-8. Otherwise one byte is consumed, and the next round starts at the byte after it.
    if (len > 1 && (i + len > s.size() || !ValidUTF8(s.substr(i, len)))) len = 1;
    i += len;
  }
  return out;
}

std::string BufferFilename(std::string_view device_id, SysTime window_end) {
  // The hash is taken over the raw id, so "a/b" and "a_b" get different names although their
  // readable parts match. The top 32 bits give eight hex digits. The same camera and window end
  // give the same name, so writing that report again replaces the file.
  return fmt::format("{}-{:08x}_{}.json", SafeFilenameSegment(device_id),
                     static_cast<uint32_t>(Fnv1a(device_id) >> 32), UnixSeconds(window_end));
}

// ---- Uploader

Uploader::Uploader(UploaderDeps deps)
    : deps_(std::move(deps)), log_(deps_.Logger ? *deps_.Logger : logging::Default()), clock_(OrSystem(deps_.Now)) {}

Status Uploader::Run(const Context& ctx, Duration period) {
  Ticker ticker(clock_, period);
  while (ticker.Wait(ctx)) Tick(ctx);
  return ctx.Err();
}

void Uploader::Tick(const Context& ctx) {
  if (!deps_.Enabled) return;
  // While the breaker is open nothing is posted or buffered and no backoff changes; the skip only
  // leaves an audit entry.
  if (deps_.SkippedByBreaker && deps_.SkippedByBreaker()) {
    Audit(deps_.Audit, "tuning.uploader.skipped_circuit_open", "{}");
    return;
  }
  if (!deps_.Devices) {
    log_.Warn("uploader: no device lister wired; skipping tick");
    return;
  }
  auto ids = deps_.Devices(ctx);
  if (!ids) {
    log_.Warn("uploader: device list failed", {{"error", ids.error()}});
    return;
  }
  // Read once, so all reports of a tick end at the same instant and the backoff times are measured
  // from the start of the tick.
  const SysTime now = clock_->Now();
  for (const auto& id : *ids) {
    if (ctx.Done()) return;
    if (!ShouldAttempt(id, now)) continue;
    auto env = BuildEnvelope(ctx, id, now);
    // A camera with nothing to report is neither a success nor a failure and leaves its backoff
    // untouched.
    if (!env) continue;
    if (auto st = Post(ctx, EncodeEnvelope(*env)); !st) {
      RecordFailure(id, now);
      // The envelope itself is kept, with its original window, so the data is not lost when the
      // next attempt covers a later window.
      BufferEnvelope(*env);
      log_.Warn("uploader: POST failed; envelope buffered", {{"device", id}, {"error", st.error()}});
      continue;
    }
    RecordSuccess(id);
    // Runs after each successful post, as that shows the platform is answering again. The fresh
    // report goes out ahead of the backlog.
    FlushBuffered(ctx);
  }
}

// Gathers one camera's report from whichever sources are wired. A source that is absent or fails
// contributes an empty value and does not stop the report; nothing is returned when there are
// neither statistics nor tuned knobs.
std::optional<UploadEnvelope> Uploader::BuildEnvelope(const Context& ctx, const std::string& device_id,
                                                      SysTime now) const {
  const SysTime from = now - deps_.UploadWindow;
  std::optional<StoredTuning> rec;
  if (deps_.TuningStore) {
    auto got = deps_.TuningStore->GetRecord(ctx, device_id);
    if (!got) {
      log_.Debug("uploader: tuning record read failed", {{"device", device_id}, {"error", got.error()}});
    } else {
      rec = *got;
    }
    // Reached both for a camera without a row and after a failed read; either way the report then
    // shows the default knobs.
    if (!rec) {
      rec = StoredTuning{};
      rec->DeviceID = device_id;
    }
  }
  std::vector<StatsBucket> coco, plate, face;
  if (deps_.Stats) {
    auto read = [&](std::string_view det) {
      auto rows = deps_.Stats->Recent(ctx, device_id, det, deps_.UploadWindow, 0);
      return rows ? std::move(*rows) : std::vector<StatsBucket>{};
    };
    coco = read(kDetectorCoco);
    plate = read(kDetectorPlate);
    face = read(kDetectorFace);
  }
  int64_t events = 0;
  if (deps_.Events) {
    if (auto n = deps_.Events(ctx, device_id, deps_.UploadWindow)) events = *n;
  }
  // Decided before the rewards and posteriors are read, which spares those reads for an idle
  // camera. The event count alone does not justify a report.
  if (coco.empty() && plate.empty() && face.empty() && (!rec || IsZeroTuning(*rec))) return std::nullopt;

  std::optional<float> valid_plate;
  if (deps_.Rewards) {
    // Epochs are 5 minutes long: the window's worth, with room to spare.
    const int limit = static_cast<int>(deps_.UploadWindow / std::chrono::minutes(5)) + 2;
    // For a one-hour window the limit is 60 / 5 + 2 = 14 records. Extra ones that ended before the
    // window are dropped by ValidPlateRateOf.
    if (auto rewards = deps_.Rewards->RecentByDevice(ctx, device_id, limit)) {
      valid_plate = ValidPlateRateOf(*rewards, from);
    }
  }
  const auto hours = static_cast<float>(std::chrono::duration_cast<std::chrono::hours>(deps_.UploadWindow).count());
  StatsSummary stats = SummariseStats(coco, plate, face, events, hours, valid_plate);
  PosteriorSummaries posterior;
  if (deps_.Posterior) {
    if (auto p = deps_.Posterior(ctx, device_id)) posterior = std::move(*p);
  }
  return BuildUploadEnvelope(AgentIDOf(deps_.AgentID), device_id, from, now, rec, stats, std::move(posterior));
}

Status Uploader::Post(const Context& ctx, const std::string& body) const {
  // Missing wiring is reported as a failed post, so Tick buffers the envelope and backs off just
  // as it does for a network error.
  if (!deps_.Call || !deps_.UploadURL) return Fail("post: no platform client");
  httptransport::Request req;
  req.Method = "POST";
  req.URL = deps_.UploadURL(AgentIDOf(deps_.AgentID));
  req.Header.emplace_back("Content-Type", "application/json");
  req.Body = body;
  req.MaxBody = kMaxPlatformBody;
  auto resp = deps_.Call(ctx, std::move(req));
  if (!resp) {
    // A problem reply arrives as an error, not as a response. Its status is put into the message
    // in the same wording as the plain status check below, with the original error attached.
    if (const auto* p = As<cindralclient::ProblemDetails>(resp.error())) {
      return Fail(Error(fmt::format("upload: unexpected status {}", p->Status)).With(resp.error()));
    }
    return FailWrap("post", resp.error());
  }
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return Fail(fmt::format("upload: unexpected status {}", resp->StatusCode));
  }
  return Ok();
}

void Uploader::BufferEnvelope(const UploadEnvelope& e) const {
  // An empty directory setting turns buffering off; the failed report is then dropped.
  if (deps_.BufferDir.empty()) return;
  const fs::path dir(deps_.BufferDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Applied even if the directory already existed, so one created with wider permissions is
  // narrowed to its owner.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log_.Warn("uploader: buffer mkdir failed", {{"dir", deps_.BufferDir}, {"error", ec.message()}});
    return;
  }
  DropStale(clock_->Now());
  // Written whole under a temporary name, synced, then renamed: a write
  // that fails at any step (the last bytes go out when the file is
  // closed) leaves no pending file behind, never a truncated one.
  const fs::path target = dir / BufferFilename(e.DeviceID, e.To);
  // A failure here is only logged; the caller has already recorded the backoff and goes on to the
  // next camera.
  if (auto st = AtomicWriteFile(target.string(), EncodeEnvelope(e), 0600); !st) {
    log_.Warn("uploader: buffer write failed", {{"error", st.error()}});
  }
}

// Pending files past the buffer age can never be sent; they go before a
// new one is added, so the directory stays bounded while the platform is
// down.
void Uploader::DropStale(SysTime now) const {
  std::error_code ec;
  // The error-code forms keep a directory that vanishes or cannot be read from throwing; the scan
  // simply ends.
  for (fs::directory_iterator it(deps_.BufferDir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code per file, so that trouble with one entry does not stop the loop, which
    // watches `ec`.
    std::error_code fe;
    if (!it->is_regular_file(fe) || fe) continue;
    auto mtime = it->last_write_time(fe);
    if (fe) continue;
    // Goes by the file's modification time and ignores its name, so temporaries left by an
    // interrupted write, which the flush passes over, are also cleared once old enough.
    if (now - FileTimeToSys(mtime) > deps_.MaxBufferAge) fs::remove(it->path(), fe);
  }
}

// Resends pending reports in order until one fails, the context ends or none are left. Files leave
// the directory when delivered, too old or unusable; those that merely cannot be read stay for
// another try.
void Uploader::FlushBuffered(const Context& ctx) const {
  if (deps_.BufferDir.empty()) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(deps_.BufferDir, ec), end; !ec && it != end; it.increment(ec)) {
    // Entries are collected first because files are removed later, and changing a directory during
    // its iteration makes what the iterator shows unspecified.
    entries.push_back(*it);
  }
  if (ec) {
    // A missing directory is the normal state before the first failed post, so it is not worth a
    // warning.
    if (ec != std::errc::no_such_file_or_directory) log_.Warn("uploader: buffer scan failed", {{"error", ec.message()}});
    return;
  }
  // Oldest report first: by the window end in the name (the time the file
  // was written for a name without one), then by name.
  struct Pending {
    // Two times with different jobs: `kept` decides whether the file is too old, `order` only
    // where it stands in the queue.
    fs::path path;
    SysTime kept;
    int64_t order;
  };
  std::vector<Pending> pending;
  for (const auto& entry : entries) {
    std::error_code fe;
    const std::string name = entry.path().filename().string();
    // Temporaries of a write in progress (or of one a crash cut short).
    if (entry.is_directory(fe) || name.starts_with(".") || name.ends_with(".tmp")) continue;
    auto mtime = entry.last_write_time(fe);
    if (fe) continue;  // unreadable information: left for a later flush
    const SysTime kept = FileTimeToSys(mtime);
    pending.push_back({entry.path(), kept, WindowEndOf(name).value_or(UnixSeconds(kept))});
  }
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    // The name settles ties between cameras whose windows ended in the same second, which is usual
    // for reports from one tick.
    return a.order != b.order ? a.order < b.order : a.path.filename().string() < b.path.filename().string();
  });
  const SysTime now = clock_->Now();
  for (const auto& entry : pending) {
    if (ctx.Done()) return;
    std::error_code fe;
    if (now - entry.kept > deps_.MaxBufferAge) {
      fs::remove(entry.path, fe);
      continue;
    }
    std::ifstream in(entry.path, std::ios::binary);
    if (!in) continue;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    auto j = jsonpool::Parse(body);
    // A body that is not a report object is deleted, not posted. If it were refused, the return
    // below would end the flush there and hold back the files queued behind it.
    if (!j || !j->is_object() || !j->contains("device_id")) {
      fs::remove(entry.path, fe);
      continue;
    }
    // Stops at the first failure, leaving this file and the later ones in place. No camera's
    // backoff changes, since these are not live attempts.
    if (!Post(ctx, body)) return;
    // Deleted only after the post succeeded; a crash between the two steps means the report is
    // sent again, not lost.
    fs::remove(entry.path, fe);
  }
}

bool Uploader::ShouldAttempt(const std::string& device_id, SysTime now) const {
  std::lock_guard lk(mu_);
  auto it = next_attempt_.find(device_id);
  // A camera without an entry is due at once, and so is one whose waiting time ends exactly now.
  return it == next_attempt_.end() || !(now < it->second);
}

void Uploader::RecordFailure(const std::string& device_id, SysTime now) {
  std::lock_guard lk(mu_);
  // try_emplace inserts the initial delay only on the first failure in a row. Later ones double
  // the stored delay up to the maximum, so the waits run as 1, 2, 4 times the initial value until
  // the cap holds them.
  auto [it, fresh] = backoff_.try_emplace(device_id, kUploadInitialBackoff);
  if (!fresh) it->second = std::min(it->second * 2, kUploadMaxBackoff);
  next_attempt_[device_id] = now + it->second;
}

void Uploader::RecordSuccess(const std::string& device_id) {
  std::lock_guard lk(mu_);
  // Both entries go together: clearing only the attempt time would leave the long delay in place
  // for the next failure.
  next_attempt_.erase(device_id);
  backoff_.erase(device_id);
}

}  // namespace fp::tuning
