#pragma once
// Captured pictures and the process-wide pool their pixels come from.
//
// A Frame is reference-counted; every reference is held by one FrameRef:
//   1. FramePool::Get and Frame::CropView each return a FrameRef holding one
//      reference that belongs to the caller.
//   2. Handing a frame to another owner (a queue, a sink's OnFrame, a job)
//      moves the FrameRef; the giver no longer touches the frame.
//   3. A holder that hands one frame to several owners, or keeps using it
//      after handing it on, gives each one its own FrameRef from Share().
//   4. A FrameRef gives its reference back when it is destroyed or Reset:
//      when its owner is done, drops it, fails to hand it over (a full
//      queue) or stops with frames still queued.
//   5. A view holds one reference on its parent until its own last one goes.
// Because the in-flight limit counts the live frames of the whole process,
// a frame whose handle is kept forever stalls the capture of every camera.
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
class Frame;

// The owner of one reference to a frame: moved, never copied; destroying or
// resetting it gives the reference back. An empty handle owns nothing.
class FrameRef {
 public:
  FrameRef() = default;
  FrameRef(FrameRef&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  FrameRef& operator=(FrameRef&& o) noexcept;
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;
  ~FrameRef() { Reset(); }

  // A second reference to the same frame for a second owner; empty from an
  // empty handle.
  FrameRef Share() const;
  // Gives the reference back now; the handle is empty afterwards.
  void Reset();

  Frame* Get() const { return f_; }
  Frame& operator*() const { return *f_; }
  Frame* operator->() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  friend class Frame;
  friend class FramePool;
  // Adopts one reference the caller already holds.
  explicit FrameRef(Frame* adopted) : f_(adopted) {}

  Frame* f_ = nullptr;
};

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

  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // A view on a rectangle given as fractions of this frame, sharing its
  // pixels; empty when the rectangle does not overlap the picture. The view
  // keeps this frame alive; the caller's own handle stays the caller's.
  FrameRef CropView(const Rect& r);
  bool IsView() const { return parent_ != nullptr; }
  int RowStride() const { return Stride > 0 ? Stride : 3 * Width; }
  // Current reference count (for tests and diagnostics).
  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }

 private:
  friend class FramePool;
  friend class FrameRef;
  Frame() = default;
  void Retain();
  // Drops one reference; the last one returns the pixels to the pool.
  void Release();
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

  // A new frame; waits while the in-flight limit is reached. Never fails.
  FrameRef Get(int width, int height);
  // Like Get, but the wait also ends when ctx ends: empty then.
  FrameRef Get(const Context& ctx, int width, int height);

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
