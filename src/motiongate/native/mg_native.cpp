/*
 * Finds boxes of change by comparing each frame with a running-average background held in mg_ctx.
 * mg_detect shrinks the frame, turns it grey, blends it into the background, thresholds the
 * difference, clears masked pixels and boxes the blobs that remain. The context changes on each
 * successful call and has no lock, so calls on one context must not overlap and frames must come
 * in stream order.
 */
#include "motiongate/native/mg_native.h"

#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

struct mg_ctx {
  cv::Mat background;  // CV_32FC1, empty until the first frame
  double learnRate = 0;
  int dilateIter = 1;
};

namespace {
// Pixel work runs on pictures at most this wide.
constexpr int kWorkWidth = 320;
}  // namespace

extern "C" mg_ctx* mg_ctx_new(double learn_rate, int dilate_iter) {
  mg_ctx* c = new (std::nothrow) mg_ctx;
  if (c == nullptr) return nullptr;
  c->learnRate = learn_rate;
  c->dilateIter = dilate_iter < 1 ? 1 : dilate_iter;
  return c;
}

extern "C" void mg_ctx_free(mg_ctx* ctx) { delete ctx; }

extern "C" int mg_detect(mg_ctx* ctx, const uint8_t* bgr, int width, int height, int stride, double min_area_frac,
                         double diff_threshold, const uint8_t* mask, mg_box* out, int out_cap) {
  if (ctx == nullptr || bgr == nullptr || width <= 0 || height <= 0 || out == nullptr || out_cap <= 0) return -1;
  if (stride < 3 * width) return -1;  // rows would overlap: not a picture we can read
  try {
    // Wraps the caller's pixels without copying; the const_cast holds only because src is never
    // written.
    cv::Mat src(height, width, CV_8UC3, const_cast<uint8_t*>(bgr), static_cast<size_t>(stride));
    const bool scaled = width > kWorkWidth;
    const double s = scaled ? static_cast<double>(kWorkWidth) / width : 1.0;
    cv::Mat work;
    cv::resize(src, work, cv::Size(), s, s, cv::INTER_AREA);
    cv::Mat grey;
    cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    cv::Mat greyF;
    grey.convertTo(greyF, CV_32F, 1, 0);

    // The first frame only seeds the background and reports no boxes. A new working size does the
    // same; 1280 x 720 and 640 x 360 both shrink to 320 x 180, so that switch keeps the
    // background.
    if (ctx->background.empty() || ctx->background.size() != greyF.size()) {
      ctx->background = greyF.clone();
      return 0;
    }
    // Blending before comparing damps the difference: at rate 0.1, background 50 and pixel 150
    // give 60, so the difference is 90, not 100.
    cv::accumulateWeighted(greyF, ctx->background, ctx->learnRate);
    cv::Mat bg8;
    ctx->background.convertTo(bg8, CV_8U, 1, 0);
    cv::Mat diff;
    cv::absdiff(grey, bg8, diff);
    cv::Mat bin;
    cv::threshold(diff, bin, diff_threshold, 255, cv::THRESH_BINARY);
    cv::dilate(bin, bin, cv::Mat(), cv::Point(-1, -1), ctx->dilateIter, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    // Masking follows dilation, so blobs grown into an ignored area are cut back as well.
    // Nearest-neighbour scaling keeps mask bytes unblended.
    if (mask != nullptr) {
      cv::Mat m(height, width, CV_8UC1, const_cast<uint8_t*>(mask), static_cast<size_t>(width));
      cv::Mat mr;
      cv::resize(m, mr, bin.size(), 0, 0, cv::INTER_NEAREST);
      bin.setTo(0, mr);
    }
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const double minArea = static_cast<double>(work.cols * work.rows) * min_area_frac;
    // Back to frame pixels: v / s = v * width / 320, in integers so a box
    // edge never lands one pixel short through rounding of s.
    auto up = [&](int v) -> int32_t {
      if (!scaled) return v;
      return static_cast<int32_t>(static_cast<int64_t>(v) * width / kWorkWidth);
    };
    int n = 0;
    for (const auto& c : contours) {
      // Boxes past out_cap are lost in contour order, not by size.
      if (n >= out_cap) break;
      cv::Rect r = cv::boundingRect(c);
      // The box's area counts, not the blob's own pixels: at 320 x 180, a fraction of 0.01 asks
      // for 576.
      const double area = static_cast<double>(r.width) * r.height;
      if (area < minArea) continue;
      out[n].x = up(r.x);
      out[n].y = up(r.y);
      out[n].w = up(r.width);
      out[n].h = up(r.height);
      out[n].energy = area;
      ++n;
    }
    return n;
  } catch (...) {
    return -1;
  }
}
