#include "entitymanager/manager.h"

#include <algorithm>
#include <iterator>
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

namespace {

// A box is moved by a child's motion at most this far in time, as a
// prediction extrapolates.
constexpr double kMaxMoveSeconds = 1.5;
// The boxes a moved box starts from: the entity's own of this long before
// its newest.
constexpr auto kRecentBoxes = std::chrono::milliseconds(500);
// A box lies within another when this share of its area does.
constexpr double kWithin = 0.8;
// A moved box is only as right as the child's motion and the frames' times:
// a part of the vehicle counts when it lies within the moved box grown by
// half.
constexpr float kPartSlack = 1.5f;

// Where the entity is at t: its own box moved there by its child's motion
// and cut at the frame's edges; none without a motion or once it has left
// the frame.
std::optional<Rect> MovedOwnBox(const Entity& e, SysTime t) {
  const auto v = e.AttachedVelocity();
  if (!v) return std::nullopt;
  const auto& tr = e.Trajectory;
  const auto own = std::find_if(tr.rbegin(), tr.rend(), [](const TrackPoint& p) { return !p.Attached; });
  if (own == tr.rend()) return std::nullopt;
  // The largest of its boxes of the last half second: a part of the
  // vehicle that another motion region showed may come before or after the
  // whole of it.
  auto ref = own;
  for (auto p = own; p != tr.rend() && own->At - p->At <= kRecentBoxes; ++p) {
    if (!p->Attached && p->BBox.W * p->BBox.H > ref->BBox.W * ref->BBox.H) ref = p;
  }
  const double bx0 = ref->BBox.X, by0 = ref->BBox.Y, bx1 = ref->BBox.X + ref->BBox.W, by1 = ref->BBox.Y + ref->BBox.H;
  const double dt = std::clamp(std::chrono::duration<double>(t - ref->At).count(), -kMaxMoveSeconds, kMaxMoveSeconds);
  const double x0 = std::max(0.0, bx0 + v->first * dt);
  const double x1 = std::min(1.0, bx1 + v->first * dt);
  const double y0 = std::max(0.0, by0 + v->second * dt);
  const double y1 = std::min(1.0, by1 + v->second * dt);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0), static_cast<float>(y1 - y0)};
}

bool Within(const Rect& inner, const Rect& outer) {
  const double w = std::min(inner.X + inner.W, outer.X + outer.W) - std::max(inner.X, outer.X);
  const double h = std::min(inner.Y + inner.H, outer.Y + outer.H) - std::max(inner.Y, outer.Y);
  const double area = static_cast<double>(inner.W) * inner.H;
  return w > 0 && h > 0 && area > 0 && w * h >= kWithin * area;
}

bool HasAttached(const Entity& e) {
  return std::any_of(e.Trajectory.begin(), e.Trajectory.end(), [](const TrackPoint& p) { return p.Attached; });
}

}  // namespace

Entity* Manager::TrackMatch(const std::string& dev, const std::string& kind, const Rect& box, SysTime t) {
  Entity* best = nullptr;
  float bestIoU = opts_.IoUTrack;
  for (const auto& e : entities_) {
    if (e->DeviceID != dev || e->Kind != kind) continue;
    if (t - e->LastSeen > *opts_.TrackWindow) continue;
    // An entity whose plate (or face) is read more often than it is
    // detected moves as its child does; without a child, as its own last
    // two boxes do.
    Rect pred;
    if (e->AttachedVelocity()) {
      const auto moved = MovedOwnBox(*e, t);
      if (!moved) continue;
      pred = *moved;
    } else {
      pred = e->PredictedBox(t);
    }
    if (pred.X == 0 && pred.Y == 0 && pred.W == 0 && pred.H == 0) continue;
    const float iou = IoU(pred, box);
    if (iou > bestIoU) {
      bestIoU = iou;
      best = e.get();
    }
  }
  return best;
}

bool Manager::Open(const Entity& e, const std::string& dev, const std::string& kind, SysTime t) const {
  return e.DeviceID == dev && e.Kind == kind && t - e.LastSeen <= *opts_.TrackWindow;
}

Entity* Manager::FindParentEntity(const std::string& dev, const std::string& kind, const Rect& child, SysTime t,
                                   const std::string* plateText) {
  Entity* best = nullptr;
  float bestArea = 0;
  for (const auto& e : entities_) {
    if (!Open(*e, dev, kind, t) || !TextAllows(*e, plateText)) continue;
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

bool Manager::TextAllows(const Entity& e, const std::string* plateText) {
  // A reading more than one character from the plate the entity holds is
  // another vehicle's plate, wherever it lies: the next car of a lane
  // passes through the place the one before it stood in.
  return !plateText || !e.Plate || WithinOneEdit(e.Plate->Text, *plateText);
}

Entity* Manager::SamePlate(const std::string& dev, const std::string& text, SysTime t) {
  Entity* best = nullptr;
  for (const auto& e : entities_) {
    if (!Open(*e, dev, kRoleVehicle, t) || !e->Plate || !WithinOneEdit(e->Plate->Text, text)) continue;
    if (!best || e->LastSeen > best->LastSeen) best = e.get();
  }
  return best;
}

Entity* Manager::ChildTrackMatch(const std::string& dev, const std::string& kind, const Rect& child, SysTime t,
                                 const std::string* plateText) {
  Entity* best = nullptr;
  float bestIoU = opts_.IoUTrack;
  for (const auto& e : entities_) {
    if (!Open(*e, dev, kind, t) || !TextAllows(*e, plateText)) continue;
    const auto expected = e->AttachedAt(t);
    if (!expected) continue;
    const float iou = IoU(*expected, child);
    if (iou > bestIoU) {
      bestIoU = iou;
      best = e.get();
    }
  }
  return best;
}

Entity* Manager::CarrierMatch(const std::string& dev, const std::string& kind, const Rect& box, SysTime t) {
  Entity* best = nullptr;
  double bestDistance = 0;
  for (const auto& e : entities_) {
    if (!Open(*e, dev, kind, t)) continue;
    const auto child = e->AttachedAt(t);
    if (!child || !ContainsCentre(box, *child)) continue;
    const double dx = (child->X + child->W / 2) - (box.X + box.W / 2);
    const double dy = (child->Y + child->H / 2) - (box.Y + box.H / 2);
    const double d = dx * dx + dy * dy;
    if (!best || d < bestDistance) {
      best = e.get();
      bestDistance = d;
    }
  }
  return best;
}

Entity* Manager::PartOfMatch(const std::string& dev, const std::string& kind, const Rect& box, SysTime t) {
  Entity* best = nullptr;
  double bestArea = 0;
  for (const auto& e : entities_) {
    // A stand-in's region is the plate's surroundings, not a vehicle's box:
    // another vehicle may well lie inside it.
    if (e->Placeholder || !Open(*e, dev, kind, t)) continue;
    const auto moved = MovedOwnBox(*e, t);
    if (!moved || !Within(box, Inflate(*moved, kPartSlack))) continue;
    const double area = static_cast<double>(moved->W) * moved->H;
    if (!best || area < bestArea) {
      best = e.get();
      bestArea = area;
    }
  }
  return best;
}

void Manager::AdoptEarlierSightings(Entity& e) {
  if (!e.AttachedVelocity()) return;
  // Runs on every detection: nothing is allocated unless one is taken.
  bool took = false;
  for (auto& o : entities_) {
    const bool track = o.get() != &e && o->DeviceID == e.DeviceID && o->Kind == e.Kind && !o->Placeholder &&
                       !o->Plate && !o->Face && !HasAttached(*o) && !o->Trajectory.empty() && o->LastSeen <= e.LastSeen;
    const auto moved = track ? MovedOwnBox(e, o->Trajectory.back().At) : std::nullopt;
    const Rect& seen = o->Trajectory.back().BBox;
    if (!moved || !(IoU(*moved, seen) > opts_.IoUTrack || Within(seen, Inflate(*moved, kPartSlack)))) continue;
    // One vehicle seen earlier: its boxes join the trajectory in time
    // order, and its sighting stands when it scored higher.
    std::vector<TrackPoint> merged;
    merged.reserve(e.Trajectory.size() + o->Trajectory.size());
    std::merge(o->Trajectory.begin(), o->Trajectory.end(), e.Trajectory.begin(), e.Trajectory.end(),
               std::back_inserter(merged), [](const TrackPoint& a, const TrackPoint& b) { return a.At < b.At; });
    e.Trajectory.clear();
    for (auto& p : merged) Append(e, std::move(p));
    e.FirstSeen = std::min(e.FirstSeen, o->FirstSeen);
    auto take = [&](auto& mine, auto& theirs, const char* role) {
      if (theirs && (!mine || theirs->Score > mine->Score)) {
        mine = theirs;
        if (o->HasCrop(role)) e.Crops[role] = o->Crops[role];
      }
    };
    take(e.Vehicle, o->Vehicle, kRoleVehicle);
    take(e.Person, o->Person, kRolePerson);
    // It was never an entity of its own: every one created is flushed once.
    --totalCreated_;
    o.reset();
    took = true;
  }
  if (took) std::erase_if(entities_, [](const std::unique_ptr<Entity>& o) { return !o; });
}

ObserveResult Manager::Container(const Observation& o, SysTime t) {
  Entity* e = TrackMatch(o.DeviceID, o.Kind, o.BBox, t);
  // A fast car moves about its own width between two detections, so its
  // boxes may not overlap; the plate read in between, where its series puts
  // it at the detection's time, says which entity the box is.
  if (!e) e = CarrierMatch(o.DeviceID, o.Kind, o.BBox, t);
  // A box inside where a moving vehicle is now is a part of it that another
  // motion region showed the detector.
  if (!e) e = PartOfMatch(o.DeviceID, o.Kind, o.BBox, t);
  bool created = false;
  if (!e) {
    e = &Create(o.DeviceID, o.Kind, t);
    created = true;
  }
  // A detection of the kind now carries the entity: its region stops
  // following the plate or face it was made for, and the region's points,
  // a stand-in's, are not the entity's own boxes to predict it from.
  if (e->Placeholder) {
    std::erase_if(e->Trajectory, [](const TrackPoint& p) { return !p.Attached; });
    e->Placeholder = false;
  }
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
  e->LastSeen = std::max(e->LastSeen, t);
  const std::string id = e->ID;
  AdoptEarlierSightings(*e);
  return {id, created, 0};
}

std::pair<Entity*, bool> Manager::ParentFor(const Observation& o, const std::string& role, float score,
                                            const char* source, SysTime t) {
  const std::string* text = role == kRoleVehicle ? &o.OCRText : nullptr;
  Entity* e = FindParentEntity(o.DeviceID, role, o.BBox, t, text);
  // Between two detections a moving vehicle's plate leaves its last box;
  // the plate's own series still follows it.
  if (!e) e = ChildTrackMatch(o.DeviceID, role, o.BBox, t, text);
  // Where neither reaches it, the vehicle that holds this plate already is
  // this reading's: on a busy box a fast car's readings come with gaps that
  // no box or series bridges.
  if (!e && text && !o.Format.empty()) e = SamePlate(o.DeviceID, *text, t);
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
  e->LastSeen = std::max(e->LastSeen, t);
  return {e->ID, created, 0};
}

ObserveResult Manager::FacePath(const Observation& o, SysTime t) {
  auto [e, created] = ParentFor(o, kRolePerson, o.Score, "scrfd", t);
  if (!e->Face || o.Score > e->Face->Score) {
    e->Face = FaceObs{o.BBox, o.Score, o.Landmarks, o.Embedding, t};
    if (o.Crop.Valid()) e->Crops[kRoleFace] = o.Crop;
    ++totalUpgraded_;
  }
  e->LastSeen = std::max(e->LastSeen, t);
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
