/*
 * Runs one bundle of threads per device and stream on behalf of the reconciler, which calls back
 * into the service to build, start and stop captors. Frames go from the captor's thread to its
 * subscribers and snapshot writer, each on its own thread. The running bundles and the paused
 * devices share one mutex; a bundle is taken out of the map under it and joined after it is
 * released. The registry is kept separately: pausing removes entries from it, while stopping a
 * captor or the whole service leaves it alone.
 */
#include "streamcapture/service.h"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/thread_name.h"
#include "streamcapture/consumers.h"

namespace fp::streamcapture {

namespace {

// The key order is part of the result: audit payloads are compared as text, device first and then
// stream.
std::string DeviceStreamPayload(const std::string& deviceID, const std::string& stream) {
  return JsonObject().Str("device_id", deviceID).Str("stream", stream).Text();
}

std::string DevicePayload(const std::string& deviceID) { return JsonObject().Str("device_id", deviceID).Text(); }

}  // namespace

// One running captor with its consumers and their threads.
struct Service::Bundle {
  std::shared_ptr<Captor> captor;
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::shared_ptr<SnapshotWriter> snap;
  CancelFunc cancel;
  // Started by StartCaptor, joined by StopBundle (captor first, so no
  // frame is offered to a stopped consumer).
  std::vector<std::jthread> consumers;  // subscribers and snapshot writer
  std::jthread captorThread;
  // Stopping can be asked for twice, by an explicit stop and again by the destructor. A second
  // caller waits until the first has finished joining.
  std::once_flag stopped;

  // The threads' own destructors would join without cancelling the context, and the captor could
  // run on for ever. The threads hold the captor or consumer they run, not the bundle, so none of
  // them can end up destroying the bundle and joining itself.
  ~Bundle() { Service::StopBundle(*this); }
};

nlohmann::json CamerasStatus::ToJSON() const {
  // Started as an object, because a default JSON value would render as null, not {}, when there
  // are no devices.
  nlohmann::json byDevice = nlohmann::json::object();
  for (const auto& [id, cam] : ByDevice) byDevice[id] = cam.ToJSON();
  nlohmann::json tasks = nlohmann::json::object();
  for (const auto& [k, v] : TasksActive) tasks[k] = v;
  return nlohmann::json{
      {"total", Total},
      {"captors_running", Running},
      {"captors_failed", Failed},
      {"tasks_active", tasks},
      {"frames_pool_inflight", FramesPoolInFlight},
      {"frames_pool_high_water", FramesPoolHigh},
      {"frames_pool_blocked_total", FramesPoolBlocked},
      {"frames_pool_limit", FramesPoolLimit},
      {"by_device", byDevice},
  };
}

Service::Service(Options opts) : opts_(std::move(opts)) {
  // Settled first, since the registry and the reconciler below are both given this clock.
  opts_.Clock = OrSystem(opts_.Clock);
  // Negative limits become 0, which stands for unbounded; StatusSnapshot repeats the same rule for
  // the limit it reports.
  pool_ = std::make_unique<FramePool>(opts_.FramePoolMaxInFlight > 0 ? opts_.FramePoolMaxInFlight : 0);
  registry_ = opts_.CaptorRegistry ? opts_.CaptorRegistry : std::make_shared<streamcapture::Registry>(opts_.Clock);
  ReconcilerOpts r;
  r.Devices = opts_.DevicesRepo;
  // The reconciler calls back through this pointer, so the service must stay at its address;
  // copying is deleted, which also rules out an implicit move.
  r.Factory = this;
  r.Registry = registry_;
  r.Every = opts_.Every;
  r.Audit = opts_.Audit;
  // Takes mu_, which is not recursive, so the reconciler must not be called with that lock held.
  r.IsPaused = [this](const std::string& id) { return IsPaused(id); };
  r.DefaultStreamMaxWidth = opts_.DefaultStreamMaxWidth;
  r.CapacityThrottled = opts_.CapacityThrottled;
  r.Clock = opts_.Clock;
  reconciler_ = NewReconciler(std::move(r));
}

// Joins the threads while the pool and the options are still alive, as captors use the pool
// through a raw pointer.
Service::~Service() { StopAll(); }

std::unique_ptr<Service> New(Options opts) { return std::make_unique<Service>(std::move(opts)); }

// The bundles are stopped after the reconciler's loop has returned, so that loop cannot start
// another one behind StopAll. The reconciler's own result is dropped in favour of the context's
// error.
Status Service::Run(const Context& ctx) {
  (void)reconciler_->Run(ctx);
  StopAll();
  return ctx.Err();
}

std::shared_ptr<Captor> Service::NewCaptor(const std::string& deviceID, const std::string& stream, const Config& cfg) {
  CaptorOptions o;
  o.DeviceID = deviceID;
  o.Stream = stream;
  o.Cfg = cfg;
  o.Pool = pool_.get();
  o.Logger = opts_.Logger;
  o.Audit = opts_.Audit;
  o.StallTimeout = opts_.FFmpegStallTimeout;
  return std::make_shared<Captor>(std::move(o));
}

void Service::StartCaptor(const Context& ctx, std::shared_ptr<Captor> captor) {
  if (!captor) return;
  // The captor is copied and never moved below, so anything these names refer to inside it stays
  // valid to the last line.
  const std::string& id = captor->DeviceID();
  const std::string& stream = captor->Stream();
  const Config& cfg = captor->Cfg();

  auto b = std::make_shared<Bundle>();
  b->captor = captor;

  // One subscriber per enabled task on the stream and, on the snapshot's
  // stream, the snapshot writer. Like the captors, they keep the system
  // clock.
  const std::string snapshots = (std::filesystem::path(opts_.BaseDir) / "snapshots").string();
  Consumers built = BuildConsumers(
      id, stream, cfg,
      ConsumerOptions{.Sink = opts_.Sink, .FPSMultiplier = opts_.FPSThrottle, .SnapshotDir = snapshots,
                      .Audit = opts_.Audit, .Clock = nullptr});
  b->subs = std::move(built.Subscribers);
  b->snap = std::move(built.Snapshot);

  // A child context: cancelling it ends this bundle alone, while the end of ctx ends it too.
  auto [bctx, cancel] = ctx.WithCancel();
  b->cancel = cancel;
  for (const auto& s : b->subs) {
    b->consumers.push_back(NamedThread("capture-sub", [s, bctx = bctx] { (void)s->Run(bctx); }));
  }
  if (b->snap) {
    b->consumers.push_back(NamedThread("snapshot-writer", [s = b->snap, bctx = bctx] { (void)s->Run(bctx); }));
  }
  // The consumers must be in place before the captor's thread starts, or its first frames would
  // have nowhere to go.
  captor->SetConsumers(b->subs, b->snap);
  b->captorThread = NamedThread("captor", [captor, bctx = bctx] { (void)captor->Run(bctx); });

  std::shared_ptr<Bundle> replaced;
  {
    std::lock_guard lock(mu_);
    // Creates an empty slot for a new pair, in which case there is nothing to replace. The slot is
    // filled before the lock is released, so readers of running_ never meet a null bundle.
    auto& slot = running_[Key{id, stream}];
    replaced = std::move(slot);
    slot = b;
  }
  // A bundle of the same pair still running would otherwise be orphaned.
  if (replaced) StopBundle(*replaced);
  Audit(opts_.Audit, "streamcapture.captor_started", DeviceStreamPayload(id, stream));
}

void Service::StopBundle(Bundle& b) {
  std::call_once(b.stopped, [&b] {
    // Cancelling comes first, as the joins below wait for threads that run until their context
    // ends.
    if (b.cancel) b.cancel();
    if (b.captorThread.joinable()) b.captorThread.join();
    for (auto& t : b.consumers) {
      if (t.joinable()) t.join();
    }
  });
}

void Service::StopCaptor(const std::shared_ptr<Captor>& captor) {
  if (!captor) return;
  std::shared_ptr<Bundle> b;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(Key{captor->DeviceID(), captor->Stream()});
    // Compares the captor itself, not just its key: if a newer captor has taken the slot, a late
    // stop of the old one must leave it running.
    if (it == running_.end() || it->second->captor != captor) return;
    b = std::move(it->second);
    running_.erase(it);
  }
  StopBundle(*b);
  Audit(opts_.Audit, "streamcapture.captor_stopped", DeviceStreamPayload(captor->DeviceID(), captor->Stream()));
}

// Marks the device and takes its bundles in one locked step, then deregisters and joins without
// the lock. A repeated call still sweeps up any bundle it finds, but writes no second entry. No
// "captor_stopped" entry is written for the captors ended here.
void Service::Pause(const std::string& deviceID) {
  bool was = false;
  std::vector<std::pair<Key, std::shared_ptr<Bundle>>> taken;
  {
    std::lock_guard lock(mu_);
    was = paused_.contains(deviceID);
    paused_.insert(deviceID);
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->first.DeviceID == deviceID) {
        taken.emplace_back(it->first, std::move(it->second));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [k, _] : taken) registry_->Deregister(k.DeviceID, k.Stream);
  for (auto& [_, b] : taken) StopBundle(*b);
  if (!was) Audit(opts_.Audit, "streamcapture.paused", DevicePayload(deviceID));
}

// Only lifts the mark. Since Pause removed the registry entries, the next reconcile tick finds the
// captors missing and starts new ones.
void Service::Resume(const std::string& deviceID) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    was = paused_.erase(deviceID) > 0;
  }
  if (was) Audit(opts_.Audit, "streamcapture.resumed", DevicePayload(deviceID));
}

bool Service::IsPaused(const std::string& deviceID) const {
  std::lock_guard lock(mu_);
  return paused_.contains(deviceID);
}

void Service::StopAll() {
  std::map<Key, std::shared_ptr<Bundle>> all;
  {
    std::lock_guard lock(mu_);
    // Empties the map in one step, so a later call, such as the destructor's after Run, finds
    // nothing to do. Paused marks and registry entries stay.
    all.swap(running_);
  }
  for (auto& [_, b] : all) StopBundle(*b);
}

int64_t Service::TotalIngressBitsPerSec() const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (const auto& [_, b] : running_) sum += b->captor->IngressBitsPerSec();
  return sum;
}

std::vector<SubscriberDrop> Service::SubscriberDrops() const {
  std::lock_guard lock(mu_);
  std::vector<SubscriberDrop> out;
  // Covers running bundles only, so a subscriber's count disappears when its captor is stopped or
  // replaced.
  for (const auto& [k, b] : running_) {
    for (const auto& s : b->subs) out.push_back({k.DeviceID, k.Stream, s->Task(), s->Dropped()});
  }
  return out;
}

std::vector<StalledKill> Service::StalledKills() const {
  std::lock_guard lock(mu_);
  std::vector<StalledKill> out;
  for (const auto& [k, b] : running_) out.push_back({k.DeviceID, k.Stream, b->captor->StalledKills()});
  return out;
}

// Counts from the registry, not from running_, so mu_ is not needed. A camera with both streams
// running adds 1 to Total and 2 to Running. The pool figures are read one after another and may
// belong to slightly different moments.
CamerasStatus Service::StatusSnapshot() const {
  CamerasStatus st;
  st.ByDevice = registry_->Snapshot();
  st.Total = static_cast<int>(st.ByDevice.size());
  for (const auto& [_, cam] : st.ByDevice) {
    for (const auto* c : {&cam.Main, &cam.Sub}) {
      if (!c->has_value()) continue;
      if ((*c)->State == StateText(State::Running)) ++st.Running;
      if ((*c)->State == StateText(State::Failed)) ++st.Failed;
    }
  }
  st.FramesPoolInFlight = pool_->InFlight();
  st.FramesPoolHigh = pool_->HighWater();
  st.FramesPoolBlocked = pool_->BlockedTotal();
  st.FramesPoolLimit = opts_.FramePoolMaxInFlight > 0 ? opts_.FramePoolMaxInFlight : 0;
  return st;
}

}  // namespace fp::streamcapture
