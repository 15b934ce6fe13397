#include "agent/internal/voice/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/voice/standins.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/child_output.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standins::ArchiveEntry;
using standins::FileServer;
using standins::MakeArchive;
using standins::PackEntries;
using standins::PackOverride;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using Type = ArchiveEntry::Type;

std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// Every file below root, relative and sorted.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) out.insert(fs::relative(it->path(), root).generic_string());
  return out;
}

ModelPack Pack(const std::string& name) {
  for (const ModelPack& p : Packs())
    if (p.name == name) return p;
  ADD_FAILURE() << "no pack " << name;
  return {};
}

void WriteScript(const std::string& path, const std::string& body) {
  ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Join("voice");
    ASSERT_TRUE(server_.ok());
  }

  // Serves an archive per pack and points the pack table at them.
  void ServePacks(const std::map<std::string, std::string>& archives) {
    std::vector<PackOverride> list;
    for (const auto& [name, archive] : archives) list.push_back(standins::ServePack(server_, name, archive));
    const std::string file = tmp_.Join("packs.json");
    ASSERT_TRUE(standins::WritePacksFile(file, list));
    packs_env_.emplace("QUENLOR_VOICE_PACKS", file);
  }

  static std::map<std::string, std::string> GoodArchives() {
    std::map<std::string, std::string> out;
    for (const ModelPack& p : Packs()) out[p.name] = MakeArchive(PackEntries(p));
    return out;
  }

  // A stand-in npm first on PATH; its script body runs in the voice folder.
  void FakeNpm(const std::string& body) {
    const std::string bin = tmp_.Join("bin");
    ASSERT_TRUE(base::MkdirAll(bin, 0755));
    WriteScript(bin + "/npm", body);
    path_env_.emplace("PATH", bin + ":" + base::Getenv("PATH"));
  }

  // An npm that puts the engine's package.json where npm would.
  void FakeGoodNpm() {
    FakeNpm("mkdir -p node_modules/sherpa-onnx-node && echo '{}' > node_modules/sherpa-onnx-node/package.json\n");
  }

  struct Step {
    std::string text;
    double fraction;
  };
  StepFn Recorder() {
    return [this](std::string_view text, double f) { steps_.push_back({std::string(text), f}); };
  }

  TempDir tmp_;
  std::string dir_;
  FileServer server_;
  std::optional<ScopedEnv> packs_env_, path_env_;
  std::vector<Step> steps_;
  base::Stop stop_;
};

// --- the complete set-up ---

TEST_F(SetupTest, InstalledNeedsMarkerVersionOnePackFilesAndEngine) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    bool want;
  };
  const std::vector<Case> cases = {
      {"complete", [](const std::string&) {}, true},
      {"marker version 2",
       [](const std::string& d) { base::WriteFileAtomic(d + "/installed.json", R"({"version":2})"); }, false},
      {"marker not JSON", [](const std::string& d) { base::WriteFileAtomic(d + "/installed.json", "{version"); },
       false},
      {"no marker", [](const std::string& d) { fs::remove(d + "/installed.json"); }, false},
      {"pack file missing", [](const std::string& d) { fs::remove(d + "/parakeet/joiner.int8.onnx"); }, false},
      {"engine missing", [](const std::string& d) { fs::remove_all(d + "/node_modules"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string d = t.path();
    ASSERT_TRUE(base::WriteFileAtomic(d + "/installed.json", R"({"version":1})"));
    for (const ModelPack& p : Packs())
      for (const std::string& f : p.files) t.Write(p.name + "/" + f, "x");
    t.Write("node_modules/sherpa-onnx-node/package.json", "{}");
    c.spoil(d);
    EXPECT_EQ(Installed(d), c.want);
  }
}

TEST(SetupPaths, DefaultDirAndDownloadSize) {
  {
    ScopedEnv unset("QUENLOR_VOICE_DIR", nullptr);
    EXPECT_EQ(DefaultDir(), base::Getenv("XDG_CONFIG_HOME") + "/quenlor/toolchain/voice");
  }
  {
    ScopedEnv empty("QUENLOR_VOICE_DIR", "");
    EXPECT_EQ(DefaultDir(), base::Getenv("XDG_CONFIG_HOME") + "/quenlor/toolchain/voice");
  }
  ScopedEnv set("QUENLOR_VOICE_DIR", "/srv/voices");
  EXPECT_EQ(DefaultDir(), "/srv/voices");
  EXPECT_EQ(DownloadBytes(), 879040959);
  EXPECT_EQ(DownloadBytes() >> 20, 838);
}

// --- the tool search ---

TEST(SetupLookTool, SearchesTheLastPathFolderByFolder) {
  TempDir t;
  const std::string a = t.path() + "/a", b = t.path() + "/b";
  const std::string toolchain = base::Getenv("XDG_CONFIG_HOME") + "/quenlor/toolchain/node/bin";
  t.Write("a/only-a", "");
  t.Write("b/only-a", "");
  t.Write("b/in-b", "");
  fs::create_directories(a + "/in-b");  // a folder of that name does not count
  t.Write("a/both", "");
  ScopedEnv path("PATH", a + ":" + b);

  struct Case {
    const char* tool;
    bool with_toolchain;
    std::string want;  // the path found, or the error text
    bool found;
  };
  const std::vector<Case> cases = {
      {"only-a", false, a + "/only-a", true},
      {"in-b", false, b + "/in-b", true},
      {"nosuch", false, "nosuch isn't installed on this computer", false},
      // The toolchain's PATH comes after the agent's and puts its folders first.
      {"both", true, toolchain + "/both", true},
      {"only-a", true, a + "/only-a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.with_toolchain ? " with the toolchain" : ""));
    if (c.with_toolchain) {
      ASSERT_TRUE(base::MkdirAll(toolchain, 0755));
      ASSERT_TRUE(base::WriteFileAtomic(toolchain + "/both", "", 0755));
    }
    std::vector<std::string> env;
    auto got = LookTool(c.tool, &env);
    if (c.found) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    std::vector<std::string> paths;
    for (const std::string& e : env)
      if (base::HasPrefix(e, "PATH=")) paths.push_back(e);
    ASSERT_EQ(paths.size(), 1u) << "the environment to start the tool with has one PATH";
    if (c.with_toolchain) {
      EXPECT_TRUE(base::HasPrefix(paths[0], "PATH=" + toolchain + ":")) << paths[0];
      EXPECT_TRUE(base::HasSuffix(paths[0], ":" + a + ":" + b)) << paths[0];
    } else {
      EXPECT_EQ(paths[0], "PATH=" + a + ":" + b);
    }
  }
}

TEST(SetupLookTool, AgreesWithTheChildWhenTheAgentHasTwoPathEntries) {
  // A parent may start the agent with PATH twice; the tool started with the
  // environment LookTool gives reads the first, and so must the search.
  TempDir t;
  for (const char* folder : {"first", "second"}) {
    t.Write(std::string(folder) + "/tool", "#!/bin/sh\necho \"$0\"\n");
    ASSERT_EQ(::chmod(t.Join(std::string(folder) + "/tool").c_str(), 0755), 0);
  }
  ASSERT_TRUE(base::MkdirAll(t.Join("config"), 0700));  // no toolchain in it
  std::vector<std::string> env;
  base::Result<std::string> got = base::Fail("not looked up");
  {
    testsupport::ScopedEnviron own({"PATH=" + t.Join("first"), "XDG_CONFIG_HOME=" + t.Join("config"),
                                    "PATH=" + t.Join("second")});
    got = LookTool("tool", &env);
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, t.Join("first/tool"));

  EXPECT_EQ(testsupport::ChildOutput("tool", {}, env), *got);
}

// --- the whole set-up against the stand-ins, with the real npm ---

TEST_F(SetupTest, RunInstallSetsUpEngineAndPacksWithRealNpm) {
  const std::string pkg = tmp_.Join("engine");
  tmp_.Write("engine/package.json", R"({"name":"sherpa-onnx-node","version":"2.0.3","main":"index.js"})");
  tmp_.Write("engine/index.js", "module.exports = { standIn: true };\n");
  auto registry = standins::NpmRegistry::Start(pkg);
  ASSERT_TRUE(registry) << registry.error().message();
  ScopedEnv reg("npm_config_registry", (*registry)->URL());
  ScopedEnv cache("npm_config_cache", tmp_.Join("npm-cache"));
  ScopedEnv notifier("npm_config_update_notifier", "false");
  ASSERT_TRUE(standins::ServeAllPacks(server_, tmp_.Join("packs.json")));
  ScopedEnv packs("QUENLOR_VOICE_PACKS", tmp_.Join("packs.json"));

  auto ok = RunInstall(dir_, Recorder(), stop_);
  ASSERT_TRUE(ok) << ok.error().message();

  EXPECT_TRUE(Installed(dir_));
  // npm records the engine in the package.json the set-up wrote.
  auto manifest = base::ParseJSON(Slurp(dir_ + "/package.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(base::GetString(*manifest, "name"), "quenlor-voice");
  EXPECT_EQ(base::GetBool(*manifest, "private"), true);
  EXPECT_EQ(Slurp(dir_ + "/installed.json"), R"({"version":1})");
  EXPECT_EQ(Slurp(dir_ + "/node_modules/sherpa-onnx-node/index.js"), "module.exports = { standIn: true };\n");
  for (const ModelPack& p : Packs()) {
    SCOPED_TRACE(p.name);
    std::set<std::string> want;
    for (const std::string& f : p.files) {
      want.insert(f);
      EXPECT_EQ(Slurp(dir_ + "/" + p.name + "/" + f), p.name + "/" + f + "\n");
    }
    EXPECT_EQ(FilesUnder(dir_ + "/" + p.name), want);
    EXPECT_FALSE(fs::exists(dir_ + "/." + p.name + ".partial"));
  }
  EXPECT_GE((*registry)->server().Requests("/sherpa-onnx-node"), 1u);

  ASSERT_GE(steps_.size(), 3u);
  EXPECT_EQ(steps_.front().text, "Getting the speech engine");
  EXPECT_EQ(steps_.front().fraction, 0);
  std::vector<std::string> order;
  for (size_t i = 0; i < steps_.size(); i++) {
    if (order.empty() || order.back() != steps_[i].text) order.push_back(steps_[i].text);
    if (i > 0) {
      EXPECT_GT(steps_[i].fraction, steps_[i - 1].fraction) << "step " << i;
    }
    EXPECT_LE(steps_[i].fraction, 1.0);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Getting the speech engine", "Getting the voice",
                                             "Getting the listening model"}));
}

// --- one pack's failures ---

TEST_F(SetupTest, FetchPackFailuresLeaveNothingBehind) {
  ModelPack kokoro = Pack("kokoro");
  const std::string& pre = kokoro.prefix;
  auto good = PackEntries(kokoro);
  auto without = [&](const std::string& file) {
    std::vector<ArchiveEntry> out;
    for (const auto& e : good)
      if (e.name != pre + file) out.push_back(e);
    return out;
  };
  auto with = [&](std::vector<ArchiveEntry> entries, ArchiveEntry extra) {
    entries.push_back(std::move(extra));
    return entries;
  };
  const std::string archive = MakeArchive(good);
  std::string corrupt = archive;
  for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 16; i++) corrupt[i] ^= 0x5a;
  // The stream's own checksum sits in its last bytes, after everything tar reads.
  std::string bad_crc = archive;
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  const std::string wrong_sum = std::string(64, '0');

  struct Case {
    const char* name;
    std::string body;
    std::function<void(FileServer&, const std::string& path, const std::string& body)> serve;
    std::string sha256;  // "" for the body's own digest
    std::string want;    // the whole error text; a trailing '*' matches a prefix
  };
  auto whole = [](FileServer& s, const std::string& p, const std::string& b) { s.Serve(p, b); };
  const std::vector<Case> cases = {
      {"one listed file missing", MakeArchive(without("voices.bin")), whole, "", "unpack kokoro: 4 of 5 files found"},
      {"listed name as a symbolic link",
       MakeArchive(with(without("LICENSE"), {pre + "LICENSE", "tokens.txt", Type::kSymlink})), whole, "",
       "unpack kokoro: 4 of 5 files found"},
      {"listed name as a hard link",
       MakeArchive(with(without("LICENSE"), {pre + "LICENSE", pre + "tokens.txt", Type::kHardlink})), whole, "",
       "unpack kokoro: 4 of 5 files found"},
      {"listed name as a folder", MakeArchive(with(without("LICENSE"), {pre + "LICENSE", "", Type::kFolder})), whole,
       "", "unpack kokoro: 4 of 5 files found"},
      {"listed name only below a subfolder", MakeArchive(with(without("LICENSE"), {pre + "x/LICENSE", "l"})), whole, "",
       "unpack kokoro: 4 of 5 files found"},
      {"HTTP 404", archive, [](FileServer& s, const std::string& p, const std::string& b) { s.Serve(p, b, 404); }, "",
       "download kokoro: HTTP 404"},
      {"wrong digest", archive, whole, wrong_sum,
       "download kokoro: checksum mismatch (got " + base::HexEncode(base::Sha256(archive)) + ")"},
      {"corrupt bzip2", corrupt, whole, "", "unpack kokoro: *"},
      {"bzip2 checksum wrong after the tar end", bad_crc, whole, "", "unpack kokoro: bzip2 data is corrupt"},
      {"not an archive", "hello, this is not bzip2", whole, "", "unpack kokoro: *"},
      {"body cut short", archive,
       [](FileServer& s, const std::string& p, const std::string& b) { s.Cut(p, b, b.size() / 2); }, "",
       "download kokoro: *"},
      {"body cut after the archive's end", archive + std::string(4096, '\0'),
       [](FileServer& s, const std::string& p, const std::string& b) { s.Cut(p, b, b.size() - 100); }, "",
       "download kokoro: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string dir = t.path();
    // An earlier, complete pack stays unless a verified one replaces it.
    t.Write("kokoro/model.onnx", "old");
    ModelPack pack = kokoro;
    const std::string path = std::string("/case-") + std::to_string(&c - cases.data()) + ".tar.bz2";
    c.serve(server_, path, c.body);
    pack.url = server_.URL(path);
    pack.sha256 = c.sha256.empty() ? base::HexEncode(base::Sha256(c.body)) : c.sha256;
    pack.size = static_cast<int64_t>(c.body.size());

    auto got = FetchPack(pack, dir, nullptr, stop_);
    ASSERT_FALSE(got);
    if (c.want.back() == '*') {
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want.substr(0, c.want.size() - 1))) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(FilesUnder(dir), std::set<std::string>{"kokoro/model.onnx"});
    EXPECT_EQ(Slurp(dir + "/kokoro/model.onnx"), "old");
    EXPECT_EQ(base::ListNames(dir), (std::vector<std::string>{"kokoro"})) << "no work folder is left";
  }
}

TEST_F(SetupTest, FetchPackWritesOnlyListedFilesInsideItsFolder) {
  ModelPack kokoro = Pack("kokoro");
  const std::string& pre = kokoro.prefix;
  TempDir outside;
  std::vector<ArchiveEntry> entries = PackEntries(kokoro);
  // After the real entries, names that would land elsewhere or overwrite them.
  const std::vector<ArchiveEntry> hostile = {
      {"evil.txt", "outside the prefix"},
      {pre + "../escape.txt", "up and out"},
      {pre + "../" + pre + "model.onnx", "back in by a detour"},
      {outside.path() + "/absolute.txt", "absolute"},
      {"/" + pre + "tokens.txt", "absolute, with a listed name"},
      {pre + "extra.bin", "not listed"},
      {pre + "sub/model.onnx", "listed base name in a subfolder"},
      {pre + "link", outside.path(), Type::kSymlink},
  };
  entries.insert(entries.end(), hostile.begin(), hostile.end());
  entries.push_back({"./" + pre + "/LICENSE", "a dot element and a doubled slash are cleaned"});
  const std::string archive = MakeArchive(entries);

  // The archive really holds those names as written.
  base::Command list;
  list.program = "tar";
  list.args = {"-tjf", "-"};
  auto listing = base::RunCapture(list, {.timeout = 30s, .input = archive});
  ASSERT_TRUE(listing && listing->status.ok());
  EXPECT_NE(listing->out.find(pre + "../escape.txt"), std::string::npos) << listing->out;

  server_.Serve("/kokoro.tar.bz2", archive);
  kokoro.url = server_.URL("/kokoro.tar.bz2");
  kokoro.sha256 = base::HexEncode(base::Sha256(archive));
  std::vector<int64_t> progress;
  auto ok = FetchPack(
      kokoro, dir_, [&](int64_t n) { progress.push_back(n); }, stop_);
  ASSERT_TRUE(ok) << ok.error().message();

  std::set<std::string> want;
  for (const std::string& f : kokoro.files) want.insert("kokoro/" + f);
  EXPECT_EQ(FilesUnder(dir_), want);
  EXPECT_EQ(FilesUnder(outside.path()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(tmp_.Join("escape.txt")));
  EXPECT_FALSE(fs::exists(dir_ + "/escape.txt"));
  EXPECT_EQ(Slurp(dir_ + "/kokoro/model.onnx"), "kokoro/model.onnx\n");
  EXPECT_EQ(Slurp(dir_ + "/kokoro/tokens.txt"), "kokoro/tokens.txt\n");
  EXPECT_EQ(Slurp(dir_ + "/kokoro/LICENSE"), "a dot element and a doubled slash are cleaned");
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front(), 0);
  EXPECT_LE(progress.back(), static_cast<int64_t>(archive.size()));
}

TEST_F(SetupTest, LargePackStreamsWithThrottledProgress) {
  // Bigger than what the download may run ahead of the unpacking, so the
  // transfer waits for room; slow enough to bzip2 that progress repeats.
  ModelPack kokoro = Pack("kokoro");
  std::string model(12u << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : model) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::vector<ArchiveEntry> entries = PackEntries(kokoro);
  entries[0].content = model;
  const std::string archive = MakeArchive(entries);
  server_.Serve("/big.tar.bz2", archive);
  kokoro.url = server_.URL("/big.tar.bz2");
  kokoro.sha256 = base::HexEncode(base::Sha256(archive));

  std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> calls;
  auto ok = FetchPack(
      kokoro, dir_, [&](int64_t n) { calls.emplace_back(std::chrono::steady_clock::now(), n); }, stop_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(base::Sha256(Slurp(dir_ + "/kokoro/model.onnx")), base::Sha256(model));
  ASSERT_GE(calls.size(), 2u);
  for (size_t i = 1; i < calls.size(); i++) {
    EXPECT_GT(calls[i].first - calls[i - 1].first, 250ms) << "call " << i;
    EXPECT_GT(calls[i].second, calls[i - 1].second) << "call " << i;
  }
  EXPECT_LE(calls.back().second, static_cast<int64_t>(archive.size()));
}

TEST_F(SetupTest, StalledDownloadFailsWithinTheStallSetting) {
  ScopedEnv stall("QUENLOR_VOICE_STALL_SECONDS", "1");
  ModelPack kokoro = Pack("kokoro");
  const std::string archive = MakeArchive(PackEntries(kokoro));
  struct Case {
    const char* name;
    size_t at;  // bytes sent before the server goes quiet
  };
  for (const Case& c : {Case{"before the first byte", 0}, Case{"mid-body", archive.size() / 2}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    server_.Stall("/stall.tar.bz2", archive, c.at);
    kokoro.url = server_.URL("/stall.tar.bz2");
    auto start = std::chrono::steady_clock::now();
    auto got = FetchPack(kokoro, t.path(), nullptr, stop_);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "download kokoro: nothing received for 1s");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(base::ListNames(t.path()), std::vector<std::string>{});
  }
}

TEST_F(SetupTest, RaisedStopEndsDownloadAndNpmPromptly) {
  // The stall limit is far away: only the stop can end these.
  ModelPack kokoro = Pack("kokoro");
  const std::string archive = MakeArchive(PackEntries(kokoro));
  server_.Stall("/stall.tar.bz2", archive, archive.size() / 2);
  ServePacks({{"kokoro", archive}, {"parakeet", archive}});
  server_.Stall("/kokoro.tar.bz2", archive, archive.size() / 2);
  const std::string started = tmp_.Join("npm-started");
  struct Case {
    const char* name;
    std::string npm;  // the stand-in npm's script
    std::function<bool()> busy;
  };
  const std::vector<Case> cases = {
      {"while downloading",
       "mkdir -p node_modules/sherpa-onnx-node && echo '{}' > node_modules/sherpa-onnx-node/package.json\n",
       [&] { return server_.Requests("/kokoro.tar.bz2") > 0; }},
      {"while npm runs", "touch " + started + "\nexec sleep 600\n", [&] { return fs::exists(started); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeNpm(c.npm);
    base::Stop stop;
    base::Status got;
    std::thread run([&] { got = RunInstall(t.path() + "/voice", nullptr, stop); });
    ASSERT_TRUE(testsupport::WaitUntil(c.busy, 20s));
    auto raised = std::chrono::steady_clock::now();
    stop.Raise();
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 5s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kCanceled)) << got.error().message();
    EXPECT_FALSE(fs::exists(t.path() + "/voice/installed.json"));
    EXPECT_FALSE(fs::exists(t.path() + "/voice/.kokoro.partial"));
    path_env_.reset();
  }
}

// --- the set-up's own failures ---

TEST_F(SetupTest, NpmFailureShowsTheEndOfItsOutput) {
  const std::string ascii = [] {
    std::string s;
    for (int i = 0; s.size() < 999; i++) s += "line " + std::to_string(i) + " of npm's complaint\n";
    s.resize(999);
    s.back() = '!';
    return s + "\n";  // 1000 bytes; the line feed at the end is trimmed away
  }();
  std::string euros = "a";
  while (euros.size() < 1000) euros += "€";  // 1 + 333 * 3 bytes: the cut falls inside a character
  std::string euro_tail;
  for (int i = 0; i < 133; i++) euro_tail += "€";

  struct Case {
    const char* name;
    std::optional<std::string> output;  // nullopt: no npm at all
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", ascii, "speech engine: npm install: exit status 1: …" + ascii.substr(999 - 400, 400)},
      {"cut inside a character", euros + "\n\n", "speech engine: npm install: exit status 1: …" + euro_tail},
      {"short output", std::string("  npm ERR! 404\n"), "speech engine: npm install: exit status 1: npm ERR! 404"},
      {"no npm", std::nullopt, "speech engine: npm isn't installed on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    if (c.output) {
      const std::string out = t.Write("npm-output", *c.output);
      // Half on standard output, the rest on standard error: both are shown, in order.
      FakeNpm("head -c 500 " + out + "\ntail -c +501 " + out + " >&2\nexit 1\n");
    } else {
      const std::string empty = t.path() + "/empty-bin";
      ASSERT_TRUE(base::MkdirAll(empty, 0755));
      path_env_.emplace("PATH", empty);
    }
    const std::string dir = t.path() + "/voice";
    auto got = RunInstall(dir, nullptr, stop_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(fs::exists(dir + "/installed.json"));
    if (c.output) {
      EXPECT_EQ(Slurp(dir + "/package.json"), "{\"name\":\"quenlor-voice\",\"private\":true}\n");
    }
    path_env_.reset();
  }
}

TEST_F(SetupTest, SetupAfterAFailedOneSucceeds) {
  FakeGoodNpm();
  auto archives = GoodArchives();
  ServePacks(archives);
  server_.Serve("/parakeet.tar.bz2", "gone", 404);
  // A package.json of the user's is kept as it is.
  tmp_.Write("voice/package.json", "{\"name\":\"mine\"}\n");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/installed.json", R"({"version":1})"));

  auto first = RunInstall(dir_, Recorder(), stop_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "download parakeet: HTTP 404");
  EXPECT_FALSE(fs::exists(dir_ + "/installed.json")) << "the marker goes first";
  EXPECT_FALSE(Installed(dir_));
  EXPECT_TRUE(fs::exists(dir_ + "/kokoro/model.onnx")) << "a completed pack stays";
  EXPECT_FALSE(fs::exists(dir_ + "/.parakeet.partial"));

  server_.Serve("/parakeet.tar.bz2", archives["parakeet"]);
  auto second = RunInstall(dir_, Recorder(), stop_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(Installed(dir_));
  EXPECT_EQ(Slurp(dir_ + "/package.json"), "{\"name\":\"mine\"}\n");
}

TEST_F(SetupTest, PacksFileOverridesOrFailsTheSetup) {
  const std::string file = tmp_.Join("packs.json");
  ScopedEnv env("QUENLOR_VOICE_PACKS", file);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want_error;              // after "voice packs file <path>: "; "" when it applies
  };
  const std::string sum(64, 'a');
  const std::vector<Case> cases = {
      {"overrides", R"({"parakeet":{"url":"http://127.0.0.1:9/p.tar.bz2","sha256":")" + sum + R"(","size":7}})", ""},
      {"missing file", std::nullopt, "open " + file + ": no such file or directory*"},
      {"not JSON", "{", "invalid JSON*"},
      {"not an object", "[]", "it isn't a JSON object"},
      {"unknown pack", R"({"piper":{}})", "unknown pack \"piper\""},
      {"bad digest", R"({"kokoro":{"sha256":"ABC"}})",
       "kokoro: sha256 must be 64 lower-case hexadecimal digits or empty"},
      {"bad size", R"({"kokoro":{"size":-1}})", "kokoro: size must be a whole number of bytes"},
      {"bad url", R"({"kokoro":{"url":"file:///etc/passwd"}})", "kokoro: url must be an http or https address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.content) {
      ASSERT_TRUE(base::WriteFileAtomic(file, *c.content));
    }
    auto packs = LoadPacks();
    if (c.want_error.empty()) {
      ASSERT_TRUE(packs) << packs.error().message();
      ASSERT_EQ(packs->size(), 2u);
      EXPECT_EQ((*packs)[0].url, Pack("kokoro").url);
      EXPECT_EQ((*packs)[1].url, "http://127.0.0.1:9/p.tar.bz2");
      EXPECT_EQ((*packs)[1].sha256, sum);
      EXPECT_EQ((*packs)[1].size, 7);
      EXPECT_EQ((*packs)[1].prefix, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/");
      EXPECT_EQ((*packs)[1].files.size(), 4u);
      continue;
    }
    ASSERT_FALSE(packs);
    const std::string want = "voice packs file " + file + ": " + c.want_error;
    if (want.back() == '*') {
      EXPECT_TRUE(base::HasPrefix(packs.error().message(), want.substr(0, want.size() - 1))) << packs.error().message();
    } else {
      EXPECT_EQ(packs.error().message(), want);
    }
    auto run = RunInstall(dir_, nullptr, stop_);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), packs.error().message()) << "a bad file ends the set-up before anything";
    EXPECT_FALSE(fs::exists(dir_));
  }
}

}  // namespace
}  // namespace quenlor::voice
