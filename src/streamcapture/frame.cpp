/*
 * Lends out picture buffers under an optional limit and takes them back once the last reference is
 * gone. Dropping a FrameRef lowers its Frame's count; at zero, Release sends a pool frame to
 * ReturnFrame, which frees a slot and wakes a waiting Get, or a view to ReturnView before it lets
 * go of the view's parent. One mutex covers the free lists, the slots and the waiter count, while
 * reference counts and statistics are atomics. MotionGrid only reads a finished picture.
 */
#include "streamcapture/frame.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fp::streamcapture {

// Sanitizer builds give every frame and buffer back to the heap instead of
// recycling them, so a frame used after its last release or released twice
// shows up as a use-after-free.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

namespace {
[[noreturn]] void OverReleased() {
  std::fputs("streamcapture: frame released more often than retained\n", stderr);
  std::abort();
}
}  // namespace

FrameRef& FrameRef::operator=(FrameRef&& o) noexcept {
  // Without this check a self-move would drop the very reference it is about to take over.
  if (this != &o) {
    Reset();
    f_ = o.f_;
    o.f_ = nullptr;
  }
  return *this;
}

FrameRef FrameRef::Share() const {
  if (f_ == nullptr) return FrameRef();
  f_->Retain();
  return FrameRef(f_);
}

void FrameRef::Reset() {
  if (f_ == nullptr) return;
  Frame* f = f_;
  f_ = nullptr;
  f->Release();
}

// Relaxed order is enough, because the caller already holds a reference and the count cannot reach
// zero meanwhile.
void Frame::Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }

void Frame::Release() {
  // The acquire-release order makes every other owner's work on the pixels visible to the last one
  // before the buffer is reused.
  int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left > 0) return;
  if (left < 0) OverReleased();
  if (parent_ != nullptr) {
    Frame* parent = parent_;
    FramePool* pool = pool_;
    // The view is emptied before ReturnView, as another thread may pick it up right after. The
    // parent goes last and may itself be a view, so a chain unwinds step by step.
    BGR = {};
    parent_ = nullptr;
    pool_ = nullptr;
    pool->ReturnView(this);
    parent->Release();
    return;
  }
  BGR = {};
  pool_->ReturnFrame(this);
}

FrameRef Frame::CropView(const Rect& r) {
  if (Width <= 0 || Height <= 0 || BGR.empty()) return FrameRef();
  // Rounded to the nearest whole pixel, halves away from zero.
  const long x = std::lround(domain::Fraction(r.X) * Width);
  const long y = std::lround(domain::Fraction(r.Y) * Height);
  const long w = std::lround(domain::Fraction(r.W) * Width);
  const long h = std::lround(domain::Fraction(r.H) * Height);
  const long x0 = std::max(x, 0L);
  if (x0 >= Width) return FrameRef();
  const long y0 = std::max(y, 0L);
  if (y0 >= Height) return FrameRef();
  // The right edge uses the unclamped x: on a 100-pixel width, X -0.5 and W 0.6 give x = -50 and w
  // = 60, so pixels 0 to 10 remain and the width is 10.
  const long width = std::min(x + w, static_cast<long>(Width)) - x0;
  if (width <= 0) return FrameRef();
  const long height = std::min(y + h, static_cast<long>(Height)) - y0;
  if (height <= 0) return FrameRef();
  const long stride = RowStride();
  // Half way into a 640x480 frame this is 3 * 320 + 240 * 1920 = 461760 bytes.
  const std::size_t offset = static_cast<std::size_t>(3 * x0 + y0 * stride);
  if (offset >= BGR.size()) return FrameRef();

  Frame* v = pool_->NewView();
  v->Width = static_cast<int>(width);
  v->Height = static_cast<int>(height);
  v->Stride = static_cast<int>(stride);
  v->PixelFormat = PixelFormat;
  v->CapturedAt = CapturedAt;
  v->DeviceID.assign(DeviceID);
  v->Stream.assign(Stream);
  // Region stays relative to the pool frame, built from the clamped pixels: the right half of a
  // view with X 0.5 and W 0.5 gets X 0.75 and W 0.25.
  v->Region = Rect{static_cast<float>(Region.X + Region.W * static_cast<double>(x0) / Width),
                   static_cast<float>(Region.Y + Region.H * static_cast<double>(y0) / Height),
                   static_cast<float>(Region.W * static_cast<double>(width) / Width),
                   static_cast<float>(Region.H * static_cast<double>(height) / Height)};
  v->BGR = BGR.subspan(offset);
  v->pool_ = pool_;
  v->parent_ = this;
  v->refs_.store(1, std::memory_order_relaxed);
  Retain();
  return FrameRef(v);
}

FramePool::FramePool(int64_t maxInFlight) : max_(maxInFlight > 0 ? maxInFlight : 0), slots_(max_) {}

FramePool::~FramePool() {
  for (auto& [size, list] : buckets_) {
    for (Frame* f : list) delete f;
  }
  for (Frame* v : spareViews_) delete v;
}

FrameRef FramePool::Get(int width, int height) { return FrameRef(GetImpl(nullptr, width, height)); }

FrameRef FramePool::Get(const Context& ctx, int width, int height) { return FrameRef(GetImpl(&ctx, width, height)); }

// Takes a slot first, then a buffer, and allocates outside the lock. The frame leaves with a count
// of 1, which the FrameRef in Get adopts.
Frame* FramePool::GetImpl(const Context* ctx, int width, int height) {
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  Frame* f = nullptr;
  {
    std::unique_lock lk(mu_);
    if (max_ > 0) {
      if (slots_ == 0) {
        blocked_.fetch_add(1, std::memory_order_relaxed);
        ++waiters_;
        if (ctx != nullptr) {
          ctx->Wait(slotFreed_, lk, [&] { return slots_ > 0; });
        } else {
          slotFreed_.wait(lk, [&] { return slots_ > 0; });
        }
        --waiters_;
        // The slot count decides, not the context: a slot freed just as the context ends is still
        // used.
        if (slots_ == 0) return nullptr;  // the context ended first
      }
      --slots_;
    }
    if (kRecycle) {
      // Keyed by bytes, so 64x48 and 48x64 share the 9216-byte list. A recycled buffer still holds
      // its earlier picture.
      auto& list = buckets_[size];
      if (!list.empty()) {
        f = list.back();
        list.pop_back();
      }
    }
  }
  if (f == nullptr) {
    f = new Frame();
    f->buf_.resize(size);
  } else if (f->buf_.size() < size) {
    f->buf_.assign(size, 0);
  }
  f->Width = width;
  f->Height = height;
  f->Stride = 3 * width;
  f->PixelFormat = "bgr24";
  f->BGR = std::span<std::uint8_t>(f->buf_.data(), size);
  f->CapturedAt = SysTime{};
  f->DeviceID.clear();
  f->Stream.clear();
  f->Region = Rect{0, 0, 1, 1};
  f->pool_ = this;
  f->parent_ = nullptr;
  f->refs_.store(1, std::memory_order_release);

  int64_t now = inFlight_.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t hi = high_.load(std::memory_order_relaxed);
  // A failed exchange reloads hi, so the loop ends as soon as another thread has stored a mark at
  // least as high.
  while (now > hi && !high_.compare_exchange_weak(hi, now, std::memory_order_relaxed)) {
  }
  return f;
}

void FramePool::ReturnFrame(Frame* f) {
  f->pool_ = nullptr;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (kRecycle) {
      buckets_[f->buf_.size()].push_back(f);
      f = nullptr;
    }
    // Counted down before the slot is passed on, so the next Get cannot push the count past the
    // limit.
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    if (max_ > 0) {
      ++slots_;
      wake = waiters_ > 0;
    }
  }
  delete f;  // only when not recycled
  // One slot came free, so one waiter is enough; notifying after the unlock spares it a wait for
  // mu_.
  if (wake) slotFreed_.notify_one();
}

Frame* FramePool::NewView() {
  views_.fetch_add(1, std::memory_order_relaxed);
  if (kRecycle) {
    std::lock_guard lk(mu_);
    if (!spareViews_.empty()) {
      Frame* v = spareViews_.back();
      spareViews_.pop_back();
      return v;
    }
  }
  return new Frame();
}

void FramePool::ReturnView(Frame* v) {
  views_.fetch_sub(1, std::memory_order_relaxed);
  if (kRecycle) {
    std::lock_guard lk(mu_);
    spareViews_.push_back(v);
    return;
  }
  delete v;
}

void MotionGrid(const Frame& f, int step, std::vector<double>& into) {
  if (step <= 0) step = 8;
  // Leftover pixels at the right and bottom get no cell: 20x20 with step 8 gives 2x2 cells, and a
  // width of 7 gives none.
  const int cols = f.Width / step;
  const int rows = f.Height / step;
  const std::size_t n = (cols > 0 && rows > 0) ? static_cast<std::size_t>(cols) * rows : 0;
  into.resize(n);
  if (n == 0) return;
  const std::size_t stride = static_cast<std::size_t>(f.RowStride());
  const std::uint8_t* base = f.BGR.data();
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = base + static_cast<std::size_t>(r) * step * stride;
    for (int c = 0; c < cols; ++c) {
      const std::uint8_t* p = row + static_cast<std::size_t>(c) * step * 3;
      into[static_cast<std::size_t>(r) * cols + c] = (static_cast<double>(p[0]) + p[1] + p[2]) / 3.0;
    }
  }
}

}  // namespace fp::streamcapture
