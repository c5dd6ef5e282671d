#pragma once
// Captured pictures and the process-wide pool their pixels come from.
//
// A Frame is reference-counted and handed around as a raw pointer:
//   1. FramePool::Get and Frame::CropView each return one reference that
//      belongs to the caller.
//   2. Handing a frame to another owner (a queue, a sink's OnFrame, a job)
//      hands over the giver's reference; the giver no longer touches it.
//   3. A holder that hands one frame to k owners first calls Retain(k - 1);
//      one that keeps using a frame after handing it on first retains one
//      more for itself.
//   4. Every owner calls Release exactly once: when done, when dropping it,
//      when a hand-over fails (a full queue), and when stopping with frames
//      still queued for it.
//   5. A view holds one reference on its parent until its own last release.
// Because the in-flight limit counts the live frames of the whole process,
// a frame that is never released stalls the capture of every camera.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"

namespace fp::streamcapture {

// A rectangle in fractions of the picture, origin top left.
struct Rect {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  bool operator==(const Rect&) const = default;
};

class FramePool;

class Frame {
 public:
  int Width = 0;
  int Height = 0;
  // Bytes from one row to the next; 3 * Width for a pool frame, the
  // parent's stride for a view. 0 reads as 3 * Width.
  int Stride = 0;
  std::string_view PixelFormat = "bgr24";
  // Rows top to bottom, Stride bytes apart, pixels as B, G, R. A view's
  // span starts at its top-left pixel and runs to the end of the parent's
  // buffer. Only the reader that fills a pool frame writes to it.
  std::span<std::uint8_t> BGR;
  SysTime CapturedAt{};
  std::string DeviceID;
  std::string Stream;
  // The part of the captured picture this frame shows, as fractions of it:
  // the whole picture for a pool frame, the cut-out (in whole pixels) for a
  // view. Boxes found in different views of one capture meet through it.
  Rect Region{0, 0, 1, 1};

  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Adds n references.
  void Retain(int n = 1);
  // Drops one reference; the last one returns the pixels to the pool. The
  // caller must not touch the frame afterwards.
  void Release();
  // A view on a rectangle given as fractions of this frame, sharing its
  // pixels; nullptr when the rectangle does not overlap the picture. The
  // caller still owns (and must release) its reference to this frame.
  Frame* CropView(const Rect& r);
  bool IsView() const { return parent_ != nullptr; }
  int RowStride() const { return Stride > 0 ? Stride : 3 * Width; }
  // Current reference count (for tests and diagnostics).
  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }

 private:
  friend class FramePool;
  Frame() = default;
  ~Frame() = default;

  FramePool* pool_ = nullptr;
  Frame* parent_ = nullptr;
  std::atomic<int32_t> refs_{0};
  std::vector<std::uint8_t> buf_;  // pixel storage of a pool frame
};

// One pool per capture service, shared by all of its captors. Pixel buffers
// and frame records are reused, so a warm pool allocates nothing per frame.
// The pool must outlive every frame taken from it.
class FramePool {
 public:
  // maxInFlight > 0 bounds the frames alive at once; Get waits at the bound.
  explicit FramePool(int64_t maxInFlight = 0);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A new frame holding one reference; waits while the in-flight limit is
  // reached. Never fails.
  Frame* Get(int width, int height);
  // Like Get, but the wait also ends when ctx ends: nullptr then.
  Frame* Get(const Context& ctx, int width, int height);

  int64_t MaxInFlight() const { return max_; }
  int64_t InFlight() const { return inFlight_.load(std::memory_order_relaxed); }
  int64_t HighWater() const { return high_.load(std::memory_order_relaxed); }
  int64_t BlockedTotal() const { return blocked_.load(std::memory_order_relaxed); }
  // Views alive at the moment (tests count leaks with it).
  int64_t LiveViews() const { return views_.load(std::memory_order_relaxed); }

 private:
  friend class Frame;
  Frame* GetImpl(const Context* ctx, int width, int height);
  void ReturnFrame(Frame* f);
  Frame* NewView();
  void ReturnView(Frame* v);

  const int64_t max_;
  std::mutex mu_;  // guards buckets_, spareViews_ and slots_
  std::condition_variable_any slotFreed_;
  int64_t slots_ = 0;
  int waiters_ = 0;
  std::unordered_map<std::size_t, std::vector<Frame*>> buckets_;
  std::vector<Frame*> spareViews_;
  std::atomic<int64_t> inFlight_{0};
  std::atomic<int64_t> high_{0};
  std::atomic<int64_t> blocked_{0};
  std::atomic<int64_t> views_{0};
};

// The coarse brightness grid of a frame: one sample pixel every step pixels
// (step <= 0 means 8), each cell (B + G + R) / 3, row-major. Written into
// `into`, which keeps its capacity, so a steady stream allocates nothing.
void MotionGrid(const Frame& f, int step, std::vector<double>& into);

}  // namespace fp::streamcapture
