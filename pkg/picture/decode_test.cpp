#include <sys/resource.h>
#include <zlib.h>

#include <thread>

#include "pkg/picture/picture.h"
#include "pkg/picture/picture_testutil.h"
#include "testsupport/tempdir.h"

namespace quenlor::picture {
namespace {

using namespace picturetest;

// A small picture with every kind of pixel: opaque colours, half and
// faint transparency, and fully transparent ones.
Image Mixed() {
  Image img = PhotoLike(37, 23);
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      uint8_t* p = img.Pixel(x, y);
      const unsigned a = x < 9 ? 255 : x < 18 ? 128 : x < 27 ? 7 + y : 0;
      for (int k = 0; k < 3; k++) p[k] = static_cast<uint8_t>((p[k] * a + 127) / 255);
      p[3] = static_cast<uint8_t>(a);
    }
  return img;
}

TEST(PictureEncode, RoundTripsAndReadsTheSameInImageMagick) {
  testsupport::TempDir dir;
  const Image img = Mixed();
  auto png = EncodePNG(img);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  auto again = EncodePNG(img);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*png, *again) << "the same image must give the same bytes";

  auto back = Decode(*png);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(MaxDiff(*back, img), 0);
  // An independent reader sees the same straight colours.
  const std::string path = WriteFile(dir.Join("mixed.png"), *png);
  EXPECT_EQ(MaxDiff(ConvertDecode(path, img.width, img.height), img), 0);
  EXPECT_FALSE(EncodePNG(Image{}).has_value());
}

// PNG flavours made by ImageMagick: each decodes to premultiplied RGBA
// equal to what ImageMagick itself reads from the file.
TEST(PictureDecode, PNGFlavoursComeOutPremultiplied) {
  testsupport::TempDir dir;
  const Image img = Mixed();
  const std::string src = WriteFile(dir.Join("src.png"), *EncodePNG(img));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // between the source and the output
    const char* out;
    int tolerance;
  } cases[] = {
      {"palette with transparency", {}, "PNG8:p.png", 0},
      {"grey", {"-alpha", "off", "-colorspace", "Gray", "-define", "png:color-type=0"}, "PNG:g.png", 0},
      {"grey and alpha", {"-colorspace", "Gray", "-define", "png:color-type=4"}, "PNG:ga.png", 0},
      {"16-bit RGBA", {"-depth", "16"}, "PNG64:d16.png", 1},
      {"16-bit grey", {"-alpha", "off", "-colorspace", "Gray", "-depth", "16", "-define", "png:color-type=0"}, "PNG:g16.png", 1},
      {"transparent RGBA", {}, "PNG32:t.png", 0},
      {"opaque RGB", {"-alpha", "off"}, "PNG24:rgb.png", 0},
      {"interlaced", {"-interlace", "PNG"}, "PNG32:i.png", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{src};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = std::string(c.out);
    const std::string path = dir.Join(out.substr(out.find(':') + 1));
    args.push_back(out.substr(0, out.find(':') + 1) + path);
    RunTool(kConvert, args);
    auto got = Decode(ReadAll(path));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_LE(MaxDiff(*got, ConvertDecode(path, img.width, img.height)), c.tolerance);
    for (size_t i = 0; i < got->rgba.size(); i += 4)
      for (int k = 0; k < 3; k++) ASSERT_LE(got->rgba[i + k], got->rgba[i + 3]) << "not premultiplied at byte " << i;
    auto size = Probe(ReadAll(path));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, img.width);
    EXPECT_EQ(size->height, img.height);
  }
}

// JPEG (colour, grey and CMYK), GIF (first frame, with transparency) and
// lossless WebP, all made by ImageMagick, against ImageMagick's reading.
TEST(PictureDecode, OtherFormatsMatchImageMagick) {
  testsupport::TempDir dir;
  const Image opaque = PhotoLike(41, 29);
  const std::string src = WriteFile(dir.Join("src.png"), *EncodePNG(opaque));
  const std::string srcAlpha = WriteFile(dir.Join("alpha.png"), *EncodePNG(Mixed()));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int w, h, tolerance;
  } cases[] = {
      {"jpeg", {src, "-quality", "95", "JPEG:" + dir.Join("a.jpg")}, 41, 29, 1},
      {"progressive jpeg", {src, "-interlace", "JPEG", "JPEG:" + dir.Join("p.jpg")}, 41, 29, 1},
      {"grey jpeg", {src, "-colorspace", "Gray", "JPEG:" + dir.Join("g.jpg")}, 41, 29, 1},
      {"cmyk jpeg", {src, "-colorspace", "CMYK", "JPEG:" + dir.Join("c.jpg")}, 41, 29, 2},
      {"gif", {srcAlpha, "GIF:" + dir.Join("a.gif")}, 37, 23, 0},
      {"interlaced gif", {srcAlpha, "-interlace", "GIF", "GIF:" + dir.Join("i.gif")}, 37, 23, 0},
      {"animated gif", {src, srcAlpha, "-loop", "0", "GIF:" + dir.Join("anim.gif")}, 41, 29, 0},
      {"lossless webp", {srcAlpha, "-define", "webp:lossless=true", "WEBP:" + dir.Join("a.webp")}, 37, 23, 0},
      {"lossy webp", {src, "-quality", "90", "WEBP:" + dir.Join("l.webp")}, 41, 29, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTool(kConvert, c.args);
    const std::string& last = c.args.back();
    const std::string path = last.substr(last.find(':') + 1);
    auto got = Decode(ReadAll(path));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The first frame only, on the logical screen.
    const std::string ref = std::string(c.name) == "animated gif" ? path + "[0]" : path;
    Image want = FromStraight(RunTool(kConvert, {ref, "-colorspace", "sRGB", "-depth", "8", "rgba:-"}), c.w, c.h);
    EXPECT_LE(MaxDiff(*got, want), c.tolerance);
    auto size = Probe(ReadAll(path));
    ASSERT_TRUE(size.has_value()) << size.error().message();
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
  }
}

void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s.push_back(static_cast<char>(v >> (8 * i)));
}

void Chunk(std::string& s, const char* type, std::string_view body) {
  Put32(s, static_cast<uint32_t>(body.size()));
  std::string tb = std::string(type, 4) + std::string(body);
  s += tb;
  Put32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(tb.data()), static_cast<uInt>(tb.size()))));
}

// A well-formed PNG whose header claims w x h RGBA pixels, followed by a
// few KB of compressed zero lines.
std::string ClaimingPNG(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8), ihdr;
  Put32(ihdr, w);
  Put32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  Chunk(s, "IHDR", ihdr);
  std::string zeros(1 << 20, '\0');
  uLongf n = compressBound(zeros.size());
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9);
  z.resize(n);
  Chunk(s, "IDAT", z);
  Chunk(s, "IEND", "");
  return s;
}

long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(PictureDecode, HugeHeadersAreRefusedBeforeDecoding) {
  testsupport::TempDir dir;
  // JPEG and GIF claims: a small real file with its size fields patched.
  RunTool(kConvert, {"-size", "8x8", "xc:red", "JPEG:" + dir.Join("s.jpg")});
  RunTool(kConvert, {"-size", "8x8", "xc:red", "GIF:" + dir.Join("s.gif")});
  std::string jpeg = ReadAll(dir.Join("s.jpg"));
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, std::string("\x75\x30\x75\x30", 4));  // 30000 x 30000
  std::string gif = ReadAll(dir.Join("s.gif"));
  gif.replace(6, 4, std::string("\xFF\xFF\xFF\xFF", 4));  // 65535 x 65535 screen

  const long before = MaxRSSKiB();
  struct Case {
    const char* name;
    std::string data;
    int w, h;
  } cases[] = {
      {"png", ClaimingPNG(30000, 30000), 30000, 30000},
      {"jpeg", jpeg, 30000, 30000},
      {"gif", gif, 65535, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.data.size(), 8u << 10);
    auto size = Probe(c.data);
    ASSERT_TRUE(size.has_value()) << size.error().message();
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
    auto got = Decode(c.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kTooLarge)) << got.error().message();
  }
  // Nothing near the 3.6 GB the pixels would take was ever touched.
  EXPECT_LT(MaxRSSKiB() - before, 64 * 1024);

  // The budget is the caller's: the same 300-pixel picture passes or not.
  const std::string small = *EncodePNG(PhotoLike(20, 15));
  EXPECT_TRUE(Decode(small, 300).has_value());
  auto over = Decode(small, 299);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kTooLarge));
}

TEST(PictureDecode, BrokenDataGivesAnErrorNotACrash) {
  testsupport::TempDir dir;
  const std::string src = WriteFile(dir.Join("src.png"), *EncodePNG(Mixed()));
  RunTool(kConvert, {src, "JPEG:" + dir.Join("a.jpg")});
  RunTool(kConvert, {src, "GIF:" + dir.Join("a.gif")});
  RunTool(kConvert, {src, "WEBP:" + dir.Join("a.webp")});
  const std::string files[] = {src, dir.Join("a.jpg"), dir.Join("a.gif"), dir.Join("a.webp")};
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string whole = ReadAll(f);
    ASSERT_TRUE(Decode(whole).has_value());
    // Cut short anywhere, and with bytes overwritten: an error or a
    // picture, never a crash (some decoders fill in what is missing).
    for (size_t cut = 0; cut < whole.size(); cut += std::max<size_t>(1, whole.size() / 40)) {
      auto r = Decode(whole.substr(0, cut));
      if (r) {
        EXPECT_EQ(r->rgba.size(), static_cast<size_t>(r->width) * r->height * 4);
      }
      std::string bad = whole;
      for (size_t i = cut; i < bad.size(); i += 7) bad[i] = static_cast<char>(bad[i] ^ 0x5A);
      auto b = Decode(bad);
      if (b) {
        EXPECT_EQ(b->rgba.size(), static_cast<size_t>(b->width) * b->height * 4);
      }
    }
    // Half a PNG or WebP is missing pixels: refused.
    if (f == src || f.ends_with(".webp")) {
      EXPECT_FALSE(Decode(whole.substr(0, whole.size() / 2)).has_value());
    }
  }
  EXPECT_FALSE(Decode("").has_value());
  EXPECT_FALSE(Decode("hello, this is not a picture").has_value());
  EXPECT_FALSE(Probe(std::string("\x89PNG\r\n\x1a\n", 8)).has_value());
  // A header with a zero side.
  auto zero = Decode(ClaimingPNG(0, 10));
  EXPECT_FALSE(zero.has_value());
}

}  // namespace
}  // namespace quenlor::picture
