#include "entitymanager/manager.h"

#include <algorithm>
#include <optional>

#include "core/strings.h"

namespace fp::entitymanager {

Options Defaults() {
  Options o;
  o.IoUTrack = 0.15f;
  return o;
}

Manager::Manager(Options opts) : opts_(std::move(opts)), clock_(OrSystem(opts_.Now)) {
  if (!opts_.TrackWindow) opts_.TrackWindow = opts_.TTL;
}

void Manager::SetEmit(EmitFunc emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

ObserveResult Manager::Observe(const Observation& o) {
  if (o.DeviceID.empty() || o.Kind.empty()) return {};
  const SysTime t = o.At == SysTime{} ? clock_->Now() : o.At;
  std::lock_guard lk(mu_);
  if (o.Kind == kRoleFace) return FacePath(o, t);
  if (o.Kind == kRolePlate) return PlatePath(o, t);
  if (o.Kind == kRolePerson || o.Kind == kRoleVehicle) return Container(o, t);
  return {};
}

ObserveResult Manager::ObserveAndProfile(const Observation& o) {
  ObserveResult r = Observe(o);
  if (r.ID.empty()) return r;
  std::lock_guard lk(mu_);
  for (const auto& e : entities_) {
    if (e->ID == r.ID) {
      r.LastInstantSpeed = e->LastInstantSpeed();
      break;
    }
  }
  return r;
}

Entity& Manager::Create(const std::string& dev, const std::string& kind, SysTime t) {
  auto e = std::make_unique<Entity>();
  e->ID = NewID();
  e->DeviceID = dev;
  e->Kind = kind;
  e->FirstSeen = e->LastSeen = t;
  entities_.push_back(std::move(e));
  ++totalCreated_;
  return *entities_.back();
}

void Manager::Append(Entity& e, TrackPoint p) {
  // The cap holds per series: the oldest point of the new point's series
  // goes, so the entity's own boxes outlive any rate of attached sightings.
  // The trajectory stays bounded, by the cap times the few sources there are.
  auto& tr = e.Trajectory;
  const auto oldest = std::find_if(tr.begin(), tr.end(), [&](const TrackPoint& q) { return SameSeries(q, p); });
  const auto n = std::count_if(oldest, tr.end(), [&](const TrackPoint& q) { return SameSeries(q, p); });
  if (opts_.TrackCap > 0 && n >= opts_.TrackCap) tr.erase(oldest);
  tr.push_back(std::move(p));
}

Entity* Manager::TrackMatch(const std::string& dev, const std::string& kind, const Rect& box, SysTime t) {
  Entity* best = nullptr;
  float bestIoU = opts_.IoUTrack;
  for (const auto& e : entities_) {
    if (e->DeviceID != dev || e->Kind != kind) continue;
    if (t - e->LastSeen > *opts_.TrackWindow) continue;
    const Rect pred = e->PredictedBox(t);
    if (pred.X == 0 && pred.Y == 0 && pred.W == 0 && pred.H == 0) continue;
    const float iou = IoU(pred, box);
    if (iou > bestIoU) {
      bestIoU = iou;
      best = e.get();
    }
  }
  return best;
}

Entity* Manager::FindParentEntity(const std::string& dev, const std::string& kind, const Rect& child, SysTime t,
                                   const std::string* plateText) {
  Entity* best = nullptr;
  float bestArea = 0;
  for (const auto& e : entities_) {
    if (e->DeviceID != dev || e->Kind != kind) continue;
    if (t - e->LastSeen > *opts_.TrackWindow) continue;
    // A reading more than one character from the plate the entity holds is
    // another vehicle's plate, wherever it lies: the next car of a lane
    // passes through the place the one before it stood in.
    if (plateText && e->Plate && !WithinOneEdit(e->Plate->Text, *plateText)) continue;
    const Rect* box = nullptr;
    if (kind == kRoleVehicle && e->Vehicle) box = &e->Vehicle->BBox;
    if (kind == kRolePerson && e->Person) box = &e->Person->BBox;
    if (!box) continue;
    // A moving vehicle leaves the place of its best sighting behind; its
    // newest own box holds its plate too.
    std::optional<float> area;
    if (ContainsCentre(*box, child)) area = box->W * box->H;
    if (auto now = e->LastOwnBox(); now && ContainsCentre(*now, child)) {
      area = std::min(area.value_or(now->W * now->H), now->W * now->H);
    }
    if (!area) continue;
    if (!best || *area < bestArea) {
      best = e.get();
      bestArea = *area;
    }
  }
  return best;
}

ObserveResult Manager::Container(const Observation& o, SysTime t) {
  Entity* e = TrackMatch(o.DeviceID, o.Kind, o.BBox, t);
  bool created = false;
  if (!e) {
    e = &Create(o.DeviceID, o.Kind, t);
    created = true;
  }
  // A detection of the kind now carries the entity: its region stops
  // following the plate or face it was made for.
  e->Placeholder = false;
  Append(*e, TrackPoint{t, o.BBox, o.Score, o.Source.empty() ? "coco" : o.Source});
  bool upgrade = false;
  if (o.Kind == kRolePerson) {
    if (!e->Person || o.Score > e->Person->Score) {
      e->Person = PersonObs{o.BBox, o.Score, t};
      upgrade = true;
    }
  } else {
    if (!e->Vehicle || o.Score > e->Vehicle->Score) {
      e->Vehicle = VehicleObs{o.BBox, o.Class, o.Score, t};
      upgrade = true;
    }
  }
  if (upgrade) {
    if (o.Crop.Valid()) e->Crops[o.Kind] = o.Crop;
    ++totalUpgraded_;
  }
  e->LastSeen = t;
  return {e->ID, created, 0};
}

std::pair<Entity*, bool> Manager::ParentFor(const Observation& o, const std::string& role, float score,
                                            const char* source, SysTime t) {
  Entity* e = FindParentEntity(o.DeviceID, role, o.BBox, t, role == kRoleVehicle ? &o.OCRText : nullptr);
  bool created = false;
  if (!e) {
    e = &Create(o.DeviceID, role, t);
    e->Placeholder = true;
    created = true;
  }
  // A placeholder's region is its newest child's box, inflated: a region
  // left where the first child was would let the child drive out of it (a
  // new entity every few tenths of a second) and let the next vehicle's
  // plate, passing the same place, join it. The region keeps one own point,
  // so the child's series carries the motion. A reading older than the
  // region (a slower worker's) leaves it where it is.
  const SysTime regionAt = role == kRoleVehicle ? (e->Vehicle ? e->Vehicle->At : SysTime::min())
                                                : (e->Person ? e->Person->At : SysTime::min());
  if (e->Placeholder && t >= regionAt) {
    const Rect region = Inflate(o.BBox, opts_.ParentInflate);
    if (role == kRoleVehicle) {
      e->Vehicle = VehicleObs{region, "", 0, t};
    } else {
      e->Person = PersonObs{region, 0, t};
    }
    std::erase_if(e->Trajectory, [](const TrackPoint& p) { return !p.Attached; });
    Append(*e, TrackPoint{t, region, 0, source});
  }
  Append(*e, TrackPoint{t, o.BBox, score, o.Source.empty() ? source : o.Source, true});
  return {e, created};
}

ObserveResult Manager::PlatePath(const Observation& o, SysTime t) {
  auto [e, created] = ParentFor(o, kRoleVehicle, o.OCRScore, "plate", t);
  bool take = false;
  if (!e->Plate) {
    take = !o.Format.empty();
  } else if (!o.Format.empty() && e->Plate->Format.empty()) {
    take = true;
  } else if (o.Format.empty() && !e->Plate->Format.empty()) {
    take = false;
  } else {
    take = o.OCRScore > e->Plate->OCRScore;
  }
  if (take) {
    e->Plate = PlateObs{o.BBox, o.DetScore, o.OCRText, o.OCRScore, o.Format, t};
    if (o.Crop.Valid()) e->Crops[kRolePlate] = o.Crop;
    ++totalUpgraded_;
  }
  e->LastSeen = t;
  return {e->ID, created, 0};
}

ObserveResult Manager::FacePath(const Observation& o, SysTime t) {
  auto [e, created] = ParentFor(o, kRolePerson, o.Score, "scrfd", t);
  if (!e->Face || o.Score > e->Face->Score) {
    e->Face = FaceObs{o.BBox, o.Score, o.Landmarks, o.Embedding, t};
    if (o.Crop.Valid()) e->Crops[kRoleFace] = o.Crop;
    ++totalUpgraded_;
  }
  e->LastSeen = t;
  return {e->ID, created, 0};
}

void Manager::Sweep(const Context& ctx) { Flush(ctx, false); }
void Manager::FlushAll(const Context& ctx) { Flush(ctx, true); }

void Manager::Flush(const Context& ctx, bool all) {
  const SysTime now = clock_->Now();
  std::vector<std::unique_ptr<Entity>> flushed;
  EmitFunc emit;
  {
    std::lock_guard lk(mu_);
    std::vector<std::unique_ptr<Entity>> keep;
    keep.reserve(entities_.size());
    for (auto& e : entities_) {
      const bool due = all || (opts_.TTL > fp::Duration::zero() && now - e->LastSeen >= opts_.TTL) ||
                       (opts_.MaxAge > fp::Duration::zero() && now - e->FirstSeen >= opts_.MaxAge);
      (due ? flushed : keep).push_back(std::move(e));
    }
    entities_ = std::move(keep);
    totalFlushed_ += static_cast<int64_t>(flushed.size());
    emit = emit_;
  }
  if (!emit || flushed.empty()) return;
  // A flush on an ended context (the service stopping) would lose what it
  // flushes: the store it reaches refuses cancelled work. Like the audit
  // bus's final writes, these get a live context, bounded by the drain. The
  // stop may also come while this loop runs, so it is looked at before each
  // entity: from then on the rest are final and go on the live context.
  std::optional<Context::WithCancelResult> live;
  for (auto& e : flushed) {
    const bool stopping = ctx.Done();
    if (stopping && !live) live = Context::Background().WithTimeout(kShutdownFlushBudget);
    emit(stopping ? live->ctx : ctx, FlushedEntity{std::move(*e), all || stopping});
  }
}

int Manager::Active() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(entities_.size());
}

Stats Manager::Stats() const {
  std::lock_guard lk(mu_);
  return {static_cast<int64_t>(entities_.size()), totalCreated_, totalFlushed_, totalUpgraded_};
}

}  // namespace fp::entitymanager
