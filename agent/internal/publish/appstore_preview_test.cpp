#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/internal/publish/as_fixture.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"

namespace quenlor::publish {
namespace {

using testsupport::TempDir;

// ---- fixture videos, made by ffmpeg and measured by ffprobe ----

struct VideoSpec {
  int w = 0, h = 0;
  double seconds = 20;
  bool sound = true;
  std::string container = "mp4";  // or "mov"
};

// A tiny video (one or a few frames a second of one colour, a low bit rate).
std::string makeVideo(const TempDir& dir, const std::string& name, const VideoSpec& v) {
  base::Command c;
  c.program = "ffmpeg";
  const std::string d = base::Format("%v", v.seconds);
  c.args = {"-nostdin", "-y", "-v", "error", "-f", "lavfi",
            "-i", base::Format("color=c=0x336699:s=%dx%d:r=%d:d=%s", v.w, v.h, v.seconds == std::floor(v.seconds) ? 1 : 5, d)};
  if (v.sound) c.args.insert(c.args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=" + d});
  c.args.insert(c.args.end(), {"-t", d, "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-b:v", "20k"});
  if (v.sound) c.args.insert(c.args.end(), {"-c:a", "aac", "-b:a", "16k"});
  c.args.insert(c.args.end(), {"-f", v.container, dir.Join(name)});
  auto out = base::RunCapture(c, std::chrono::seconds(60));
  EXPECT_TRUE(out && out->status.ok()) << (out ? out->err : out.error().message());
  return dir.Join(name);
}

struct Probe {
  int64_t w = 0, h = 0;
  double seconds = 0;
  bool audio = false;
  bool video = false;
  nlohmann::json raw;
};
Probe ffprobe(const std::string& path) {
  base::Command c;
  c.program = "ffprobe";
  c.args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height,profile,sample_rate,channels,r_frame_rate:format=duration",
            "-of", "json", path};
  auto out = base::RunCapture(c, std::chrono::seconds(60));
  Probe p;
  if (!out || !out->status.ok()) return p;
  p.raw = nlohmann::json::parse(out->out, nullptr, false);
  if (!p.raw.is_object()) return p;
  for (const auto& s : p.raw.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "video" && !p.video) {
      p.video = true;
      p.w = s.value("width", 0);
      p.h = s.value("height", 0);
    }
    if (s.value("codec_type", "") == "audio") p.audio = true;
  }
  p.seconds = std::stod(p.raw["format"].value("duration", "0"));
  return p;
}

// The file read at offsets through its own descriptor.
MediaSource fileSource(const std::string& path) {
  auto fd = std::make_shared<base::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  EXPECT_TRUE(fd->valid() && ::fstat(fd->get(), &st) == 0) << path;
  MediaSource m;
  m.size = st.st_size;
  m.readAt = [fd](int64_t off, std::span<char> buf) -> base::Result<size_t> {
    ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), off);
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    return static_cast<size_t>(n);
  };
  return m;
}

std::pair<VideoInfo, bool> infoOf(const std::string& path) { return readVideoInfo(fileSource(path)); }

TEST(PreviewVideoInfo, AgreesWithFfprobeOnEveryKindOfFixture) {
  TempDir dir;
  const VideoSpec cases[] = {
      {886, 1920, 20, true},   {1080, 1920, 20, true},  {750, 1334, 20, false}, {1200, 1600, 16, true},
      {900, 1200, 16, false},  {1920, 886, 20, true},   {886, 1920, 10, true},  {1080, 1920, 30.4, true},
      {886, 1920, 40, false},  {1920, 1080, 20, true, "mov"},
  };
  // Made side by side: each is one ffmpeg on one thread.
  std::vector<std::future<std::string>> made;
  for (size_t i = 0; i < std::size(cases); i++)
    made.push_back(std::async(std::launch::async, [&, i] {
      return makeVideo(dir, "v" + std::to_string(i) + "." + cases[i].container, cases[i]);
    }));
  for (size_t i = 0; i < std::size(cases); i++) {
    const VideoSpec& v = cases[i];
    SCOPED_TRACE(base::Format("%dx%d %vs sound=%v %s", v.w, v.h, v.seconds, v.sound, v.container));
    const std::string path = made[i].get();
    auto [info, found] = infoOf(path);
    Probe p = ffprobe(path);
    ASSERT_TRUE(p.video);
    EXPECT_TRUE(found);
    EXPECT_EQ(info.w, p.w);
    EXPECT_EQ(info.h, p.h);
    EXPECT_EQ(info.w, v.w);
    EXPECT_EQ(info.h, v.h);
    EXPECT_EQ(info.hasAudio, p.audio);
    EXPECT_EQ(info.hasAudio, v.sound);
    EXPECT_NEAR(info.seconds, p.seconds, 0.05);
    EXPECT_NEAR(info.seconds, v.seconds, 0.25);
  }
}

// ---- hand-made box structures ----

std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; i--, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}
std::string box(std::string_view type, const std::string& body) { return be(body.size() + 8, 4) + std::string(type) + body; }
std::string bigBox(std::string_view type, const std::string& body) {
  return be(1, 4) + std::string(type) + be(body.size() + 16, 8) + body;
}
std::string mvhd0(uint32_t scale, uint32_t duration) {
  return box("mvhd", be(0, 4) + be(0, 8) + be(scale, 4) + be(duration, 4) + std::string(80, '\0'));
}
std::string mvhd1(uint32_t scale, uint64_t duration) {
  return box("mvhd", be(1, 1) + be(0, 3) + be(0, 16) + be(scale, 4) + be(duration, 8) + std::string(80, '\0'));
}
std::string tkhd(int version, uint32_t w, uint32_t h) {
  int at = version == 1 ? 88 : 76;
  std::string body = be(version, 1) + std::string(at - 1, '\0') + be(uint64_t{w} << 16, 4) + be(uint64_t{h} << 16, 4);
  return box("tkhd", body);
}
std::string hdlr(std::string_view type) { return box("hdlr", be(0, 8) + std::string(type) + std::string(12, '\0')); }
std::string trak(const std::string& head, std::string_view handler) {
  return box("trak", head + box("mdia", box("mdhd", std::string(24, '\0')) + hdlr(handler)));
}
std::string ftyp() { return box("ftyp", "isom" + be(512, 4) + "isomiso2mp41"); }

MediaSource bytesSource(const std::string& bytes) {
  auto keep = std::make_shared<std::string>(bytes);
  MediaSource m;
  m.size = static_cast<int64_t>(keep->size());
  m.readAt = [keep](int64_t off, std::span<char> buf) -> base::Result<size_t> {
    if (off < 0 || off >= static_cast<int64_t>(keep->size())) return size_t{0};
    size_t n = std::min(buf.size(), keep->size() - static_cast<size_t>(off));
    std::copy_n(keep->data() + off, n, buf.data());
    return n;
  };
  return m;
}

TEST(PreviewVideoInfo, ReadsBoxesAsTheirHeadersSay) {
  const std::string video = trak(tkhd(0, 1080, 1920), "vide");
  const std::string sound = trak(tkhd(0, 0, 0), "soun");
  std::string many;
  for (int i = 0; i < 10000; i++) many += box("free", "");
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
    int64_t w, h;
    double seconds;
    bool audio;
  } cases[] = {
      {"version 0 headers", ftyp() + box("moov", mvhd0(600, 12000) + video + sound), true, 1080, 1920, 20, true},
      {"version 1 headers in a 64-bit box",
       ftyp() + bigBox("moov", mvhd1(1000, 25500) + trak(tkhd(1, 886, 1920), "vide")), true, 886, 1920, 25.5, false},
      {"a last box of size 0 runs to the end",
       ftyp() + box("mdat", std::string(64, 'x')) + be(0, 4) + "moov" + mvhd0(10, 200) + video, true, 1080, 1920, 20,
       false},
      {"the first video track counts",
       box("moov", trak(tkhd(0, 1200, 1600), "vide") + trak(tkhd(0, 900, 1200), "vide")), true, 1200, 1600, 0, false},
      {"a video track without a size is none", box("moov", trak(tkhd(0, 0, 0), "vide") + sound), false, 0, 0, 0, true},
      {"a cut track header reads as size 0", box("moov", trak(box("tkhd", std::string(40, '\0')), "vide")), false, 0,
       0, 0, false},
      {"a time scale of 0 leaves the length at 0", box("moov", mvhd0(0, 500) + video), true, 1080, 1920, 0, false},
      {"a box past the end stops the walk",
       ftyp() + be(4096, 4) + "free" + box("moov", mvhd0(600, 12000) + video), false, 0, 0, 0, false},
      {"a box smaller than its header stops the walk", ftyp() + be(4, 4) + "free" + box("moov", video), false, 0, 0, 0,
       false},
      {"10,000 boxes before the movie are all that is walked", many + box("moov", video), false, 0, 0, 0, false},
      {"one box less and the movie is found", many.substr(8) + box("moov", video), true, 1080, 1920, 0, false},
      {"a trak outside moov is not read", video + box("moov", mvhd0(1, 20)), false, 0, 0, 20, false},
      {"text is not a movie", "#EXTM3U\n#EXT-X-VERSION:3\nhttp://127.0.0.1/x.ts\n", false, 0, 0, 0, false},
      {"nothing at all", "", false, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, found] = readVideoInfo(bytesSource(c.bytes));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(info.w, c.w);
    EXPECT_EQ(info.h, c.h);
    EXPECT_DOUBLE_EQ(info.seconds, c.seconds);
    EXPECT_EQ(info.hasAudio, c.audio);
  }
}

TEST(PreviewVideoInfo, ReadsHeadersOnlyNotTheMediaData) {
  // A movie after 64 MiB of media data: the reader asks for a handful of
  // small pieces, never the data itself.
  const std::string moov = box("moov", mvhd0(600, 12000) + trak(tkhd(0, 886, 1920), "vide"));
  const int64_t mdat = 64ll << 20;
  std::string head = ftyp() + be(mdat + 8, 4) + "mdat";
  int64_t total = static_cast<int64_t>(head.size()) + mdat + static_cast<int64_t>(moov.size());
  int64_t moov_at = total - static_cast<int64_t>(moov.size());
  int64_t asked = 0;
  int reads = 0;
  MediaSource m;
  m.size = total;
  m.readAt = [&](int64_t off, std::span<char> buf) -> base::Result<size_t> {
    reads++;
    asked += static_cast<int64_t>(buf.size());
    for (size_t i = 0; i < buf.size(); i++) {
      int64_t at = off + static_cast<int64_t>(i);
      if (at >= total) return i;
      if (at < static_cast<int64_t>(head.size())) buf[i] = head[at];
      else if (at >= moov_at) buf[i] = moov[at - moov_at];
      else buf[i] = 0;
    }
    return buf.size();
  };
  auto [info, found] = readVideoInfo(m);
  EXPECT_TRUE(found);
  EXPECT_EQ(info.w, 886);
  EXPECT_DOUBLE_EQ(info.seconds, 20);
  EXPECT_LT(reads, 40);
  EXPECT_LT(asked, 512);
}

// ---- small pieces ----

TEST(PreviewText, LastLineIsWhatFollowsTheLastBreak) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"  one line  ", "one line"},
      {"first\nsecond\n", "second"},
      {"a\n b \n\n  c: Invalid data found when processing input  \n\n", "c: Invalid data found when processing input"},
      {"x\r\ny\r\n", "y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastLine(in), want) << base::Quote(in);
}

JaRes resource(const std::string& id, nlohmann::json attrs) {
  return jaRes({{"type", "appPreviews"}, {"id", id}, {"attributes", std::move(attrs)}});
}

TEST(PreviewFrom, ThumbnailAndTheLaterDeliveryStateWin) {
  struct Case {
    const char* name;
    nlohmann::json attrs;
    std::string thumb, state, error;
  } cases[] = {
      {"thumbnail from the template",
       {{"fileName", "demo.mp4"},
        {"videoUrl", "https://v/x.m3u8"},
        {"previewImage", {{"templateUrl", "https://i/{w}x{h}bb.{f}?w={w}"}, {"width", 886}, {"height", 1920}}}},
       "https://i/300x650bb.jpg?w=300", "", ""},
      {"no width, no thumbnail",
       {{"previewImage", {{"templateUrl", "https://i/{w}x{h}.{f}"}, {"width", 0}, {"height", 1920}}}}, "", "", ""},
      {"the video state wins",
       {{"assetDeliveryState", {{"state", "COMPLETE"}}}, {"videoDeliveryState", {{"state", "PROCESSING"}}}}, "",
       "PROCESSING", ""},
      {"an error stays when the later state has none",
       {{"assetDeliveryState", {{"state", "FAILED"}, {"errors", {{{"description", " too short "}}, {{"description", ""}}, {{"description", "bad audio"}}}}}},
        {"videoDeliveryState", {{"state", "FAILED"}}}},
       "", "FAILED", "too short bad audio"},
      {"a state without a name is passed over",
       {{"assetDeliveryState", {{"state", "UPLOAD_COMPLETE"}}}, {"videoDeliveryState", {{"state", ""}, {"errors", {{{"description", "x"}}}}}}},
       "", "UPLOAD_COMPLETE", ""},
      {"attributes of the wrong types are empty",
       {{"fileName", 7}, {"previewImage", "x"}, {"assetDeliveryState", {{"state", 3}}}}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::AppStorePreview p = previewFrom("pv/1", resource("ignored", c.attrs));
    EXPECT_EQ(p.id(), "pv/1");
    EXPECT_EQ(p.thumb_url(), c.thumb);
    EXPECT_EQ(p.state(), c.state);
    EXPECT_EQ(p.error(), c.error);
  }
  v1::AppStorePreview p = previewFrom("pv/2", resource("pv/2", cases[0].attrs));
  EXPECT_EQ(p.file_name(), "demo.mp4");
  EXPECT_EQ(p.video_url(), "https://v/x.m3u8");
}

TEST(PreviewFfmpeg, FoundOnTheSearchPath) {
  TempDir dir;
  std::string fake = dir.Write("bin/ffmpeg", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  std::string old = base::Getenv("PATH");
  ::setenv("PATH", (dir.Join("bin") + ":" + old).c_str(), 1);
  std::string found = ffmpegPath();
  ::setenv("PATH", dir.Join("nothing").c_str(), 1);
  std::string none = ffmpegPath();
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(found, fake);
  if (!base::FileExists("/usr/local/bin/ffmpeg") && !base::FileExists("/opt/homebrew/bin/ffmpeg")) {
    EXPECT_EQ(none, "");
  }
}

// ---- the conversion ----

class PreviewConvert : public astest::AsTest {
 protected:
  PreviewConvert() : old_tmp_(base::Getenv("TMPDIR")) { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
  ~PreviewConvert() override {
    if (old_tmp_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmp_.c_str(), 1);
  }
  /// The conversion folders left in the temporary folder.
  size_t folders() const { return base::ListNames(tmp_.path()).value_or(std::vector<std::string>{}).size(); }

  TempDir videos;

 private:
  TempDir tmp_;
  std::string old_tmp_;
};

struct ConvertCase {
  VideoSpec in;
  int64_t tw, th;
  double seconds;
};
class PreviewConvertTo : public PreviewConvert, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(PreviewConvertTo, AnAppleSizedVideoInAPrivateFolder) {
  const ConvertCase& c = GetParam();
  const std::string in = makeVideo(videos, base::Format("in%d.mov", c.in.w), c.in);
  auto [info, found] = infoOf(in);
  ASSERT_TRUE(found);
  auto out = convertPreview(s(), "ffmpeg", in, info, c.tw, c.th);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::string folder = base::DirName(out->path);
  EXPECT_NE(folder, base::DirName(in));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Probe p = ffprobe(out->path);
  EXPECT_EQ(p.w, c.tw);
  EXPECT_EQ(p.h, c.th);
  EXPECT_TRUE(p.audio);
  EXPECT_NEAR(p.seconds, c.seconds, 0.2);
  for (const auto& s : p.raw["streams"]) {
    if (s.value("codec_type", "") == "video") {
      EXPECT_EQ(s.value("codec_name", ""), "h264");
      EXPECT_EQ(s.value("profile", ""), "High");
      EXPECT_EQ(s.value("r_frame_rate", ""), "30/1");
    } else {
      EXPECT_EQ(s.value("codec_name", ""), "aac");
      EXPECT_EQ(s.value("sample_rate", ""), "44100");
      EXPECT_EQ(s.value("channels", 0), 2);
    }
  }
  auto [conv, conv_found] = infoOf(out->path);
  EXPECT_TRUE(conv_found);
  EXPECT_EQ(previewSlot(conv.w, conv.h), previewSlot(c.tw, c.th));

  EXPECT_EQ(folders(), 1u);
  *out = ConvertedVideo{};
  EXPECT_FALSE(base::FileExists(folder));
  EXPECT_EQ(folders(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Slots, PreviewConvertTo,
                         ::testing::Values(
                             // landscape iPhone, a silent track added
                             ConvertCase{{2532, 1170, 15, false}, 1920, 886, 15},
                             // an iPad screen recording, its own sound kept
                             ConvertCase{{1536, 2048, 15, true}, 1200, 1600, 15}));

TEST_F(PreviewConvert, AFailureIsFfmpegsLastLineAndLeavesNothing) {
  const std::string in = videos.Write("broken.mp4", "ftyp but not really a movie");
  VideoInfo info;
  info.hasAudio = true;
  auto out = convertPreview(s(), "ffmpeg", in, info, 886, 1920);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::HasPrefix(out.error().message(), "couldn\u2019t convert the video for Apple: "))
      << out.error().message();
  EXPECT_NE(out.error().message().find("Invalid data found when processing input"), std::string::npos)
      << out.error().message();
  EXPECT_EQ(out.error().message().find('\n'), std::string::npos);
  EXPECT_EQ(plainTestFlightError(out.error()), out.error().message());
  EXPECT_EQ(folders(), 0u);
}

TEST_F(PreviewConvert, EndsWhenTheManagerStops) {
  const std::string started = videos.Join("started");
  const std::string fake = videos.Write("ffmpeg", "#!/bin/sh\n: > '" + started + "'\nexec sleep 60\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  std::thread raise([&] {
    if (testsupport::WaitUntil([&] { return base::FileExists(started); })) s().own.Raise();
  });
  auto t0 = std::chrono::steady_clock::now();
  VideoInfo info;
  auto out = convertPreview(s(), fake, videos.Join("in.mp4"), info, 886, 1920);
  raise.join();
  EXPECT_FALSE(out.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(folders(), 0u);
}

}  // namespace
}  // namespace quenlor::publish
