// The video encoder against the real ffmpeg and ffprobe, and stand-in ffmpeg
// scripts for the failures the real one doesn't give on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/recording/recordings.h"
#include "desktop/recording/stored.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::recording {
namespace {

using Json = nlohmann::json;
using testsupport::ScopedEnv;

std::string RealFfmpeg() { return base::LookPath("ffmpeg", base::Getenv("PATH")).value_or("/usr/bin/ffmpeg"); }

// One solid-colour JPEG of the size, made by ffmpeg.
std::string MakeJpeg(const std::string& path, int w, int h) {
  base::Command cmd;
  cmd.program = RealFfmpeg();
  cmd.args = {"-y",        "-hide_banner",
              "-loglevel", "error",
              "-f",        "lavfi",
              "-i",        "color=c=0x3366cc:s=" + std::to_string(w) + "x" + std::to_string(h),
              "-frames:v", "1",
              path};
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  if (!out || !out->status.ok()) return {};
  return base::ReadFile(path).value_or("");
}

// What ffprobe says of a video: codec_name, width, height, duration.
Json Probe(const std::string& path) {
  base::Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {"-v",
              "error",
              "-select_streams",
              "v:0",
              "-show_entries",
              "stream=codec_name,width,height",
              "-show_entries",
              "format=duration",
              "-of",
              "json",
              path};
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  if (!out || !out->status.ok()) return nullptr;
  return Json::parse(out->out, nullptr, false);
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root_));
    ASSERT_TRUE(base::MkdirAll(temp_));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("config/config.toml"), "[files]\nroot = '" + root_ + "'\n"));
  }

  // A recording of n copies of one frame, 100 ms apart, in the temporary folder.
  OpenRecording Frames(int n, const std::string& bytes, std::pair<uint32_t, uint32_t> size) {
    OpenRecording rec;
    rec.folder = temp_;
    rec.first_frame_size = size;
    for (int i = 1; i <= n; i++) {
      char name[16];
      std::snprintf(name, sizeof name, "f%06d.jpg", i);
      EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(temp_, name), bytes));
      rec.frames.push_back({name, static_cast<uint64_t>(1000 + (i - 1) * 100)});
    }
    return rec;
  }

  // A stand-in ffmpeg: a shell script (its output file is its last argument).
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\nfor a; do out=\"$a\"; done\n" + body, 0755));
    return path;
  }

  // Encodes; the answer and the description file it names.
  Json Encode(const OpenRecording& rec, StopRequest req, Json* meta = nullptr) {
    auto answer = encode_recording(stored_, rec, req);
    if (!answer) return {{"failed", answer.error().message()}};
    Json a = Json::parse(*answer, nullptr, false);
    if (meta && a.is_object() && a["json"].is_string()) {
      *meta = Json::parse(base::ReadFile(a["json"].get<std::string>()).value_or(""), nullptr, false);
    }
    return a;
  }

  std::string AppRecordings() const { return app_ + "/recordings"; }

  testsupport::TempDir dir_;
  std::string root_ = dir_.Join("root");
  std::string app_ = dir_.Join("app");
  std::string temp_ = dir_.Join("quenlor-rec-1-1");
  Stored stored_{{.config_dir = [this] { return dir_.Join("config"); },
                  .app_data_dir = [this]() -> base::Result<std::string> { return app_; },
                  .reveal = nullptr}};
};

TEST(FfconcatTest, Durations) {
  struct Case {
    std::vector<uint64_t> ts;
    uint64_t end;
    std::vector<std::string> durations;
  };
  const Case cases[] = {
      {{0, 40, 40}, 500, {"0.040", "0.001", "0.460"}},
      {{0, 40, 40}, 60, {"0.040", "0.001", "0.100"}},
      {{1000}, 900, {"0.100"}},
      {{0, 1500}, 1533, {"1.500", "0.100"}},
      {{0, 33}, 2033, {"0.033", "2.000"}},
      {{500, 400}, 1000, {"0.001", "0.600"}},  // an earlier next frame counts as 0
  };
  for (const auto& c : cases) {
    std::vector<RecordedFrame> frames;
    std::string want = "ffconcat version 1.0\n";
    for (size_t i = 0; i < c.ts.size(); i++) {
      frames.push_back({"f00000" + std::to_string(i + 1) + ".jpg", c.ts[i]});
      want += "file '" + frames.back().file_name + "'\nduration " + c.durations[i] + "\n";
    }
    want += "file '" + frames.back().file_name + "'\n";
    EXPECT_EQ(write_ffconcat(frames, c.end), want) << c.ts.size() << " frames, end " << c.end;
  }
  EXPECT_EQ(write_ffconcat({}, 100), "ffconcat version 1.0\n");
}

TEST(FfmpegArgsTest, OnlyLibx264GetsItsPresetAndQuality) {
  const std::string filter =
      "scale=1364:766:force_original_aspect_ratio=decrease,pad=1364:766:(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p";
  const std::vector<std::string> head = {"-y", "-hide_banner",       "-loglevel", "error", "-f", "concat", "-safe", "0",
                                         "-i", "/t/frames.ffconcat", "-vf",       filter,  "-r", "10",     "-c:v"};
  auto with = [&](std::vector<std::string> tail) {
    auto all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(ffmpeg_args("/t/frames.ffconcat", "/r/live-a.mp4", 1364, 766, "libx264"),
            with({"libx264", "-preset", "veryfast", "-crf", "26", "-movflags", "+faststart", "/r/live-a.mp4"}));
  EXPECT_EQ(ffmpeg_args("/t/frames.ffconcat", "/r/live-a.mp4", 1364, 766, "mpeg4"),
            with({"mpeg4", "-movflags", "+faststart", "/r/live-a.mp4"}));
}

TEST(OutputSizeTest, Table) {
  using Size = std::pair<uint32_t, uint32_t>;
  const std::pair<std::optional<Size>, Size> cases[] = {
      {Size{2000, 1000}, {1920, 960}},    {Size{1921, 1081}, {1920, 1080}},
      {Size{1365, 767}, {1364, 766}},     {Size{1, 1}, {2, 2}},
      {Size{3000, 500}, {1920, 320}},     {Size{1000, 3000}, {1000, 3000}},
      {std::nullopt, {1280, 720}},        {Size{3, 5}, {2, 4}},
      {Size{65535, 65535}, {1920, 1920}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(output_size(in), want) << (in ? std::to_string(in->first) + "x" + std::to_string(in->second) : "none");
  }
}

TEST(FindFfmpegTest, EnvironmentAndSearchPath) {
  testsupport::TempDir dir;
  const std::string bin = dir.Join("bin"), other = dir.Join("other");
  ASSERT_TRUE(base::MkdirAll(bin));
  ASSERT_TRUE(base::MkdirAll(other));
  const std::string on_path = bin + "/ffmpeg";
  ASSERT_TRUE(base::WriteFileAtomic(on_path, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(other + "/ffmpeg", "not a program", 0644));  // first on PATH, not executable
  const std::string named = dir.Join("my-ffmpeg");
  ASSERT_TRUE(base::WriteFileAtomic(named, "#!/bin/sh\n", 0755));
  const std::string link = dir.Join("link-ffmpeg");
  ASSERT_EQ(::symlink(named.c_str(), link.c_str()), 0);
  ScopedEnv path("PATH", other + ":" + bin);

  struct Case {
    std::optional<std::string> env;  // none: unset
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, on_path}, {"", on_path},
      {named, named},          {dir.Join("missing"), std::nullopt},  // not looked for on PATH then
      {bin, std::nullopt},                                           // a folder
      {link, std::nullopt},                                          // a link, even to a program
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUENLOR_FFMPEG", c.env ? c.env->c_str() : nullptr);
    EXPECT_EQ(find_ffmpeg(), c.want) << c.env.value_or("(unset)");
  }
  ScopedEnv none("QUENLOR_FFMPEG", nullptr);
  ScopedEnv empty_path("PATH", other);
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
}

TEST_F(EncoderTest, RealEncodeIsH264OfTheFirstFramesSizeAndTheRecordingsLength) {
  const std::string jpeg = MakeJpeg(dir_.Join("one.jpg"), 320, 240);
  ASSERT_FALSE(jpeg.empty());
  ScopedEnv env("QUENLOR_FFMPEG", RealFfmpeg());
  auto rec = Frames(20, jpeg, {320, 240});
  Json meta;
  Json a = Encode(rec, {"live-demo", R"([{"t":"click","x":1},2])", "2026-01-02T03:04:05Z", 2000, std::nullopt}, &meta);
  ASSERT_TRUE(a["video"].is_string()) << a.dump();
  const std::string mp4 = AppRecordings() + "/live-demo.mp4";
  EXPECT_EQ(a, Json({{"error", nullptr}, {"json", AppRecordings() + "/live-demo.json"}, {"video", mp4}}));
  EXPECT_EQ(meta, Json({{"durationMs", 2000},
                        {"error", nullptr},
                        {"frames", 20},
                        {"name", "live-demo"},
                        {"startedAt", "2026-01-02T03:04:05Z"},
                        {"steps", Json::parse(R"([{"t":"click","x":1},2])")},
                        {"version", 1},
                        {"video", "live-demo.mp4"},
                        {"videoOffsetMs", 1000}}));
  Json probe = Probe(mp4);
  ASSERT_TRUE(probe.is_object()) << mp4;
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["width"], 320);
  EXPECT_EQ(probe["streams"][0]["height"], 240);
  // The frames span 1.9 s and the last lasts to the end: 2 s in all.
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, 2.0, 0.25);
}

TEST_F(EncoderTest, FallsBackToMpeg4WhenLibx264Fails) {
  const std::string jpeg = MakeJpeg(dir_.Join("one.jpg"), 200, 100);
  ASSERT_FALSE(jpeg.empty());
  const std::string wrapper = Script("ffmpeg-no-x264",
                                     "for a; do [ \"$a\" = libx264 ] && { echo \"Unknown encoder 'libx264'\" >&2; "
                                     "exit 1; }; done\nexec '" +
                                         RealFfmpeg() + "' \"$@\"\n");
  ScopedEnv env("QUENLOR_FFMPEG", wrapper);
  Json a = Encode(Frames(5, jpeg, {200, 100}), {"live-fallback", "[]", "s", 500, std::nullopt});
  EXPECT_EQ(a["error"], nullptr) << a.dump();
  ASSERT_TRUE(a["video"].is_string()) << a.dump();
  Json probe = Probe(a["video"].get<std::string>());
  EXPECT_EQ(probe["streams"][0]["codec_name"], "mpeg4") << probe.dump();
  EXPECT_EQ(probe["streams"][0]["width"], 200);
}

TEST_F(EncoderTest, FailedEncodesLeaveNoVideoAndSayWhy) {
  const std::string long_line(400, 'e');
  std::string cut;
  for (int i = 0; i < 300; i++) cut += "\xc3\xa9";  // 300 characters of two bytes each
  std::string many;
  for (int i = 0; i < 400; i++) many += "\xc3\xa9";
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> cases = {
      {"both-fail",
       "echo 'first line' >&2; printf 'x' > \"$out\"; printf 'Conversion failed!\\r\\n\\n  ' >&2; exit 1\n",
       "ffmpeg couldn't encode the video: Conversion failed!"},
      {"silent-fail", "exit 3\n", "ffmpeg couldn't encode the video: ffmpeg failed"},
      {"empty-output", ": > \"$out\"; exit 0\n", "ffmpeg couldn't encode the video: ffmpeg failed"},
      {"long-line", "printf '" + many + "\\n' >&2; exit 1\n", "ffmpeg couldn't encode the video: " + cut},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUENLOR_FFMPEG", Script("ffmpeg-" + c.name, c.body));
    Json meta;
    const std::string name = "live-" + c.name;
    Json a = Encode(Frames(2, "jpeg", {64, 48}), {name, "[]", "s", 500, std::nullopt}, &meta);
    EXPECT_EQ(a["error"], c.error) << c.name;
    EXPECT_EQ(a["video"], nullptr) << c.name;
    EXPECT_EQ(meta["error"], c.error) << c.name;
    EXPECT_EQ(meta["video"], nullptr) << c.name;
    EXPECT_EQ(meta["frames"], 2) << c.name;
    EXPECT_FALSE(base::ExistsNoFollow(AppRecordings() + "/" + name + ".mp4")) << c.name;
  }
}

TEST_F(EncoderTest, StepsAreSavedWithoutAVideo) {
  // ffmpeg missing, not runnable, or the frame list unwritable: the stop
  // still saves the steps and says why there is no video.
  const std::string not_executable = dir_.Join("ffmpeg-not-executable");
  ASSERT_TRUE(base::WriteFileAtomic(not_executable, "#!/bin/sh\n", 0644));
  struct Case {
    std::string name, ffmpeg;
    bool folder_is_a_file;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"live-missing", dir_.Join("nothing"), false,
       "ffmpeg isn't installed, so only the steps were saved. Install ffmpeg to save the video too."},
      {"live-cant-run", not_executable, false, "couldn't run ffmpeg: "},
      {"live-no-list", RealFfmpeg(), true, "mkdir "},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUENLOR_FFMPEG", c.ffmpeg);
    auto rec = Frames(1, "jpeg", {64, 48});
    if (c.folder_is_a_file) rec.folder = dir_.Write("a-file", "x");
    Json meta;
    Json a = Encode(rec, {c.name, "[1]", "s", 500, std::nullopt}, &meta);
    ASSERT_TRUE(a["error"].is_string()) << c.name << " " << a.dump();
    EXPECT_TRUE(base::HasPrefix(a["error"].get<std::string>(), c.error_prefix)) << c.name << " " << a.dump();
    EXPECT_EQ(meta["steps"], Json::array({1})) << c.name;
    EXPECT_EQ(meta["error"], a["error"]) << c.name;
  }
}

TEST_F(EncoderTest, NoFramesNeedsNoFfmpeg) {
  ScopedEnv env("QUENLOR_FFMPEG", dir_.Join("nothing"));
  OpenRecording rec;
  rec.folder = temp_;
  Json a = Encode(rec, {"live-empty", R"({"a":1})", "2026", 1234, std::nullopt});
  EXPECT_EQ(a, Json({{"error", nullptr}, {"json", AppRecordings() + "/live-empty.json"}, {"video", nullptr}}));
  // The file as written: two-space indent, keys in byte order, no final line break.
  EXPECT_EQ(base::ReadFile(AppRecordings() + "/live-empty.json").value_or(""),
            "{\n  \"durationMs\": 1234,\n  \"error\": null,\n  \"frames\": 0,\n  \"name\": \"live-empty\",\n"
            "  \"startedAt\": \"2026\",\n  \"steps\": [],\n  \"version\": 1,\n  \"video\": null,\n"
            "  \"videoOffsetMs\": 0\n}");
}

TEST_F(EncoderTest, StepsThatAreNotAnArrayBecomeEmpty) {
  ScopedEnv env("QUENLOR_FFMPEG", dir_.Join("nothing"));
  const std::pair<std::string, Json> cases[] = {
      {R"({"a":1})", Json::array()},
      {"not json", Json::array()},
      {"", Json::array()},
      {R"([{"z":1,"a":2}, "x"])", Json::parse(R"([{"z":1,"a":2},"x"])")},
  };
  int n = 0;
  for (const auto& [steps, want] : cases) {
    OpenRecording rec;
    rec.folder = temp_;
    Json meta;
    Encode(rec, {"live-steps" + std::to_string(++n), steps, "s", 1, std::nullopt}, &meta);
    EXPECT_EQ(meta["steps"], want) << steps;
  }
  // The page's own member order within a step is kept.
  EXPECT_NE(base::ReadFile(AppRecordings() + "/live-steps4.json").value_or("").find("\"z\": 1,\n      \"a\": 2"),
            std::string::npos);
}

TEST_F(EncoderTest, TakenNamesGetANumber) {
  ScopedEnv env("QUENLOR_FFMPEG", dir_.Join("nothing"));
  ASSERT_TRUE(base::MkdirAll(AppRecordings()));
  ASSERT_TRUE(base::WriteFileAtomic(AppRecordings() + "/live-demo.json", "{}"));
  ASSERT_TRUE(base::WriteFileAtomic(AppRecordings() + "/live-demo-2.mp4", "x"));
  // A dangling link counts as taken: nothing is written through it.
  const std::string outside = dir_.Join("outside.json");
  ASSERT_EQ(::symlink(outside.c_str(), (AppRecordings() + "/live-other.json").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {{"live-demo", "live-demo-3"},
                                                       {"live-demo", "live-demo-4"},
                                                       {"live-other", "live-other-2"},
                                                       {"live-new", "live-new"}};
  for (const auto& [name, want] : cases) {
    OpenRecording rec;
    rec.folder = temp_;
    Json meta;
    Json a = Encode(rec, {name, "[]", "s", 1, std::nullopt}, &meta);
    EXPECT_EQ(a["json"], AppRecordings() + "/" + want + ".json") << name;
    EXPECT_EQ(meta["name"], want) << name;
  }
  EXPECT_FALSE(base::ExistsNoFollow(outside));
}

TEST_F(EncoderTest, WhereRecordingsGo) {
  ScopedEnv env("QUENLOR_FFMPEG", dir_.Join("nothing"));
  ASSERT_TRUE(base::MkdirAll(root_ + "/good"));
  ASSERT_TRUE(base::MkdirAll(root_ + "/blocked"));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/blocked/recordings", "a file where the folder would be"));
  // A project whose recordings folder is a link out of the files root.
  const std::string outside = dir_.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside));
  ASSERT_TRUE(base::MkdirAll(root_ + "/linked"));
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/linked/recordings").c_str()), 0);
  // One that stays in the project but under another name, which the path
  // check would refuse.
  ASSERT_TRUE(base::MkdirAll(root_ + "/renamed/videos"));
  ASSERT_EQ(::symlink("videos", (root_ + "/renamed/recordings").c_str()), 0);
  // One that stays in the project: taken.
  ASSERT_TRUE(base::MkdirAll(root_ + "/inner/sub/recordings"));
  ASSERT_EQ(::symlink("sub/recordings", (root_ + "/inner/recordings").c_str()), 0);
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"good", root_ + "/good/recordings"}, {"blocked", AppRecordings()},  // the project's folder can't be made: the
                                                                           // application's
      {"linked", AppRecordings()},                                         // nor can one that leads out of the project
      {"renamed", AppRecordings()},         {"inner", root_ + "/inner/recordings"}, {"missing", AppRecordings()},
      {std::nullopt, AppRecordings()},
  };
  for (const auto& [project, folder] : cases) {
    OpenRecording rec;
    rec.folder = temp_;
    Json a = Encode(rec, {"live-where", "[]", "s", 1, project});
    EXPECT_EQ(base::DirName(a["json"].get<std::string>()), folder) << project.value_or("(none)");
  }
  EXPECT_EQ(base::ListNames(outside).value_or(std::vector<std::string>{"unreadable"}), std::vector<std::string>{});
  EXPECT_EQ(base::ListNames(root_ + "/renamed/videos").value_or(std::vector<std::string>{"unreadable"}),
            std::vector<std::string>{});
  EXPECT_TRUE(base::FileExists(root_ + "/inner/sub/recordings/live-where.json"));
}

TEST_F(EncoderTest, TwoStopsOfTheSameNameAtOnceGetTwoNames) {
  // Each stand-in waits until the test lets it go, so both have picked
  // their names before either has written a file.
  const std::string starts = dir_.Join("starts");
  const std::string hold = dir_.Join("hold");
  ASSERT_TRUE(base::MkdirAll(starts));
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  ScopedEnv env("QUENLOR_FFMPEG", Script("ffmpeg-held", ": > '" + starts + "'/$$\nread x < '" + hold +
                                                            "'\nprintf '%s' \"$out\" > \"$out\"\n"));
  OpenRecording recs[2];
  Json answers[2], metas[2];
  for (int i = 0; i < 2; i++) {
    recs[i].folder = dir_.Join("rec" + std::to_string(i));
    ASSERT_TRUE(base::WriteFileAtomic(recs[i].folder + "/f000001.jpg", "jpeg"));
    recs[i].frames = {{"f000001.jpg", 0}};
  }
  std::thread stops[2];
  for (int i = 0; i < 2; i++) {
    stops[i] = std::thread([&, i] {
      answers[i] = Encode(recs[i], {"live-same", "[]", "s", 100, std::nullopt}, &metas[i]);
    });
  }
  const bool both =
      testsupport::WaitUntil([&] { return base::ListNames(starts).value_or(std::vector<std::string>{}).size() == 2; },
                             std::chrono::seconds(30));
  // Held open until both end, so the lines wait for readers not there yet.
  const int fd = ::open(hold.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "\n\n", 2), 2);
  for (auto& t : stops) t.join();
  ::close(fd);
  ASSERT_TRUE(both);
  std::set<std::string> names;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(answers[i]["video"].is_string()) << answers[i].dump();
    const std::string mp4 = answers[i]["video"].get<std::string>();
    EXPECT_EQ(base::ReadFile(mp4).value_or(""), mp4);  // written by its own ffmpeg alone
    EXPECT_EQ(metas[i]["video"], base::PathBase(mp4));
    names.insert(metas[i]["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"live-same", "live-same-2"}));
  // No temporary file is left beside them.
  EXPECT_EQ(base::ListNames(AppRecordings()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"live-same-2.json", "live-same-2.mp4", "live-same.json", "live-same.mp4"}));
}

TEST_F(EncoderTest, AFailedDescriptionWriteIsAnError) {
  // The description can't replace what is at its name once ffmpeg has run:
  // a folder there (a real failure even for root).
  ScopedEnv env("QUENLOR_FFMPEG", Script("ffmpeg-blocks-json",
                                         "j=\"${out%.mp4}.json\"\nrm -f \"$j\" && mkdir \"$j\"\n"
                                         "printf x > \"$out\"\n"));
  auto answer = encode_recording(stored_, Frames(1, "jpeg", {64, 48}), {"live-blocked", "[]", "s", 100, std::nullopt});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(base::HasPrefix(answer.error().message(), "Couldn't save the recording: rename "))
      << answer.error().message();
  // Only the folder the stand-in made and the finished video are there: no temporary file.
  EXPECT_EQ(base::ListNames(AppRecordings()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"live-blocked.json", "live-blocked.mp4"}));
  EXPECT_TRUE(base::IsRealDir(AppRecordings() + "/live-blocked.json"));
}

TEST_F(EncoderTest, Refusals) {
  ScopedEnv env("QUENLOR_FFMPEG", dir_.Join("nothing"));
  OpenRecording rec;
  rec.folder = temp_;
  auto bad = encode_recording(stored_, rec, {"demo", "[]", "s", 1, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad recording name");
  EXPECT_FALSE(base::ExistsNoFollow(AppRecordings()));

  // The application's folder blocked by a file and no project: the last
  // folder's error.
  ASSERT_TRUE(base::WriteFileAtomic(app_, "a file where the folder would be"));
  auto blocked = encode_recording(stored_, rec, {"live-x", "[]", "s", 1, std::nullopt});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::HasPrefix(blocked.error().message(), "Couldn't save the recording: ")) << blocked.error().message();

  // No folder at all.
  Stored nowhere({.config_dir = [this] { return dir_.Join("config"); },
                  .app_data_dir = []() -> base::Result<std::string> { return base::Fail("no data folder"); },
                  .reveal = nullptr});
  auto none = encode_recording(nowhere, rec, {"live-x", "[]", "s", 1, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Couldn't save the recording: no place to save recordings");
}

}  // namespace
}  // namespace quenlor::desktop::recording
