// Stored recordings against real folders: the files root from config.toml,
// the recording folders of a project, the path check, the list, read and
// reveal.
#include "desktop/recording/stored.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::recording {
namespace {

using Strings = std::vector<std::string>;

std::string Home() { return *base::HomeDir(); }

// The real path of a folder made in the test (the temp folder may lie
// behind a link).
std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  EXPECT_NE(::realpath(path.c_str(), buf), nullptr) << path;
  return buf;
}

void Link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

void Fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// A configuration folder, a files root, an application data folder and a
// folder outside both, with a Stored over them whose reveals are recorded.
struct Folders {
  Folders() {
    base::MkdirAll(dir.Join("cfg"));
    base::MkdirAll(dir.Join("root"));
    base::MkdirAll(dir.Join("data"));
    base::MkdirAll(dir.Join("outside"));
    root = Real(dir.Join("root"));
    SetRoot(root);
  }
  void SetRoot(const std::string& r) { dir.Write("cfg/config.toml", "[files]\nroot = '" + r + "'\n"); }
  Stored::Deps Deps() {
    return {.config_dir = [this] { return dir.Join("cfg"); },
            .app_data_dir = [this]() -> base::Result<std::string> {
              if (!app_data_ok) return base::Fail("no data folder");
              return dir.Join(data);
            },
            .reveal = [this](const std::string& path) -> base::Status {
              revealed.push_back(path);
              if (!reveal_error.empty()) return base::Fail(reveal_error);
              return base::Ok();
            }};
  }
  std::string App() const { return dir.Join("data/recordings"); }

  testsupport::TempDir dir;
  std::string root;
  std::string data = "data";
  bool app_data_ok = true;
  std::string reveal_error;
  Strings revealed;
};

TEST(FilesRoot, FromConfigToml) {
  struct Case {
    const char* what;
    std::optional<std::string> config;  // nullopt: no config.toml at all
    std::optional<std::string> want;    // nullopt: the home folder
  };
  const Case cases[] = {
      {"double-quoted, escapes", "[files]\nroot = \"C:\\\\Users\\\\me\"\n", "C:\\Users\\me"},
      {"single-quoted, literal", "[files]\nroot = 'C:\\Users\\me'\n", "C:\\Users\\me"},
      {"among other keys and tables", "a = 1\n[x]\nroot = '/no'\n[files]\nother = 'z'\nroot = '/srv/files'\n",
       "/srv/files"},
      {"dotted key", "files.root = '/srv/dotted'\n", "/srv/dotted"},
      {"inline table", "files = { root = '/srv/inline' }\n", "/srv/inline"},
      {"unquoted value is bad TOML", "[files]\nroot = /srv/files\n", std::nullopt},
      {"no files table", "root = '/srv/files'\n", std::nullopt},
      {"another table after files", "[files]\n[other]\nroot = '/srv/files'\n", std::nullopt},
      {"bad TOML elsewhere", "[files]\nroot = '/srv/files'\n[broken\n", std::nullopt},
      {"not a string", "[files]\nroot = 5\n", std::nullopt},
      {"empty string", "[files]\nroot = ''\n", std::nullopt},
      {"files is no table", "files = '/srv/files'\n", std::nullopt},
      {"no config.toml", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    if (c.config) dir.Write("config.toml", *c.config);
    EXPECT_EQ(files_root_from_config(dir.path()), c.want.value_or(Home())) << c.what;
  }
}

TEST(FilesRoot, ConfigThatIsNoRegularFileGivesTheHomeFolder) {
  // A FIFO must not hang the reader; a folder must not be taken for a file.
  testsupport::TempDir fifo, folder;
  Fifo(fifo.Join("config.toml"));
  ASSERT_TRUE(base::MkdirAll(folder.Join("config.toml")));
  EXPECT_EQ(files_root_from_config(fifo.path()), Home());
  EXPECT_EQ(files_root_from_config(folder.path()), Home());
}

TEST(RecordingNames, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"live-a", true},
      {"live--", true},
      {"live-Demo-2024-05-01T10-00-00Z", true},
      {"live-" + std::string(75, 'x'), true},   // 80 bytes
      {"live-" + std::string(76, 'x'), false},  // 81 bytes
      {"live-", false},
      {"", false},
      {"live_a", false},
      {"Live-a", false},
      {"xlive-a", false},
      {"live-a.b", false},
      {"live-a b", false},
      {"live-a/b", false},
      {"live-\xc3\xa4x", false},
      {std::string("live-a\0b", 8), false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_recording_name(name), want) << name;
}

TEST(RecordingFolders, ProjectInsideTheFilesRootThenTheApplications) {
  Folders f;
  base::MkdirAll(f.dir.Join("root/proj/sub"));
  base::MkdirAll(f.dir.Join("outside/proj"));
  f.dir.Write("root/afile", "x");
  Link(f.dir.Join("outside/proj"), f.dir.Join("root/out"));
  Link(f.dir.Join("root/proj"), f.dir.Join("root/inlink"));
  Link("proj/../../outside", f.dir.Join("root/relout"));
  base::MkdirAll(f.dir.Join("rootx/proj"));
  Link(f.dir.Join("rootx/proj"), f.dir.Join("root/sib"));
  Stored stored(f.Deps());
  const std::string proj = f.root + "/proj/recordings";
  struct Case {
    std::optional<std::string> project;
    Strings want;
  };
  const Case cases[] = {
      {std::nullopt, {f.App()}},
      {"proj", {proj, f.App()}},
      {"//\\/proj", {proj, f.App()}},
      {"proj/", {proj, f.App()}},
      {"./proj/./sub", {f.root + "/proj/sub/recordings", f.App()}},
      {"inlink", {proj, f.App()}},  // a link inside the root: its target
      {"proj/../proj", {f.App()}},
      {"../outside/proj", {f.App()}},
      {"proj/..", {f.App()}},
      {"/\\/", {f.App()}},
      {"", {f.App()}},
      {"missing", {f.App()}},
      {"afile", {f.App()}},
      {"out", {f.App()}},     // a link leading out of the root
      {"relout", {f.App()}},  // a relative link leading out
      {f.dir.Join("outside/proj"), {f.App()}},
      {"../rootx/proj", {f.App()}},
      {"sib", {f.App()}},  // a link to a sibling whose name extends the root's
  };
  for (const Case& c : cases) EXPECT_EQ(stored.recording_folders(c.project), c.want) << c.project.value_or("(none)");
  EXPECT_FALSE(base::FileExists(f.App())) << "the application's folder is not created";
}

TEST(RecordingFolders, RootBehindALinkAndNoApplicationFolder) {
  Folders f;
  base::MkdirAll(f.dir.Join("root/proj"));
  Link(f.root, f.dir.Join("rootlink"));
  f.SetRoot(f.dir.Join("rootlink"));
  f.app_data_ok = false;
  Stored stored(f.Deps());
  EXPECT_EQ(stored.recording_folders("proj"), Strings{f.root + "/proj/recordings"});
  EXPECT_EQ(stored.recording_folders(std::nullopt), Strings{});
  EXPECT_FALSE(stored.recordings_dir());
  f.SetRoot(f.dir.Join("no-such-root"));
  EXPECT_EQ(stored.recording_folders("proj"), Strings{});
}

TEST(CheckRecordingPath, AcceptsOnlyRecordingFilesInAcceptedFolders) {
  Folders f;
  const std::string demo = f.dir.Write("root/proj/recordings/live-demo1.json", "{}");
  const std::string deep = f.dir.Write("root/a/b/recordings/live-demo1.mp4", "v");
  const std::string app = f.dir.Write("data/recordings/live-demo1.mp4", "v");
  f.dir.Write("data/recordings/sub/recordings/live-demo1.mp4", "v");
  f.dir.Write("root/proj/records/live-demo1.json", "{}");
  f.dir.Write("root/proj/recordings/live-demo1.JSON", "{}");
  f.dir.Write("root/proj/recordings/live_demo1.json", "{}");
  f.dir.Write("root/proj/recordings/live-demo1.txt", "{}");
  f.dir.Write("root/recordingsx/live-demo1.json", "{}");
  f.dir.Write("outside/recordings/live-demo1.json", "{}");
  f.dir.Write("rootx/recordings/live-demo1.json", "{}");
  Link(f.dir.Join("outside/recordings/live-demo1.json"), f.dir.Join("root/proj/recordings/live-link.json"));
  Link(f.dir.Join("outside/recordings"), f.dir.Join("root/proj/lnk"));
  Link(demo, f.dir.Join("outside/live-in.json"));
  Link(f.dir.Join("root/proj"), f.dir.Join("outside/p"));
  Stored stored(f.Deps());
  struct Case {
    std::string path;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {demo, Real(demo)},
      {deep, Real(deep)},
      {app, Real(app)},
      {f.dir.Join("outside/live-in.json"), Real(demo)},  // judged by its target
      {f.dir.Join("outside/p/recordings/./live-demo1.json"), Real(demo)},
      {f.dir.Join("root/proj/recordings/live-missing.json"), std::nullopt},
      {f.dir.Join("root/proj/records/live-demo1.json"), std::nullopt},
      {f.dir.Join("root/proj/recordings/live-demo1.JSON"), std::nullopt},
      {f.dir.Join("root/proj/recordings/live_demo1.json"), std::nullopt},
      {f.dir.Join("root/proj/recordings/live-demo1.txt"), std::nullopt},
      {f.dir.Join("root/recordingsx/live-demo1.json"), std::nullopt},
      {f.dir.Join("outside/recordings/live-demo1.json"), std::nullopt},
      {f.dir.Join("rootx/recordings/live-demo1.json"), std::nullopt},     // beside the root, not in it
      {f.dir.Join("root/proj/recordings/live-link.json"), std::nullopt},  // a link out of the root
      {f.dir.Join("root/proj/lnk/live-demo1.json"), std::nullopt},        // a folder link out of it
      {f.dir.Join("data/recordings/sub/recordings/live-demo1.mp4"), std::nullopt},
      {f.dir.Join("root/proj/recordings"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = stored.check_recording_path(c.path);
    if (c.want) {
      EXPECT_EQ(got.value_or("refused: " + got.error().message()), *c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " accepted as " << *got;
      EXPECT_EQ(got.error().message(), kNotARecording) << c.path;
    }
  }
  // Without the application's folder its files are refused; the root's stay.
  f.app_data_ok = false;
  EXPECT_FALSE(stored.check_recording_path(app));
  EXPECT_TRUE(stored.check_recording_path(demo));
}

TEST(RecordingList, SummariesFromBothFoldersNewestFirst) {
  Folders f;
  base::MkdirAll(f.dir.Join("root/proj"));
  const std::string proj = f.root + "/proj/recordings";
  auto meta = [](nlohmann::ordered_json j) { return j.dump(2); };
  f.dir.Write("root/proj/recordings/live-b.json", meta({{"durationMs", 18446744073709551615u},
                                                        {"error", nullptr},
                                                        {"name", "something-else"},
                                                        {"startedAt", "2024-05-02T10:00:00Z"},
                                                        {"steps", {1, 2, 3}},
                                                        {"video", "live-b.mp4"}}));
  f.dir.Write("root/proj/recordings/live-b.mp4", "v");
  f.dir.Write("root/proj/recordings/live-c.json", meta({{"error", "ffmpeg isn't installed"},
                                                        {"startedAt", "2024-05-01T10:00:00Z"},
                                                        {"steps", {{"a", 1}}},
                                                        {"video", "live-c.mp4"}}));
  f.dir.Write("root/proj/recordings/live-d.json", meta({{"durationMs", 5}, {"startedAt", 7}}));
  f.dir.Write("root/proj/recordings/live-e.json", "[1, 2]");
  f.dir.Write("data/recordings/live-f.json",
              meta({{"startedAt", "2024-05-03T10:00:00Z"}, {"video", "live-dir.mp4"}, {"steps", nullptr}}));
  base::MkdirAll(f.dir.Join("data/recordings/live-dir.mp4"));
  f.dir.Write("data/recordings/live-g.json", meta({{"startedAt", "2024-05-01T10:00:00Z"}, {"video", "live-g.mp4"}}));
  f.dir.Write("data/recordings/live-g.mp4", "v");
  // Listed: a byte that is not UTF-8 (a Latin-1 name) reads as U+FFFD.
  f.dir.Write("root/proj/recordings/live-latin.json",
              "{\"error\": \"caf\xe9\", \"startedAt\": \"2024-04-01T10:00:00Z\"}");
  // Not listed: bad names, unreadable or unparsable files.
  f.dir.Write("root/proj/recordings/live-bad.json", "{\"startedAt\": \"9999\"");
  f.dir.Write("root/proj/recordings/Live-x.json", "{}");
  f.dir.Write("root/proj/recordings/live-x.JSON", "{}");
  f.dir.Write("root/proj/recordings/live-.json", "{}");
  f.dir.Write("root/proj/recordings/notes.txt", "{}");
  Fifo(f.dir.Join("root/proj/recordings/live-fifo.json"));
  base::MkdirAll(f.dir.Join("root/proj/recordings/live-folder.json"));
  Link(f.dir.Join("nothing"), f.dir.Join("data/recordings/live-dangling.json"));
  Stored stored(f.Deps());

  auto got = nlohmann::ordered_json::parse(stored.List("proj"));
  Strings names;
  for (const auto& item : got) names.push_back(item["name"]);
  // f (newest), b, then c (project) before g (application) with the same
  // startedAt, then the ones without a startedAt text in listing order.
  EXPECT_EQ(names, (Strings{"live-f", "live-b", "live-c", "live-g", "live-latin", "live-d", "live-e"}));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[1].dump(), nlohmann::ordered_json({{"durationMs", 18446744073709551615u},
                                                   {"error", nullptr},
                                                   {"json", proj + "/live-b.json"},
                                                   {"name", "live-b"},
                                                   {"startedAt", "2024-05-02T10:00:00Z"},
                                                   {"steps", 3},
                                                   {"video", proj + "/live-b.mp4"}})
                               .dump());
  EXPECT_EQ(got[0]["video"], nullptr) << "a folder is no video";
  EXPECT_EQ(got[0]["steps"], 0);
  EXPECT_EQ(got[2]["video"], nullptr) << "a missing video";
  EXPECT_EQ(got[2]["steps"], 0) << "steps that are no array";
  EXPECT_EQ(got[2]["error"], "ffmpeg isn't installed");
  EXPECT_EQ(got[3]["video"], f.App() + "/live-g.mp4");
  EXPECT_EQ(got[4]["error"], "caf\xef\xbf\xbd");
  EXPECT_EQ(got[5].dump(), "{\"durationMs\":5,\"error\":null,\"json\":\"" + proj +
                               "/live-d.json\",\"name\":\"live-d\",\"startedAt\":7,\"steps\":0,\"video\":null}");

  // No project: the application's folder alone; a bad project likewise.
  auto app_only = [&](const std::optional<std::string>& project) {
    Strings n;
    for (const auto& item : nlohmann::json::parse(stored.List(project))) n.push_back(item["name"]);
    return n;
  };
  EXPECT_EQ(app_only(std::nullopt), (Strings{"live-f", "live-g"}));
  EXPECT_EQ(app_only("../root/proj"), (Strings{"live-f", "live-g"}));
}

TEST(RecordingList, StaysInsideTheFolder) {
  // A description that is a link is left out (its target may be any JSON
  // file), and a video is only a plain file named directly in the folder, so
  // that a listing can't be used to read or probe paths elsewhere.
  Folders f;
  const std::string secret = f.dir.Write("outside/secret.json", "{\"startedAt\": \"2030\", \"steps\": [1, 2]}");
  const std::string elsewhere = f.dir.Write("outside/x.mp4", "v");
  f.dir.Write("data/recordings/live-a.json", "{}");
  f.dir.Write("data/recordings/live-a.mp4", "v");
  f.dir.Write("data/recordings/sub/live-s.mp4", "v");
  Link(secret, f.dir.Join("data/recordings/live-out.json"));
  Link(f.dir.Join("data/recordings/live-a.json"), f.dir.Join("data/recordings/live-in.json"));
  Link(elsewhere, f.dir.Join("data/recordings/live-l.mp4"));
  const std::pair<std::string, bool> videos[] = {
      {"live-a.mp4", true},
      {"../../outside/x.mp4", false},
      {elsewhere, false},
      {"sub/live-s.mp4", false},
      {"./live-a.mp4", false},
      {"live-l.mp4", false},  // a link in the folder
      {".", false},
      {"..", false},
      {"", false},
      {std::string("live-a.mp4\0/../x", 16), false},
  };
  for (size_t i = 0; i < std::size(videos); ++i) {
    f.dir.Write("data/recordings/live-v" + std::to_string(i) + ".json",
                nlohmann::json({{"startedAt", "2024-01-0" + std::to_string(i)}, {"video", videos[i].first}}).dump());
  }
  Stored stored(f.Deps());
  auto got = nlohmann::json::parse(stored.List(std::nullopt));
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& item : got) by_name[item["name"]] = item["video"];
  EXPECT_FALSE(by_name.contains("live-out")) << got.dump();
  EXPECT_FALSE(by_name.contains("live-in")) << got.dump();
  for (size_t i = 0; i < std::size(videos); ++i) {
    const std::string name = "live-v" + std::to_string(i);
    ASSERT_TRUE(by_name.contains(name)) << name;
    if (videos[i].second) {
      EXPECT_EQ(by_name[name], f.App() + "/" + videos[i].first) << videos[i].first;
    } else {
      EXPECT_EQ(by_name[name], nullptr) << videos[i].first;
    }
  }
}

TEST(RecordingList, EqualStartTimesKeepTheOrderFound) {
  // Enough items that an unstable sort would reorder them.
  Folders f;
  base::MkdirAll(f.dir.Join("root/proj"));
  Strings want;
  for (const char* where : {"root/proj", "data"}) {
    for (int i = 10; i < 40; ++i) {
      std::string name = std::string("live-") + where[0] + std::to_string(i);
      f.dir.Write(std::string(where) + "/recordings/" + name + ".json", "{\"startedAt\": \"2024-05-01\"}");
      want.push_back(name);
    }
  }
  f.dir.Write("data/recordings/live-newest.json", "{\"startedAt\": \"2025\"}");
  want.insert(want.begin(), "live-newest");
  Stored stored(f.Deps());
  Strings names;
  for (const auto& item : nlohmann::json::parse(stored.List("proj"))) names.push_back(item["name"]);
  EXPECT_EQ(names, want);
}

TEST(RecordingList, FolderWhosePathIsNoUtf8IsLeftOut) {
  // Its paths could not be named in the answer without being mangled.
  Folders f;
  f.data = "data-\xff";
  f.dir.Write("data-\xff/recordings/live-a.json", "{}");
  f.dir.Write("root/proj/recordings/live-p.json", "{}");
  Stored stored(f.Deps());
  auto got = nlohmann::json::parse(stored.List("proj"));
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["name"], "live-p");
}

TEST(RecordingList, NothingToListIsAnEmptyArray) {
  Folders f;
  Stored stored(f.Deps());
  EXPECT_EQ(stored.List(std::nullopt), "[]");
  f.app_data_ok = false;
  EXPECT_EQ(stored.List("proj"), "[]");
}

TEST(RecordingRead, GivesTheBytesOfCheckedFilesOnly) {
  Folders f;
  const std::string video("\x00\x01mp4\xff\x00", 7);
  const std::string json = f.dir.Write("root/proj/recordings/live-demo1.json", "{\"version\": 1}");
  const std::string mp4 = f.dir.Write("data/recordings/live-demo1.mp4", video);
  f.dir.Write("root/proj/records/live-demo1.json", "{}");
  Fifo(f.dir.Join("root/proj/recordings/live-fifo.mp4"));
  Stored stored(f.Deps());

  EXPECT_EQ(stored.Read(json).value_or("failed"), "{\"version\": 1}");
  EXPECT_EQ(stored.Read(mp4).value_or("failed"), video);
  for (const std::string& refused :
       {f.dir.Join("root/proj/records/live-demo1.json"), f.dir.Join("root/proj/recordings/live-missing.json")}) {
    auto got = stored.Read(refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().message(), kNotARecording);
  }
  // A FIFO passes the path check but is not read (it would never end).
  auto fifo = stored.Read(f.dir.Join("root/proj/recordings/live-fifo.mp4"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().message(), kNotARecording);
  if (::geteuid() != 0) {
    ::chmod(json.c_str(), 0);
    auto denied = stored.Read(json);
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().message().find("ermission denied"), std::string::npos) << denied.error().message();
  }
}

TEST(RecordingRead, RefusesAFileOverTheLimit) {
  // A sparse file: its size is past the limit without taking the disk.
  Folders f;
  const std::string big = f.dir.Write("data/recordings/live-big.mp4", "");
  ASSERT_EQ(::truncate(big.c_str(), (off_t{512} << 20) + 1), 0);
  Stored stored(f.Deps());
  auto got = stored.Read(big);
  ASSERT_FALSE(got) << "read " << got->size() << " bytes";
  EXPECT_EQ(got.error().message(), kTooLargeToRead);
}

TEST(RecordingRead, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  // Another process keeps replacing the checked file by a link out of the
  // folder and back; whatever the timing, no read gives the outside bytes.
  Folders f;
  const std::string secret = f.dir.Write("outside/secret", "secret");
  const std::string json = f.dir.Write("data/recordings/live-demo1.json", "{}");
  const std::string plain = f.dir.Join("data/recordings/plain.tmp");
  const std::string link = f.dir.Join("data/recordings/link.tmp");
  Stored stored(f.Deps());
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      base::WriteFileAtomic(plain, "{}");
      ::rename(plain.c_str(), json.c_str());
      ::symlink(secret.c_str(), link.c_str());
      ::rename(link.c_str(), json.c_str());
    }
  });
  int read = 0;
  for (int i = 0; i < 20000 && read < 500; ++i) {
    auto got = stored.Read(json);
    if (!got) continue;
    ++read;
    if (*got != "{}") {
      ADD_FAILURE() << "read " << *got;
      break;
    }
  }
  done = true;
  swapper.join();
  EXPECT_GT(read, 0) << "the checked file was never read";
}

TEST(RecordingReveal, AsksTheFileManagerForTheCanonicalPath) {
  Folders f;
  const std::string mp4 = f.dir.Write("data/recordings/live-demo1.mp4", "v");
  f.dir.Write("root/proj/recordings/live-demo1.json", "{}");
  Link(f.dir.Join("root/proj"), f.dir.Join("root/plink"));
  f.dir.Write("root/proj/records/live-demo1.mp4", "v");
  Stored stored(f.Deps());

  ASSERT_TRUE(stored.Reveal(mp4));
  ASSERT_TRUE(stored.Reveal(f.dir.Join("root/plink/recordings/live-demo1.json")));
  EXPECT_EQ(f.revealed, (Strings{Real(mp4), f.root + "/proj/recordings/live-demo1.json"}));

  auto refused = stored.Reveal(f.dir.Join("root/proj/records/live-demo1.mp4"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotARecording);
  EXPECT_EQ(f.revealed.size(), 2u) << "a refused path never reaches the file manager";

  f.reveal_error = "Couldn't show the file: no file manager";
  auto failed = stored.Reveal(mp4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Couldn't show the file: no file manager");
}

}  // namespace
}  // namespace quenlor::desktop::recording
