#pragma once
// Stackers between the detectors and the event emitter.
//
// Stacker collects overlapping detections of one camera and kind over a
// short window and releases only the best-scoring one when the window ends.
// PlateStacker groups plate readings whose texts differ by at most one
// character and releases the most confident reading of a group once the
// group has gone quiet for the camera's plate window. A group is one visit
// of a plate: readings the duplicate filter holds back still keep it open
// (Track), though only readings it lets through (Push) can be released. A
// group keeps only the reading it would release, with its pictures, so a
// plate that stays in view for hours holds one reading's memory. A plate
// that comes back after its group was released, soon enough that a longer
// window would have kept the two together, opens a repeat group: every
// reading of it is a repeat, which is what the statistics count as a
// duplicate.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "inference/detection.h"
#include "inference/tuning/tuning.h"

namespace fp::inference {

// Per-camera knobs of the detection stacker; values that are not positive
// fall back to the stacker's own.
struct StackerKnobs {
  float IoU = 0;
  Duration Window{};
};
using StackerKnobsFunc = std::function<StackerKnobs(std::string_view deviceID)>;
// The emit step: the event emitter's Emit (or a step that does nothing).
using StackerEmitFunc = std::function<Result<domain::Event>(const Context&, const EmitInput&)>;

struct StackerPushResult {
  bool Accepted = false;  // the detection is now stacked
  bool Matched = false;   // it overlapped a stacked detection
  float IoU = -1;         // IoU of that match, -1 when none
};

struct StackerOptions {
  Duration Window = std::chrono::milliseconds(1500);
  float IoUThreshold = 0.3f;
  StackerEmitFunc Emit;
  StackerKnobsFunc Knobs;  // may be empty
  std::shared_ptr<fp::Clock> Clock;
};

class Stacker {
 public:
  static constexpr Duration kDefaultWindow = std::chrono::milliseconds(1500);
  static constexpr float kDefaultIoUThreshold = 0.3f;

  explicit Stacker(StackerOptions opts);
  Stacker(const Stacker&) = delete;
  Stacker& operator=(const Stacker&) = delete;

  StackerPushResult PushWithMotion(std::string_view deviceID, std::string_view kind, const Rect& box, float score,
                                   EmitInput input);
  bool Push(std::string_view deviceID, std::string_view kind, const Rect& box, float score, EmitInput input);

  // Releases every entry whose expiry is not after now, through the emit
  // step with ctx (after the lock is released).
  void Sweep(const Context& ctx);
  // Releases every entry whatever its expiry, with a context that is never
  // cancelled.
  void FlushAll();

  // Stacked detections over all cameras and kinds.
  int Pending() const;

 private:
  struct Entry {
    EmitInput Input;
    Rect Box;
    float Score = 0;
    SysTime Expiry{};
  };
  using Key = std::pair<std::string, std::string>;  // device id, kind

  void release(const Context& ctx, bool all);

  Duration window_;
  float iouThreshold_;
  StackerEmitFunc emit_;
  StackerKnobsFunc knobs_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<Key, std::vector<Entry>> lists_;  // oldest first
};

// One plate reading on its way to the plate stacker.
struct PlateReading {
  std::string DeviceID;
  std::string Text;  // as read
  float Confidence = 0;
  Rect BBox;
  Rect View{0, 0, 1, 1};  // the part of the capture BBox is a fraction of
  SysTime At{};  // the frame's capture time
  std::string PayloadJSON;
  RawFrame Snapshot;
  std::vector<NamedCrop> Crops;
};

using PlateEmitFunc = std::function<void(const PlateReading&)>;
// A camera's plate window (the tuned PlateWindow).
using PlateWindowFunc = std::function<Duration(std::string_view deviceID)>;

struct PlateStackerOptions {
  // The service option: 0 means 2 s, a negative value means 0 (release
  // every reading at once).
  Duration Window{};
  int MaxEditDistance = 1;
  PlateEmitFunc Emit;
  std::shared_ptr<fp::Clock> Clock;
  // How long after a released group's newest reading the same plate counts
  // as a repeat of it; 0: never.
  Duration RepeatHorizon{};
  // The camera's window, read for every reading; empty, or a value that is
  // not positive, means Window.
  PlateWindowFunc WindowFor{};
};

// What a reading joined.
struct PlateVisit {
  // The reading belongs to a group opened by a plate already released
  // within the repeat horizon: an extra visit, not a repeat inside one.
  bool Repeat = false;
};

// The effective quiet window for the service option value.
Duration PlateStackerWindowFor(Duration option);

// Bytes of pixels and text a reading holds: its snapshot, its crops, its
// payload and text.
size_t PlateReadingBytes(const PlateReading& r);

// Edit distance over single bytes (insertion, deletion, substitution: 1 each).
int Levenshtein(std::string_view a, std::string_view b);

class PlateStacker {
 public:
  explicit PlateStacker(PlateStackerOptions opts);
  PlateStacker(const PlateStacker&) = delete;
  PlateStacker& operator=(const PlateStacker&) = delete;

  // A reading the duplicate filter let through: it joins or opens its
  // plate's group and may be the one released.
  PlateVisit Push(PlateReading r);
  // A reading the duplicate filter held back: it joins or opens its plate's
  // group only to keep the visit open; it is never released.
  PlateVisit Track(std::string_view deviceID, std::string_view text, SysTime at);
  // The flushing task: ticks every max(Window / 4, 100 ms) (a window of 2 s
  // when the option releases at once but the cameras have windows of their
  // own), closing quiet clusters; when the context ends, releases every
  // cluster and returns the context's error. With no window at all it only
  // waits for the end.
  Status Run(const Context& ctx);
  // One tick at time now: closes and releases every cluster whose newest
  // reading is at least its camera's window older than now.
  void CloseDue(SysTime now);

  // The service option's window.
  Duration Window() const { return window_; }
  // The window the camera's readings group with now.
  Duration WindowFor(std::string_view deviceID) const;
  Duration TickEvery() const;
  int PendingClusters() const;
  // What the open groups hold: each its best reading (PlateReadingBytes).
  size_t HeldBytes() const;

 private:
  struct Cluster {
    std::string DeviceID;
    std::string Text;  // the text of the reading that opened it
    // The pushed reading it would release: the most confident, the earliest
    // among equals. The others are dropped as they come.
    std::optional<PlateReading> Best;
    std::vector<std::pair<std::string, std::string>> IndexKeys;
    SysTime Newest = SysTime::min();  // latest time of a pushed or tracked reading
    bool Repeat = false;
    Duration Window{};  // the camera's window at the latest reading
  };
  // A released group, kept for the repeat horizon: its texts (the opening
  // one first) and its newest reading.
  struct Released {
    std::vector<std::string> Texts;
    SysTime Newest{};
  };
  static constexpr size_t kReleasedPerCamera = 10;

  // (camera, text): kept as pairs so that no camera id can run into a text.
  using TextKey = std::pair<std::string, std::string>;

  Cluster& joinLocked(std::string_view deviceID, std::string_view text, SysTime at, Duration window);
  bool repeatsLocked(std::string_view deviceID, std::string_view text, SysTime at);
  void closeLocked(std::map<TextKey, Cluster>::iterator it, std::vector<PlateReading>& out);
  void emitAll(std::vector<PlateReading>& out);

  Duration window_;
  int maxEditDistance_;
  PlateEmitFunc emit_;
  std::shared_ptr<Clock> clock_;
  Duration repeatHorizon_;
  PlateWindowFunc windowFor_;
  mutable std::mutex mu_;
  std::map<TextKey, Cluster> clusters_;    // (camera, cluster text)
  std::map<TextKey, std::string> index_;   // (camera, text) -> cluster text
  std::map<std::string, std::vector<Released>, std::less<>> released_;  // camera -> oldest first
};

// The stackers' knobs as a camera's tuning gives them, read at every call:
// a change by the rules, the bandit, the console or the platform reaches
// the next reading.
StackerKnobsFunc StackerKnobsFrom(std::shared_ptr<const tuning::Provider> provider);
PlateWindowFunc PlateWindowsFrom(std::shared_ptr<const tuning::Provider> provider);

// The plate stacker's release as an event input: kind "plate", the
// reading's time, payload, snapshot and crops, main box = the plate box,
// the emitter's default JPEG quality, no face embedding.
EmitInput PlateReadingToEmitInput(const PlateReading& r);
// The plate stacker's emit step over an emitter: a context that is never
// cancelled, result ignored.
PlateEmitFunc PlateEmitVia(StackerEmitFunc emit);

}  // namespace fp::inference
