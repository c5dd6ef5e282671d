/*
 * Groups detections and plate readings that describe the same object and releases one of each
 * group. Stacker fixes an entry's expiry when the entry is opened, and Sweep and FlushAll share
 * one release routine. PlateStacker lets a group's end move with its readings: Push and Track both
 * go through joinLocked, and CloseDue or the end of Run hands the group to closeLocked. Both
 * classes guard their maps with one mutex, gather what is due in a local vector and call the emit
 * function after unlocking. Methods ending in Locked expect the caller to hold that mutex.
 */
#include "inference/stacker.h"

#include <algorithm>

namespace fp::inference {

namespace {
// The cast is explicit because SysTime may tick more coarsely than Duration; in that case the
// remainder is cut off toward zero.
SysTime::duration Sys(Duration d) { return std::chrono::duration_cast<SysTime::duration>(d); }
}  // namespace

// ---- Stacker ----

Stacker::Stacker(StackerOptions opts)
    : window_(opts.Window > Duration::zero() ? opts.Window : kDefaultWindow),
      iouThreshold_(opts.IoUThreshold > 0 ? opts.IoUThreshold : kDefaultIoUThreshold),
      emit_(std::move(opts.Emit)),
      knobs_(std::move(opts.Knobs)),
      clock_(OrSystem(std::move(opts.Clock))) {}

// Compares the box with the stacked entries of the same camera and kind, in list order. The first
// one that reaches the threshold decides the outcome, even if a later entry would overlap more.
StackerPushResult Stacker::PushWithMotion(std::string_view deviceID, std::string_view kind, const Rect& box,
                                          float score, EmitInput input) {
  float threshold = iouThreshold_;
  Duration window = window_;
  if (knobs_) {
    // Runs before mu_ is taken, so a slow knobs function does not hold up other pushes or sweeps.
    StackerKnobs k = knobs_(deviceID);
    if (k.IoU > 0) threshold = k.IoU;
    if (k.Window > Duration::zero()) window = k.Window;
  }
  SysTime now = clock_->Now();

  std::lock_guard lk(mu_);
  // A list created here starts empty, so nothing can match and the push_back below fills it before
  // the lock is released.
  auto& list = lists_[Key{std::string(deviceID), std::string(kind)}];
  for (auto& e : list) {
    float v = IoU(e.Box, box);
    // An overlap equal to the threshold counts as a match: with 0.3, an IoU of 0.375 joins and
    // 0.25 goes on to the next entry.
    if (v < threshold) continue;
    if (score > e.Score) {
      // The better detection takes the place; the window keeps running
      // from the first one.
      e.Input = std::move(input);
      // Later detections are compared with this new box, no longer with the one that opened the
      // entry.
      e.Box = box;
      e.Score = score;
      return {true, true, v};
    }
    return {false, true, v};
  }
  // The expiry is stored with the window valid now, so a later change of the knobs does not move
  // it.
  list.push_back(Entry{std::move(input), box, score, now + Sys(window)});
  return {true, false, -1};
}

bool Stacker::Push(std::string_view deviceID, std::string_view kind, const Rect& box, float score, EmitInput input) {
  return PushWithMotion(deviceID, kind, box, score, std::move(input)).Accepted;
}

void Stacker::Sweep(const Context& ctx) { release(ctx, false); }

void Stacker::FlushAll() { release(Context::Background(), true); }

// Compacts each list in place: keep marks the next free slot for an entry that stays. If only the
// first of three entries is due, the second moves to slot 0, the third to slot 1, and the erase
// cuts the last slot.
void Stacker::release(const Context& ctx, bool all) {
  std::vector<EmitInput> due;
  {
    SysTime now = clock_->Now();
    std::lock_guard lk(mu_);
    for (auto it = lists_.begin(); it != lists_.end();) {
      auto& list = it->second;
      auto keep = list.begin();
      for (auto& e : list) {
        if (all || e.Expiry <= now) {
          due.push_back(std::move(e.Input));
        } else {
          // Until something has been released, keep points at e itself, and moving an entry onto
          // itself could lose its contents.
          if (&*keep != &e) *keep = std::move(e);
          ++keep;
        }
      }
      list.erase(keep, list.end());
      it = list.empty() ? lists_.erase(it) : std::next(it);
    }
  }
  // The due entries have already left the lists, so without an emit function they are dropped.
  if (!emit_) return;
  // The emit step says a failure itself: the stacker has no one to hand it to.
  for (const auto& in : due) (void)emit_(ctx, in);
}

int Stacker::Pending() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, list] : lists_) n += list.size();
  return static_cast<int>(n);
}

// ---- PlateStacker ----

Duration PlateStackerWindowFor(Duration option) {
  if (option == Duration::zero()) return std::chrono::seconds(2);
  if (option < Duration::zero()) return Duration::zero();
  return option;
}

// Keeps two rows instead of the full table: prev[j] is the distance between the part of a handled
// so far and the first j bytes of b. For "AB" and "AC" the rows are 0 1 2, then 1 0 1, then 2 1 1,
// which gives 1.
int Levenshtein(std::string_view a, std::string_view b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the last finished row in prev. With an empty a the loop never runs and the
  // result is the length of b.
  return prev[b.size()];
}

PlateStacker::PlateStacker(PlateStackerOptions opts)
    : window_(PlateStackerWindowFor(opts.Window)),
      maxEditDistance_(opts.MaxEditDistance),
      emit_(std::move(opts.Emit)),
      clock_(OrSystem(std::move(opts.Clock))),
      repeatHorizon_(opts.RepeatHorizon),
      windowFor_(std::move(opts.WindowFor)) {}

size_t PlateReadingBytes(const PlateReading& r) {
  size_t n = r.Snapshot.BGR.size() + r.PayloadJSON.size() + r.Text.size() + r.DeviceID.size();
  for (const auto& c : r.Crops) n += c.Image.Bytes() + c.Name.size();
  return n;
}

Duration PlateStacker::WindowFor(std::string_view deviceID) const {
  if (windowFor_) {
    // Zero or less falls through to window_, so a camera cannot ask for immediate release through
    // this function.
    if (Duration w = windowFor_(deviceID); w > Duration::zero()) return w;
  }
  return window_;
}

Duration PlateStacker::TickEvery() const {
  const Duration base = window_ > Duration::zero() ? window_ : PlateStackerWindowFor(Duration::zero());
  return std::max<Duration>(base / 4, std::chrono::milliseconds(100));
}

namespace {
// The reading a group releases: the most confident, the earliest among equals.
bool Better(const PlateReading& a, const PlateReading& b) {
  return a.Confidence > b.Confidence || (a.Confidence == b.Confidence && a.At < b.At);
}
}  // namespace

PlateVisit PlateStacker::Push(PlateReading r) {
  const Duration window = WindowFor(r.DeviceID);
  if (window <= Duration::zero()) {
    if (emit_) emit_(r);
    return {};
  }
  std::lock_guard lk(mu_);
  Cluster& c = joinLocked(r.DeviceID, r.Text, r.At, window);
  // A group opened by Track has no Best yet, so its first pushed reading is taken whatever its
  // confidence.
  if (!c.Best || Better(r, *c.Best)) c.Best = std::move(r);
  return {c.Repeat};
}

PlateVisit PlateStacker::Track(std::string_view deviceID, std::string_view text, SysTime at) {
  const Duration window = WindowFor(deviceID);
  if (window <= Duration::zero()) return {};
  std::lock_guard lk(mu_);
  return {joinLocked(deviceID, text, at, window).Repeat};
}

// Looks for the exact text in the index first, then for an open group of the camera whose opening
// text is near enough, and opens a new group if both fail. Measuring from the opening text stops a
// chain of small misreadings from growing a group: after ABC1234, ABC1284 joins but ABD1284, two
// edits away, does not.
PlateStacker::Cluster& PlateStacker::joinLocked(std::string_view deviceID, std::string_view text, SysTime at,
                                                Duration window) {
  auto joined = [&](Cluster& c) -> Cluster& {
    // Readings may arrive out of time order, and an older one must not bring the group's end
    // forward.
    c.Newest = std::max(c.Newest, at);
    c.Window = window;
    return c;
  };
  TextKey indexKey{std::string(deviceID), std::string(text)};
  if (auto it = index_.find(indexKey); it != index_.end()) {
    if (auto c = clusters_.find(TextKey{indexKey.first, it->second}); c != clusters_.end()) return joined(c->second);
    index_.erase(it);  // not reached: an index entry always has its cluster
  }
  // Keys sort by camera first, so one camera's groups are neighbours and the scan can stop at the
  // next camera.
  for (auto it = clusters_.lower_bound(TextKey{indexKey.first, ""});
       it != clusters_.end() && it->first.first == deviceID; ++it) {
    Cluster& c = it->second;
    if (Levenshtein(c.Text, text) > maxEditDistance_) continue;
    index_.emplace(indexKey, c.Text);
    c.IndexKeys.push_back(std::move(indexKey));
    return joined(c);
  }
  // Decided once, when the group opens; later readings of the group get the stored flag.
  const bool repeat = repeatsLocked(deviceID, text, at);
  TextKey clusterKey = indexKey;
  Cluster c{indexKey.first, indexKey.second, std::nullopt, {indexKey}, at, repeat, window};
  index_.emplace(std::move(indexKey), c.Text);
  return clusters_.emplace(std::move(clusterKey), std::move(c)).first->second;
}

bool PlateStacker::repeatsLocked(std::string_view deviceID, std::string_view text, SysTime at) {
  if (repeatHorizon_ <= Duration::zero()) return false;
  auto list = released_.find(deviceID);
  if (list == released_.end()) return false;
  auto& groups = list->second;
  const SysTime oldest = at - Sys(repeatHorizon_);
  // A group exactly at the horizon stays: with 6 s, a gap of 6 s is still a repeat and 6.001 s is
  // not.
  std::erase_if(groups, [&](const Released& g) { return g.Newest < oldest; });
  if (groups.empty()) {
    released_.erase(list);
    return false;
  }
  // The same test that joins a reading to an open group: one of its texts,
  // or within the edit distance of the text that opened it.
  return std::any_of(groups.begin(), groups.end(), [&](const Released& g) {
    return std::find(g.Texts.begin(), g.Texts.end(), text) != g.Texts.end() ||
           Levenshtein(g.Texts.front(), text) <= maxEditDistance_;
  });
}

// Invalidates the iterator, so a caller that is walking the map must step past it first. The erase
// comes last because c refers into the erased node.
void PlateStacker::closeLocked(std::map<TextKey, Cluster>::iterator it, std::vector<PlateReading>& out) {
  Cluster& c = it->second;
  if (c.Best) {
    out.push_back(std::move(*c.Best));
    // Only a released plate can come back as a repeat: a group the filter
    // held back whole released nothing.
    if (repeatHorizon_ > Duration::zero()) {
      auto& groups = released_[c.DeviceID];
      // Groups are appended as they close, so at the cap the one closed earliest makes room.
      if (groups.size() >= kReleasedPerCamera) groups.erase(groups.begin());
      Released g{{c.Text}, c.Newest};
      for (const auto& k : c.IndexKeys) {
        if (k.second != c.Text) g.Texts.push_back(k.second);
      }
      groups.push_back(std::move(g));
    }
  }
  for (const auto& k : c.IndexKeys) index_.erase(k);
  clusters_.erase(it);
}

void PlateStacker::emitAll(std::vector<PlateReading>& out) {
  if (!emit_) return;
  for (const auto& r : out) emit_(r);
}

void PlateStacker::CloseDue(SysTime now) {
  std::vector<PlateReading> out;
  {
    std::lock_guard lk(mu_);
    for (auto it = clusters_.begin(); it != clusters_.end();) {
      auto cur = it++;
      if (cur->second.Newest + Sys(cur->second.Window) <= now) closeLocked(cur, out);
    }
  }
  emitAll(out);
}

Status PlateStacker::Run(const Context& ctx) {
  if (window_ <= Duration::zero() && !windowFor_) {
    ctx.WaitDone();
    return ctx.Err();
  }
  Ticker ticker(clock_, TickEvery());
  while (ticker.Wait(ctx)) CloseDue(clock_->Now());

  // The groups still open are released here without regard to their windows.
  std::vector<PlateReading> out;
  {
    std::lock_guard lk(mu_);
    while (!clusters_.empty()) closeLocked(clusters_.begin(), out);
    index_.clear();
    released_.clear();
  }
  emitAll(out);
  return ctx.Err();
}

int PlateStacker::PendingClusters() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(clusters_.size());
}

size_t PlateStacker::HeldBytes() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, c] : clusters_) {
    if (c.Best) n += PlateReadingBytes(*c.Best);
  }
  return n;
}

StackerKnobsFunc StackerKnobsFrom(std::shared_ptr<const tuning::Provider> provider) {
  // The captured shared_ptr keeps the provider alive as long as the returned function exists.
  return [provider = std::move(provider)](std::string_view dev) {
    const tuning::Tuning t = provider->For(dev);
    return StackerKnobs{t.StackerIoU, t.StackerWindow};
  };
}

PlateWindowFunc PlateWindowsFrom(std::shared_ptr<const tuning::Provider> provider) {
  return [provider = std::move(provider)](std::string_view dev) { return provider->For(dev).PlateWindow; };
}

EmitInput PlateReadingToEmitInput(const PlateReading& r) {
  EmitInput in;
  in.DeviceID = r.DeviceID;
  in.Kind = "plate";
  in.CapturedAt = r.At;
  in.PayloadJSON = r.PayloadJSON;
  in.Snapshot = ToPicture(r.Snapshot);
  in.Crops = r.Crops;
  in.JPEGQuality = 0;
  in.PrimaryBBox = r.BBox;
  in.View = r.View;
  return in;
}

PlateEmitFunc PlateEmitVia(StackerEmitFunc emit) {
  return [emit = std::move(emit)](const PlateReading& r) {
    // The emit step says a failure itself: a plate stacker has no one to hand it to.
    if (emit) (void)emit(Context::Background(), PlateReadingToEmitInput(r));
  };
}

}  // namespace fp::inference
