#include "desktop/context/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "desktop/context/asset_request.h"
#include "desktop/context/fixture_assets_test.h"
#include "desktop/page/page.h"
#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "testsupport/log_records.h"

namespace quenlor::desktop::context {
namespace {

Caller MainWindow() {
  Caller c;
  c.window = "main";
  return c;
}

TEST(GeneratedContext, FixedValues) {
  auto ctx = GeneratedContext(page::EmbeddedAssets());
  ASSERT_TRUE(ctx) << ctx.error().message();
  const Config& c = ctx->config;
  EXPECT_EQ(c.product_name, "Quenlor");
  EXPECT_EQ(c.version, "0.2.48");
  EXPECT_EQ(c.identifier, "dev.quenlor.desktop");
  EXPECT_FALSE(c.main_binary_name);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quenlor");
  EXPECT_EQ(w.width, 440);
  EXPECT_EQ(w.height, 620);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.x || w.y);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.drag_drop);
  EXPECT_FALSE(w.fullscreen || w.transparent || w.always_on_top || w.skip_taskbar || w.incognito);
  EXPECT_EQ(c.dev.dev_url.String(), "http://localhost:1420/");
  EXPECT_EQ(c.dev.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/quenlor-agent"});
  EXPECT_EQ(c.bundle.icons.front(), "icons/32x32.png");
  EXPECT_FALSE(c.security.freeze_prototype || c.security.asset_protocol || c.security.global_api_injected);
  EXPECT_EQ(c.plugins.size(), 1u);
  EXPECT_EQ(c.plugins["updater"]["endpoints"],
            nlohmann::json::array({"https://download.quenlor.dev/desktop/latest.json"}));

  EXPECT_EQ(ctx->package.name, "Quenlor");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 2, 48, "", ""}));
  EXPECT_EQ(ctx->package.package_name, "quenlor");
  EXPECT_EQ(ctx->package.description, "Quenlor desktop: runs the Quenlor agent on this computer");
  EXPECT_TRUE(ctx->access.Check("plugin:app|version", MainWindow()));
  EXPECT_FALSE(ctx->access.application_commands_governed);
}

TEST(GeneratedContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  auto ctx = GeneratedContext(FixtureAssets());
  ASSERT_TRUE(ctx);
  const std::string pubkey = ctx->config.plugins["updater"]["pubkey"];
  ASSERT_EQ(pubkey.size(), 152u);
  auto file = base::Base64Decode(pubkey);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);
  auto lines = base::Split(*file, '\n');
  ASSERT_EQ(lines.size(), 3u);  // two lines, each ended by a line feed
  EXPECT_EQ(lines[2], "");
  const std::string prefix = "untrusted comment: minisign public key: ";
  ASSERT_TRUE(base::HasPrefix(lines[0], prefix));
  const std::string key_id = lines[0].substr(prefix.size());
  ASSERT_EQ(key_id.size(), 16u);
  ASSERT_EQ(lines[1].size(), 56u);
  auto key = base::Base64Decode(lines[1]);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // The comment names the key id as the little-endian number the 8 bytes hold.
  std::string id_bytes = key->substr(2, 8);
  std::string reversed(id_bytes.rbegin(), id_bytes.rend());
  EXPECT_EQ(base::ToLower(key_id), base::HexEncode(reversed));
}

TEST(GeneratedContext, WindowIconFromTheProductMark) {
  struct Case {
    int system_size;
    int side;
  };
  for (Case c : {Case{0, 32}, Case{-3, 32}, Case{48, 48}}) {
    SCOPED_TRACE(c.system_size);
    auto ctx = GeneratedContext(page::EmbeddedAssets(), ContextOptions{.icon_size = c.system_size, .log = {}});
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(ctx->default_window_icon);
    EXPECT_EQ(ctx->default_window_icon->width, c.side);
    EXPECT_EQ(ctx->default_window_icon->height, c.side);
    EXPECT_EQ(ctx->default_window_icon->rgba.size(), static_cast<size_t>(c.side * c.side * 4));
  }
  // The fixture's mark is one opaque colour: every pixel keeps it.
  auto ctx = GeneratedContext(FixtureAssets());
  ASSERT_TRUE(ctx && ctx->default_window_icon);
  const std::string& px = ctx->default_window_icon->rgba;
  EXPECT_EQ(px.substr(0, 4), std::string("\x1f\x6f\x5c\xff", 4));
  EXPECT_EQ(px.substr(px.size() - 4), std::string("\x1f\x6f\x5c\xff", 4));
}

TEST(GeneratedContext, MissingMarkLeavesNoIconAndWarns) {
  const AssetTable fixture = FixtureAssets();
  std::vector<AssetEntry> entries;
  for (const AssetEntry& e : fixture.List())
    if (e.path != kProductMarkPath) entries.push_back(e);
  static const AssetEntry kBrokenMark[] = {{kProductMarkPath, "not brotli"}};
  for (AssetTable table : {AssetTable(entries, {}), AssetTable(kBrokenMark, {})}) {
    auto records = std::make_shared<testsupport::LogRecords>();
    auto ctx = GeneratedContext(std::move(table), ContextOptions{.icon_size = 0, .log = base::Logger(records)});
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->default_window_icon);
    auto all = records->Entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].level, base::Level::Warn);
    EXPECT_TRUE(
        base::HasPrefix(all[0].msg, "failed to load the default window icon from the application icon resource: "))
        << all[0].msg;
  }
}

TEST(ParseSemVer, Forms) {
  struct Case {
    const char* text;
    bool ok;
    SemVer want;
  };
  const Case cases[] = {
      {"0.2.48", true, {0, 2, 48, "", ""}},
      {"1.0.0-rc.1+build.7", true, {1, 0, 0, "rc.1", "build.7"}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"0.2", false, {}},
      {"0.2.48.1", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3+a..b", false, {}},
      {"1.0.0-01", false, {}},
      {"1.0.0-rc.01", false, {}},
      {"1.0.0-0", true, {1, 0, 0, "0", ""}},
      {"1.0.0-0a.010a", true, {1, 0, 0, "0a.010a", ""}},
      {"1.0.0+01", true, {1, 0, 0, "", "01"}},
      {"v1.2.3", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseSemVer(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
      EXPECT_EQ(v->String(), c.text);
    } else {
      EXPECT_EQ(v.error().message(), "invalid semantic version " + std::string(c.text));
    }
  }
}

// Each row's left side is below its right side; the order is checked both
// ways and against itself.
TEST(IsNewerVersion, Table) {
  EXPECT_TRUE(IsNewerVersion("0.2.49", "0.2.48"));
  EXPECT_TRUE(IsNewerVersion("0.2.48+b.10", "0.2.48+b.9"));
  EXPECT_FALSE(IsNewerVersion("0.2.48", "0.2.48"));
  EXPECT_FALSE(IsNewerVersion("0.2.47", "0.2.48"));
  EXPECT_FALSE(IsNewerVersion("v0.2.49", "0.2.48"));
  EXPECT_FALSE(IsNewerVersion("0.2.49", "soon"));
  EXPECT_FALSE(IsNewerVersion("", "0.2.48"));
}

TEST(CompareSemVer, Order) {
  const std::pair<const char*, const char*> lower[] = {
      {"0.2.48", "0.2.49"},
      {"0.2.49", "0.3.0"},
      {"0.9.9", "1.0.0"},
      {"1.2.9", "1.2.10"},
      {"1.2.0-rc.1", "1.2.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-1", "1.0.0-a"},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
      {"1.0.0", "1.0.0+build.1"},
      {"1.0.0+build.1", "1.0.0+build.2"},
      {"1.0.0-rc.1+zzz", "1.0.0-rc.2+aaa"},
      {"1.0.0+zzz", "1.0.1"},
      {"1.0.0+build.9", "1.0.0+build.10"},
      {"1.0.0+9", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.1"},
      {"1.0.0+007", "1.0.0+7"},
      {"1.0.0-rc.1", "1.0.0-rc.1+1"},
  };
  for (const auto& [lo, hi] : lower) {
    SCOPED_TRACE(std::string(lo) + " < " + hi);
    auto a = ParseSemVer(lo), b = ParseSemVer(hi);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_LT(CompareSemVer(*a, *b), 0);
    EXPECT_GT(CompareSemVer(*b, *a), 0);
    EXPECT_EQ(CompareSemVer(*a, *a), 0);
    EXPECT_EQ(CompareSemVer(*b, *b), 0);
  }
}

// Every file the page's document and style sheet name is in the table, the
// document declares the application's policy, and the mark is 256x256.
TEST(EmbeddedPage, FilesAgreeWithTheDocument) {
  const AssetTable table = page::EmbeddedAssets();
  std::set<std::string> paths;
  for (const AssetEntry& e : table.List()) paths.insert(std::string(e.path));
  const std::set<std::string> want = {"/index.html",
                                      "/assets/index.js",
                                      "/assets/index.css",
                                      "/page-icon.svg",
                                      "/template-logo.svg",
                                      "/quenlor-mark.png",
                                      "/fonts/roboto-slab-latin-600-normal.woff2",
                                      "/fonts/roboto-slab-latin-700-normal.woff2",
                                      "/fonts/pt-sans-narrow-latin-400-normal.woff2",
                                      "/fonts/pt-sans-narrow-latin-700-normal.woff2",
                                      "/fonts/aldrich-latin-400-normal.woff2",
                                      "/fonts/OFL-PTSansNarrow.txt",
                                      "/fonts/OFL-Aldrich.txt",
                                      "/fonts/LICENSE-RobotoSlab-Apache2.txt"};
  EXPECT_EQ(paths, want);

  auto html = table.Get("/index.html");
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kPagePolicy) + "\""),
            std::string::npos);
  auto css = table.Get("/assets/index.css");
  ASSERT_TRUE(css);
  for (const std::string& doc : {*html, *css}) {
    for (size_t at = 0; (at = doc.find_first_of("\"(", at)) != std::string::npos; ++at) {
      size_t end = doc.find_first_of("\")", at + 1);
      std::string ref = doc.substr(at + 1, end - at - 1);
      if (ref.size() > 1 && ref[0] == '/' && ref.find('.') != std::string::npos) {
        SCOPED_TRACE(ref);
        EXPECT_TRUE(table.Get(ref));
      }
    }
  }
  auto mark = AnswerAssetRequest(table, "/quenlor-mark.png", base::Logger());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->mime, "image/png");
  // The PNG header's width and height.
  EXPECT_EQ(mark->bytes.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8));

  auto script = table.Get("/assets/index.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(table.Hashes("/index.html"),
            std::vector<std::string>{"'sha256-" + base::Base64Encode(base::Sha256(*script)) + "'"});
}

}  // namespace
}  // namespace quenlor::desktop::context
