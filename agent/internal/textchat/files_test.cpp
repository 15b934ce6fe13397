// Files both ways: received files fetched from the relay stand-in into the
// chat's folder and named to the assistant; the files a reply names,
// judged and uploaded to the stand-in as a streamed form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "agent/internal/textchat/fixture_test.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "testsupport/text_relay.h"

namespace quenlor::textchat {
namespace {

namespace fs = std::filesystem;
using testsupport::TextRelay;
using Reply = testsupport::StandIn::Reply;

constexpr const char* kToken = "dev-token-7";

std::string Real(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// A file of that size that holds no data (a hole), for the size rules.
void Sparse(const std::string& path, uintmax_t size) {
  Put(path, "");
  fs::resize_file(path, size);
}

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path, 128u << 20);
  return r ? *r : "<" + r.error().message() + ">";
}

/// The service over the relay stand-in, with a project "shop" whose chat
/// works in the project folder.
class FilesTest : public tctest::TextChatTest {
 protected:
  FilesTest() {
    project = Project("shop", {{"c1", Entry("Fix login", 100)}});
    saveDir = project + "/recordings/attachments";
  }
  // The service and its tasks go before the stand-in and the fixture's records they use.
  ~FilesTest() override { svc.reset(); }

  void MakeRelayed() {
    svc = Service::New(deps);
    svc->EnableRelay({relay.URL(), [] { return std::string(kToken); }});
    AwayHere();
  }

  /// Away mode already reports to the sender, so its notice doesn't come first.
  void AwayHere() {
    svc->UpdateSettings([](Settings& s) { s.Away = "telegram:u1"; });
  }

  /// A text with files from the phone, handled at once.
  void Receive(const std::string& text, std::vector<InFile> files, const std::string& from = "u1") {
    Inbound m;
    m.Channel = "telegram";
    m.From = from;
    m.Text = text;
    m.Files = std::move(files);
    svc->Handle(m);
  }

  /// The messages handed to the turn starter.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : Started()) out.push_back(r.Message);
    return out;
  }

  /// The saved files' names, in name order.
  std::vector<std::string> Saved() {
    std::vector<std::string> names;
    if (auto listed = base::ListNames(saveDir)) names = *listed;
    return names;
  }

  TextRelay relay;
  std::string project, saveDir;
};

// ---------------------------------------------------------------- received

TEST(CleanFileName, KeepsOnlyALastSafeNameOfBoundedLength) {
  const std::string long75(75, 'a');
  const std::string long90(90, 'b');
  // 79 ASCII bytes and then "é" (2 bytes): a cut at 80 bytes would split it.
  const std::string accentAtCut = std::string(79, 'c') + "é" + "ddddd";
  struct Case {
    std::string name, kind, want;
  } cases[] = {
      {"holiday.jpg", "photo", "holiday.jpg"},
      {"a/b/c/report.pdf", "document", "report.pdf"},
      {"C:\\Users\\me\\memo.ogg", "voice", "memo.ogg"},
      {"../../etc/passwd", "document", "passwd"},
      {"dir/", "document", "dir"},
      {"", "photo", "photo.jpg"},
      {"...", "animation", "video.mp4"},
      {"?", "voice", "file"},
      {"!", "video", "video.mp4"},
      {"  ", "photo", "__"},
      {".bashrc", "document", "bashrc"},
      {"..hidden.tar.gz", "document", "hidden.tar.gz"},
      {"Crème brûlée 日本語.txt", "document", "Crème_brûlée_日本語.txt"},
      {"a:b*c?d\"e<f>g|h", "document", "a_b_c_d_e_f_g_h"},
      {"ünï-côdé_ok.1", "document", "ünï-côdé_ok.1"},
      {"x\xff\xfey.bin", "document", "x__y.bin"},
      {long90 + ".jpeg", "photo", std::string(75, 'b') + ".jpeg"},
      {long75 + "." + std::string(11, 'e'), "document", (long75 + "." + std::string(11, 'e')).substr(0, 80)},
      {accentAtCut, "document", std::string(79, 'c')},
      {std::string(200, '.') , "photo", "photo.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name " + c.name);
    const std::string got = cleanFileName(c.name, c.kind);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 80u);
  }
}

TEST(WriteFile, WritesAtMostTheLimitAndLeavesNothingOnAFailure) {
  testsupport::TempDir dir;
  const mode_t old = ::umask(022);
  const std::string mib(1 << 20, 'x');
  auto pieces = [&](int64_t total) {
    return [&, total](const byteSink& sink) -> base::Status {
      for (int64_t left = total; left > 0; left -= static_cast<int64_t>(mib.size())) {
        if (!sink(std::string_view(mib).substr(0, static_cast<size_t>(std::min<int64_t>(left, mib.size())))))
          return base::Fail("could not store the response body");
      }
      return base::Ok();
    };
  };
  struct Case {
    std::string name;
    std::function<base::Status(const byteSink&)> feed;
    std::string wantErr;  // "" for success
    int64_t wantSize;     // the file's size on success
  } cases[] = {
      {"pieces in order",
       [](const byteSink& sink) -> base::Status {
         if (!sink("ab") || !sink("") || !sink("cd")) return base::Fail("refused");
         return base::Ok();
       },
       "", 4},
      {"exactly the limit", pieces(kMaxFileBytes), "", kMaxFileBytes},
      {"one byte more", pieces(kMaxFileBytes + 1), kTooBig, 0},
      {"the stream's own error",
       [](const byteSink& sink) -> base::Status {
         sink("half a file");
         return base::Fail("GET /v1/agent/text/file: response cut off");
       },
       "GET /v1/agent/text/file: response cut off", 0},
  };
  fs::create_directories(dir.Join("in/deeper"));
  const base::Fd deeper(::open(dir.Join("in/deeper").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(deeper.valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir.Join("in/deeper/" + c.name);
    auto written = writeFile(deeper.get(), dest, c.feed);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(dest)), c.wantSize);
      struct stat st;
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(), c.wantErr);
      EXPECT_FALSE(base::ExistsNoFollow(dest));
    }
  }

  // Neither a file nor a link in the destination's place is written over
  // (or removed when the write fails).
  const std::string target = dir.Write("elsewhere.txt", "keep me");
  fs::create_symlink(target, dir.Join("in/link.png"));
  const std::string taken = dir.Write("in/taken.png", "an earlier picture");
  const base::Fd in(::open(dir.Join("in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  for (const std::string& dest : {dir.Join("in/link.png"), taken}) {
    SCOPED_TRACE(dest);
    auto over = writeFile(in.get(), dest, [](const byteSink& sink) -> base::Status {
      sink("overwritten");
      return base::Ok();
    });
    EXPECT_FALSE(over.has_value());
    EXPECT_TRUE(base::ExistsNoFollow(dest));
  }
  EXPECT_EQ(ReadAll(target), "keep me");
  EXPECT_EQ(ReadAll(taken), "an earlier picture");
  ::umask(old);
}

// What a text with files becomes: the saved files, the failure reply, and
// the message the chat gets.
TEST_F(FilesTest, ReceivedFilesAreSavedAndNamedToTheChat) {
  struct Kept {
    std::string suffix;   // after "text-<stamp>-"
    std::string content;
  };
  struct Case {
    std::string name, text;
    std::vector<InFile> files;
    std::function<void()> relaySetUp;
    std::string wantFailure;  // the reply before the message; "" for none
    std::vector<Kept> wantSaved;
    std::vector<std::string> wantLines;  // "[They sent ...]" with %s for each saved path
  } cases[] = {
      {"a picture with a text",
       "  look at this  ",
       {{.ID = "f1", .Kind = "photo", .Name = "Shot 1.PNG", .Mime = "image/png", .Size = 9}},
       [&] { relay.PutFile("f1", "png-bytes"); },
       "",
       {{"1-Shot_1.PNG", "png-bytes"}},
       {"look at this", "", "[They sent a picture by text, saved at %s]"}},
      {"a picture alone",
       "",
       {{.ID = "f1", .Kind = "photo"}},
       [&] { relay.PutFile("f1", "jpeg"); },
       "",
       {{"1-photo.jpg", "jpeg"}},
       {"[They sent a picture by text, saved at %s]"}},
      {"the second of two fails",
       "two",
       {{.ID = "v1", .Kind = "voice", .Name = "C:\\Users\\me\\memo.ogg"}, {.ID = "v2", .Kind = "video", .Name = "clip.mp4"}},
       [&] {
         // The first fetch is served; the second finds a relay without files.
         relay.Script(TextRelay::Route::Fetch, {Reply(200, "ogg"), Reply(404, "")});
       },
       "Couldn't get your video: Quenlor's server can't send files yet.",
       {{"1-memo.ogg", "ogg"}},
       {"two", "", "[They sent a voice message by text, saved at %s]"}},
      {"a fetch the relay refuses with a reason, and an animation",
       "",
       {{.ID = "gone", .Kind = "audio", .Name = "song.mp3"}, {.ID = "gif", .Kind = "animation"}},
       [&] { relay.PutFile("gif", "GIF89a"); },
       "Couldn't get your audio file: telegram: no such file (HTTP 404).",
       {{"2-video.mp4", "GIF89a"}},
       {"[They sent a video by text, saved at %s]"}},
      {"a fetch cut off halfway",
       "cut",
       {{.ID = "c", .Kind = "document", .Name = "notes.txt"}},
       [&] { relay.Script(TextRelay::Route::Fetch, {Reply::CutOff("part of it", 1000)}); },
       "Couldn't get your file: ",
       {},
       {"cut"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project + "/recordings");
    relay.Clear();
    {
      std::lock_guard lock(mu);
      started.clear();
    }
    MakeRelayed();
    c.relaySetUp();
    Receive(c.text, c.files);

    const std::vector<std::string> saved = Saved();
    ASSERT_EQ(saved.size(), c.wantSaved.size()) << base::ListText(saved);
    std::vector<std::string> paths;
    for (size_t i = 0; i < saved.size(); i++) {
      std::string stamp;
      EXPECT_TRUE(RE2::FullMatch(saved[i], R"(text-(\d{8}-\d{6})-)" + RE2::QuoteMeta(c.wantSaved[i].suffix), &stamp))
          << saved[i];
      paths.push_back(saveDir + "/" + saved[i]);
      EXPECT_EQ(ReadAll(paths.back()), c.wantSaved[i].content);
    }

    std::vector<std::string> lines;
    size_t next = 0;
    for (std::string line : c.wantLines) {
      if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, paths.at(next++));
      lines.push_back(line);
    }
    EXPECT_EQ(Messages(), std::vector<std::string>{base::Join(lines, '\n')});

    const auto texts = relay.TextsTo("u1");
    ASSERT_FALSE(texts.empty());
    if (c.wantFailure.empty()) {
      EXPECT_EQ(texts.front().rfind("Sending to “Fix login”", 0), 0u) << texts.front();
    } else {
      // The failures come first, in one reply, before the chat is told.
      EXPECT_EQ(texts.front().rfind(c.wantFailure, 0), 0u) << texts.front();
      EXPECT_EQ(texts.front().back(), '.');
      ASSERT_GE(texts.size(), 2u);
      EXPECT_EQ(texts[1].rfind("Sending to “Fix login”", 0), 0u) << texts[1];
    }

    // Every fetch named the channel, the sender and the file, signed.
    const auto fetches = relay.Fetches();
    ASSERT_EQ(fetches.size(), c.files.size());
    for (size_t i = 0; i < fetches.size(); i++) {
      EXPECT_EQ(fetches[i].channel, "telegram");
      EXPECT_EQ(fetches[i].from, "u1");
      EXPECT_EQ(fetches[i].id, c.files[i].ID);
      EXPECT_EQ(fetches[i].bearer, kToken);
    }
  }
}

// The save folder replaced by a link to a folder outside the project
// between two files of one text: the later file still lands in the folder
// that was judged and opened, none outside, and the texts stay as they are.
TEST_F(FilesTest, ASaveFolderSwappedForALinkKeepsLaterFilesInside) {
  const mode_t old = ::umask(022);
  const std::string away = dir.Join("away");
  const std::string moved = project + "/recordings/moved";
  fs::create_directories(away);
  MakeRelayed();
  // The first file is made before its fetch is answered: the folder is
  // swapped then, so the second is made after.
  relay.Server().Route("GET", "/v1/agent/text/file", [&](const testsupport::StandIn::Request& r) {
    if (r.query.find("id=b") != std::string::npos) return Reply(200, "second");
    fs::rename(saveDir, moved);
    fs::create_symlink(away, saveDir);
    return Reply(200, "first");
  });
  Receive("two", {{.ID = "a", .Kind = "photo"}, {.ID = "b", .Kind = "document", .Name = "b.txt"}});

  EXPECT_TRUE(base::ListNames(away).value_or(std::vector<std::string>{}).empty());
  auto names = base::ListNames(moved);
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 2u) << base::ListText(*names);
  std::vector<std::string> lines = {"two", ""};
  for (const std::string& name : *names) {
    const bool second = RE2::FullMatch(name, R"(text-\d{8}-\d{6}-2-b\.txt)");
    EXPECT_TRUE(second || RE2::FullMatch(name, R"(text-\d{8}-\d{6}-1-photo\.jpg)")) << name;
    EXPECT_EQ(ReadAll(moved + "/" + name), second ? "second" : "first");
    lines.push_back(base::Format("[They sent a %s by text, saved at %s]", second ? "file" : "picture",
                                 saveDir + "/" + name));
  }
  // The picture (position 1) is named first.
  if (lines.size() == 4 && lines[2].find("picture") == std::string::npos) std::swap(lines[2], lines[3]);
  EXPECT_EQ(Messages(), std::vector<std::string>{base::Join(lines, '\n')});
  struct stat st;
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::umask(old);
}

// An album's pictures come as texts within one second, each an unnamed
// "photo.jpg" at position 1: none is saved over another or over an earlier file.
TEST_F(FilesTest, PicturesOfOneSecondAreAllKept) {
  fs::create_directories(saveDir);
  // Files of the same name from every second around this test.
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> earlier;
  for (std::time_t t = now - 2; t <= now + 10; t++) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    earlier.push_back(saveDir + "/text-" + stamp + "-1-photo.jpg");
    Put(earlier.back(), "earlier");
  }
  MakeRelayed();
  relay.PutFile("a", "first");
  relay.PutFile("b", "second");
  Receive("", {{.ID = "a", .Kind = "photo"}});
  Receive("", {{.ID = "b", .Kind = "photo"}});

  for (const std::string& e : earlier) EXPECT_EQ(ReadAll(e), "earlier") << e;
  std::vector<std::string> fresh;
  for (const std::string& name : Saved()) {
    const std::string path = saveDir + "/" + name;
    if (std::find(earlier.begin(), earlier.end(), path) != earlier.end()) continue;
    EXPECT_TRUE(RE2::FullMatch(name, R"(text-\d{8}-\d{6}-1-photo-\d+\.jpg)")) << name;
    fresh.push_back(ReadAll(path));
  }
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(fresh, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Messages().size(), 2u);
}

// A file past 50 MiB is refused whether the relay announces its length (the
// fetch ends at the headers) or streams it in chunks (the write stops at the
// limit), and nothing of it stays.
TEST_F(FilesTest, ASixtyMiBVideoIsRefusedAndLeavesNoFile) {
  const std::string sixty(60u << 20, 'v');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    relay.Clear();
    MakeRelayed();
    Reply r(200, sixty);
    if (chunked) r.headers.emplace_back("Transfer-Encoding", "chunked");
    relay.Script(TextRelay::Route::Fetch, {std::move(r)});
    Receive("here", {{.ID = "big", .Kind = "video", .Name = "long.mp4"}});
    EXPECT_TRUE(Saved().empty()) << base::ListText(Saved());
    const auto texts = relay.TextsTo("u1");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "Couldn't get your video: it's over 50 MB, too big to send by text.");
    EXPECT_EQ(Messages().back(), "here");
  }
}

// Texts with files that are answered without fetching anything; a chat
// folder that leads out of its project gets no file, but the text still goes.
TEST_F(FilesTest, FilesAreRefusedBeforeAnyFetch) {
  const std::string outside = dir.Join("outside");
  fs::create_directories(outside);
  const std::string topicReply =
      "This topic isn't a chat yet. Text \"chats\" here, then \"switch\" and a number to pick one, or \"new chat\" to "
      "start one.";
  const std::string refusal = "Couldn't get your picture: the chat's folder is outside its project.";
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string from;
    std::vector<std::string> wantTexts;
    std::vector<std::string> wantMessages;
  } cases[] = {
      {"a topic without a chat", [] {}, "u1#7", {topicReply}, {}},
      {"no chats on this computer",
       [&] { deps.Roots = [] { return std::vector<std::string>{}; }; },
       "u1",
       {"You don't have any chats on this computer yet. Text \"new chat in\" and a project name to start one."},
       {}},
      {"recordings is a link out of the project",
       [&] { fs::create_directory_symlink(outside, project + "/recordings"); },
       "u1",
       {refusal},
       {"see"}},
      {"attachments is a link out of the project",
       [&] {
         fs::create_directories(project + "/recordings");
         fs::create_directory_symlink(outside, project + "/recordings/attachments");
       },
       "u1",
       {refusal},
       {"see"}},
      {"the chat works outside its project",
       [&] { Project("shop", {{"c1", Entry("Fix login", 100, {"s1"}, outside)}}); },
       "u1",
       {refusal},
       {"see"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project + "/recordings");
    fs::remove_all(outside);
    fs::create_directories(outside);
    Project("shop", {{"c1", Entry("Fix login", 100)}});
    deps.Roots = [this] { return std::vector<std::string>{root}; };
    relay.Clear();
    {
      std::lock_guard lock(mu);
      started.clear();
    }
    c.setUp();
    MakeRelayed();
    relay.PutFile("p", "picture");
    Receive("see", {{.ID = "p", .Kind = "photo", .Name = "p.png"}}, c.from);

    EXPECT_TRUE(relay.Fetches().empty());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(Messages(), c.wantMessages);
    auto texts = relay.TextsTo(c.from);
    // The chat's own replies (announcement, starter) come after the refusal.
    texts.resize(std::min(texts.size(), c.wantTexts.size()));
    EXPECT_EQ(texts, c.wantTexts);
  }
}

TEST_F(FilesTest, AChannelThatCantFetchSaysSo) {
  Make();
  AwayHere();
  Receive("see", {{.ID = "p", .Kind = "photo"}});
  ASSERT_EQ(tg->Sent().size(), 1u) << tg->Transcript();
  EXPECT_EQ(tg->Sent()[0].text, "I can't get files from this app yet. Send it as text, or open Quenlor.");
  EXPECT_TRUE(Started().empty());
}

// ---------------------------------------------------------------- sent

TEST(SecretFile, NamesAndPlacesThatMarkASecret) {
  struct Case {
    std::string path;
    bool secret;
  } cases[] = {
      {".env", true},
      {"/p/.env.local", true},
      {"id_rsa.pub", true},
      {"id_ed25519", true},
      {"id_ecdsa", true},
      {"Credentials.json", true},
      {"CREDENTIALS", true},
      {".git-credentials", true},
      {".npmrc", true},
      {".netrc", true},
      {".pypirc", true},
      {"server.PEM", true},
      {"a.p8", true},
      {"a.p12", true},
      {"a.pfx", true},
      {"a.jks", true},
      {"a.key", true},
      {"release.keystore", true},
      {"App.mobileprovision", true},
      {"/p/.git/config", true},
      {"p\\.ssh\\known_hosts", true},
      {"/home/u/.kube/config", true},
      {"/home/u/.kube/clusters/config", true},
      {"kubeconfig", true},
      {"kubeconfig.yaml", true},
      {"notes.txt", false},
      {".npmrc.example", false},
      {"my.env.txt", false},
      {"/p/.GIT/config", false},
      {"/p/.github/workflow.yml", false},
      {"/p/config", false},
      {"/p/.kube/cache.json", false},
      {"keys.txt", false},
      {"shot.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secretFile(c.path), c.secret) << c.path;
}

TEST(FileKind, ByExtensionAndPictureSize) {
  testsupport::TempDir dir;
  Sparse(dir.Join("limit.png"), 10485760);
  Sparse(dir.Join("over.JPG"), 10485761);
  struct Case {
    std::string name, kind;
  } cases[] = {
      {"limit.png", "photo"}, {"over.JPG", "document"}, {"missing.webp", "photo"}, {"a.jpeg", "photo"},
      {"a.gif", "animation"}, {"a.MP4", "video"},       {"a.mov", "video"},        {"a.m4v", "video"},
      {"a.webm", "video"},    {"a.mp3", "audio"},       {"a.m4a", "audio"},        {"a.wav", "audio"},
      {"a.aac", "audio"},     {"a.flac", "audio"},      {"a.apk", "document"},     {"Makefile", "document"},
      {"dir.png/x", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileKind(dir.Join(c.name)), c.kind) << c.name;
}

/// A chat working in a worktree of the project, with the files a reply may name.
class OutFilesTest : public FilesTest {
 protected:
  OutFilesTest() {
    work = project + "/.quenlor/worktrees/c1";
    chat = Chat{.ID = "c1", .Title = "Fix login", .Project = project, .Cwd = work, .Resume = "s1"};
    outside = dir.Join("outside");
    Put(work + "/shot.png", std::string(2 << 20, 'p'));
    Put(project + "/dist/app.apk", "apk");
    Sparse(work + "/big.png", 12u << 20);
    Put(work + "/my file.txt", "spaced");
    Put(work + "/a+b.txt", "plus");
    for (const char* secret : {".env.local", "server.PEM", "Credentials.json", "id_ecdsa", ".git-credentials",
                               "kubeconfig", ".env"})
      Put(work + "/" + secret, "x");
    Put(project + "/.git/config", "[core]");
    Put(project + "/.kube/config", "clusters: []");
    fs::create_symlink(".env", work + "/notes.txt");
    // A reference named as a secret is refused even where it leads to a plain file.
    Put(work + "/shared.txt", "plain");
    fs::create_symlink("shared.txt", work + "/.env.shared");
    Put(outside + "/out.txt", "outside");
    fs::create_symlink(outside + "/out.txt", work + "/out.txt");
    Put(work + "/empty.txt", "");
    fs::create_directories(work + "/folder");
    // Contents: a stored value early in a 3 MB file, at the end of a 5 MB
    // one, across the 4 MiB window of the search, and none in a 5 MB one.
    const std::string pad3(3 << 20, 'a'), pad5(5 << 20, 'b');
    Put(work + "/leak3.txt", "v=" + kValue + pad3);
    Put(work + "/leak5.txt", pad5 + kValue);
    Put(work + "/straddle.txt", std::string((4 << 20) - 5, 'c') + kValue + "tail");
    Put(work + "/clean5.txt", pad5);
    for (int i = 0; i < 11; i++) Put(work + "/img" + std::to_string(i) + ".png", "img");
    secrets = {kValue, "short"};
    Make();
  }

  const std::string kValue = "tok3n-Ab9xQ7pL2mZ";
  std::string work, outside;
  Chat chat;
};

TEST_F(OutFilesTest, ReferencesBecomeFilesAndText) {
  struct File {
    std::string path, kind, caption;
  };
  struct Case {
    std::string text, want;
    std::vector<File> files;
  } cases[] = {
      {"![](shot.png)", "", {{"shot.png", "photo", ""}}},
      {"Built it: [the app](dist/app.apk).", "Built it: the app.", {{"../../../dist/app.apk", "document", ""}}},
      {"[](dist/app.apk)", "app.apk", {{"../../../dist/app.apk", "document", ""}}},
      {"![ Big one ](big.png)", "", {{"big.png", "document", "Big one"}}},
      {"![SHOT.PNG](shot.png)", "", {{"shot.png", "photo", ""}}},
      {"[a label](shot.png)", "a label", {{"shot.png", "photo", ""}}},
      {"![Shot](shot.png) and again [here](<shot.png>)", " and again here", {{"shot.png", "photo", "Shot"}}},
      {"[f](my%20file.txt?raw=1#top)", "f", {{"my file.txt", "document", ""}}},
      {"[f](file://WORK/my%20file.txt)", "f", {{"my file.txt", "document", ""}}},
      {"[p](a+b.txt)", "p", {{"a+b.txt", "document", ""}}},
      {"[five](clean5.txt)", "five", {{"clean5.txt", "document", ""}}},
      {"[abs](WORK/shot.png)", "abs", {{"shot.png", "photo", ""}}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    if (auto at = text.find("WORK"); at != std::string::npos) text.replace(at, 4, work);
    SCOPED_TRACE(text);
    std::vector<OutFile> files;
    EXPECT_EQ(internals(*svc).outFiles(text, chat, &files), c.want);
    ASSERT_EQ(files.size(), c.files.size());
    for (size_t i = 0; i < files.size(); i++) {
      const std::string want = Real(work + "/" + c.files[i].path);
      EXPECT_EQ(files[i].Path, want);
      EXPECT_EQ(files[i].Name, base::PathBase(want));
      EXPECT_EQ(files[i].Kind, c.files[i].kind);
      EXPECT_EQ(files[i].Caption, c.files[i].caption);
    }
  }
}

// Every reference that is no sendable file of the chat stays as written.
TEST_F(OutFilesTest, RefusedReferencesStayInTheText) {
  const std::string targets[] = {
      ".env.local", "server.PEM", "Credentials.json", "id_ecdsa", ".git-credentials", "kubeconfig",
      "../../../.git/config", ".git/config", ".kube/config", "notes.txt", ".env.shared", "out.txt", outside + "/out.txt",
      "empty.txt", "folder", "missing.png", "https://example.com/shot.png", "mailto:me@example.com",
      "file:///etc/hostname", "leak3.txt", "leak5.txt", "straddle.txt", "../../../../../outside/out.txt", "%zz",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const std::string text = "see ![shot](" + t + ") and [this](" + t + ")";
    std::vector<OutFile> files;
    EXPECT_EQ(internals(*svc).outFiles(text, chat, &files), text);
    EXPECT_TRUE(files.empty());
  }
}

TEST_F(OutFilesTest, TenFilesAtMostAndEachOnce) {
  std::string text;
  for (int i = 0; i < 11; i++) text += "![](img" + std::to_string(i) + ".png)";
  text += " [again](img0.png)";
  std::vector<OutFile> files;
  // The eleventh and every later reference stay, even one to a listed file.
  EXPECT_EQ(internals(*svc).outFiles(text, chat, &files), "![](img10.png) [again](img0.png)");
  ASSERT_EQ(files.size(), 10u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(files[i].Name, "img" + std::to_string(i) + ".png");

  files.clear();
  EXPECT_EQ(internals(*svc).outFiles("[one](shot.png), [two](./shot.png)", chat, &files), "one, two");
  EXPECT_EQ(files.size(), 1u);
}

/// Uploads through the relay stand-in.
class SendFilesTest : public OutFilesTest {
 protected:
  SendFilesTest() { MakeRelayed(); }
  std::shared_ptr<peerState> Peer() { return internals(*svc).peerFor("telegram:u1"); }
};

TEST_F(SendFilesTest, UploadsStreamAFormWithTheFileAndItsFields) {
  // Larger than any buffer on the way, and no two pieces alike.
  std::string large(12u << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& ch : large) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  Put(work + "/build.log", large);
  Put(work + "/we\"ird\\name.txt", "odd");
  Put(work + "/blob.zzz", "blob");
  struct Case {
    OutFile file;
    std::string wantName, wantCaption, wantType, content;
  } cases[] = {
      {{work + "/shot.png", "shot.png", "photo", "before " + kValue + " after"},
       "shot.png", "before [hidden key] after", "image/png", std::string(2 << 20, 'p')},
      {{work + "/build.log", "build.log", "document", ""}, "build.log", "", "", large},
      {{work + "/we\"ird\\name.txt", "we\"ird\\name.txt", "document", ""},
       "we\"ird\\name.txt", "", "text/plain; charset=utf-8", "odd"},
      {{work + "/blob.zzz", "blob.zzz", "document", ""}, "blob.zzz", "", "application/octet-stream", "blob"},
      {{work + "/shot.png", kValue + ".png", "photo", ""}, "[hidden key].png", "", "image/png",
       std::string(2 << 20, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantName);
    relay.Clear();
    internals(*svc).sendFiles(Peer(), chat, {c.file});
    const auto ups = relay.Uploads();
    ASSERT_EQ(ups.size(), 1u);
    const auto& up = ups[0];
    EXPECT_TRUE(up.wellFormed);
    EXPECT_EQ(up.bearer, kToken);
    EXPECT_EQ(up.contentType.rfind("multipart/form-data; boundary=", 0), 0u) << up.contentType;
    EXPECT_EQ(up.fields, (std::map<std::string, std::string>{
                             {"channel", "telegram"}, {"to", "u1"}, {"kind", c.file.Kind}, {"caption", c.wantCaption}}));
    EXPECT_EQ(up.fileField, "file");
    EXPECT_EQ(up.fileName, c.wantName);
    EXPECT_EQ(up.fileDisposition, "form-data; name=\"file\"; filename=" + base::Quote(c.wantName));
    if (!c.wantType.empty()) {
      EXPECT_EQ(up.fileType, c.wantType);
    }
    EXPECT_EQ(up.fileSize, c.content.size());
    EXPECT_EQ(up.fileSha256, TextRelay::Sha256(c.content));
    EXPECT_TRUE(relay.TextsTo("u1").empty());
  }
}

// A file replaced after the reply named it (between outFiles and the
// upload) by a link, on itself or on its folder, to a secret file is not
// followed: nothing of the target goes, nothing is told, the rest still go.
TEST_F(SendFilesTest, AFileSwappedForALinkIsNotSent) {
  Put(outside + "/.ssh/id_ed25519", "PRIVATE KEY");
  Put(outside + "/keys/data.txt", "PRIVATE KEY");
  struct Case {
    std::string name, ref, swapped, link;
  } cases[] = {
      {"the file", "report.txt", work + "/report.txt", outside + "/.ssh/id_ed25519"},
      {"its folder", "sub/data.txt", work + "/sub", outside + "/keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(work + "/" + c.ref, "the report");
    std::vector<OutFile> files;
    EXPECT_EQ(internals(*svc).outFiles("[r](" + c.ref + ") ![](shot.png)", chat, &files), "r ");
    ASSERT_EQ(files.size(), 2u);
    fs::remove_all(c.swapped);
    fs::create_symlink(c.link, c.swapped);
    relay.Clear();
    internals(*svc).sendFiles(Peer(), chat, files);
    const auto ups = relay.Uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].fileName, "shot.png");
    EXPECT_TRUE(relay.TextsTo("u1").empty());
  }

  // The upload itself refuses a link in the file's place.
  relay.Clear();
  base::Stop never;
  const OutFile linked{work + "/report.txt", "report.txt", "document", ""};
  auto sent = internals(*svc).channel("telegram")->SendFile(never, "u1", linked);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("not a regular file"), std::string::npos) << sent.error().message();
  EXPECT_TRUE(relay.Uploads().empty());
}

// A file that can't go is told per file, and the others still go.
TEST_F(SendFilesTest, FailedUploadsAreToldAndTheRestStillGo) {
  Sparse(work + "/huge.bin", 60u << 20);
  const OutFile huge{work + "/huge.bin", "huge.bin", "document", ""};
  const OutFile shot{work + "/shot.png", "shot.png", "photo", ""};
  const OutFile gone{work + "/deleted.png", "deleted.png", "photo", ""};
  struct Case {
    std::string name;
    std::function<void()> script;
    OutFile file;
    std::string wantReply;
    size_t wantUploads;  // the attempt and the file after it
  } cases[] = {
      {"over the limit", [] {}, huge,
       "Couldn't send huge.bin: it's over 50 MB, too big to send by text. Open the chat in Quenlor to see it.", 1},
      {"a relay without files", [&] { relay.Refuse(TextRelay::Route::Upload, 404, ""); }, shot,
       "Couldn't send shot.png: Quenlor's server can't send files yet. Open the chat in Quenlor to see it.", 2},
      {"too big for the relay", [&] { relay.Refuse(TextRelay::Route::Upload, 413, R"({"error":"whatever"})"); }, shot,
       "Couldn't send shot.png: it's over 50 MB, too big to send by text. Open the chat in Quenlor to see it.", 2},
      {"refused with a reason", [&] { relay.Refuse(TextRelay::Route::Upload, 500, R"({"error":"disk full"})"); },
       shot, "Couldn't send shot.png: telegram: disk full (HTTP 500). Open the chat in Quenlor to see it.", 2},
      {"gone since the reply", [] {}, gone, "Couldn't send deleted.png: ", 1},
  };
  const OutFile after{work + "/img1.png", "img1.png", "photo", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Clear();
    c.script();
    internals(*svc).sendFiles(Peer(), chat, {c.file, after});
    const auto texts = relay.TextsTo("u1");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(c.wantReply, 0), 0u) << texts[0];
    const auto ups = relay.Uploads();
    ASSERT_EQ(ups.size(), c.wantUploads);
    EXPECT_EQ(ups.back().fileName, "img1.png");
  }
}

}  // namespace
}  // namespace quenlor::textchat
