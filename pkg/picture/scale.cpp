// Catmull-Rom resampling, separable, on premultiplied values. Sample
// positions are pixel centres; when shrinking, the kernel is widened by the
// scale factor so that it filters instead of aliasing. Samples beyond the
// source's edges repeat the edge pixel.
#include <algorithm>
#include <cmath>
#include <vector>

#include "pkg/picture/picture.h"

namespace quenlor::picture {

namespace {

// The cubic with a = -0.5.
float CatmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// The weights of the source pixels for each output position in [from, to)
// of an axis scaled from srcN to dstN: taps of output i cover source
// pixels first[i] .. first[i]+count-1, weights in w[i*count ...].
struct Taps {
  std::vector<int> first;
  std::vector<float> w;
  int count = 0;
};

Taps Weights(int srcN, int dstN, int from, int to) {
  const double ratio = static_cast<double>(srcN) / dstN;
  const double f = std::max(1.0, ratio);
  const double support = 2 * f;
  Taps t;
  t.count = std::min(srcN, static_cast<int>(std::ceil(2 * support)) + 2);
  t.first.resize(static_cast<size_t>(to - from));
  t.w.assign(static_cast<size_t>(to - from) * t.count, 0.f);
  std::vector<double> acc(static_cast<size_t>(srcN));
  for (int i = from; i < to; i++) {
    const double center = (i + 0.5) * ratio;
    const int lo = static_cast<int>(std::floor(center - support - 0.5));
    const int hi = static_cast<int>(std::ceil(center + support - 0.5));
    // Clamping folds the taps beyond an edge onto the edge pixel.
    const int cl = std::clamp(lo, 0, srcN - 1), ch = std::clamp(hi, 0, srcN - 1);
    for (int j = cl; j <= ch; j++) acc[static_cast<size_t>(j)] = 0;
    double sum = 0;
    for (int j = lo; j <= hi; j++) {
      const double w = CatmullRom(static_cast<float>((j + 0.5 - center) / f));
      if (w == 0) continue;
      acc[static_cast<size_t>(std::clamp(j, 0, srcN - 1))] += w;
      sum += w;
    }
    // The window of count pixels that holds every non-zero weight.
    int first = std::clamp(cl, 0, std::max(srcN - t.count, 0));
    if (ch - first + 1 > t.count) first = ch - t.count + 1;
    t.first[static_cast<size_t>(i - from)] = first;
    float* w = &t.w[static_cast<size_t>(i - from) * t.count];
    for (int j = cl; j <= ch; j++) {
      if (j - first < 0 || j - first >= t.count) continue;
      w[j - first] = static_cast<float>(sum != 0 ? acc[static_cast<size_t>(j)] / sum : 0);
    }
  }
  return t;
}

uint8_t ToByte(float v) {
  if (!(v > 0)) return 0;
  if (v >= 254.5f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

void DrawScaled(Image& dst, const Image& src, int x, int y, int w, int h) {
  if (src.Empty() || dst.Empty() || w <= 0 || h <= 0) return;
  // The part of the target rectangle inside dst.
  const int x0 = std::max(x, 0), x1 = static_cast<int>(std::min<int64_t>(int64_t{x} + w, dst.width));
  const int y0 = std::max(y, 0), y1 = static_cast<int>(std::min<int64_t>(int64_t{y} + h, dst.height));
  if (x0 >= x1 || y0 >= y1) return;
  const int cols = x1 - x0, rows = y1 - y0;
  const Taps tx = Weights(src.width, w, x0 - x, x1 - x);
  const Taps ty = Weights(src.height, h, y0 - y, y1 - y);

  // The source lines the vertical pass reads.
  const int sy0 = ty.first.front();
  const int sy1 = ty.first.back() + ty.count;
  const size_t line = static_cast<size_t>(cols) * 4;
  std::vector<float> tmp(static_cast<size_t>(sy1 - sy0) * line);
  for (int sy = sy0; sy < sy1; sy++) {
    const uint8_t* in = &src.rgba[static_cast<size_t>(sy) * src.width * 4];
    float* out = &tmp[static_cast<size_t>(sy - sy0) * line];
    for (int i = 0; i < cols; i++) {
      const uint8_t* p = in + static_cast<size_t>(tx.first[static_cast<size_t>(i)]) * 4;
      const float* wt = &tx.w[static_cast<size_t>(i) * tx.count];
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0; k < tx.count; k++, p += 4) {
        const float wk = wt[k];
        r += wk * p[0], g += wk * p[1], b += wk * p[2], a += wk * p[3];
      }
      out[i * 4] = r, out[i * 4 + 1] = g, out[i * 4 + 2] = b, out[i * 4 + 3] = a;
    }
  }

  std::vector<float> acc(line);
  for (int j = 0; j < rows; j++) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* wt = &ty.w[static_cast<size_t>(j) * ty.count];
    const int first = ty.first[static_cast<size_t>(j)] - sy0;
    for (int k = 0; k < ty.count; k++) {
      const float wk = wt[k];
      if (wk == 0) continue;
      const float* in = &tmp[static_cast<size_t>(first + k) * line];
      for (size_t n = 0; n < line; n++) acc[n] += wk * in[n];
    }
    uint8_t* d = dst.Pixel(x0, y0 + j);
    for (int i = 0; i < cols; i++, d += 4) {
      const float* s = &acc[static_cast<size_t>(i) * 4];
      const uint8_t sa = ToByte(s[3]);
      // A premultiplied channel never exceeds its alpha.
      const uint8_t sr = std::min(ToByte(s[0]), sa), sg = std::min(ToByte(s[1]), sa), sb = std::min(ToByte(s[2]), sa);
      if (sa == 255) {
        d[0] = sr, d[1] = sg, d[2] = sb, d[3] = 255;
        continue;
      }
      const unsigned keep = 255u - sa;
      d[0] = static_cast<uint8_t>(sr + (d[0] * keep + 127) / 255);
      d[1] = static_cast<uint8_t>(sg + (d[1] * keep + 127) / 255);
      d[2] = static_cast<uint8_t>(sb + (d[2] * keep + 127) / 255);
      d[3] = static_cast<uint8_t>(sa + (d[3] * keep + 127) / 255);
    }
  }
}

}  // namespace quenlor::picture
