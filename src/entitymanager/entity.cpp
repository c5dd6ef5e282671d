/*
 * Derives speeds, directions and expected boxes from one entity's trajectory, and looks up its
 * crops. Nearly all motion work rests on pairing a point with the previous one of its series,
 * since a step between a vehicle's box and its plate's box is no movement. Nothing here changes
 * the entity. Points sit in the order they were appended, and a late reading may carry an earlier
 * time, so time differences are checked before they divide.
 */
#include "entitymanager/entity.h"

#include <algorithm>
#include <cmath>

namespace fp::entitymanager {

namespace {

double Seconds(fp::Duration d) { return std::chrono::duration<double>(d).count(); }

// Pairs closer in time than this carry no usable speed.
constexpr double kMinPairSeconds = 0.03;
// Prediction extrapolates at most this far past the last point.
constexpr double kMaxExtrapolationSeconds = 1.5;

void Centre(const Rect& r, double& x, double& y) {
  x = static_cast<double>(r.X) + static_cast<double>(r.W) / 2;
  y = static_cast<double>(r.Y) + static_cast<double>(r.H) / 2;
}

}  // namespace

// Source alone is not enough: a placeholder's region and the plate it was made for can both carry
// "plate", and only Attached tells them apart.
bool SameSeries(const TrackPoint& a, const TrackPoint& b) { return a.Attached == b.Attached && a.Source == b.Source; }

namespace {

// The index of the newest own point; -1 when none.
int LastOwn(const std::vector<TrackPoint>& tr) {
  // The index is signed so that an empty trajectory starts at -1 and skips the loop.
  for (int i = static_cast<int>(tr.size()) - 1; i >= 0; --i) {
    if (!tr[static_cast<size_t>(i)].Attached) return i;
  }
  return -1;
}

// The index of the point before i of i's series; -1 when none.
int PreviousOfSeries(const std::vector<TrackPoint>& tr, int i) {
  for (int j = i - 1; j >= 0; --j) {
    if (SameSeries(tr[static_cast<size_t>(j)], tr[static_cast<size_t>(i)])) return j;
  }
  return -1;
}

}  // namespace

std::vector<std::string> Entity::CropNames() const {
  std::vector<std::string> out;
  for (const char* role : {kRoleVehicle, kRolePlate, kRolePerson, kRoleFace}) {
    // A crop entry without pixels or size is not listed.
    if (HasCrop(role)) out.emplace_back(role);
  }
  return out;
}

bool Entity::HasCrop(const std::string& role) const {
  auto it = Crops.find(role);
  return it != Crops.end() && it->second.Valid();
}

Crop Entity::CropOf(const std::string& role) const {
  auto it = Crops.find(role);
  if (it == Crops.end() || !it->second.Valid()) return Crop{};
  return it->second;
}

Rect Entity::LastBBox() const { return Trajectory.empty() ? Rect{} : Trajectory.back().BBox; }

std::optional<Rect> Entity::LastOwnBox() const {
  const int i = LastOwn(Trajectory);
  if (i < 0) return std::nullopt;
  return Trajectory[static_cast<size_t>(i)].BBox;
}

float Entity::BestScore() const {
  // Attached points count too, so a plate reading's score can be the best; an empty trajectory
  // gives 0.
  float best = 0;
  for (const auto& p : Trajectory) best = std::max(best, p.Score);
  return best;
}

MotionProfile Entity::Motion() const {
  MotionProfile m;
  double sum = 0, peak = 0, sdx = 0, sdy = 0;
  int n = 0;
  for (int i = 1; i < static_cast<int>(Trajectory.size()); ++i) {
    // The first point of each series has no partner and adds nothing.
    const int j = PreviousOfSeries(Trajectory, i);
    if (j < 0) continue;
    const auto& p = Trajectory[static_cast<size_t>(j)];
    const auto& l = Trajectory[static_cast<size_t>(i)];
    const double dt = Seconds(l.At - p.At);
    // This also drops pairs whose later point carries an earlier time, where dt is negative.
    if (dt < kMinPairSeconds) continue;
    double px, py, lx, ly;
    Centre(p.BBox, px, py);
    Centre(l.BBox, lx, ly);
    const double dx = lx - px, dy = ly - py;
    // Capped before it is summed, so one jump cannot dominate the average: 0.3 of the frame in 0.1
    // s is 3, counted as 2.5.
    const double speed = std::min(std::sqrt(dx * dx + dy * dy) / dt, static_cast<double>(kMaxSpeed));
    ++n;
    sum += speed;
    peak = std::max(peak, speed);
    // Displacements are summed uncapped, so the direction is that of the net movement and long
    // steps weigh more.
    sdx += dx;
    sdy += dy;
  }
  if (n == 0) return m;
  // Counts usable pairs, not points: three well-spaced points of one series give 2.
  m.Points = n;
  m.AvgSpeed = static_cast<float>(sum / n);
  m.PeakSpeed = static_cast<float>(peak);
  // y grows downwards, so a quarter turn (about 1.57) means moving straight down the picture.
  m.DirectionRad = (sdx == 0 && sdy == 0) ? 0.0f : static_cast<float>(std::atan2(sdy, sdx));
  return m;
}

MotionProfile Entity::MotionWithCalibration(float m) const {
  MotionProfile p = Motion();
  if (m > 0) {
    // Metres a second times 3.6 is km/h: 0.5 frame widths a second at 20 m is 10 m/s, or 36 km/h.
    p.AvgSpeedKmh = p.AvgSpeed * m * 3.6f;
    p.PeakSpeedKmh = p.PeakSpeed * m * 3.6f;
  }
  return p;
}

float Entity::LastInstantSpeed() const {
  if (Trajectory.size() < 2) return 0;
  // Only the last point's own series is searched, so after a plate reading this is the plate's
  // speed.
  const int j = PreviousOfSeries(Trajectory, static_cast<int>(Trajectory.size()) - 1);
  if (j < 0) return 0;
  const auto& l = Trajectory.back();
  const auto& p = Trajectory[static_cast<size_t>(j)];
  const double dt = Seconds(l.At - p.At);
  if (dt < kMinPairSeconds) return 0;
  double px, py, lx, ly;
  Centre(p.BBox, px, py);
  Centre(l.BBox, lx, ly);
  const double d = std::sqrt((lx - px) * (lx - px) + (ly - py) * (ly - py));
  return static_cast<float>(std::min(d / dt, static_cast<double>(kMaxSpeed)));
}

namespace {

// Point li's box moved on to t by the step from the point before it of its
// series (pi, -1 when none), at most kMaxExtrapolationSeconds past li; the
// size stays.
Rect MovedOn(const std::vector<TrackPoint>& tr, int li, int pi, SysTime t) {
  const auto& l = tr[static_cast<size_t>(li)];
  if (pi < 0) return l.BBox;
  const auto& p = tr[static_cast<size_t>(pi)];
  const double dt = Seconds(l.At - p.At);
  // Guards the division below, and leaves the box alone for a time before the point.
  if (dt <= 0 || t < l.At) return l.BBox;
  const double e = std::min(Seconds(t - l.At), kMaxExtrapolationSeconds);
  // The last step is repeated k times. With a step of 0.1 in 0.2 s and t 3 s ahead, e is held to
  // 1.5, k is 7.5 and the box moves 0.75. The result is not clipped to the frame.
  const double k = e / dt;
  Rect r = l.BBox;
  r.X = static_cast<float>(l.BBox.X + (static_cast<double>(l.BBox.X) - p.BBox.X) * k);
  r.Y = static_cast<float>(l.BBox.Y + (static_cast<double>(l.BBox.Y) - p.BBox.Y) * k);
  return r;
}

float Lerp(float a, float b, double k) { return static_cast<float>(a + (static_cast<double>(b) - a) * k); }

}  // namespace

Rect Entity::PredictedBox(SysTime t) const {
  const int li = LastOwn(Trajectory);
  // Manager::TrackMatch skips an all-zero box, so this means no prediction.
  if (li < 0) return Rect{};
  return MovedOn(Trajectory, li, PreviousOfSeries(Trajectory, li), t);
}

std::optional<std::pair<double, double>> Entity::AttachedVelocity() const {
  int newest = static_cast<int>(Trajectory.size()) - 1;
  while (newest >= 0 && !Trajectory[static_cast<size_t>(newest)].Attached) --newest;
  if (newest < 0) return std::nullopt;
  int oldest = newest;
  // Walks back to the oldest point still held: measuring over the whole series evens out the
  // jitter of single boxes.
  for (int j = PreviousOfSeries(Trajectory, newest); j >= 0; j = PreviousOfSeries(Trajectory, j)) oldest = j;
  const auto& a = Trajectory[static_cast<size_t>(oldest)];
  const auto& b = Trajectory[static_cast<size_t>(newest)];
  const double dt = Seconds(b.At - a.At);
  // A series of one point ends here, since oldest and newest are the same and dt is 0.
  if (dt < kMinPairSeconds) return std::nullopt;
  double ax, ay, bx, by;
  Centre(a.BBox, ax, ay);
  Centre(b.BBox, bx, by);
  return std::pair{(bx - ax) / dt, (by - ay) / dt};
}

std::optional<Rect> Entity::AttachedAt(SysTime t) const {
  int hi = static_cast<int>(Trajectory.size()) - 1;
  while (hi >= 0 && !Trajectory[static_cast<size_t>(hi)].Attached) --hi;
  if (hi < 0) return std::nullopt;
  int lo = PreviousOfSeries(Trajectory, hi);
  // With a single point lo is -1, and the box is returned where it was seen.
  if (t >= Trajectory[static_cast<size_t>(hi)].At) return MovedOn(Trajectory, hi, lo, t);
  // A reading of an earlier frame (a slower worker's): the two points of
  // the series around its time.
  while (lo >= 0 && Trajectory[static_cast<size_t>(lo)].At > t) {
    hi = lo;
    lo = PreviousOfSeries(Trajectory, lo);
  }
  // t lies before the oldest point of the series, and nothing is extrapolated backwards.
  if (lo < 0) return std::nullopt;
  const auto& a = Trajectory[static_cast<size_t>(lo)];
  const auto& b = Trajectory[static_cast<size_t>(hi)];
  const double span = Seconds(b.At - a.At);
  // Here a.At <= t < b.At, so k is from 0 up to but not including 1. Points at 1.0 s and 1.2 s
  // with t at 1.05 s give 0.25, and an X going from 0.4 to 0.6 becomes 0.45.
  const double k = span > 0 ? Seconds(t - a.At) / span : 0;
  return Rect{Lerp(a.BBox.X, b.BBox.X, k), Lerp(a.BBox.Y, b.BBox.Y, k), Lerp(a.BBox.W, b.BBox.W, k),
              Lerp(a.BBox.H, b.BBox.H, k)};
}

}  // namespace fp::entitymanager
