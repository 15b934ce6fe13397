#include "pkg/base/strings.h"
#include "pkg/picture/picture.h"
#include "pkg/picture/picture_testutil.h"
#include "testsupport/tempdir.h"

namespace quenlor::picture {
namespace {

using namespace picturetest;

constexpr const char* kArt = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#1E6B52"/><stop offset="1" stop-color="#F97316" stop-opacity="0.5"/>
  </linearGradient></defs>
  <rect x="4" y="4" width="56" height="56" rx="12" fill="url(#g)"/>
  <path d="M16 44 L32 14 L48 44 Z" fill="#fff" stroke="#123456" stroke-width="3"/>
  <circle cx="32" cy="36" r="6" fill="none" stroke="red" stroke-width="2" transform="rotate(20 32 36)"/>
</svg>)svg";

// The same art stretched from a wide view box (the reference tool stretches
// only when the document says so).
constexpr const char* kWide = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-10 5 128 64" preserveAspectRatio="none">
  <ellipse cx="54" cy="37" rx="50" ry="20" fill="#3B82F6" stroke="#000" stroke-opacity="0.4" stroke-width="4"/>
  <path d="M0 5 Q 60 90 118 5" fill="none" stroke="#F43F5E" stroke-width="6" stroke-linecap="round"/>
</svg>)svg";

TEST(PictureSVG, MatchesRsvgConvert) {
  testsupport::TempDir dir;
  for (auto [doc, side] : {std::pair{kArt, 48}, std::pair{kArt, 181}, std::pair{kArt, 512}, std::pair{kWide, 150}}) {
    SCOPED_TRACE(side);
    const std::string path = WriteFile(dir.Join("art.svg"), doc);
    auto got = RasterSVG(doc, side);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const std::string png = dir.Join("ref.png");
    RunTool("rsvg-convert", {"-w", std::to_string(side), "-h", std::to_string(side), "-o", png, path});
    EXPECT_LE(MaxDiff(*got, ConvertDecode(png, side, side)), 1);
  }
}

// The view box fills the square, each axis scaled on its own and moved
// by the box's origin.
TEST(PictureSVG, ViewBoxMapsOntoTheSquare) {
  struct Case {
    const char* name;
    const char* viewBox;
    const char* shape;
    int x0, y0, x1, y1;  // the red part of a 100 px square
  } cases[] = {
      {"wide box", "0 0 200 100", R"svg(<rect x="100" y="0" width="100" height="100" fill="red"/>)svg", 50, 0, 100, 100},
      {"tall box", "0 0 10 40", R"svg(<rect x="0" y="0" width="10" height="10" fill="red"/>)svg", 0, 0, 100, 25},
      {"moved origin", "50 50 100 100", R"svg(<rect x="50" y="100" width="50" height="50" fill="red"/>)svg", 0, 50, 50, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"") + c.viewBox + "\">" +
                            c.shape + "</svg>";
    auto got = RasterSVG(doc, 100);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    for (int y = 0; y < 100; y++)
      for (int x = 0; x < 100; x++) {
        const bool red = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        ASSERT_EQ(got->At(x, y), (red ? Color{255, 0, 0, 255} : Color{0, 0, 0, 0})) << x << "," << y;
      }
  }
}

TEST(PictureSVG, ErrorsForMissingViewBoxAndBadDocuments) {
  const std::string needs = "the SVG needs a viewBox (e.g. viewBox=\"0 0 1024 1024\")";
  struct Case {
    const char* name;
    const char* doc;
    std::string want;  // the whole message, or its start when it ends with ": "
  } cases[] = {
      {"no view box", R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="9" height="9"/></svg>)svg", needs},
      {"zero width", R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 64"><rect width="9" height="9"/></svg>)svg", needs},
      {"negative height", R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 -5"/>)svg", needs},
      {"not XML", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 4 4\"><rect", "couldn't read the SVG: "},
      {"not SVG at all", "just some words", "couldn't read the SVG: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RasterSVG(c.doc, 64);
    ASSERT_FALSE(got.has_value());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want)) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// A document never makes the program read a file it names: a picture on
// disk referred to by a file: URL, by an absolute path or by a relative
// one draws nothing (and no text is pulled in), while the same picture
// as a data: URL does draw.
TEST(PictureSVG, LoadsNoExternalResources) {
  testsupport::TempDir dir;
  Image red = Image::New(8, 8);
  Fill(red, {255, 0, 0, 255});
  const std::string png = *EncodePNG(red);
  const std::string path = WriteFile(dir.Join("red.png"), png);
  WriteFile(dir.Join("words.txt"), "secret words");
  auto svg = [](const std::string& body) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
           "xmlns:xi=\"http://www.w3.org/2001/XInclude\" viewBox=\"0 0 8 8\">" +
           body + "</svg>";
  };
  auto image = [&](const std::string& href) {
    return svg("<image x=\"0\" y=\"0\" width=\"8\" height=\"8\" href=\"" + href + "\" xlink:href=\"" + href + "\"/>");
  };
  const std::string outside[] = {
      image("file://" + path),
      image(path),
      image("red.png"),
      image("file:///etc/passwd"),
      svg("<text x=\"0\" y=\"8\" font-size=\"8\"><xi:include href=\"file://" + dir.Join("words.txt") +
          "\" parse=\"text\"/></text>"),
      svg("<use href=\"file://" + dir.Join("other.svg") + "#r\" xlink:href=\"file://" + dir.Join("other.svg") + "#r\"/>"),
  };
  WriteFile(dir.Join("other.svg"), svg("<rect id=\"r\" width=\"8\" height=\"8\" fill=\"red\"/>"));
  for (const std::string& doc : outside) {
    SCOPED_TRACE(doc);
    auto got = RasterSVG(doc, 32);
    if (!got) continue;  // refusing the document is as good
    for (size_t i = 0; i < got->rgba.size(); i++) ASSERT_EQ(got->rgba[i], 0) << "drew something at byte " << i;
  }
  std::string b64(base::TrimSpace(RunTool("base64", {"-w0", path})));
  auto inlined = RasterSVG(image("data:image/png;base64," + b64), 32);
  ASSERT_TRUE(inlined.has_value()) << inlined.error().message();
  EXPECT_EQ(inlined->At(16, 16), (Color{255, 0, 0, 255}));
}

}  // namespace
}  // namespace quenlor::picture
