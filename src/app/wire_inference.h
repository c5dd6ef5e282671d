#pragma once
// The start-up's inference branch: the motion heat map, the auto-tuning
// services that run inside inference, the entity manager with its batch
// writer, the inference service, its detection cache, the motion gate and
// the frame-quality sampler, chained into the frame sink that capture
// feeds. Also the frame-pool limit that keeps capture clear of inference.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/latch.h"
#include "app/metric_catalogue.h"
#include "app/tasks.h"
#include "app/wire_console.h"
#include "app/wire_tuning.h"
#include "config/startup_settings.h"
#include "core/audit.h"
#include "entitymanager/manager.h"
#include "framequality/sampler.h"
#include "inference/service.h"
#include "inference/tuning/autotuner.h"
#include "inference/tuning/bandit.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/rewards.h"
#include "inference/tuning/rules.h"
#include "inference/tuning/server.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/store_adapters.h"
#include "inference/tuning/uploader.h"
#include "motiongate/budget.h"
#include "motiongate/gate.h"
#include "motiongate/tracker.h"
#include "motionheatmap/derivation.h"
#include "motionheatmap/heatmap.h"
#include "storage/batchwriter/batchwriter.h"
#include "storage/db.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_health.h"
#include "storage/repositories/entities.h"
#include "storage/repositories/events.h"
#include "storage/repositories/masks.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/tuning.h"
#include "streamcapture/frame_sink.h"

namespace fp::app {

// What the branch takes from the steps before it. Repositories are copied
// (they hold only the database handle); the rest is shared.
struct InferenceInputs {
  config::StartupSettings Settings;
  std::string DataDir;
  storage::DB DB;
  repositories::DevicesRepo Devices;
  repositories::EventsRepo Events;
  repositories::EntitiesRepo Entities;
  repositories::CameraMask Masks;
  repositories::CameraMaskSuggestions Suggestions;
  repositories::CameraHealthRepo CameraHealth;
  repositories::CameraTuningHistoryRepo TuningHistory;
  repositories::CameraBanditPosteriorsRepo BanditPosteriors;
  repositories::CameraBanditRewardsRepo BanditRewards;
  repositories::CameraTuningServerRepo TuningServer;
  AuditFunc Audit;
  AuditFunc DirectAudit;  // inserts into audit_log at once
  std::shared_ptr<tuning::CachedProvider> Provider;
  std::shared_ptr<tuning::StatsCollector> Stats;
  std::shared_ptr<tuning::RewardCollector> Rewards;
  std::shared_ptr<tuning::CameraTuningAdapter> TuningStore;
  std::shared_ptr<tuning::CameraStatsAdapter> StatsStore;
  std::shared_ptr<batchwriter::BatchWriter<repositories::BanditRewardRow>> RewardsWriter;
  std::function<bool()> CapacityThrottled;
  std::function<bool()> BlobWritesAllowed;
  ChaosHook Chaos;
  std::shared_ptr<std::atomic<int64_t>> DedupSkipped;
  std::function<double()> FPSMultiplier;  // the adaptive throttle's
  tuning::FPSProvider ObservedFPS;        // frames per second of a camera's main captor
  TuningExchangeInputs Exchange;          // the recommendations poll and the statistics upload
  std::shared_ptr<Clock> TuningClock;     // the tuning loops' clock; the system clock when absent
  std::vector<std::string> CrashedModels; // start quarantined (the crash files of earlier runs)
};

// Everything the branch built. Destroy it before the capture service (its
// queues hold frames of capture's pool) and after the console (the probe
// inferer points into the service).
struct InferenceParts {
  // Motion heat map (switch on), with inference on or off.
  std::shared_ptr<motionheatmap::Accumulator> Heatmap;
  std::shared_ptr<motionheatmap::DerivationLoop> HeatmapDerivation;

  // Auto-tuning inside inference. The adapters and policies outlive the
  // tuner and the aggregator, which read them through plain pointers.
  std::shared_ptr<tuning::CameraTuningHistoryAdapter> HistoryStore;
  std::shared_ptr<tuning::CameraBanditPosteriorsAdapter> PosteriorStore;
  std::shared_ptr<tuning::CameraBanditRewardsAdapter> RewardStore;
  std::shared_ptr<tuning::RuleBasedPolicy> RulePolicy;
  std::shared_ptr<tuning::BanditPolicy> BanditPolicy;
  std::shared_ptr<tuning::TuningPolicy> DefaultPolicy;
  std::unique_ptr<tuning::Aggregator> Aggregator;
  std::unique_ptr<tuning::AutoTuner> AutoTuner;
  // The aggregator's last pass at shutdown writes through the repository.
  std::shared_ptr<tuning::CameraStatsAdapter> StatsDirect;
  std::shared_ptr<tuning::CameraTuningServerAdapter> ServerCache;
  // The knobs the detectors and the motion gate read.
  std::shared_ptr<tuning::ServerAwareProvider> Knobs;
  std::unique_ptr<tuning::Recommendations> Recommendations;
  std::unique_ptr<tuning::Uploader> Uploader;

  std::shared_ptr<batchwriter::BatchWriter<repositories::EntityBatchItem>> EntitiesWriter;
  std::shared_ptr<entitymanager::Manager> Entities;
  // Raised once the inference run has returned, so the entities writer can
  // store the entities flushed at its very end.
  std::shared_ptr<Latch> InferenceEnded = std::make_shared<Latch>();

  std::shared_ptr<motiongate::Tracker> Tracker;
  std::shared_ptr<motiongate::Budget> Budget;
  std::shared_ptr<motiongate::Gate> Gate;
  std::shared_ptr<framequality::Sampler> Quality;
  std::unique_ptr<inference::Service> Service;
  // Kept for the console's live probes.
  std::shared_ptr<inference::ProbeInferer> Probe;

  // The head of capture's frame sink chain; none with inference off.
  std::shared_ptr<streamcapture::FrameSink> CaptureSink;
};

// The heat map, then the tuning services, entities, inference, the
// detection cache, the motion gate and the frame-quality sampler. With
// inference disabled only the warning, "inference.disabled_by_env" and the
// heat map.
std::unique_ptr<InferenceParts> BuildInference(const InferenceInputs& in);

// The frame pool's in-flight limit for capture: the configured value, raised
// when it could not hold every frame inference may keep plus a reserve for
// capture itself.
int64_t FramePoolLimit(int64_t configured, const InferenceParts* parts);

// The bodies of "batchwriter-entities", "inference" and
// "motion-mask-derivation" for what was built.
void AddInferenceTasks(TaskBodies& bodies, const InferenceParts& parts);

// The processors the inference workers are pinned to: those the calling
// thread (at start-up, the process) may run on; none unless pinning is
// switched on.
std::vector<int> InferenceCPUMask(const config::StartupSettings& s);

// The services of these parts that run, each registering its own metrics.
std::vector<MetricRegistrar> MetricOwners(const InferenceParts& parts);

// The console's view of inference: its status, quarantined models and the
// live probes' detections. Absent with inference off.
std::optional<InferenceConsole> InferenceConsoleOf(const InferenceParts* parts);

}  // namespace fp::app
