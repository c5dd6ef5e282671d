#pragma once
// One tracked object (a vehicle with its plate, or a person with the face)
// on one camera: the best sighting of every role with its crop, and the
// trajectory of all sightings.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "entitymanager/geometry.h"

namespace fp::entitymanager {

inline constexpr const char* kRoleVehicle = "vehicle";
inline constexpr const char* kRolePlate = "plate";
inline constexpr const char* kRolePerson = "person";
inline constexpr const char* kRoleFace = "face";

// Speeds never exceed this many frame units a second.
inline constexpr float kMaxSpeed = 2.5f;

struct VehicleObs {
  Rect BBox;
  std::string Class;
  float Score = 0;
  SysTime At{};
};

struct PlateObs {
  Rect BBox;
  float DetScore = 0;
  std::string Text;
  float OCRScore = 0;
  std::string Format;
  SysTime At{};
};

struct PersonObs {
  Rect BBox;
  float Score = 0;
  SysTime At{};
};

struct FaceObs {
  Rect BBox;
  float Score = 0;
  std::array<float, 10> Landmarks{};  // five x, y points
  std::vector<float> Embedding;
  SysTime At{};
};

struct TrackPoint {
  SysTime At{};
  Rect BBox;
  float Score = 0;
  std::string Source;  // "coco", "plate" or "scrfd"
  // The box of an attached plate or face, not of the entity itself.
  bool Attached = false;
};

// Whether two track points belong to one series: both the entity's own of
// one source, or both attached sightings of one source.
bool SameSeries(const TrackPoint& a, const TrackPoint& b);

// Speeds in frame units a second (x in frame widths, y in frame heights).
struct MotionProfile {
  float AvgSpeed = 0;
  float PeakSpeed = 0;
  float DirectionRad = 0;
  int Points = 0;
  float AvgSpeedKmh = 0;
  float PeakSpeedKmh = 0;
};

struct Entity {
  std::string ID;
  std::string DeviceID;
  std::string Kind;  // "vehicle" or "person"
  SysTime FirstSeen{};
  SysTime LastSeen{};
  std::optional<VehicleObs> Vehicle;
  std::optional<PlateObs> Plate;
  std::optional<PersonObs> Person;
  std::optional<FaceObs> Face;
  std::map<std::string, Crop> Crops;  // by role
  // Oldest first. Each series (the entity's own boxes of one source, and
  // the boxes of each kind of attached sighting) keeps its own newest
  // points, so a plate read on every frame never pushes out the vehicle's
  // boxes.
  std::vector<TrackPoint> Trajectory;
  // Made for a plate or a face that no detection carried: its sighting of
  // its kind is a region around that child, which follows the newest child
  // that joins it, until a detection of its kind is tracked to it.
  bool Placeholder = false;

  // The roles holding a valid crop, in the order vehicle, plate, person, face.
  std::vector<std::string> CropNames() const;
  bool HasCrop(const std::string& role) const;
  // The role's crop; an empty crop when none is held.
  Crop CropOf(const std::string& role) const;
  Rect LastBBox() const;
  // The box of the newest track point that is the entity's own (not an
  // attached plate or face); none when no such point is left.
  std::optional<Rect> LastOwnBox() const;
  float BestScore() const;
  fp::Duration Duration() const { return LastSeen - FirstSeen; }
  // Speeds pair each track point with the one before it of the same
  // series: the entity's own boxes of each source, and the boxes of each
  // kind of attached sighting apart. A plate sits inside its vehicle: from a
  // vehicle box to a plate box is where the plate is, not how far the
  // vehicle went; likewise from a placeholder's region to a detected box.
  MotionProfile Motion() const;
  // Motion with km/h figures for a frame that is m metres wide (none when
  // m is not positive).
  MotionProfile MotionWithCalibration(float frameWidthMeters) const;
  // The speed between the last track point and the one before it of its
  // series.
  float LastInstantSpeed() const;
  // The entity's own box expected at t, from its newest own track point
  // and the one before it of its series; zeros when it has no own point (a
  // plate's or a face's box is never taken for the entity's).
  Rect PredictedBox(SysTime t) const;
  // Where the newest attached sighting's series (the plate's, the face's)
  // puts it at t: on the line between its two points around t, or past its
  // newest point moved on as PredictedBox moves a box; none before its
  // oldest point or without attached points. A plate is read far more often
  // than its vehicle is detected, so between two detections its series
  // says where the vehicle is.
  std::optional<Rect> AttachedAt(SysTime t) const;
  // The newest attached sighting's motion in frame units a second, from the
  // oldest to the newest point of its series; none with fewer than two
  // points or too short a span between them.
  std::optional<std::pair<double, double>> AttachedVelocity() const;
};

}  // namespace fp::entitymanager
