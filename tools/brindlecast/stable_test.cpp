#include "tools/brindlecast/stable.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <csetjmp>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/run_context_test.h"
#include "tools/brindlecast/scripted_driver_test.h"

namespace quenlor::brindlecast {
namespace {

using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// ---- PNGs made with libpng ----

struct PngSpec {
  int width = 0, height = 0;
  int color_type = PNG_COLOR_TYPE_RGBA;
  int bit_depth = 8;
  std::vector<std::vector<uint8_t>> rows;  // packed as the file holds them
  std::vector<png_color> palette;
  std::vector<uint8_t> trns_alpha;          // palette alpha
  std::optional<png_color_16> trns_colour;  // grey or RGB key colour
  bool interlaced = false;
  bool header_only = false;  // the signature and the header chunk, no pixels
};

void AppendBytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

bool WritePng(const PngSpec* s, std::string* out, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, AppendBytes, nullptr);
  png_set_IHDR(png, info, s->width, s->height, s->bit_depth, s->color_type,
               s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s->palette.empty()) png_set_PLTE(png, info, s->palette.data(), static_cast<int>(s->palette.size()));
  if (!s->trns_alpha.empty()) {
    png_set_tRNS(png, info, s->trns_alpha.data(), static_cast<int>(s->trns_alpha.size()), nullptr);
  }
  if (s->trns_colour) png_set_tRNS(png, info, nullptr, 0, &*s->trns_colour);
  png_write_info(png, info);
  if (s->header_only) return true;
  std::vector<png_bytep> rows;
  for (const auto& r : s->rows) rows.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

PngSpec Png(int w, int h, int color_type, int bit_depth, std::vector<std::vector<uint8_t>> rows) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.color_type = color_type;
  s.bit_depth = bit_depth;
  s.rows = std::move(rows);
  return s;
}

PngSpec WithPalette(PngSpec s, std::vector<png_color> palette, std::vector<uint8_t> alpha = {}) {
  s.palette = std::move(palette);
  s.trns_alpha = std::move(alpha);
  return s;
}

PngSpec WithKey(PngSpec s, png_color_16 key) {
  s.trns_colour = key;
  return s;
}

PngSpec Interlaced(PngSpec s) {
  s.interlaced = true;
  return s;
}

std::string EncodePng(const PngSpec& s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  const bool ok = WritePng(&s, &out, png, info);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok) << "libpng could not write the test image";
  return out;
}

struct Rgba {
  uint8_t r, g, b, a;
};

// An 8-bit RGBA PNG of w×h filled with fill, with the pixels in dots changed.
std::string Screen(int w, int h, Rgba fill, const std::map<std::pair<int, int>, Rgba>& dots = {}) {
  PngSpec s = Png(w, h, PNG_COLOR_TYPE_RGBA, 8, {});
  for (int y = 0; y < h; y++) {
    std::vector<uint8_t> row;
    for (int x = 0; x < w; x++) {
      auto it = dots.find({x, y});
      const Rgba p = it == dots.end() ? fill : it->second;
      row.insert(row.end(), {p.r, p.g, p.b, p.a});
    }
    s.rows.push_back(row);
  }
  return EncodePng(s);
}

std::vector<Rgba> Pixels(const Image& im) {
  std::vector<Rgba> out;
  for (int y = im.min_y; y < im.max_y; y++) {
    for (int x = im.min_x; x < im.max_x; x++) {
      const uint8_t* p = im.pix.data() + (y - im.min_y) * im.stride + (x - im.min_x) * 4;
      out.push_back({p[0], p[1], p[2], p[3]});
    }
  }
  return out;
}

bool operator==(const Rgba& a, const Rgba& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }
std::ostream& operator<<(std::ostream& os, const Rgba& p) {
  return os << "(" << int{p.r} << "," << int{p.g} << "," << int{p.b} << "," << int{p.a} << ")";
}

Image Solid(int w, int h, Rgba p) {
  Image im;
  im.max_x = w;
  im.max_y = h;
  im.stride = w * 4;
  for (int i = 0; i < w * h; i++) im.pix.insert(im.pix.end(), {p.r, p.g, p.b, p.a});
  return im;
}

void SetPixel(Image& im, int x, int y, Rgba p) {
  uint8_t* q = im.pix.data() + (y - im.min_y) * im.stride + (x - im.min_x) * 4;
  q[0] = p.r, q[1] = p.g, q[2] = p.b, q[3] = p.a;
}

// ---- decoding ----

TEST(DecodeRGBA, EveryColourModelBecomesRGBA) {
  struct Case {
    const char* name;
    PngSpec png;
    std::vector<Rgba> want;
  };
  const png_color_16 grey_key = {0, 0, 0, 0, 9};
  const std::vector<Case> cases = {
      {"rgba8 (straight alpha premultiplied)",
       Png(3, 1, PNG_COLOR_TYPE_RGBA, 8, {{10, 20, 30, 255, 200, 100, 50, 128, 255, 255, 255, 0}}),
       {{10, 20, 30, 255}, {100, 50, 25, 128}, {0, 0, 0, 0}}},
      {"rgb8",
       Png(2, 2, PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 250, 251, 252}}),
       {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}, {250, 251, 252, 255}}},
      {"grey8",
       Png(3, 1, PNG_COLOR_TYPE_GRAY, 8, {{0, 77, 255}}),
       {{0, 0, 0, 255}, {77, 77, 77, 255}, {255, 255, 255, 255}}},
      {"grey1",
       Png(3, 1, PNG_COLOR_TYPE_GRAY, 1, {{0b10100000}}),
       {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}},
      {"grey+alpha8",
       Png(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{200, 255, 200, 51}}),
       {{200, 200, 200, 255}, {40, 40, 40, 51}}},
      {"grey8 with a transparent key",
       WithKey(Png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {{9, 10}}), grey_key),
       {{0, 0, 0, 0}, {10, 10, 10, 255}}},
      {"palette8",
       WithPalette(Png(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {{2, 0, 1}}), {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}),
       {{0, 0, 255, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}}},
      {"palette4 with alpha",
       WithPalette(Png(3, 1, PNG_COLOR_TYPE_PALETTE, 4, {{0x01, 0x20}}), {{255, 0, 0}, {0, 200, 0}, {10, 20, 30}},
                   {0, 128}),
       {{0, 0, 0, 0}, {0, 100, 0, 128}, {10, 20, 30, 255}}},
      {"rgb16 (high bytes)",
       Png(1, 1, PNG_COLOR_TYPE_RGB, 16, {{0x12, 0x34, 0xab, 0xcd, 0xff, 0xff}}),
       {{0x12, 0xab, 0xff, 255}}},
      {"rgba16",
       Png(1, 1, PNG_COLOR_TYPE_RGBA, 16, {{0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00}}),
       {{0x80, 0x40, 0, 0x80}}},
      {"rgb8 interlaced",
       Interlaced(Png(3, 3, PNG_COLOR_TYPE_RGB, 8,
                      {{1, 1, 1, 2, 2, 2, 3, 3, 3}, {4, 4, 4, 5, 5, 5, 6, 6, 6}, {7, 7, 7, 8, 8, 8, 9, 9, 9}})),
       {{1, 1, 1, 255},
        {2, 2, 2, 255},
        {3, 3, 3, 255},
        {4, 4, 4, 255},
        {5, 5, 5, 255},
        {6, 6, 6, 255},
        {7, 7, 7, 255},
        {8, 8, 8, 255},
        {9, 9, 9, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto im = DecodeRGBA(EncodePng(c.png));
    ASSERT_TRUE(im) << im.error().message();
    EXPECT_EQ(im->min_x, 0);
    EXPECT_EQ(im->min_y, 0);
    EXPECT_EQ(im->max_x, c.png.width);
    EXPECT_EQ(im->max_y, c.png.height);
    EXPECT_EQ(im->stride, c.png.width * 4);
    EXPECT_EQ(Pixels(*im), c.want);
  }
}

TEST(DecodeRGBA, BrokenDataIsAnError) {
  const std::string good = Screen(4, 4, {1, 2, 3, 255});
  std::string bad_crc = good;
  bad_crc[good.size() / 2] ^= 0x55;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not a png", "GIF89a not a png at all"},
      {"cut short", good.substr(0, good.size() - 20)},
      {"header only", good.substr(0, 40)},
      {"damaged", bad_crc},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto im = DecodeRGBA(bytes);
    ASSERT_FALSE(im);
    EXPECT_TRUE(im.error().message().starts_with("png: ")) << im.error().message();
  }
}

TEST(DecodeRGBA, RefusesAHugeHeaderWithoutAllocating) {
  // A valid header claiming 60000×60000 pixels (14 GB of RGBA) and no data.
  PngSpec s = Png(60000, 60000, PNG_COLOR_TYPE_GRAY, 8, {});
  s.header_only = true;
  // libpng reads the header up to the first data chunk: an empty one.
  const std::string png = EncodePng(s) + std::string("\0\0\0\0IDAT\x35\xaf\x06\x1e", 12);
  auto im = DecodeRGBA(png);
  ASSERT_FALSE(im);
  EXPECT_EQ(im.error().message(), "png: image too large");
}

// ---- comparing ----

TEST(FrameDiffFraction, CountsPixelsWhoseColourMovedMoreThanEight) {
  const Image a = Solid(10, 10, {100, 100, 100, 255});
  const Rect all{0, 0, 10, 10};
  Image b = a;
  EXPECT_EQ(FrameDiffFraction(a, b, all), 0);
  // Eight in every channel and any change of alpha are no change.
  b = Solid(10, 10, {108, 92, 108, 0});
  EXPECT_EQ(FrameDiffFraction(a, b, all), 0);
  // Nine in one channel is.
  b = a;
  SetPixel(b, 0, 0, {109, 100, 100, 255});
  SetPixel(b, 5, 5, {100, 91, 100, 255});
  SetPixel(b, 9, 9, {100, 100, 255, 255});
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, all), 0.03);
  // Only the rectangle counts, clipped to a's bounds.
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, {0, 0, 5, 2}), 0.1);
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, {-5, -5, 1, 1}), 1.0);
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, {1, 1, 5, 5}), 0.0);
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, {5, 5, 100, 100}), 2.0 / 25);
}

TEST(FrameDiffFraction, DifferentBoundsOrAnEmptyRectangleGiveOne) {
  const Image a = Solid(10, 20, {0, 0, 0, 255});
  EXPECT_EQ(FrameDiffFraction(a, Solid(20, 10, {0, 0, 0, 255}), {0, 0, 10, 10}), 1);
  Image shifted = a;
  shifted.min_x = 1, shifted.max_x = 11;
  EXPECT_EQ(FrameDiffFraction(a, shifted, {0, 0, 10, 10}), 1);
  EXPECT_EQ(FrameDiffFraction(a, a, {10, 0, 20, 20}), 1);
  EXPECT_EQ(FrameDiffFraction(a, a, {3, 3, 3, 9}), 1);
}

TEST(FrameDiffFraction, HonoursStrideAndOrigin) {
  // Images whose rows carry padding and whose bounds do not start at zero.
  Image a;
  a.min_x = 2, a.min_y = 3, a.max_x = 4, a.max_y = 5, a.stride = 12;
  a.pix.assign(24, 50);
  Image b = a;
  b.pix[8] = b.pix[9] = 255;  // padding of row 0: not a pixel
  EXPECT_EQ(FrameDiffFraction(a, b, {2, 3, 4, 5}), 0);
  b.pix[12 + 4] = 0;  // (3, 4)
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, {2, 3, 4, 5}), 0.25);
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, {3, 4, 4, 5}), 1.0);
  EXPECT_DOUBLE_EQ(FrameDiffFraction(a, b, {2, 3, 3, 5}), 0.0);
}

TEST(RegionRect, FractionsOfTheBoundsOrTheWholeImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Rect phone{0, 0, 1080, 2400};
  struct Case {
    const char* name;
    Rect bounds;
    std::vector<double> region;
    Rect want;
  };
  const std::vector<Case> cases = {
      {"no region", phone, {}, phone},
      {"three numbers", phone, {0, 0.1, 1}, phone},
      {"five numbers", phone, {0, 0.1, 1, 0.8, 1}, phone},
      {"the middle of the height", phone, {0, 0.1, 1, 0.8}, {0, 240, 1080, 2160}},
      {"truncated", {0, 0, 10, 10}, {0.15, 0.15, 0.5, 0.5}, {1, 1, 6, 6}},
      {"offset bounds", {100, 200, 200, 400}, {0.5, 0.5, 0.5, 0.5}, {150, 300, 200, 400}},
      {"negative size is sorted", phone, {0.5, 0.5, -0.25, -0.25}, {270, 600, 540, 1200}},
      {"partly outside is clipped", phone, {0.9, 0.9, 0.5, 0.5}, {972, 2160, 1080, 2400}},
      {"wholly outside", phone, {2, 2, 0.5, 0.5}, phone},
      {"wholly before", phone, {-1, -1, 0.5, 0.5}, phone},
      {"empty", phone, {0.5, 0.5, 0, 0.3}, phone},
      {"huge", phone, {-1e300, -1e300, 1e300, 1e300}, phone},
      {"not a number", phone, {nan, 0, 1, 1}, phone},
      {"infinite", phone, {0, 0, inf, 1}, phone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect r = RegionRect(c.bounds, c.region);
    EXPECT_EQ(r.min_x, c.want.min_x);
    EXPECT_EQ(r.min_y, c.want.min_y);
    EXPECT_EQ(r.max_x, c.want.max_x);
    EXPECT_EQ(r.max_y, c.want.max_y);
  }
}

// ---- a scripted driver ----

// A screen whose screenshots show the frames set (ScriptedDriver::Frames),
// and one that also has a tree, labels and the label search.
using ScreenDriver = Scripted<>;
using InspectingDriver = Scripted<ScriptedInspector, ScriptedLabelFinder>;

// Frames that alternate between a and b, starting with a.
ScriptedDriver::ShotWriter Blinking(const std::string& a, const std::string& b) {
  std::vector<std::optional<std::string>> frames;
  for (int i = 0; i < 100; i++) frames.push_back(i % 2 ? b : a);
  return ScriptedDriver::Frames(std::move(frames));
}

// Captures the printed lines and runs the probes on a clock of its own that
// only the pauses move forward.
class StableTest : public ::testing::Test {
 protected:
  // A clock that only the pauses move forward.
  struct Paced : Pacer {
    explicit Paced(StableTest& t) : t(t) {}
    void Sleep(Millis d) override {
      t.pauses.push_back(d);
      t.now += d;
    }
    Clock::time_point Now() override { return t.now; }
    StableTest& t;
  };

  bool ProbeLeft() const { return base::FileExists(dir.Join(".waitstable.png")); }

  TempDir dir;
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;
  std::vector<Millis> pauses;
  Paced paced{*this};
  RunContext ctx{TestRun(&lines, &paced)};
};

const std::string kStill = Screen(40, 80, {30, 30, 30, 255});
const std::string kCursor = Screen(40, 80, {30, 30, 30, 255}, {{{5, 76}, {255, 255, 255, 255}}});
const std::string kRotated = Screen(80, 40, {30, 30, 30, 255});
const std::string kNote = "  · waitStable: screen still changing at timeout, proceeding";

TEST_F(StableTest, AStillScreenSettlesAtTheFourthProbeWithEightHundredMilliseconds) {
  for (double threshold : {0.0, 0.01}) {
    SCOPED_TRACE(threshold);
    ScreenDriver d;
    d.screenshot = ScriptedDriver::Frames({kStill});
    const auto start = now;
    ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(20000), {}, threshold));
    EXPECT_EQ(d.shots.size(), 4u);
    EXPECT_EQ(d.shots.front(), dir.Join(".waitstable.png"));
    EXPECT_EQ(now - start, Millis(1200));
    EXPECT_EQ(pauses, std::vector<Millis>(3, Millis(400)));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(ProbeLeft());
    pauses.clear();
  }
}

TEST_F(StableTest, ABlinkingCursorNeverSettlesInExactModeAndTheStepGoesOn) {
  ScreenDriver d;
  d.screenshot = Blinking(kStill, kCursor);
  const auto start = now;
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(20000), {}, 0));
  EXPECT_EQ(lines, std::vector<std::string>{kNote});
  // Probes at 0, 0.4 … 20 s are inside the limit; the one at 20.4 s ends it.
  EXPECT_EQ(d.shots.size(), 52u);
  EXPECT_EQ(now - start, Millis(20400));
  EXPECT_FALSE(ProbeLeft());
}

TEST_F(StableTest, PixelModeLooksPastSmallChangesAndOutsideTheRegion) {
  struct Case {
    const char* name;
    std::vector<double> region;
    double threshold;
    bool settles;
  };
  // The cursor is 1 of 3200 pixels, at y 76 of 80 (below 0.1 + 0.8 of the height).
  const std::vector<Case> cases = {
      {"threshold 0.01", {}, 0.01, true},
      {"threshold below one pixel", {}, 0.0003, false},
      {"region without the cursor, threshold 0", {0, 0.1, 1, 0.8}, 0, true},
      {"region with the cursor, threshold 0", {0, 0.5, 1, 0.5}, 0, false},
      {"region wholly outside compares everything", {3, 3, 1, 1}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    ScreenDriver d;
    d.screenshot = Blinking(kStill, kCursor);
    ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(4000), c.region, c.threshold));
    EXPECT_EQ(lines.empty(), c.settles);
    EXPECT_EQ(d.shots.size(), c.settles ? 4u : 12u);
    EXPECT_FALSE(ProbeLeft());
  }
}

TEST_F(StableTest, ThresholdZeroWithARegionNeedsNoChangedPixelButAllowsEightPerChannel) {
  ScreenDriver d;
  const std::string shade = Screen(40, 80, {38, 22, 38, 255});
  d.screenshot = Blinking(kStill, shade);
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(4000), {0, 0, 1, 1}, 0));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(d.shots.size(), 4u);
}

TEST_F(StableTest, ARotationBetweenProbesCountsAsChangedAndRestartsTheRun) {
  ScreenDriver d;
  // Still, still, rotated, then rotated from there on: the run starts again at the rotation.
  d.screenshot = ScriptedDriver::Frames({kStill, kStill, kRotated, kRotated});
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(20000), {}, 0.5));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(d.shots.size(), 6u);
}

TEST_F(StableTest, UndecodableProbesAreComparedAsBytes) {
  ScreenDriver d;
  d.screenshot = ScriptedDriver::Frames(
      {std::string("not a png"), kStill, kStill, std::string("not a png"), std::string("not a png")});
  // A decoded probe after an undecodable one has no image to compare with;
  // undecodable probes compare their bytes with the last undecodable ones.
  // 1 bytes(first) 2 image(first) 3 image(same: since) 4 bytes(same as 1: still) 5 bytes(same) → 800 ms.
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(20000), {}, 0.01));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(d.shots.size(), 5u);
}

TEST_F(StableTest, AChangeInTheMiddleOfARunStartsItAgain) {
  ScreenDriver d;
  d.screenshot = ScriptedDriver::Frames({kStill, kStill, kStill, kCursor, kCursor});
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(20000), {}, 0));
  EXPECT_EQ(d.shots.size(), 7u);
}

TEST_F(StableTest, AFailingScreenshotEndsWithItsErrorAndLeavesNoProbe) {
  ScreenDriver d;
  d.screenshot = ScriptedDriver::Frames({kStill, kCursor, std::nullopt});
  auto st = WaitStable(ctx, d, dir.path(), Millis(800), Millis(20000), {}, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "screencap failed");
  EXPECT_EQ(d.shots.size(), 3u);
  EXPECT_FALSE(ProbeLeft());
  EXPECT_TRUE(base::FileExists(dir.path()));
}

TEST_F(StableTest, ASettleOfZeroEndsAtTheFirstUnchangedProbe) {
  ScreenDriver d;
  d.screenshot = ScriptedDriver::Frames({kStill});
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(0), Millis(20000), {}, 0));
  EXPECT_EQ(d.shots.size(), 2u);
}

TEST_F(StableTest, TheSlowScreenshotsCountTowardsTheSettleTime) {
  // Screenshots of 500 ms each: probes at 0, 0.9, 1.8 s; two unchanged probes 900 ms apart settle.
  ScreenDriver d;
  d.screenshot = [this, still = ScriptedDriver::Frames({kStill})](const std::string& path, size_t n) {
    now += Millis(500);
    return still(path, n);
  };
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(800), Millis(20000), {}, 0));
  EXPECT_EQ(d.shots.size(), 3u);
}

TEST(WaitStableReal, SettlesOnTheRealClock) {
  // Without a replaced clock the probes are 400 ms apart on the steady clock.
  TempDir dir;
  RunContext ctx;
  ScreenDriver d;
  d.screenshot = ScriptedDriver::Frames({kStill});
  const auto start = Clock::now();
  ASSERT_TRUE(WaitStable(ctx, d, dir.path(), Millis(400), Millis(20000), {}, 0));
  EXPECT_EQ(d.shots.size(), 3u);
  EXPECT_GE(Clock::now() - start, Millis(800));
  EXPECT_FALSE(base::FileExists(dir.Join(".waitstable.png")));
}

// ---- shot checks ----

TEST_F(StableTest, ShotAssertionsPrintAndCollectSoftFailures) {
  struct Case {
    const char* name;
    std::string expect, gone;
    std::set<std::string> present;  // the labels on the screen
    std::vector<std::string> lines, failures;
  };
  const std::vector<Case> cases = {
      {"both hold", "Welcome", "Sign in", {"Welcome"}, {"  ✓ expect \"Welcome\"", "  ✓ expectGone \"Sign in\""}, {}},
      {"both miss",
       "Welcome",
       "Sign in",
       {"Sign in"},
       {"  ✗ expect \"Welcome\" — not found", "  ✗ expectGone \"Sign in\" — still present"},
       {"shot \"home\" expected \"Welcome\" (absent)", "shot \"home\" expected \"Sign in\" gone (present)"}},
      {"only expect",
       "Say \"hi\"",
       "",
       {},
       {"  ✗ expect \"Say \\\"hi\\\"\" — not found"},
       {"shot \"home\" expected \"Say \\\"hi\\\"\" (absent)"}},
      {"only expectGone", "", "Spinner", {}, {"  ✓ expectGone \"Spinner\""}, {}},
      {"neither", "", "", {"x"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    InspectingDriver d;
    d.visible = c.present;
    std::vector<std::string> soft = {"earlier"};
    Step step;
    step.shot = "home";
    step.expect = c.expect;
    step.expectGone = c.gone;
    AssertShot(ctx, d, soft, step);
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> want = {"earlier"};
    want.insert(want.end(), c.failures.begin(), c.failures.end());
    EXPECT_EQ(soft, want);
    EXPECT_TRUE(d.shots.empty());
  }
}

TEST_F(StableTest, ShotAssertionsWithoutALabelFinderOnlyWarn) {
  ScreenDriver d;
  std::vector<std::string> soft;
  Step step;
  step.shot = "home";
  step.expectGone = "Spinner";
  AssertShot(ctx, d, soft, step);
  EXPECT_EQ(lines, std::vector<std::string>{"  ⚠ shot assertions not supported for this platform"});
  EXPECT_TRUE(soft.empty());
  lines.clear();
  AssertShot(ctx, d, soft, Step{});
  EXPECT_TRUE(lines.empty());
}

// ---- miss dumps ----

TEST_F(StableTest, AMissLeavesTheScreenTheTreeAndThirtyLabels) {
  InspectingDriver d;
  d.screenshot = ScriptedDriver::Frames({kStill});
  d.tree = Tree{"<hierarchy><node text=\"Log in\"/></hierarchy>", "xml"};
  std::vector<std::string> labels;
  for (int i = 1; i <= 45; i++) labels.push_back("label " + std::to_string(i));
  d.labels = {labels};
  DumpMiss(ctx, d, dir.path(), "Login", "tapText", "Log in / Sign up");
  const std::string shot = dir.Join("Login-miss-Log-in--Sign-up.png");
  const std::string tree = dir.Join("Login-miss-Log-in--Sign-up-tree.xml");
  EXPECT_EQ(d.shots, std::vector<std::string>{shot});
  EXPECT_EQ(*base::ReadFile(shot), kStill);
  EXPECT_EQ(*base::ReadFile(tree), "<hierarchy><node text=\"Log in\"/></hierarchy>");
  struct stat st {};
  ASSERT_EQ(::stat(tree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::vector<std::string> want = {"  ↪ tapText miss: screenshot → " + shot, "  ↪ a11y tree → " + tree,
                                   "  ↪ 45 visible label(s); none matched \"Log in / Sign up\":"};
  for (int i = 1; i <= 30; i++) want.push_back("      · \"label " + std::to_string(i) + "\"");
  want.push_back("      · … and 15 more (see tree)");
  EXPECT_EQ(lines, want);
}

TEST_F(StableTest, AMissPassesOverWhatIsMissingOrFails) {
  {
    SCOPED_TRACE("no flow name, json tree, exactly 30 labels");
    InspectingDriver d;
    d.screenshot = ScriptedDriver::Frames({kStill});
    d.tree = Tree{"{}", "json"};
    d.labels = {std::vector<std::string>(30, "x")};
    DumpMiss(ctx, d, dir.path(), "", "waitFor", "€€€");
    EXPECT_TRUE(base::FileExists(dir.Join("miss-target.png")));
    EXPECT_TRUE(base::FileExists(dir.Join("miss-target-tree.json")));
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[0], "  ↪ waitFor miss: screenshot → " + dir.Join("miss-target.png"));
    EXPECT_EQ(lines.back(), "      · \"x\"");
  }
  {
    SCOPED_TRACE("failing screenshot, empty tree, no labels");
    lines.clear();
    InspectingDriver d;
    d.screenshot = ScriptedDriver::Frames({std::nullopt});
    d.tree = Tree{"", "xml"};
    DumpMiss(ctx, d, dir.path(), "F", "scrollTo", "Next");
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(base::FileExists(dir.Join("F-miss-Next-tree.xml")));
  }
  {
    SCOPED_TRACE("failing tree and labels");
    lines.clear();
    InspectingDriver d;
    d.screenshot = ScriptedDriver::Frames({kStill});
    d.fail["DumpTree"] = "uiautomator dump failed";
    d.fail["VisibleLabels"] = "no labels";
    DumpMiss(ctx, d, dir.path(), "F", "scrollTo", "Next");
    EXPECT_EQ(lines, std::vector<std::string>{"  ↪ scrollTo miss: screenshot → " + dir.Join("F-miss-Next.png")});
  }
  {
    SCOPED_TRACE("a tree that cannot be written");
    lines.clear();
    InspectingDriver d;
    d.screenshot = ScriptedDriver::Frames({kStill});
    d.labels = {std::vector<std::string>{"only"}};
    ASSERT_TRUE(base::MkdirAll(dir.Join("F-miss-Next-tree.xml")));
    DumpMiss(ctx, d, dir.path(), "F", "tapText", "Next");
    EXPECT_EQ(lines, (std::vector<std::string>{"  ↪ tapText miss: screenshot → " + dir.Join("F-miss-Next.png"),
                                               "  ↪ 1 visible label(s); none matched \"Next\":", "      · \"only\""}));
  }
  {
    SCOPED_TRACE("no inspector");
    lines.clear();
    ScreenDriver d;
    d.screenshot = ScriptedDriver::Frames({kStill});
    DumpMiss(ctx, d, dir.path(), "G", "tapText", "Next");
    EXPECT_EQ(lines, std::vector<std::string>{"  ↪ tapText miss: screenshot → " + dir.Join("G-miss-Next.png")});
  }
}

TEST_F(StableTest, AMissOfAFlowNamedLikeAPathStaysInTheOutputFolder) {
  TempDir outer;
  const std::string out = outer.Join("out");
  ASSERT_TRUE(base::MkdirAll(out));
  InspectingDriver d;
  d.screenshot = ScriptedDriver::Frames({kStill});
  d.tree = Tree{"{}", "../../json"};
  DumpMiss(ctx, d, out, "../../escape", "tapText", "Next");
  EXPECT_EQ(d.shots, std::vector<std::string>{out + "/.._.._escape-miss-Next.png"});
  EXPECT_TRUE(base::FileExists(out + "/.._.._escape-miss-Next-tree..._.._json"));
  auto names = base::ReadNames(outer.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"out"});
}

// ---- names ----

TEST(Sanitize, KeepsLettersAndDigitsAndDashesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Log in / Sign up", "Log-in--Sign-up"},
      {"Привет мир", "target"},
      {"", "target"},
      {"--__  --", "target"},
      {"  Next  ", "Next"},
      {"snake_case-name", "snake-case-name"},
      {"Café au lait!", "Caf-au-lait"},
      {"../../etc/passwd", "etcpasswd"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},
      {"x\ty\nz", "xyz"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sanitize(in), want) << in;
}

TEST(OutputPath, NeverLeavesTheFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Login.mp4", "/out/Login.mp4"},
      {"Login-home.png", "/out/Login-home.png"},
      {".waitstable.png", "/out/.waitstable.png"},
      {"../x.mp4", "/out/.._x.mp4"},
      {"/etc/passwd", "/out/_etc_passwd"},
      {"a/b/c.gif", "/out/a_b_c.gif"},
      {"..", "/out/_"},
      {".", "/out/_"},
      {"", "/out/_"},
      {std::string("a\0b", 3), "/out/a_b"},
      {"..mp4", "/out/..mp4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OutputPath("/out", in), want) << in;
  EXPECT_EQ(OutputPath("/out/", "a"), "/out/a");
  EXPECT_EQ(OutputPath("recordings", "../a"), "recordings/.._a");
}

}  // namespace
}  // namespace quenlor::brindlecast
