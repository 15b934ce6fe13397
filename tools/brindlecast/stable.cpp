// Screen stability and shot checks.
#include "tools/brindlecast/stable.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

namespace {

using Clock = std::chrono::steady_clock;

// The largest screenshot decoded, in pixels (a 8K screen is 33 M); a header
// that claims more is refused before any row is allocated.
constexpr uint64_t kMaxPixels = 64ull << 20;
constexpr int kMaxSide = 1 << 16;
constexpr Millis kProbeGap{400};
constexpr size_t kListedLabels = 30;

// The PNG being read and where its rows go; reached through a pointer so
// that nothing the reader writes is an automatic variable across setjmp.
struct PngRead {
  std::string_view in;
  size_t at = 0;
  std::string error;
  png_uint_32 width = 0, height = 0;
  int depth = 0;             // 8 or 16 after the transforms
  std::vector<uint8_t> raw;  // RGBA rows, 4 or 8 bytes a pixel
  std::vector<png_bytep> rows;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->in.size() - r->at < n) png_error(png, "unexpected end of the data");
  std::memcpy(out, r->in.data() + r->at, n);
  r->at += n;
}

void OnError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  r->error = msg ? msg : "unknown error";
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Decodes into r->raw; false with r->error set on any fault. Nothing with a
// destructor is made between the setjmp and the end of the libpng calls.
bool ReadPng(PngRead* r, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_read_fn(png, r, ReadBytes);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (static_cast<uint64_t>(w) * h > kMaxPixels) png_error(png, "image too large");
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowbytes = png_get_rowbytes(png, info);
  const int out_depth = png_get_bit_depth(png, info);
  if (png_get_channels(png, info) != 4 || (out_depth != 8 && out_depth != 16) ||
      rowbytes != static_cast<size_t>(w) * 4 * (out_depth / 8)) {
    png_error(png, "unexpected pixel layout");
  }
  r->width = w;
  r->height = h;
  r->depth = out_depth;
  // A failed allocation must not throw through libpng's frames: it leaves
  // through png_error like every other fault, so the caller frees the structs.
  bool allocated = false;
  try {
    r->raw.resize(rowbytes * h);
    r->rows.resize(h);
    allocated = true;
  } catch (const std::bad_alloc&) {
  }
  if (!allocated) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < h; y++) r->rows[y] = r->raw.data() + rowbytes * y;
  png_read_image(png, r->rows.data());
  png_read_end(png, nullptr);
  return true;
}

// Premultiplies a straight colour by its alpha in the 16-bit scale, giving
// the 8-bit premultiplied byte.
inline uint8_t Premul(uint32_t c16, uint32_t a16) { return static_cast<uint8_t>((c16 * a16 / 0xffff) >> 8); }

// The whole part of v, held inside a range where the sums that follow can
// neither overflow nor lose the clip to the bounds.
int64_t Trunc(double v) {
  constexpr double kLimit = 1e12;
  return static_cast<int64_t>(std::clamp(v, -kLimit, kLimit));
}

Rect Intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.min_x, b.min_x), std::max(a.min_y, b.min_y), std::min(a.max_x, b.max_x),
         std::min(a.max_y, b.max_y)};
  return r;
}

bool Empty(const Rect& r) { return r.min_x >= r.max_x || r.min_y >= r.max_y; }

Rect BoundsOf(const Image& im) { return {im.min_x, im.min_y, im.max_x, im.max_y}; }

// Removes the file when the scope ends, whichever way it ends.
struct RemoveAtEnd {
  std::string path;
  ~RemoveAtEnd() { ::unlink(path.c_str()); }
};

std::optional<std::string> ReadProbe(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

base::Result<Image> DecodeRGBA(const std::string& data) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return base::Fail("png: out of memory");
  }
  PngRead r;
  r.in = data;
  png_set_error_fn(png, &r, OnError, OnWarning);
  const bool ok = ReadPng(&r, png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return base::Fail("png: " + r.error);

  Image im;
  im.max_x = static_cast<int>(r.width);
  im.max_y = static_cast<int>(r.height);
  im.stride = static_cast<int>(r.width) * 4;
  const size_t n = static_cast<size_t>(r.width) * r.height;
  if (r.depth == 8) {
    im.pix = std::move(r.raw);
    uint8_t* p = im.pix.data();
    for (size_t i = 0; i < n; i++, p += 4) {
      const uint32_t a = p[3];
      if (a == 0xff) continue;
      const uint32_t a16 = a * 0x101;
      p[0] = Premul(p[0] * 0x101u, a16);
      p[1] = Premul(p[1] * 0x101u, a16);
      p[2] = Premul(p[2] * 0x101u, a16);
    }
  } else {
    im.pix.resize(n * 4);
    const uint8_t* s = r.raw.data();
    uint8_t* p = im.pix.data();
    for (size_t i = 0; i < n; i++, s += 8, p += 4) {
      const uint32_t a16 = (uint32_t{s[6]} << 8) | s[7];
      for (int c = 0; c < 3; c++) p[c] = Premul((uint32_t{s[2 * c]} << 8) | s[2 * c + 1], a16);
      p[3] = static_cast<uint8_t>(a16 >> 8);
    }
  }
  return im;
}

double FrameDiffFraction(const Image& a, const Image& b, const Rect& r) {
  if (a.min_x != b.min_x || a.min_y != b.min_y || a.max_x != b.max_x || a.max_y != b.max_y) return 1;
  const Rect c = Intersect(r, BoundsOf(a));
  if (Empty(c)) return 1;
  const size_t row_bytes = static_cast<size_t>(c.max_x - c.min_x) * 4;
  uint64_t changed = 0;
  for (int y = c.min_y; y < c.max_y; y++) {
    const uint8_t* pa = a.pix.data() + static_cast<size_t>(y - a.min_y) * a.stride + (c.min_x - a.min_x) * 4;
    const uint8_t* pb = b.pix.data() + static_cast<size_t>(y - b.min_y) * b.stride + (c.min_x - b.min_x) * 4;
    if (std::memcmp(pa, pb, row_bytes) == 0) continue;
    for (size_t i = 0; i < row_bytes; i += 4) {
      const int dr = std::abs(int{pa[i]} - int{pb[i]});
      const int dg = std::abs(int{pa[i + 1]} - int{pb[i + 1]});
      const int db = std::abs(int{pa[i + 2]} - int{pb[i + 2]});
      changed += (dr > 8) | (dg > 8) | (db > 8);
    }
  }
  const double total = static_cast<double>(c.max_x - c.min_x) * static_cast<double>(c.max_y - c.min_y);
  return static_cast<double>(changed) / total;
}

Rect RegionRect(const Rect& bounds, const std::vector<double>& region) {
  if (region.size() != 4) return bounds;
  for (double v : region) {
    if (!std::isfinite(v)) return bounds;
  }
  const int64_t w = bounds.max_x - bounds.min_x, h = bounds.max_y - bounds.min_y;
  const int64_t x0 = bounds.min_x + Trunc(region[0] * static_cast<double>(w));
  const int64_t x1 = x0 + Trunc(region[2] * static_cast<double>(w));
  const int64_t y0 = bounds.min_y + Trunc(region[1] * static_cast<double>(h));
  const int64_t y1 = y0 + Trunc(region[3] * static_cast<double>(h));
  const auto clip_x = [&](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, bounds.min_x, bounds.max_x)); };
  const auto clip_y = [&](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, bounds.min_y, bounds.max_y)); };
  const Rect r{clip_x(std::min(x0, x1)), clip_y(std::min(y0, y1)), clip_x(std::max(x0, x1)), clip_y(std::max(y0, y1))};
  if (Empty(r)) return bounds;
  return r;
}

base::Status WaitStable(const RunContext& ctx, Driver& d, const std::string& out_dir, Millis settle, Millis limit,
                        const std::vector<double>& region, double threshold) {
  const auto deadline = ctx.pacer().Now() + limit;
  RemoveAtEnd probe{OutputPath(out_dir, ".waitstable.png")};
  const bool exact = threshold <= 0 && region.size() != 4;
  std::optional<std::string> prev_bytes;
  std::optional<Image> prev_image;
  std::optional<Clock::time_point> stable_since;
  for (;;) {
    if (auto shot = d.Screenshot(probe.path); !shot) return shot;
    std::optional<std::string> bytes = ReadProbe(probe.path);
    const auto same_bytes = [&] { return prev_bytes && bytes && *prev_bytes == *bytes; };
    bool unchanged = false;
    if (exact) {
      unchanged = same_bytes();
      prev_bytes = std::move(bytes);
    } else {
      auto image = bytes ? DecodeRGBA(*bytes) : base::Result<Image>(base::Fail("no bytes"));
      if (!image) {
        unchanged = same_bytes();
        prev_bytes = std::move(bytes);
        prev_image.reset();
      } else {
        if (prev_image) {
          unchanged = FrameDiffFraction(*prev_image, *image, RegionRect(BoundsOf(*image), region)) <= threshold;
        }
        prev_image = std::move(*image);
      }
    }
    const auto now = ctx.pacer().Now();
    if (unchanged) {
      if (!stable_since) stable_since = now;
      if (now - *stable_since >= settle) return base::Ok();
    } else {
      stable_since.reset();
    }
    if (now > deadline) {
      ctx.Say("  · waitStable: screen still changing at timeout, proceeding");
      return base::Ok();
    }
    ctx.pacer().Sleep(kProbeGap);
  }
}

void AssertShot(const RunContext& ctx, Driver& d, std::vector<std::string>& soft_failures, const Step& step) {
  if (step.expect.empty() && step.expectGone.empty()) return;
  auto* finder = d.As<LabelFinder>();
  if (!finder) {
    ctx.Say("  ⚠ shot assertions not supported for this platform");
    return;
  }
  if (!step.expect.empty()) {
    if (finder->HasLabel(step.expect)) {
      ctx.Say(base::Format("  ✓ expect %q", step.expect));
    } else {
      ctx.Say(base::Format("  ✗ expect %q — not found", step.expect));
      soft_failures.push_back(base::Format("shot %q expected %q (absent)", step.shot, step.expect));
    }
  }
  if (!step.expectGone.empty()) {
    if (finder->HasLabel(step.expectGone)) {
      ctx.Say(base::Format("  ✗ expectGone %q — still present", step.expectGone));
      soft_failures.push_back(base::Format("shot %q expected %q gone (present)", step.shot, step.expectGone));
    } else {
      ctx.Say(base::Format("  ✓ expectGone %q", step.expectGone));
    }
  }
}

void DumpMiss(const RunContext& ctx, Driver& d, const std::string& out_dir, const std::string& flow,
              const std::string& kind, const std::string& target) {
  const std::string base_name = (flow.empty() ? "miss-" : flow + "-miss-") + Sanitize(target);
  const std::string shot = OutputPath(out_dir, base_name + ".png");
  if (d.Screenshot(shot)) ctx.Say(base::Format("  ↪ %s miss: screenshot → %s", kind, shot));
  auto* inspector = d.As<Inspector>();
  if (!inspector) return;
  if (auto tree = inspector->DumpTree(); tree && !tree->bytes.empty()) {
    const std::string path = OutputPath(out_dir, base_name + "-tree." + tree->extension);
    if (base::WriteFileAtomic(path, tree->bytes, 0644)) ctx.Say(base::Format("  ↪ a11y tree → %s", path));
  }
  auto labels = inspector->VisibleLabels();
  if (!labels || labels->empty()) return;
  ctx.Say(base::Format("  ↪ %d visible label(s); none matched %q:", labels->size(), target));
  for (size_t i = 0; i < labels->size() && i < kListedLabels; i++) ctx.Say(base::Format("      · %q", (*labels)[i]));
  if (labels->size() > kListedLabels) {
    ctx.Say(base::Format("      · … and %d more (see tree)", labels->size() - kListedLabels));
  }
}

std::string Sanitize(const std::string& label) {
  std::string out;
  for (char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else if (c == ' ' || c == '-' || c == '_') {
      out += '-';
    }
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "target";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (out.size() > 40) out.resize(40);
  return out;
}

std::string OutputPath(const std::string& out_dir, const std::string& name) {
  std::string clean = name;
  std::replace(clean.begin(), clean.end(), '/', '_');
  std::replace(clean.begin(), clean.end(), '\0', '_');
  if (clean.empty() || clean == "." || clean == "..") clean = "_";
  return base::JoinPath(out_dir, clean);
}

}  // namespace quenlor::brindlecast
