#include "pkg/picture/head.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/picture/picture_testutil.h"
#include "testsupport/tempdir.h"

namespace quenlor::picture {
namespace {

using picturetest::kConvert;
using picturetest::RunTool;

// Files as ImageMagick writes them: the header tells what the file is.
TEST(PictureHead, ReadsTheFormatSizeAndAlphaOfRealFiles) {
  testsupport::TempDir dir;
  const std::string src = dir.Join("src.png");
  {
    auto png = EncodePNG(picturetest::PhotoLike(41, 29));
    ASSERT_TRUE(png.has_value());
    dir.Write("src.png", *png);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;  ///< after the source, before the output
    std::string out;
    Format format;
    bool alpha;
  } cases[] = {
      {"RGBA png", {}, "PNG32:a.png", Format::kPNG, true},
      {"RGB png", {"-alpha", "off"}, "PNG24:b.png", Format::kPNG, false},
      {"grey png", {"-alpha", "off", "-colorspace", "Gray", "-define", "png:color-type=0"}, "PNG:c.png", Format::kPNG, false},
      {"grey and alpha png", {"-colorspace", "Gray", "-define", "png:color-type=4"}, "PNG:d.png", Format::kPNG, true},
      {"palette png", {"-alpha", "off"}, "PNG8:e.png", Format::kPNG, false},
      {"jpeg", {"-quality", "90"}, "JPEG:f.jpg", Format::kJPEG, false},
      {"progressive jpeg", {"-interlace", "JPEG"}, "JPEG:g.jpg", Format::kJPEG, false},
      {"jpeg with a comment before its frame", {"-set", "comment", "a comment"}, "JPEG:h.jpg", Format::kJPEG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{src};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string path = dir.Join(c.out.substr(c.out.find(':') + 1));
    args.push_back(c.out.substr(0, c.out.find(':') + 1) + path);
    RunTool(kConvert, args);
    auto data = base::ReadFile(path);
    ASSERT_TRUE(data.has_value());
    auto head = ReadHead(*data);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->format, c.format);
    EXPECT_EQ(head->width, 41);
    EXPECT_EQ(head->height, 29);
    EXPECT_EQ(head->alpha, c.alpha);
    EXPECT_EQ(IsPNG(*data), c.format == Format::kPNG);
  }
}

// Headers made by hand: what is cut short, out of order or something else.
TEST(PictureHead, RefusesWhatIsNoPNGOrJPEGHeader) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  // IHDR: length 13, type, 70000 x 3 (big-endian), depth 8, colour type 6.
  const std::string ihdr = std::string("\0\0\0\x0d", 4) + "IHDR" + std::string("\0\x01\x11\x70\0\0\0\x03\x08\x06", 10);
  // SOF0 of 640 x 480: length 17, precision 8, height, width.
  const std::string sof = std::string("\xff\xc0\0\x11\x08\x01\xe0\x02\x80", 9);
  const std::string app0 = std::string("\xff\xe0\0\x04\0\0", 6);
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    int64_t width = 0, height = 0;
  } cases[] = {
      {"a PNG header", sig + ihdr, true, 70000, 3},
      {"a PNG cut before its colour type", (sig + ihdr).substr(0, kPNGHeadBytes - 1), false},
      {"a PNG without IHDR first", sig + std::string("\0\0\0\x0d", 4) + "IDAT" + ihdr.substr(8), false},
      {"the signature alone", sig, false},
      {"a JPEG frame after an APP0 and fill bytes", std::string("\xff\xd8", 2) + app0 + "\xff\xff" + sof, true, 640, 480},
      {"a JPEG frame after a restart marker", std::string("\xff\xd8\xff\xd0", 4) + sof, true, 640, 480},
      {"a Huffman table is no frame", std::string("\xff\xd8", 2) + std::string("\xff\xc4\0\x11\x08\x01\xe0\x02\x80", 9),
       false},
      {"the image data before any frame", std::string("\xff\xd8\xff\xda\0\x02", 6) + sof, false},
      {"a JPEG frame cut short", std::string("\xff\xd8", 2) + sof.substr(0, 8), false},
      {"a segment too short to be one", std::string("\xff\xd8\xff\xe0\0\x01", 6) + sof, false},
      {"bytes that are no marker", std::string("\xff\xd8\x00\x00", 4) + sof, false},
      {"GIF", "GIF89a\x29\0\x1d\0", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = ReadHead(c.data);
    ASSERT_EQ(head.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(head->width, c.width);
    EXPECT_EQ(head->height, c.height);
    EXPECT_EQ(head->alpha, c.data[0] == '\x89');
  }
}

}  // namespace
}  // namespace quenlor::picture
