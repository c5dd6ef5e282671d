#pragma once
/* Motion detection over 8-bit BGR pixels against a running-average
 * background. Plain C linkage; nothing thrown inside ever escapes. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One stream's background. */
typedef struct mg_ctx mg_ctx;

/* One box of changed pixels, in pixels of the frame passed in; energy is
 * the box's area in pixels of the downscaled working image. */
typedef struct mg_box {
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
  double energy;
} mg_box;

/* A context with an empty background; NULL when memory cannot be had.
 * dilate_iter below 1 becomes 1. */
mg_ctx* mg_ctx_new(double learn_rate, int dilate_iter);

/* Updates the background with the frame and writes up to out_cap boxes of
 * change. mask, when not NULL, is width * height bytes, non-zero meaning
 * "ignore". Returns the number of boxes written, or -1 on any failure. */
int mg_detect(mg_ctx* ctx, const uint8_t* bgr, int width, int height, int stride, double min_area_frac,
              double diff_threshold, const uint8_t* mask, mg_box* out, int out_cap);

/* Releases the context; accepts NULL. */
void mg_ctx_free(mg_ctx* ctx);

#ifdef __cplusplus
}
#endif
