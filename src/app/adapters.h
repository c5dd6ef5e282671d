#pragma once
// Small adapters that let one package's concrete types satisfy another
// package's narrow interfaces.
#include <memory>
#include <optional>

#include "auditbus/bus.h"
#include "httpserver/handlers/read_routes.h"
#include "debugstream/live_stream.h"
#include "inference/service.h"
#include "framequality/sampler.h"
#include "inference/tuning/tuning.h"
#include "motiongate/knobs.h"
#include "motionheatmap/derivation.h"
#include "speedtest/service.h"
#include "storage/db.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/camera_health.h"
#include "storage/repositories/health.h"
#include "storage/repositories/masks.h"

namespace fp::app {

// An adapter to Iface over one object it keeps, held_.
template <typename Iface, typename Held>
class AdapterOver : public Iface {
 public:
  explicit AdapterOver(Held held) : held_(std::move(held)) {}

 protected:
  Held held_;
};

// The audit bus writes through the audit log repository: a batch in one
// transaction, single rows as the fallback.
class AuditRepoStore final : public auditbus::Store {
 public:
  AuditRepoStore(storage::DB db, repositories::AuditRepo repo) : db_(std::move(db)), repo_(std::move(repo)) {}
  Status Insert(const Context& ctx, std::string_view kind, std::string_view payload) override;
  Status InsertBatch(const Context& ctx, std::span<const auditbus::Entry> entries) override;

 private:
  storage::DB db_;
  repositories::AuditRepo repo_;
};

// Each speed-test result becomes one row of speedtest_results.
class SpeedtestPersister final : public AdapterOver<speedtest::Persister, repositories::SpeedtestRepo> {
 public:
  using AdapterOver::AdapterOver;
  Status InsertSpeedtest(const Context& ctx, SysTime at, double download_mbps, double upload_mbps, double latency_ms,
                         double jitter_ms, const std::string& server_name, const std::string& server_loc,
                         const std::string& trigger, const std::string& err) override;
};

// The console's view of the speed test: the latest result (none before the
// first run), the running flag and a manual run.
class SpeedtestConsole final : public AdapterOver<handlers::SpeedtestProvider, std::shared_ptr<speedtest::Service>> {
 public:
  using AdapterOver::AdapterOver;
  void Force() override { held_->Force(); }
  std::optional<nlohmann::ordered_json> Latest() const override;
  bool Running() const override { return held_->Running(); }
};

// The motion gate's knob store over the tuning provider: the camera's
// motion knobs, always found once a provider is given.
class TuningKnobStore final : public AdapterOver<motiongate::KnobStore, std::shared_ptr<const tuning::Provider>> {
 public:
  using AdapterOver::AdapterOver;
  std::optional<motiongate::Knobs> Get(std::string_view deviceID) override;
};

// Quality events of the frame-quality sampler into the camera-health
// repository.
class CameraQualitySink final : public AdapterOver<framequality::QualityEventSink, repositories::CameraHealthRepo> {
 public:
  using AdapterOver::AdapterOver;
  Status Insert(const Context& ctx, std::string_view deviceID, std::string_view metric, std::string_view state,
                std::string_view detailJSON, SysTime at) override;
};

// Heat-map mask suggestions into the mask-suggestion repository.
class MaskSuggestionStore final
    : public AdapterOver<motionheatmap::SuggestionStore, repositories::CameraMaskSuggestions> {
 public:
  using AdapterOver::AdapterOver;
  Status Upsert(const Context& ctx, std::string_view deviceID, std::string_view stream, std::string_view masksJSON,
                std::string_view statsJSON, int64_t derivedAtUnix) override;
};

// The live debug stream's detections from the inference service's probe
// inferer.
class ProbeInfererAdapter final
    : public AdapterOver<debugstream::Inferer, std::shared_ptr<inference::ProbeInferer>> {
 public:
  using AdapterOver::AdapterOver;
  Result<std::vector<debugstream::Detection>> Detect(const Context& ctx, std::string_view jpeg) override;
};

}  // namespace fp::app
