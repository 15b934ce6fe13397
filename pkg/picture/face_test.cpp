#include <thread>

#include "pkg/picture/picture.h"
#include "pkg/picture/picture_testutil.h"

namespace quenlor::picture {
namespace {

using namespace picturetest;

// Draws text white on a transparent square with the pen origin such that
// the measured ink box lands at (off, off).
Image DrawAt(const Face& f, std::u32string_view text, int side, int off, Ink* inkOut) {
  const Ink ink = f.Measure(text);
  if (inkOut) *inkOut = ink;
  Image img = Image::New(side, side);
  f.Draw(img, text, off * 64 - ink.minX, off * 64 - ink.minY, {255, 255, 255, 255});
  return img;
}

TEST(PictureFace, InkStaysInsideTheMeasuredBox) {
  for (bool hinting : {false, true}) {
    for (double px : {11.0, 40.5, 137.0}) {
      SCOPED_TRACE(std::to_string(px) + (hinting ? " hinted" : ""));
      auto f = Face::Open(px, hinting);
      ASSERT_TRUE(f.has_value()) << f.error().message();
      for (std::u32string_view text : {U"M", U"Ag", U"WA"}) {
        Ink ink;
        const int off = 5;
        Image img = DrawAt(**f, text, static_cast<int>(px * 2.5) + 10, off, &ink);
        ASSERT_GT(ink.maxX, ink.minX);
        ASSERT_GT(ink.maxY, ink.minY);
        // A capital M stands on the baseline and is about 0.73 em tall.
        if (text == U"M") {
          EXPECT_NEAR(ink.maxY, 0, 64);
          EXPECT_NEAR(-ink.minY / 64.0, 0.73 * px, 0.06 * px + 1);
        }
        const int x1 = off + static_cast<int>((ink.maxX - ink.minX + 63) / 64);
        const int y1 = off + static_cast<int>((ink.maxY - ink.minY + 63) / 64);
        long inside = 0;
        for (int y = 0; y < img.height; y++)
          for (int x = 0; x < img.width; x++) {
            const Color c = img.At(x, y);
            if (c.A == 0) continue;
            ASSERT_TRUE(x >= off && x < x1 && y >= off && y < y1) << "ink outside the box at " << x << "," << y;
            ASSERT_EQ(c.R, c.A);  // white, premultiplied
            inside += c.A;
          }
        // Real ink: at least a tenth of the box is covered.
        EXPECT_GT(inside, 255L * (x1 - off) * (y1 - off) / 10);
      }
    }
  }
}

TEST(PictureFace, GlyphsAndColours) {
  auto f = Face::Open(32, false);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE((*f)->HasGlyph(U'M'));
  EXPECT_TRUE((*f)->HasGlyph(U'\u00c9'));
  EXPECT_FALSE((*f)->HasGlyph(U'\u4e2d'));
  // Two letters measure wider than one.
  EXPECT_GT((*f)->Measure(U"MM").maxX, (*f)->Measure(U"M").maxX + 20 * 64);
  // Half-transparent blue over opaque red: source-over at full coverage.
  Image img = Image::New(64, 64);
  Fill(img, {255, 0, 0, 255});
  const Ink ink = (*f)->Measure(U"I");
  (*f)->Draw(img, U"I", 20 * 64 - ink.minX, 20 * 64 - ink.minY, {0, 0, 255, 128});
  const Color mid = img.At(20 + static_cast<int>((ink.maxX - ink.minX) / 128), 20 + static_cast<int>((ink.maxY - ink.minY) / 128));
  EXPECT_EQ(mid.A, 255);
  EXPECT_NEAR(mid.R, 127, 1);
  EXPECT_NEAR(mid.B, 128, 1);
  // Text partly outside the image is cut, not written past it.
  Image small = Image::New(10, 10);
  (*f)->Draw(small, U"MW", -20 * 64, 20 * 64, {255, 255, 255, 255});
  EXPECT_FALSE(Face::Open(0, false).has_value());
}

// Eight threads each draw with faces of their own, at different sizes,
// and get exactly what one thread alone draws.
TEST(PictureFace, ConcurrentFacesDrawAsAlone) {
  constexpr int kThreads = 8;
  std::vector<Image> want;
  for (int t = 0; t < kThreads; t++) {
    auto f = Face::Open(20 + 7 * t, t % 2 == 0);
    ASSERT_TRUE(f.has_value());
    want.push_back(DrawAt(**f, U"Qz", 120, 4, nullptr));
  }
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; round++) {
        auto f = Face::Open(20 + 7 * t, t % 2 == 0);
        if (!f || MaxDiff(DrawAt(**f, U"Qz", 120, 4, nullptr), want[static_cast<size_t>(t)]) != 0) bad[static_cast<size_t>(t)]++;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace quenlor::picture
