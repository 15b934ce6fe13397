#include "desktop/context/asset_request.h"

#include <gtest/gtest.h>

#include <memory>

#include "desktop/context/fixture_assets_test.h"
#include "pkg/base/file.h"
#include "testsupport/log_records.h"

namespace quenlor::desktop::context {
namespace {

std::string FixtureFile(const std::string& rel) {
  auto data = base::ReadFile(std::string(QUENLOR_FIXTURE_PAGE) + "/" + rel);
  EXPECT_TRUE(data) << rel;
  return data ? *data : "";
}

TEST(AnswerAssetRequest, NormalFormsAndFallbacks) {
  struct Case {
    const char* uri;
    const char* key;  // the table entry that answers
    const char* mime;
    std::vector<std::string> fallbacks;  // the debug lines, in order
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html", {}},
      {"", "/index.html", "text/html", {}},
      {"/index.html?pane=p1", "/index.html", "text/html", {}},
      {"/assets/app.css", "/assets/app.css", "text/css", {}},
      {"/assets%2Fapp.css", "/assets/app.css", "text/css", {}},
      {"/assets\\app.css", "/assets/app.css", "text/css", {}},
      {"/./assets//app.css/", "/assets/app.css", "text/css", {}},
      {"/assets/app.js", "/assets/app.js", "text/javascript", {}},
      {"/about", "/about.html", "text/html", {"Asset `/about` not found; fallback to /about.html"}},
      {"/docs/",
       "/docs/index.html",
       "text/html",
       {"Asset `/docs` not found; fallback to /docs.html", "Asset `/docs` not found; fallback to /docs/index.html"}},
      {"/fonts/",
       "/index.html",
       "text/html",
       {"Asset `/fonts` not found; fallback to /fonts.html", "Asset `/fonts` not found; fallback to /fonts/index.html",
        "Asset `/fonts` not found; fallback to /index.html"}},
      {"/tray/index.html",
       "/index.html",
       "text/html",
       {"Asset `/tray/index.html` not found; fallback to /tray/index.html.html",
        "Asset `/tray/index.html` not found; fallback to /tray/index.html/index.html",
        "Asset `/tray/index.html` not found; fallback to /index.html"}},
      {"/ASSETS/app.css",
       "/index.html",
       "text/html",
       {"Asset `/ASSETS/app.css` not found; fallback to /ASSETS/app.css.html",
        "Asset `/ASSETS/app.css` not found; fallback to /ASSETS/app.css/index.html",
        "Asset `/ASSETS/app.css` not found; fallback to /index.html"}},
      // ".." stays in the key: nothing climbs out of the table's folder.
      {"/assets/../about.html",
       "/index.html",
       "text/html",
       {"Asset `/assets/../about.html` not found; fallback to /assets/../about.html.html",
        "Asset `/assets/../about.html` not found; fallback to /assets/../about.html/index.html",
        "Asset `/assets/../about.html` not found; fallback to /index.html"}},
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt", "text/plain", {}},
      {"/caf%E9.txt",
       "/index.html",
       "text/html",
       {"Asset `/caf\xef\xbf\xbd.txt` not found; fallback to /caf\xef\xbf\xbd.txt.html",
        "Asset `/caf\xef\xbf\xbd.txt` not found; fallback to /caf\xef\xbf\xbd.txt/index.html",
        "Asset `/caf\xef\xbf\xbd.txt` not found; fallback to /index.html"}},
      // A "%" without two hex digits after it stands for itself; "+" is no blank.
      {"/100%+x",
       "/index.html",
       "text/html",
       {"Asset `/100%+x` not found; fallback to /100%+x.html",
        "Asset `/100%+x` not found; fallback to /100%+x/index.html",
        "Asset `/100%+x` not found; fallback to /index.html"}},
      {"/page-icon.svg", "/page-icon.svg", "image/svg+xml", {}},
      {"/fonts/fixture.woff2", "/fonts/fixture.woff2", "application/font-woff", {}},
      {"/fonts/OFL.txt", "/fonts/OFL.txt", "text/plain", {}},
      {"/sniffed.txt", "/sniffed.txt", "image/png", {}},
      {"/quenlor-mark.png", "/quenlor-mark.png", "image/png", {}},
      {"/data.json", "/data.json", "application/json", {}},
  };
  const AssetTable table = FixtureAssets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto records = std::make_shared<testsupport::LogRecords>();
    auto r = AnswerAssetRequest(table, c.uri, base::Logger(records));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->mime, c.mime);
    if (r->key != "/index.html") {
      EXPECT_EQ(r->bytes, FixtureFile(std::string(c.key).substr(1)));
    }
    std::vector<std::string> logged;
    for (const auto& e : records->Entries()) {
      EXPECT_EQ(e.level, base::Level::Debug);
      logged.push_back(e.msg);
    }
    EXPECT_EQ(logged, c.fallbacks);
  }
}

TEST(AnswerAssetRequest, HtmlIsAnsweredAsStoredWithInvalidUtf8Replaced) {
  auto r = AnswerAssetRequest(FixtureAssets(), "/", base::Logger());
  ASSERT_TRUE(r);
  std::string expected = FixtureFile("index.html");
  size_t bad = expected.find('\xff');
  ASSERT_NE(bad, std::string::npos);
  expected.replace(bad, 1, "\xef\xbf\xbd");
  EXPECT_EQ(r->bytes, expected);
}

TEST(AnswerAssetRequest, NoIndexMeansNotFound) {
  const AssetTable fixture = FixtureAssets();
  std::vector<AssetEntry> without_index;
  for (const AssetEntry& e : fixture.List())
    if (e.path != "/index.html") without_index.push_back(e);
  AssetTable table(without_index, {});
  ASSERT_TRUE(table.Get("/assets/app.css"));
  auto r = AnswerAssetRequest(table, "/b.css", base::Logger());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kAssetNotFound));
}

TEST(MediaType, SignaturesThenExtension) {
  struct Case {
    std::string bytes;
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "/x.bin", "image/png"},
      {"wOFF....", "/f", "application/font-woff"},
      {"wOF2....", "/f.txt", "application/font-woff"},
      {"  \n<!DOCTYPE html>", "/doc.txt", "text/html"},
      {"<html>", "/a.css", "text/html"},
      {"<!-- x --><svg/>", "/i.svg", "image/svg+xml"},
      {"<htmlx>", "/a.css", "text/css"},
      {"x", "/a.less", "text/css"},
      {"x", "/a.sass", "text/css"},
      {"x", "/a.styl", "text/css"},
      {"x", "/t.csv", "text/csv"},
      {"x", "/f.ico", "image/vnd.microsoft.icon"},
      {"x", "/m.mjs", "text/javascript"},
      {"x", "/d.jsonld", "application/ld+json"},
      {"x", "/v.mp4", "video/mp4"},
      {"x", "/r.rtf", "application/rtf"},
      {"x", "/b.bin", "application/octet-stream"},
      {"x", "/README", "text/html"},
      {"x", "/a.JS", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MediaType(c.bytes, c.path), c.mime);
  }
}

}  // namespace
}  // namespace quenlor::desktop::context
