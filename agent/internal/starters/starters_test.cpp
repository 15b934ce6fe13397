// The embedded starter packs against real folders: seeding once and never
// again, the user's own folders, interrupted writes, damaged packs, every
// pack a complete Expo app whose sources compile, and the runner game's
// rules played under node.
#include "agent/internal/starters/starters.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/starters/packfile.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::starters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

const std::vector<std::string> kNames = {"pemmy-run", "pinball", "photo-booth"};

std::string read(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : std::string("<missing>");
}

// Every file below folder with its bytes, paths relative and "/"-separated.
std::map<std::string, std::string> tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = read(e.path().string());
  return out;
}

struct Seeding {
  TempDir t;
  std::shared_ptr<testsupport::LogRecords> logs = std::make_shared<testsupport::LogRecords>();
  std::vector<std::string> readied;
  base::Status readyResult;
  std::string root() const { return t.Join("root"); }
  std::string state() const { return t.Join("config/starters-seeded.json"); }
  Seeded Run() {
    return Seed(root(), state(), [this](const std::string& p) {
      readied.push_back(p);
      return readyResult;
    }, base::Logger(logs));
  }
};

TEST(Starters, SeedWritesEachPackOnceInOrder) {
  Seeding s;
  auto first = s.Run();
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.written, 3);
  EXPECT_EQ(s.readied, (std::vector<std::string>{"/pemmy-run", "/pinball", "/photo-booth"}));
  auto packs = Packs();
  ASSERT_TRUE(packs);
  for (const Pack& p : *packs) {
    SCOPED_TRACE(p.Name);
    EXPECT_FALSE(base::FileExists(base::JoinPath(s.root() + "/" + p.Name, kPartialMarker)));
    auto files = tree(s.root() + "/" + p.Name);
    EXPECT_EQ(files.size(), p.Files.size());
    for (const Entry& e : p.Files) EXPECT_EQ(files[e.Path], p.Body.substr(e.Offset, e.Size)) << e.Path;
  }
  auto state = nlohmann::json::parse(read(s.state()));
  ASSERT_EQ(state.size(), 3u);
  for (const Pack& p : *packs) EXPECT_EQ(state[p.Name], p.Version);
  EXPECT_EQ(read(s.state()).substr(0, 4), "{\n  ");  // two-space indentation

  // A starter the user deleted stays deleted; nothing is written again.
  fs::remove_all(s.root() + "/pinball");
  const std::string before = read(s.state());
  s.readied.clear();
  auto again = s.Run();
  EXPECT_TRUE(again.status);
  EXPECT_EQ(again.written, 0);
  EXPECT_TRUE(s.readied.empty());
  EXPECT_FALSE(fs::exists(s.root() + "/pinball"));
  EXPECT_EQ(read(s.state()), before);
}

TEST(Starters, AStopEndsTheSeedingBeforeTheNextStarterAndKeepsWhatWasWritten) {
  Seeding s;
  base::Stop stop;
  // The first starter's git set-up raises the stop: the other two wait for the next start.
  auto first = Seed(s.root(), s.state(), [&](const std::string& p) {
    s.readied.push_back(p);
    stop.Raise();
    return base::Status();
  }, base::Logger(s.logs), &stop);
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.written, 1);
  EXPECT_EQ(s.readied, (std::vector<std::string>{"/pemmy-run"}));
  EXPECT_FALSE(fs::exists(s.root() + "/pinball"));
  auto state = nlohmann::json::parse(read(s.state()));
  EXPECT_EQ(state.size(), 1u);
  EXPECT_TRUE(state.contains("pemmy-run"));

  s.readied.clear();
  auto rest = s.Run();
  EXPECT_EQ(rest.written, 2);
  EXPECT_EQ(s.readied, (std::vector<std::string>{"/pinball", "/photo-booth"}));
}

TEST(Starters, SeedLeavesTheUsersFoldersAndRewritesInterruptedOnes) {
  struct Case {
    std::string name;
    std::function<void(Seeding&)> setup;
    int written;
    std::vector<std::string> readied;
    std::function<void(Seeding&)> check;
  } cases[] = {
      {"a folder of the user's own is recorded, never written",
       [](Seeding& s) { s.t.Write("root/pinball/mine.txt", "mine"); }, 2, {"/pemmy-run", "/photo-booth"},
       [](Seeding& s) {
         EXPECT_EQ(tree(s.root() + "/pinball"), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));
         EXPECT_TRUE(nlohmann::json::parse(read(s.state())).contains("pinball"));
       }},
      {"an interrupted write is done again over what is there",
       [](Seeding& s) {
         s.t.Write("root/pinball/.quenlor-starter-partial", "");
         s.t.Write("root/pinball/package.json", "half");
         s.t.Write("root/pinball/mine.txt", "mine");
       },
       3, {"/pemmy-run", "/pinball", "/photo-booth"},
       [](Seeding& s) {
         EXPECT_NE(read(s.root() + "/pinball/package.json").find("\"expo\""), std::string::npos);
         EXPECT_EQ(read(s.root() + "/pinball/mine.txt"), "mine");
         EXPECT_FALSE(fs::exists(s.root() + "/pinball/.quenlor-starter-partial"));
       }},
      {"a state file that does not parse counts as empty",
       [](Seeding& s) {
         s.t.Write("config/starters-seeded.json", "{not json");
         for (const auto& n : kNames) s.t.Write("root/" + n + "/x", "");
       },
       0, {},
       [](Seeding& s) { EXPECT_EQ(nlohmann::json::parse(read(s.state())).size(), 3u); }},
      {"a pack that cannot be written is logged and tried again next time",
       [](Seeding& s) {
         s.t.Write("root/pinball/.quenlor-starter-partial", "");
         s.t.Write("root/pinball/app", "a file where the routes folder goes");
       },
       2, {"/pemmy-run", "/photo-booth"},
       [](Seeding& s) {
         EXPECT_FALSE(nlohmann::json::parse(read(s.state())).contains("pinball"));
         auto warned = s.logs->Attrs("starter not written");
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0]["name"], "pinball");
         EXPECT_TRUE(fs::exists(s.root() + "/pinball/.quenlor-starter-partial"));
       }},
      {"a failed git set-up is logged and the pack still counts",
       [](Seeding& s) { s.readyResult = base::Fail("git is broken"); }, 3, {"/pemmy-run", "/pinball", "/photo-booth"},
       [](Seeding& s) {
         EXPECT_EQ(s.logs->Count(base::Level::Warn, "starter git setup failed"), 3);
         EXPECT_EQ(nlohmann::json::parse(read(s.state())).size(), 3u);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seeding s;
    c.setup(s);
    auto got = s.Run();
    EXPECT_TRUE(got.status);
    EXPECT_EQ(got.written, c.written);
    EXPECT_EQ(s.readied, c.readied);
    c.check(s);
  }
}

TEST(Starters, SeedReturnsAStateFileItCannotWrite) {
  Seeding s;
  s.t.Write("config", "a file where the folder goes");
  auto got = s.Run();
  EXPECT_EQ(got.written, 3);
  EXPECT_FALSE(got.status);
}

std::string packFile(const nlohmann::json& header, std::string_view body) {
  return *Gzip(EncodePack(header.dump(), body));
}

TEST(Starters, ReadPackRefusesDamagedPacks) {
  auto entry = [](const std::string& p, int o = 0, int n = 1) {
    return nlohmann::json{{"name", "x"}, {"files", {{{"p", p}, {"o", o}, {"n", n}}}}};
  };
  std::string raw = EncodePack(R"({"name":"x"})", "");
  struct Case {
    std::string file, want;
  } cases[] = {
      {packFile(entry("../up"), "b"), R"(bad file entry "../up")"},
      {packFile(entry("/abs"), "b"), R"(bad file entry "/abs")"},
      {packFile(entry("a\\b"), "b"), R"(bad file entry "a\\b")"},
      {packFile(entry("a//b"), "b"), R"(bad file entry "a//b")"},
      {packFile(entry("a/./b"), "b"), R"(bad file entry "a/./b")"},
      {packFile(entry("a/../b"), "b"), R"(bad file entry "a/../b")"},
      {packFile(entry("dir/"), "b"), R"(bad file entry "dir/")"},
      {packFile(entry(".."), "b"), R"(bad file entry "..")"},
      {packFile(entry(""), "b"), R"(bad file entry "")"},
      {packFile(entry("a", 1, 1), "b"), R"(bad file entry "a")"},
      {packFile(entry("a", -1, 1), "bb"), R"(bad file entry "a")"},
      {*Gzip("PK\x03\x04 not ours"), "not a starter pack"},
      {*Gzip("QNP"), "not a starter pack"},
      {*Gzip(raw.substr(0, raw.size() - 1)), "starter pack header cut short"},
  };
  for (const auto& c : cases) {
    auto got = ReadPack(c.file);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_FALSE(ReadPack("plain bytes, no gzip"));

  // Offsets in any order are fine as long as they stay inside the body.
  auto ok = ReadPack(packFile({{"name", "x"}, {"files", {{{"p", "b"}, {"o", 2}, {"n", 2}}, {{"p", "a/c"}, {"o", 0}, {"n", 2}}}}},
                              "AABB"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Files.size(), 2u);
}

TEST(Starters, WriteLeavesTheMarkerAndNoPackageJSONWhenItFails) {
  TempDir t;
  auto pack = ReadPack(packFile(
      {{"name", "x"}, {"files", {{{"p", "package.json"}, {"o", 0}, {"n", 2}}, {{"p", "src/a.js"}, {"o", 2}, {"n", 1}}}}},
      "{}a"));
  ASSERT_TRUE(pack);
  t.Write("proj/src", "a file where the folder goes");
  EXPECT_FALSE(Write(t.Join("proj"), *pack));
  EXPECT_TRUE(base::FileExists(t.Join("proj/.quenlor-starter-partial")));
  EXPECT_FALSE(base::FileExists(t.Join("proj/package.json")));  // written last, so never reached

  ::unlink(t.Join("proj/src").c_str());
  ASSERT_TRUE(Write(t.Join("proj"), *pack));
  EXPECT_EQ(tree(t.Join("proj")), (std::map<std::string, std::string>{{"package.json", "{}"}, {"src/a.js", "a"}}));
}

TEST(Starters, ExtractGivesThePackageJSON) {
  TempDir t;
  auto pj = Extract("pinball", t.Join("p"));
  ASSERT_TRUE(pj) << pj.error().message();
  EXPECT_EQ(*pj, read(t.Join("p/package.json")));
  auto deps = nlohmann::json::parse(*pj)["dependencies"];
  EXPECT_TRUE(deps["expo"].is_string());
  EXPECT_TRUE(deps["react-native"].is_string());

  auto none = Extract("nope", t.Join("q"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(no starter named "nope")");
  EXPECT_FALSE(fs::exists(t.Join("q")));
}

// Each pack is a complete Expo app, and none carries what the guide clean-up
// takes out of projects.
TEST(Starters, PacksAreCompleteExpoAppsWithoutGuideLeftovers) {
  TempDir t;
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& n : kNames) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(Extract(n, t.Join("root/" + n)));
    before[n] = tree(t.Join("root/" + n));
    for (const char* f : {"package.json", "app.json", "quenlor.json", "QUENLOR.md", "AGENTS.md", "CLAUDE.md",
                          "README.md", ".gitignore"})
      EXPECT_TRUE(before[n].contains(f)) << f;
    const appdetect::Info info = appdetect::At(t.Join("root/" + n));
    EXPECT_EQ(info.Type, "expo");
    ASSERT_TRUE(info.Dependencies.has_value());
    EXPECT_TRUE(info.Dependencies->contains("expo"));
    EXPECT_TRUE(info.Dependencies->contains("react-native"));
    // The entry module is in the pack, or comes with a dependency.
    if (!info.EntryPoint.starts_with("node_modules/")) {
      EXPECT_TRUE(before[n].contains(info.EntryPoint + ".js")) << info.EntryPoint;
    }
    auto app = nlohmann::json::parse(before[n]["app.json"], nullptr, false);
    EXPECT_EQ(app["expo"]["slug"], n);
    for (const auto& [path, bytes] : before[n]) EXPECT_TRUE(nlohmann::json::accept(bytes) || !path.ends_with(".json")) << path;
  }
  EXPECT_EQ(framework::Cleanup(t.Join("root"), nullptr), 0);
  for (const auto& n : kNames) EXPECT_EQ(tree(t.Join("root/" + n)), before[n]) << n;
}

// Every pack's JavaScript compiles as the app's bundler reads it (with JSX),
// so a starter never opens with a syntax error.
TEST(Starters, EveryPacksSourcesCompile) {
  const std::string esbuild = QUENLOR_ESBUILD;
  if (::access(esbuild.c_str(), X_OK) != 0) GTEST_SKIP() << "no esbuild at " << esbuild;
  TempDir t;
  for (const auto& n : kNames) {
    ASSERT_TRUE(Extract(n, t.Join(n)));
    for (const auto& [path, bytes] : tree(t.Join(n))) {
      if (!path.ends_with(".js")) continue;
      SCOPED_TRACE(n + "/" + path);
      base::Command c;
      c.program = esbuild;
      c.args = {t.Join(n + "/" + path), "--loader:.js=jsx", "--jsx=automatic", "--format=esm", "--log-level=error",
                "--outfile=" + t.Join("out.js")};
      auto out = base::RunCapture(c, 60s);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(out->status.ok()) << out->err << out->out;
    }
  }
}

// The runner game's rules: Pemmy jumps from the ground only and lands again,
// blocks come along the track, one hit ends the run and a tap starts anew.
TEST(Starters, TheRunnerGamePlaysUnderNode) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node on this machine";
  TempDir t;
  ASSERT_TRUE(Extract("pemmy-run", t.Join("game")));
  // The rules as a module of their own, since the project's package.json
  // does not make its files modules for node.
  t.Write("rules.mjs", read(t.Join("game/game.js")));
  t.Write("play.mjs", R"JS(
import assert from 'node:assert/strict';
import { PEMMY, TRACK, jump, newGame, points, step } from './rules.mjs';
const fixed = () => 0.5;
let g = newGame();
assert.equal(g.y, TRACK.ground);
g = jump(g);
assert.ok(g.vy < 0, 'a jump from the ground');
assert.equal(jump(step(g, fixed)).vy, step(g, fixed).vy, 'no jump in the air');
let top = g.y;
for (let i = 0; i < 60; i++) { g = step(g, fixed); top = Math.min(top, g.y); }
assert.ok(top < TRACK.ground - 2 * PEMMY.size, 'high enough to clear a block');
assert.equal(g.y, TRACK.ground, 'back on the ground');
g = newGame();
let steps = 0;
while (!g.over && steps < 10000) { g = step(g, fixed); steps++; }
assert.ok(g.over, 'a block that is never jumped ends the run');
assert.ok(points(g) > 0);
assert.equal(step(g, fixed), g, 'nothing moves once the run is over');
const again = jump(g);
assert.deepEqual(again, newGame(), 'a tap starts a new run');
console.log('played');
)JS");
  base::Command node;
  node.program = "node";
  node.args = {t.Join("play.mjs")};
  auto out = base::RunCapture(node, 60s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.ok()) << out->err;
  EXPECT_EQ(out->out, "played\n") << out->err;
}

}  // namespace
}  // namespace quenlor::starters
