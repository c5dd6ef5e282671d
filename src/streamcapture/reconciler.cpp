#include "streamcapture/reconciler.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/streamurl.h"
#include "core/urlmask.h"
#include "streamcapture/command_line.h"

namespace fp::streamcapture {

namespace {

class Fnv1a {
 public:
  void Bytes(std::string_view s) {
    for (unsigned char c : s) {
      h_ ^= c;
      h_ *= 1099511628211ULL;
    }
  }
  // One field and its terminator.
  void Field(std::string_view s) {
    Bytes(s);
    Bytes(std::string_view("\0", 1));
  }
  std::string Hex() const { return fmt::format("{:016x}", h_); }

 private:
  uint64_t h_ = 14695981039346656037ULL;
};

}  // namespace

std::string ConfigHash(const std::string& stream, const Config& cfg) {
  Fnv1a h;
  auto s = cfg.Streams.find(stream);
  h.Field(s != cfg.Streams.end() ? s->second.URL : "");
  h.Field(cfg.RTSP.Transport);
  h.Field(cfg.RTSP.TLSSkipVerify ? "1" : "0");
  h.Field(std::to_string(cfg.RTSP.ConnectTimeoutMS));
  h.Field(std::to_string(cfg.RTSP.ReadTimeoutMS));
  h.Field(std::to_string(s != cfg.Streams.end() ? s->second.MaxWidth : 0));
  // std::map keeps the tasks in ascending name order.
  for (const auto& [name, t] : cfg.Tasks) {
    if (!t.Enabled || t.Source != stream) continue;
    h.Field("task");
    h.Field(name);
    h.Field(TrimFloat(t.FPS));
    if (t.ROI) {
      h.Field("roi");
      h.Field(TrimFloat(t.ROI->X));
      h.Field(TrimFloat(t.ROI->Y));
      h.Field(TrimFloat(t.ROI->W));
      h.Field(TrimFloat(t.ROI->H));
    }
    h.Field(TrimFloat(t.MotionThreshold));
  }
  if (cfg.Snapshot.Source == stream) {
    h.Field("snapshot");
    h.Field(std::to_string(cfg.Snapshot.EverySeconds));
    h.Field(std::to_string(cfg.Snapshot.JPEGQuality));
  }
  h.Field("args");
  for (const auto& a : cfg.ExtraFFmpegArgs) h.Field(a);
  return h.Hex();
}

Result<Config> CompleteConfig(const domain::Device& d, int defaultMaxWidth) {
  auto cfg = ParseDeviceConfig(d.ConfigJSON);
  if (!cfg) return std::unexpected(cfg.error());
  auto main = cfg->Streams.find("main");
  if (!d.StreamURL.empty() && (main == cfg->Streams.end() || main->second.URL.empty())) {
    cfg->Streams["main"] = StreamConfig{d.StreamURL, 0};
  }
  // Every URL ffmpeg will be handed is a camera URL: no local file, no
  // listening socket, nothing read as an option or carrying a second line.
  for (const auto& [name, s] : cfg->Streams) {
    if (s.URL.empty()) continue;
    if (auto u = ParseStreamURL(s.URL); !u) return Fail(fmt::format("streams.{}.url: {}", name, u.error().Text()));
  }
  if (defaultMaxWidth > 0) {
    for (auto& [_, s] : cfg->Streams) {
      if (s.MaxWidth == 0) s.MaxWidth = defaultMaxWidth;
    }
  }
  return cfg;
}

std::vector<std::string> StreamsInUse(const Config& cfg) {
  std::set<std::string> used;
  auto defined = [&](const std::string& s) {
    auto it = cfg.Streams.find(s);
    return it != cfg.Streams.end() && !it->second.URL.empty();
  };
  for (const auto& [_, t] : cfg.Tasks) {
    if (t.Enabled && defined(t.Source)) used.insert(t.Source);
  }
  if (defined(cfg.Snapshot.Source)) used.insert(cfg.Snapshot.Source);
  return {used.begin(), used.end()};
}

Reconciler::Reconciler(ReconcilerOpts opts) : opts_(std::move(opts)) {
  opts_.Clock = OrSystem(opts_.Clock);
  if (!opts_.Registry) opts_.Registry = NewRegistry();
}

std::unique_ptr<Reconciler> NewReconciler(ReconcilerOpts opts) { return std::make_unique<Reconciler>(std::move(opts)); }

Status Reconciler::Run(const Context& ctx) {
  if (!ctx.Done()) Tick(ctx);
  Ticker ticker(opts_.Clock, opts_.Every);
  while (ticker.Wait(ctx)) Tick(ctx);
  return ctx.Err();
}

bool Reconciler::WaitForTicks(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(tickMu_);
  return tickCv_.wait_for(lock, timeout, [&] { return ticks_.load(std::memory_order_acquire) >= n; });
}

void Reconciler::Tick(const Context& ctx) {
  struct Done {
    Reconciler* r;
    ~Done() {
      {
        std::lock_guard lock(r->tickMu_);
        r->ticks_.fetch_add(1, std::memory_order_acq_rel);
      }
      r->tickCv_.notify_all();
    }
  } done{this};

  if (!opts_.Devices || !opts_.Factory) return;
  auto devices = opts_.Devices->ListEnabled(ctx);
  if (!devices) return;  // the tick is skipped; running captors stay

  std::map<Key, Config> desired;
  for (const auto& d : *devices) {
    if (opts_.IsPaused && opts_.IsPaused(d.ID)) continue;
    auto cfg = CompleteConfig(d, opts_.DefaultStreamMaxWidth);
    if (!cfg) {
      // The parser's message may quote part of the settings text; stream
      // credentials must not reach the audit log.
      Audit(opts_.Audit, "streamcapture.config_invalid",
            JsonObject().Str("device_id", d.ID).Str("error", MaskURLsInText(cfg.error().Text())).Text());
      continue;
    }
    auto main = cfg->Streams.find("main");
    if (main == cfg->Streams.end() || main->second.URL.empty()) {
      Audit(opts_.Audit, "streamcapture.no_stream_configured", JsonObject().Str("device_id", d.ID).Text());
      continue;
    }
    for (const auto& s : StreamsInUse(*cfg)) desired.emplace(Key{d.ID, s}, *cfg);
  }

  for (const auto& k : opts_.Registry->Keys()) {
    if (desired.contains(k)) continue;
    auto [old, found] = opts_.Registry->Deregister(k.DeviceID, k.Stream);
    if (found && old) opts_.Factory->StopCaptor(old);
  }

  const bool throttled = opts_.CapacityThrottled && opts_.CapacityThrottled();
  bool auditedThrottle = false;
  for (const auto& [k, cfg] : desired) {
    if (ctx.Done()) return;
    std::string hash = ConfigHash(k.Stream, cfg);
    if (!opts_.Registry->ConfigChanged(k.DeviceID, k.Stream, hash)) continue;
    if (throttled) {
      if (!auditedThrottle) {
        Audit(opts_.Audit, "streamcapture.capacity_throttled", "{}");
        auditedThrottle = true;
      }
      continue;
    }
    auto [old, found] = opts_.Registry->Deregister(k.DeviceID, k.Stream);
    if (found && old) opts_.Factory->StopCaptor(old);
    auto c = opts_.Factory->NewCaptor(k.DeviceID, k.Stream, cfg);
    if (!c) continue;
    opts_.Registry->Register(k.DeviceID, k.Stream, c, hash);
    opts_.Factory->StartCaptor(ctx, c);
  }
}

}  // namespace fp::streamcapture
