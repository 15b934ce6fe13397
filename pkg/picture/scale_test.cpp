#include "pkg/picture/picture.h"
#include "pkg/picture/picture_testutil.h"
#include "testsupport/tempdir.h"

namespace quenlor::picture {
namespace {

using namespace picturetest;

// Against ImageMagick's Catrom filter on a photo-like picture, shrinking,
// enlarging and both at once. Tolerance: 1 level of 255 in every channel
// of every pixel (rounding; at the edges ImageMagick drops the taps beyond
// the picture where we repeat the edge pixel, which on smooth pictures
// stays within that level too).
TEST(PictureScale, MatchesImageMagickCatrom) {
  testsupport::TempDir dir;
  const Image src = PhotoLike(240, 160);
  const std::string in = WriteFile(dir.Join("in.png"), *EncodePNG(src));
  struct Case {
    int w, h;
  } cases[] = {{120, 80}, {77, 51}, {517, 311}, {300, 90}, {240, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string out = dir.Join("out.png");
    RunTool(kConvert, {in, "-filter", "Catrom", "-resize", std::to_string(c.w) + "x" + std::to_string(c.h) + "!",
                       "PNG32:" + out});
    const Image want = ConvertDecode(out, c.w, c.h);
    Image got = Image::New(c.w, c.h);
    DrawScaled(got, src, 0, 0, c.w, c.h);
    EXPECT_LE(MaxDiff(got, want), 1);
  }
}

TEST(PictureScale, LandsInTheRectangleAndIsCutAtTheEdges) {
  Image red = Image::New(40, 40);
  Fill(red, {255, 0, 0, 255});
  const Color blue{0, 0, 255, 255};
  struct Case {
    int x, y, w, h;
  } cases[] = {{10, 60, 25, 25}, {-10, 90, 25, 25}, {90, -5, 30, 12}, {0, 0, 100, 100}, {100, 0, 5, 5}, {-30, -30, 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    Image dst = Image::New(100, 100);
    Fill(dst, blue);
    DrawScaled(dst, red, c.x, c.y, c.w, c.h);
    for (int y = 0; y < 100; y++)
      for (int x = 0; x < 100; x++) {
        const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
        ASSERT_EQ(dst.At(x, y), (inside ? Color{255, 0, 0, 255} : blue)) << x << "," << y;
      }
  }
  // A cut draw gives the same pixels as the uncut one: the samples do not
  // move when part of the rectangle is outside.
  const Image photo = PhotoLike(64, 48);
  Image whole = Image::New(200, 200);
  DrawScaled(whole, photo, 50, 50, 90, 70);
  Image cut = Image::New(60, 60);
  DrawScaled(cut, photo, -20, -30, 90, 70);
  EXPECT_EQ(MaxDiff(cut, Crop(whole, 70, 80, 60, 60)), 0);
}

TEST(PictureScale, CompositesSourceOver) {
  Image dst = Image::New(8, 8);
  Fill(dst, {0, 0, 255, 255});
  Image half = Image::New(4, 4);
  Fill(half, {255, 0, 0, 128});
  DrawScaled(dst, half, 0, 0, 8, 8);
  const Color c = dst.At(3, 3);
  EXPECT_EQ(c.A, 255);
  EXPECT_EQ(c.R, 128);
  EXPECT_EQ(c.G, 0);
  EXPECT_NEAR(c.B, 127, 1);
  // Over transparency the source stays as it is, premultiplied.
  Image clear = Image::New(8, 8);
  DrawScaled(clear, half, 0, 0, 8, 8);
  EXPECT_EQ(clear.At(5, 2), (Color{128, 0, 0, 128}));
  // Ringing next to a hard alpha edge never makes a colour brighter than its alpha.
  Image edge = Image::New(10, 10);
  for (int y = 0; y < 10; y++)
    for (int x = 5; x < 10; x++) {
      uint8_t* p = edge.Pixel(x, y);
      p[0] = p[1] = p[2] = p[3] = 255;
    }
  Image big = Image::New(37, 37);
  DrawScaled(big, edge, 0, 0, 37, 37);
  for (size_t i = 0; i < big.rgba.size(); i += 4)
    for (int k = 0; k < 3; k++) ASSERT_LE(big.rgba[i + k], big.rgba[i + 3]);
}

TEST(PictureScale, FillAndCrop) {
  Image img = PhotoLike(30, 20);
  Image part = Crop(img, 5, 7, 10, 4);
  ASSERT_EQ(part.width, 10);
  ASSERT_EQ(part.height, 4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 10; x++) ASSERT_EQ(part.At(x, y), img.At(x + 5, y + 7));
  Image over = Crop(img, 25, 18, 10, 4);  // beyond the corner: transparent there
  EXPECT_EQ(over.At(4, 1), img.At(29, 19));
  EXPECT_EQ(over.At(5, 1), (Color{0, 0, 0, 0}));
  Fill(img, {200, 100, 50, 128});
  EXPECT_EQ(img.At(3, 3), (Color{100, 50, 25, 128}));
}

}  // namespace
}  // namespace quenlor::picture
