// Recordings in progress: ids and folders, the frame checks, the frame files
// and times that reach ffmpeg (seen through a stand-in ffmpeg that keeps a
// copy of what it was given), the limits, the leftover sweep and the races
// of frames with stops.
#include "desktop/recording/recordings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/recording/stored.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::recording {
namespace {

using Json = nlohmann::json;
using Headers = std::map<std::string, std::string>;

std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A JPEG's marker headers (no image data): an APP0 segment, then `extra`
// segments, then the start of frame.
std::string Jpeg(uint16_t w, uint16_t h, uint8_t sof = 0xC0, const std::string& extra = "") {
  std::string b = "\xFF\xD8\xFF\xE0" + Be16(16) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
  b += extra;
  b += "\xFF" + std::string(1, static_cast<char>(sof)) + Be16(17) + "\x08" + Be16(h) + Be16(w) + "\x03";
  b += std::string("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
  return b + "\xFF\xD9";
}

// A JPEG that carries a number in an APP1 segment, so a frame file tells
// which frame it was.
std::string TaggedJpeg(uint64_t tag) {
  std::string seg = "\xFF\xE1" + Be16(10);
  for (int i = 7; i >= 0; i--) seg += static_cast<char>((tag >> (i * 8)) & 0xFF);
  return Jpeg(64, 48, 0xC0, seg);
}

uint64_t TagOf(const std::string& jpeg) {
  uint64_t v = 0;
  const size_t at = 2 + 18 + 4;  // after SOI, APP0 and APP1's marker and length
  for (size_t i = 0; i < 8 && at + i < jpeg.size(); i++) v = (v << 8) | static_cast<uint8_t>(jpeg[at + i]);
  return v;
}

struct Listed {
  std::string file;
  uint64_t duration_ms;
};

class RecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(temp_));
    ASSERT_TRUE(base::MkdirAll(seen_));
    // A stand-in ffmpeg keeps a copy of the frame folder and its arguments;
    // with a FIFO named "hold" it waits on it first.
    ASSERT_TRUE(
        base::WriteFileAtomic(standin_,
                              "#!/bin/sh\n"
                              "for a; do out=\"$a\"; done\n"
                              "prev=; for a; do [ \"$prev\" = -i ] && list=\"$a\"; prev=\"$a\"; done\n"
                              "seen='" +
                                  seen_ +
                                  "'\n"
                                  "printf '%s\\n' \"$@\" > \"$seen/args\"\n"
                                  "mkdir -p \"$seen/copy\" && cp -R \"$(dirname \"$list\")/.\" \"$seen/copy/\"\n"
                                  "if [ -p \"$seen/hold\" ]; then : > \"$seen/started\"; read x < \"$seen/hold\"; fi\n"
                                  "printf x > \"$out\"\n",
                              0755));
  }

  base::Status Send(const std::string& id, const std::string& bytes, const std::string& ts) {
    return recs_.Frame(dispatch::RawBytes{bytes}, Headers{{"x-rec-id", id}, {"x-ts", ts}});
  }
  std::string Error(const base::Status& s) { return s ? "ok" : s.error().message(); }

  std::string Start() {
    auto id = recs_.Start();
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }

  // Stops the recording; the answer's description file, or {"failed": text}.
  Json Stop(const std::string& id, uint64_t duration_ms, const std::string& name = "live-test") {
    auto answer = recs_.Stop(id, {name, "[]", "s", duration_ms, std::nullopt});
    if (!answer) return {{"failed", answer.error().message()}};
    Json a = Json::parse(*answer);
    return Json::parse(base::ReadFile(a["json"].get<std::string>()).value_or("null"));
  }

  // The frame list that ffmpeg was given.
  std::vector<Listed> ListSeen() {
    std::vector<Listed> out;
    auto text = base::ReadFile(seen_ + "/copy/frames.ffconcat");
    if (!text) return out;
    auto lines = base::Split(*text, '\n');
    for (size_t i = 1; i + 1 < lines.size(); i++) {
      if (!base::HasPrefix(lines[i], "file '") || i + 1 >= lines.size() || !base::HasPrefix(lines[i + 1], "duration "))
        continue;
      const std::string file = lines[i].substr(6, lines[i].size() - 7);
      const std::string d = lines[i + 1].substr(9);
      const size_t dot = d.find('.');
      out.push_back({file, std::stoull(d.substr(0, dot)) * 1000 + std::stoull(d.substr(dot + 1))});
      i++;
    }
    return out;
  }

  std::string FolderOf(const std::string& id) { return temp_ + "/quenlor-rec-" + id; }

  testsupport::TempDir dir_;
  std::string temp_ = dir_.Join("run");
  std::string seen_ = dir_.Join("seen");
  std::string standin_ = dir_.Join("ffmpeg");
  testsupport::ScopedEnv ffmpeg_{"QUENLOR_FFMPEG", standin_};
  std::atomic<uint64_t> free_{uint64_t{1} << 40};
  Stored stored_{{.config_dir = [this] { return dir_.Join("config"); },
                  .app_data_dir = [this]() -> base::Result<std::string> { return dir_.Join("app"); },
                  .reveal = nullptr}};
  Recordings recs_{{.stored = &stored_,
                    .temp_dir = [this]() -> base::Result<std::string> { return temp_; },
                    .free_bytes = [this](const std::string&) -> base::Result<uint64_t> { return free_.load(); }}};
};

TEST(JpegDimensionsTest, Table) {
  const std::string progressive = Jpeg(640, 480, 0xC2);
  // Fill bytes and a restart marker before the frame header.
  const std::string padded = std::string("\xFF\xD8\xFF\xFF\xFF\xD0", 6) + Jpeg(7, 9).substr(2);
  const std::string dqt = "\xFF\xDB" + Be16(67) + std::string(65, '\x01');
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  };
  const Case cases[] = {
      {"baseline", Jpeg(1280, 720), std::make_pair(1280u, 720u)},
      {"progressive", progressive, std::make_pair(640u, 480u)},
      {"after a table", Jpeg(3, 2, 0xC0, dqt), std::make_pair(3u, 2u)},
      {"fill and restart", padded, std::make_pair(7u, 9u)},
      {"largest", Jpeg(65535, 65535), std::make_pair(65535u, 65535u)},
      {"zero width", Jpeg(0, 10), std::nullopt},
      {"zero height", Jpeg(10, 0), std::nullopt},
      {"11 bytes", std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x10\x00\x10", 11), std::nullopt},
      {"not FF D8", "\x89PNG\r\n\x1a\n" + std::string(40, '\0'), std::nullopt},
      {"no marker where one belongs", std::string("\xFF\xD8\x00\xC0", 4) + std::string(20, '\x10'), std::nullopt},
      {"cut before its frame header", Jpeg(5, 5).substr(0, 22), std::nullopt},
      {"DHT is no frame header", Jpeg(5, 5, 0xC4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_dimensions(c.bytes), c.want) << c.what;
}

TEST_F(RecordingsTest, IdsCountUpAndFoldersArePrivate) {
  const std::string pid = std::to_string(::getpid());
  const std::string a = Start(), b = Start();
  EXPECT_EQ(a, pid + "-1");
  EXPECT_EQ(b, pid + "-2");
  struct stat st {};
  ASSERT_EQ(::lstat(FolderOf(a).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(Send(a, Jpeg(8, 8), "1"));
  recs_.Cancel(a);
  EXPECT_FALSE(base::ExistsNoFollow(FolderOf(a)));
  EXPECT_TRUE(base::IsRealDir(FolderOf(b)));

  // No folder can be made where the temporary folder is a file.
  Recordings broken({.stored = &stored_,
                     .temp_dir = [this]() -> base::Result<std::string> { return dir_.Write("not-a-folder", "x"); },
                     .free_bytes = nullptr});
  auto failed = broken.Start();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::HasPrefix(failed.error().message(), "Couldn't start recording: ")) << failed.error().message();
}

TEST_F(RecordingsTest, FrameChecksInOrder) {
  const std::string id = Start();
  const std::string jpeg = Jpeg(16, 16);
  std::string at_limit = jpeg + std::string(kMaxFrameBytes - jpeg.size(), '\0');
  struct Case {
    const char* what;
    dispatch::Body body;
    Headers headers;
    std::string want;
  };
  const Headers ok_headers{{"x-rec-id", id}, {"x-ts", "5"}};
  auto ts = [&](std::string v) { return Headers{{"x-rec-id", id}, {"x-ts", std::move(v)}}; };
  const Case cases[] = {
      {"named arguments, no headers", nlohmann::json::object(), {}, "recording_frame takes raw JPEG bytes"},
      {"no id, bad time, too large", dispatch::RawBytes{at_limit + "x"}, {{"x-ts", "-1"}}, "missing x-rec-id"},
      {"id with a control character",
       dispatch::RawBytes{jpeg},
       {{"x-rec-id", id + "\x01"}, {"x-ts", "5"}},
       "missing x-rec-id"},
      {"id not ASCII", dispatch::RawBytes{jpeg}, {{"x-rec-id", id + "\xc3\xa9"}, {"x-ts", "5"}}, "missing x-rec-id"},
      {"id with a tab: no such recording",
       dispatch::RawBytes{jpeg},
       {{"x-rec-id", id + "\t"}, {"x-ts", "5"}},
       "no such recording"},
      {"no time", dispatch::RawBytes{jpeg}, {{"x-rec-id", id}}, "missing x-ts"},
      {"time -5", dispatch::RawBytes{jpeg}, ts("-5"), "missing x-ts"},
      {"time +", dispatch::RawBytes{jpeg}, ts("+"), "missing x-ts"},
      {"time ++5", dispatch::RawBytes{jpeg}, ts("++5"), "missing x-ts"},
      {"time +-5", dispatch::RawBytes{jpeg}, ts("+-5"), "missing x-ts"},
      {"time with a leading space", dispatch::RawBytes{jpeg}, ts(" 5"), "missing x-ts"},
      {"time empty", dispatch::RawBytes{jpeg}, ts(""), "missing x-ts"},
      {"time with a space", dispatch::RawBytes{jpeg}, ts("5 "), "missing x-ts"},
      {"time 1.5", dispatch::RawBytes{jpeg}, ts("1.5"), "missing x-ts"},
      {"time past 64 bits", dispatch::RawBytes{jpeg}, ts("18446744073709551616"), "missing x-ts"},
      {"too large and not a JPEG", dispatch::RawBytes{std::string(kMaxFrameBytes + 1, 'x')}, ok_headers,
       "frame too large"},
      {"11 bytes", dispatch::RawBytes{std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x10\x00\x10", 11)}, ok_headers,
       "not a JPEG frame"},
      {"zero width", dispatch::RawBytes{Jpeg(0, 16)}, ok_headers, "not a JPEG frame"},
      {"unknown id", dispatch::RawBytes{jpeg}, {{"x-rec-id", "1-999"}, {"x-ts", "5"}}, "no such recording"},
      {"time +5", dispatch::RawBytes{jpeg}, ts("+5"), "ok"},
      {"largest time", dispatch::RawBytes{jpeg}, ts("18446744073709551615"), "ok"},
      {"progressive", dispatch::RawBytes{Jpeg(16, 16, 0xC2)}, ok_headers, "ok"},
      {"exactly 16 MiB", dispatch::RawBytes{at_limit}, ok_headers, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(recs_.Frame(c.body, c.headers)), c.want) << c.what;
}

TEST_F(RecordingsTest, TimesNeverDecreaseAndTheFirstFrameSetsTheSize) {
  const std::string id = Start();
  ASSERT_TRUE(Send(id, Jpeg(64, 48), "100"));
  ASSERT_TRUE(Send(id, Jpeg(300, 200), "50"));  // stored at 100
  ASSERT_TRUE(Send(id, Jpeg(64, 48), "300"));
  Json meta = Stop(id, 1000);
  EXPECT_EQ(meta["frames"], 3) << meta.dump();
  EXPECT_EQ(meta["videoOffsetMs"], 100);
  auto list = ListSeen();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].file, "f000001.jpg");
  EXPECT_EQ(list[0].duration_ms, 1u);  // 100 to 100
  EXPECT_EQ(list[1].duration_ms, 200u);
  EXPECT_EQ(list[2].duration_ms, 700u);
  EXPECT_EQ(base::ReadFile(seen_ + "/copy/f000002.jpg").value_or(""), Jpeg(300, 200));
  const std::string args = base::ReadFile(seen_ + "/args").value_or("");
  EXPECT_NE(args.find("scale=64:48:"), std::string::npos) << args;
}

TEST_F(RecordingsTest, AFailedWriteLeavesNoEntry) {
  const std::string id = Start();
  // Something the frame file can't replace takes its place.
  ASSERT_TRUE(base::MkdirAll(FolderOf(id) + "/f000001.jpg"));
  auto failed = Send(id, Jpeg(32, 32), "10");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "is a directory");
  ASSERT_TRUE(Send(id, Jpeg(64, 48), "20"));
  Json meta = Stop(id, 500);
  EXPECT_EQ(meta["frames"], 1);
  EXPECT_EQ(meta["videoOffsetMs"], 20);
  auto list = ListSeen();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].file, "f000002.jpg");
  EXPECT_NE(base::ReadFile(seen_ + "/args").value_or("").find("scale=64:48:"), std::string::npos);
}

TEST_F(RecordingsTest, ThirtyThousandFramesAtMost) {
  testsupport::ScopedEnv no_ffmpeg("QUENLOR_FFMPEG", dir_.Join("nothing"));
  const std::string id = Start();
  const std::string jpeg = Jpeg(2, 2);
  for (size_t i = 0; i < kMaxFrames; i++) ASSERT_TRUE(Send(id, jpeg, std::to_string(i))) << i;
  EXPECT_TRUE(base::FileExists(FolderOf(id) + "/f030000.jpg"));
  EXPECT_EQ(Error(Send(id, jpeg, "30000")), "This recording is as long as it can get. Stop it to save.");
  EXPECT_FALSE(base::FileExists(FolderOf(id) + "/f030001.jpg"));
  Json meta = Stop(id, 40000);
  EXPECT_EQ(meta["frames"], 30000) << meta.dump().substr(0, 300);
  EXPECT_FALSE(base::ExistsNoFollow(FolderOf(id)));
}

TEST_F(RecordingsTest, FreeSpaceFloor) {
  const std::string id = Start();
  const std::string jpeg = Jpeg(8, 8);
  // The refusal names the disk and says what to do.
  const std::string low = "The disk that holds " + temp_ +
                          " is almost full. Free some space on it to go on recording, or stop the recording to save it.";
  const std::pair<uint64_t, std::string> cases[] = {
      {kMinFreeBytes + jpeg.size(), "ok"},
      {kMinFreeBytes + jpeg.size() - 1, low},
      {0, low},
  };
  for (const auto& [free, want] : cases) {
    free_ = free;
    EXPECT_EQ(Error(Send(id, jpeg, "1")), want) << free;
  }
  // A refused frame takes no number: the recording keeps its one frame.
  free_ = uint64_t{1} << 40;
  ASSERT_TRUE(Send(id, jpeg, "2"));
  Stop(id, 10);
  auto list = ListSeen();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].file, "f000002.jpg");
}

TEST_F(RecordingsTest, StartSweepsOnlyOldLeftoverFolders) {
  const std::string open_id = Start();
  const std::string outside = dir_.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside + "/keep"));
  struct Entry {
    std::string name;
    enum { kFolder, kFile, kLink, kOthers } kind;  // kOthers: another user's folder
    long age_s;
    bool kept;
  };
  std::vector<Entry> entries = {
      {"quenlor-rec-9-1", Entry::kFolder, 2 * 86400, false},
      {"quenlor-rec-", Entry::kFolder, 2 * 86400, false},
      {"quenlor-rec-9-2", Entry::kFolder, 3600, true},
      {"quenlor-rec-9-3", Entry::kFolder, 86400 - 60, true},
      {"quenlor-rec-9-4", Entry::kFolder, -3 * 86400, true},  // in the future
      {"quenlor-rec-9-5", Entry::kFile, 2 * 86400, true},
      {"quenlor-rec-9-6", Entry::kLink, 2 * 86400, true},
      {"quenlor-re-9-7", Entry::kFolder, 2 * 86400, true},
      {"quenlor-rec-" + open_id, Entry::kFolder, 2 * 86400, true},  // still open
      {"quenlor-rec-9-8", Entry::kOthers, 2 * 86400, true},
  };
  // Only a privileged run can give a folder to another user.
  if (::geteuid() != 0) std::erase_if(entries, [](const Entry& e) { return e.kind == Entry::kOthers; });
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (const auto& e : entries) {
    const std::string path = temp_ + "/" + e.name;
    if (e.kind == Entry::kFolder || e.kind == Entry::kOthers) {
      ASSERT_TRUE(base::MkdirAll(path + "/inner"));
      if (e.kind == Entry::kOthers) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    } else if (e.kind == Entry::kFile) {
      ASSERT_TRUE(base::WriteFileAtomic(path, "x"));
    } else {
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    }
    const timespec times[2] = {{now - e.age_s, 0}, {now - e.age_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.name;
  }
  Start();
  for (const auto& e : entries) EXPECT_EQ(base::ExistsNoFollow(temp_ + "/" + e.name), e.kept) << e.name;
  EXPECT_TRUE(base::IsDir(outside + "/keep"));
  EXPECT_TRUE(Send(open_id, Jpeg(8, 8), "1"));
}

TEST_F(RecordingsTest, UnknownAndFinishedIds) {
  recs_.Cancel("1-404");  // no error
  const std::string cancelled = Start();
  recs_.Cancel(cancelled);
  recs_.Cancel(cancelled);
  const std::string stopped = Start();
  ASSERT_FALSE(Stop(stopped, 1).contains("failed"));
  for (const std::string& id : {std::string("1-404"), cancelled, stopped}) {
    EXPECT_EQ(Stop(id, 1), Json({{"failed", "no such recording"}})) << id;
    EXPECT_EQ(Error(Send(id, Jpeg(8, 8), "1")), "no such recording") << id;
  }
}

TEST_F(RecordingsTest, AStopWithARefusedNameStillConsumesTheRecording) {
  const std::string id = Start();
  ASSERT_TRUE(Send(id, Jpeg(8, 8), "1"));
  EXPECT_EQ(Stop(id, 10, "not-live"), Json({{"failed", "bad recording name"}}));
  EXPECT_FALSE(base::ExistsNoFollow(FolderOf(id)));
  EXPECT_EQ(Error(Send(id, Jpeg(8, 8), "2")), "no such recording");
  EXPECT_EQ(Stop(id, 10), Json({{"failed", "no such recording"}}));
}

TEST_F(RecordingsTest, AFrameDuringTheEncodeFindsNoRecording) {
  const std::string id = Start();
  ASSERT_TRUE(Send(id, Jpeg(8, 8), "1"));
  const std::string hold = seen_ + "/hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  Json meta;
  std::thread stop([&] { meta = Stop(id, 100); });
  const bool started =
      testsupport::WaitUntil([&] { return base::FileExists(seen_ + "/started"); }, std::chrono::seconds(30));
  EXPECT_EQ(Error(Send(id, Jpeg(8, 8), "2")), "no such recording");
  // Lets the stand-in go on. Opened for reading too, so the open never
  // waits for a reader (the stand-in may not have come that far, or never
  // started), and held until the stop ends, so the line waits in the FIFO.
  const int fd = ::open(hold.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "\n", 1), 1);
  stop.join();
  ::close(fd);
  ASSERT_TRUE(started);
  EXPECT_EQ(meta["frames"], 1);
  EXPECT_EQ(meta["video"], "live-test.mp4");
}

TEST_F(RecordingsTest, TheApplicationClosingEndsAnEncodeUnsaved) {
  // An ffmpeg that has begun its file and then hangs.
  const std::string hang = dir_.Join("ffmpeg-hang");
  ASSERT_TRUE(base::WriteFileAtomic(
      hang,
      "#!/bin/sh\nfor a; do out=\"$a\"; done\nprintf half > \"$out\"\n: > '" + seen_ + "/started'\nexec sleep 3600\n",
      0755));
  testsupport::ScopedEnv env("QUENLOR_FFMPEG", hang);
  base::Stop closing;
  Recordings recs({.stored = &stored_,
                   .temp_dir = [this]() -> base::Result<std::string> { return temp_; },
                   .free_bytes = [](const std::string&) -> base::Result<uint64_t> { return uint64_t{1} << 40; },
                   .stop = &closing});
  auto id = recs.Start();
  ASSERT_TRUE(id);
  ASSERT_TRUE(recs.Frame(dispatch::RawBytes{Jpeg(8, 8)}, Headers{{"x-rec-id", *id}, {"x-ts", "1"}}));
  base::Result<std::string> answer = base::Fail("not run");
  std::thread stop([&] { answer = recs.Stop(*id, {"live-closing", "[]", "s", 100, std::nullopt}); });
  const bool started =
      testsupport::WaitUntil([&] { return base::FileExists(seen_ + "/started"); }, std::chrono::seconds(30));
  closing.Raise();
  stop.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "The application is closing; the recording wasn't saved.");
  // Neither the half-made video nor the claimed description stays.
  EXPECT_EQ(base::ListNames(dir_.Join("app/recordings")).value_or(std::vector<std::string>{"unreadable"}),
            std::vector<std::string>{});
  EXPECT_FALSE(base::ExistsNoFollow(FolderOf(*id)));
}

TEST_F(RecordingsTest, ConcurrentFramesAreNumberedInTheOrderTheirTimesWereGiven) {
  const std::string id = Start();
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kEach; i++) {
        // Times are multiples of 10, so a listed 1 ms means two equal times.
        const uint64_t ts = (rng() % 1000) * 10;
        if (!Send(id, TaggedJpeg(ts), std::to_string(ts))) failures++;
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(failures, 0);
  Json meta = Stop(id, 20000);
  ASSERT_EQ(meta["frames"], kThreads * kEach);
  auto list = ListSeen();
  ASSERT_EQ(list.size(), size_t{kThreads * kEach});
  // Each file holds the frame whose time the list gives it: the largest time
  // sent up to its number.
  uint64_t stored = meta["videoOffsetMs"].get<uint64_t>();
  uint64_t running_max = 0;
  for (size_t i = 0; i < list.size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06zu.jpg", i + 1);
    ASSERT_EQ(list[i].file, name);
    running_max = std::max(running_max, TagOf(base::ReadFile(seen_ + "/copy/" + name).value_or("")));
    ASSERT_EQ(stored, running_max) << name;
    if (i + 1 < list.size()) stored += list[i].duration_ms == 1 ? 0 : list[i].duration_ms;
  }
}

TEST_F(RecordingsTest, AFrameRacingTheStopIsInTheVideoOrRefused) {
  const std::string id = Start();
  constexpr int kThreads = 6;
  std::atomic<int> stored{0}, refused{0}, other{0};
  std::atomic<bool> go_on{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (uint64_t i = 0; go_on; i++) {
        auto r = Send(id, TaggedJpeg(t * 1000000 + i), std::to_string(i));
        if (r) {
          stored++;
        } else if (r.error().message() == "no such recording") {
          refused++;
          return;
        } else {
          other++;
        }
      }
    });
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stored >= 200; }, std::chrono::seconds(30)));
  Json meta = Stop(id, 1000);
  go_on = false;
  for (auto& s : senders) s.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(meta["frames"], stored.load());
  auto list = ListSeen();
  ASSERT_EQ(list.size(), size_t(stored.load()));
  for (const auto& l : list) {
    EXPECT_EQ(base::ReadFile(seen_ + "/copy/" + l.file).value_or("").size(), TaggedJpeg(0).size()) << l.file;
  }
}

}  // namespace
}  // namespace quenlor::desktop::recording
