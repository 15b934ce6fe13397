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
  c.args = {"-nostdin", "-y", "-v", "error"};
  if (v.w > 0)  // w 0: sound alone
    c.args.insert(c.args.end(), {"-f", "lavfi", "-i",
                                 base::Format("color=c=0x336699:s=%dx%d:r=%d:d=%s", v.w, v.h,
                                              v.seconds == std::floor(v.seconds) ? 1 : 5, d)});
  if (v.sound) c.args.insert(c.args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=" + d});
  c.args.insert(c.args.end(), {"-t", d});
  if (v.w > 0) c.args.insert(c.args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-b:v", "20k"});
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
  c.args = {"-v", "error", "-show_entries",
            "stream=codec_type,codec_name,width,height,profile,sample_rate,channels,r_frame_rate:format=duration",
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
std::string box(std::string_view type, const std::string& body) {
  return be(body.size() + 8, 4) + std::string(type) + body;
}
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
       {{"assetDeliveryState",
         {{"state", "FAILED"},
          {"errors", {{{"description", " too short "}}, {{"description", ""}}, {{"description", "bad audio"}}}}}},
        {"videoDeliveryState", {{"state", "FAILED"}}}},
       "", "FAILED", "too short bad audio"},
      {"a state without a name is passed over",
       {{"assetDeliveryState", {{"state", "UPLOAD_COMPLETE"}}},
        {"videoDeliveryState", {{"state", ""}, {"errors", {{{"description", "x"}}}}}}},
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
  const char* slot;  // the preview slot the converted video fills
};
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.tw << "x" << c.th; }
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
  EXPECT_EQ(previewSlot(conv.w, conv.h), c.slot);

  EXPECT_EQ(folders(), 1u);
  *out = ConvertedVideo{};
  EXPECT_FALSE(base::FileExists(folder));
  EXPECT_EQ(folders(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Slots, PreviewConvertTo,
                         ::testing::Values(
                             // landscape iPhone, a silent track added
                             ConvertCase{{2532, 1170, 15, false}, 1920, 886, 15, "IPHONE_67"},
                             // an iPad screen recording, its own sound kept
                             ConvertCase{{1536, 2048, 15, true}, 1200, 1600, 15, "IPAD_PRO_3GEN_129"}),
                         [](const auto& info) {
                           return "To" + std::to_string(info.param.tw) + "x" + std::to_string(info.param.th);
                         });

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

// ---- the listing's previews, uploads and deletes, through the request ----

class PreviewListing : public astest::AsTest {
 protected:
  using Asset = Store::AscMediaAsset;

  PreviewListing() {
    Store::AscVersion v;
    v.id = "ver/2";
    v.appId = kApp;
    v.versionString = "2.0";
    v.createdDate = "2026-12-01T10:00:00Z";
    version_id = store.AddVersion(v);
    Store::AscLocalization l;
    l.id = "loc/en";
    l.versionId = version_id;
    l.locale = "en-US";
    loc_id = store.AddLocalization(l);
    s().deps.ffmpeg = [this] { return ffmpeg; };
  }

  /// A fake ffmpeg that writes its arguments, one a line, to args_file and
  /// a small "converted" file to its last argument.
  void fakeFfmpeg() {
    ffmpeg = videos.Write("bin/ffmpeg", "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > '" + args_file +
                                            "'\nfor a; do last=$a; done\nprintf 'converted by the fake' > \"$last\"\n");
    ASSERT_EQ(::chmod(ffmpeg.c_str(), 0755), 0);
  }
  std::vector<std::string> ffmpegArgs() const {
    auto text = base::ReadFile(args_file);
    if (!text) return {};
    auto lines = base::Split(*text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  v1::PublishAppStoreResult upload(const std::string& bytes, const std::string& name) {
    v1::PublishAppStore req;
    auto* u = req.mutable_upload_preview();
    u->set_upload_id("u-" + std::to_string(++uploads));
    u->set_chunk(bytes);
    u->set_last(true);
    u->set_file_name(name);
    return request(req);
  }
  v1::PublishAppStoreResult remove(const std::string& id) {
    v1::PublishAppStore req;
    req.set_delete_preview_id(id);
    return request(req);
  }
  std::string video(const VideoSpec& v) {
    return base::ReadFile(makeVideo(videos, "src" + std::to_string(++made) + "." + v.container, v)).value_or("");
  }
  std::string seedSet(const std::string& type, int previews) {
    Store::AscPreviewSet set;
    set.id = "set/" + type;
    set.localizationId = loc_id;
    set.previewType = type;
    std::string id = store.AddPreviewSet(set);
    for (int i = 0; i < previews; i++) {
      Asset a;
      a.id = "pv/" + type + "/" + std::to_string(i);
      a.parentId = id;
      a.fileName = "old" + std::to_string(i) + ".mp4";
      a.mimeType = "video/mp4";
      store.AddPreview(a);
    }
    return id;
  }
  std::vector<Asset> previewAssets() const {
    std::vector<Asset> out;
    for (const auto& a : store.MediaAssets())
      if (a.type == "appPreviews") out.push_back(a);
    return out;
  }

  std::string version_id, loc_id;
  std::string ffmpeg;  // "" for none
  TempDir videos;
  std::string args_file = videos.Join("ffmpeg-args");
  int uploads = 0, made = 0;
};

TEST_F(PreviewListing, TheLoadListsNonEmptySetsInDisplayOrder) {
  seedSet("IPAD_97", 1);
  seedSet("APPLE_TV", 1);
  seedSet("IPHONE_55", 0);
  seedSet("IPHONE_67", 2);
  store.EditMediaAsset("pv/IPHONE_67/1", [](Asset& a) {
    a.templateUrl = "https://is1.example/{w}x{h}bb.{f}";
    a.width = 886;
    a.height = 1920;
    a.videoUrl = "https://video.example/pv.m3u8";
    a.state = "FAILED";
    a.errors = {"The video is too short."};
  });
  Store::AscPreviewSet ghost;
  ghost.localizationId = loc_id;
  ghost.previewType = "IPHONE_47";
  ghost.previewIds = {"gone/1"};
  store.AddPreviewSet(ghost);

  auto r = request();
  ASSERT_EQ(r.error(), "");
  std::vector<std::string> types;
  for (const auto& set : r.previews()) types.push_back(set.preview_type());
  EXPECT_EQ(types, (std::vector<std::string>{"IPHONE_67", "IPHONE_47", "IPAD_97", "APPLE_TV"}));
  ASSERT_EQ(r.previews(0).previews_size(), 2);
  EXPECT_EQ(r.previews(0).id(), "set/IPHONE_67");
  EXPECT_EQ(r.previews(0).previews(0).id(), "pv/IPHONE_67/0");
  EXPECT_EQ(r.previews(0).previews(0).file_name(), "old0.mp4");
  const auto& p = r.previews(0).previews(1);
  EXPECT_EQ(p.thumb_url(), "https://is1.example/300x650bb.jpg");
  EXPECT_EQ(p.video_url(), "https://video.example/pv.m3u8");
  EXPECT_EQ(p.state(), "FAILED");
  EXPECT_EQ(p.error(), "The video is too short.");
  ASSERT_EQ(r.previews(1).previews_size(), 1);
  EXPECT_EQ(r.previews(1).previews(0).id(), "gone/1");
  EXPECT_EQ(r.previews(1).previews(0).file_name(), "");

  AsRecord a = rec();
  EXPECT_TRUE(a.loadPreviews("no/such").empty());
}

struct UploadCase {
  const char* name;
  VideoSpec video;
  std::string file;
  bool with_ffmpeg;
  // What arrives at Apple.
  std::string scale;  // the conversion's size, "" for none
  std::string type, sent_name, mime;
  std::string detail;
};

const char* const kAdded = "Video added.";
const char* const kCut = "Video added. Apple allows 30 seconds, so it was cut to the first 30.";
const UploadCase kUploadCases[] = {
    {"an iPhone 5.5-inch MP4 as it is", {1080, 1920, 20, true}, "demo.mp4", true,
     "", "IPHONE_55", "demo.mp4", "video/mp4", kAdded},
    {"the same without ffmpeg", {1080, 1920, 20, true}, "demo.mp4", false,
     "", "IPHONE_55", "demo.mp4", "video/mp4", kAdded},
    {"a MOV is converted", {886, 1920, 20, true}, "clip.MOV", true,
     "886:1920", "IPHONE_67", "clip.mp4", "video/mp4", kAdded},
    {"a MOV as it is without ffmpeg", {886, 1920, 20, true}, "clip.MOV", false,
     "", "IPHONE_67", "clip.MOV", "video/quicktime", kAdded},
    {"an iPad screen recording", {1536, 2048, 20, true}, "ipad.mp4", true,
     "1200:1600", "IPAD_PRO_3GEN_129", "ipad.mp4", "video/mp4", kAdded},
    {"a ratio of exactly 0.68 is an iPhone's", {680, 1000, 20, true}, "a.mp4", true,
     "886:1920", "IPHONE_67", "a.mp4", "video/mp4", kAdded},
    {"a ratio of exactly 0.82 is an iPhone's", {820, 1000, 20, true}, "b.mp4", true,
     "886:1920", "IPHONE_67", "b.mp4", "video/mp4", kAdded},
    {"a landscape recording", {2532, 1170, 20, true}, "wide.mp4", true,
     "1920:886", "IPHONE_67", "wide.mp4", "video/mp4", kAdded},
    {"40 seconds are cut", {886, 1920, 40, true}, "long.mp4", true,
     "886:1920", "IPHONE_67", "long.mp4", "video/mp4", kCut},
    {"30.4 seconds are not too long", {886, 1920, 30.4, true}, "just.mp4", true,
     "", "IPHONE_67", "just.mp4", "video/mp4", kAdded},
    {"no sound gets a silent track", {886, 1920, 20, false}, "quiet.mp4", true,
     "886:1920", "IPHONE_67", "quiet.mp4", "video/mp4", kAdded},
    {"a nameless upload", {1080, 1920, 20, true}, "", false,
     "", "IPHONE_55", "preview.mp4", "video/mp4", kAdded},
    {"a nameless upload that is converted", {1080, 1920, 20, false}, "", true,
     "886:1920", "IPHONE_67", "preview.mp4", "video/mp4", kAdded},
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }
class PreviewUpload : public PreviewListing, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(PreviewUpload, WhatAppleTakesGoesAsItIsAndTheRestIsConverted) {
  const UploadCase& c = GetParam();
  SCOPED_TRACE(c.name);
  if (c.with_ffmpeg) fakeFfmpeg();
  const std::string bytes = video(c.video);
  const size_t before = previewAssets().size();

  auto r = upload(bytes, c.file);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), c.detail);
  auto assets = previewAssets();
  ASSERT_EQ(assets.size(), before + 1);
  const Asset& a = assets.back();
  EXPECT_EQ(a.fileName, c.sent_name);
  EXPECT_EQ(a.mimeType, c.mime);
  EXPECT_TRUE(a.uploaded);
  EXPECT_EQ(store.UploadedBytes(a.id), c.scale.empty() ? bytes : "converted by the fake");
  std::string type;
  for (const auto& set : store.PreviewSets())
    if (set.id == a.parentId) type = set.previewType;
  EXPECT_EQ(type, c.type);
  // The reload shows it.
  bool listed = false;
  for (const auto& set : r.previews())
    for (const auto& p : set.previews()) listed = listed || p.id() == a.id;
  EXPECT_TRUE(listed);

  auto args = ffmpegArgs();
  if (c.scale.empty()) {
    EXPECT_TRUE(args.empty());
    return;
  }
  ASSERT_FALSE(args.empty());
  const std::string filter = "scale=" + c.scale + ":force_original_aspect_ratio=decrease,pad=" + c.scale +
                             ":(ow-iw)/2:(oh-ih)/2:black,fps=30,format=yuv420p,setsar=1";
  EXPECT_NE(std::find(args.begin(), args.end(), filter), args.end());
  auto at = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) - args.begin(); };
  EXPECT_EQ(args[at("-t") + 1], "30");
  EXPECT_EQ(args[at("-protocol_whitelist") + 1], "file");
  EXPECT_LT(at("-nostdin"), static_cast<long>(args.size()));
  const bool silent =
      std::find(args.begin(), args.end(), "anullsrc=channel_layout=stereo:sample_rate=44100") != args.end();
  EXPECT_EQ(silent, !c.video.sound);
  EXPECT_EQ(args[at("-map") + 3], c.video.sound ? "0:a:0" : "1:a:0");
  // The converted file lay in a folder of its own, gone with the request.
  const std::string out = args.back();
  EXPECT_EQ(base::PathBase(out), "preview.mp4");
  EXPECT_FALSE(base::FileExists(base::DirName(out)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewUpload, ::testing::ValuesIn(kUploadCases), [](const auto& info) {
  // "a MOV is converted" -> "AMOVIsConverted"
  std::string name;
  bool up = true;
  for (char ch : std::string(info.param.name)) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    up = false;
  }
  return name;
});

TEST_F(PreviewListing, ARealConversionReachesAppleAtItsSlotSize) {
  ffmpeg = "ffmpeg";
  auto r = upload(video({2532, 1170, 15, false, "mov"}), "Screen Recording.mov");
  ASSERT_EQ(r.error(), "");
  const Asset a = previewAssets().back();
  EXPECT_EQ(a.fileName, "Screen Recording.mp4");
  EXPECT_EQ(a.mimeType, "video/mp4");
  TempDir got;
  auto [info, found] = infoOf(got.Write("sent.mp4", store.UploadedBytes(a.id)));
  EXPECT_TRUE(found);
  EXPECT_EQ(info.w, 1920);
  EXPECT_EQ(info.h, 886);
  EXPECT_TRUE(info.hasAudio);
  EXPECT_NEAR(info.seconds, 15, 0.2);
}

TEST_F(PreviewListing, RefusesBeforeAnythingIsConvertedOrSent) {
  const struct {
    const char* name;
    std::string bytes;
    bool with_ffmpeg;
    std::string error;
  } cases[] = {
      {"ten seconds", video({886, 1920, 10, true}), true, "Apple needs 15 to 30 seconds; this video is 10."},
      {"not a video", "GIF89a not a movie at all", true,
       "That file isn\u2019t a video Apple can use. Pick an MP4 or MOV (a screen recording works)."},
      {"a sound file", video({0, 0, 20, true}), true,
       "That file isn\u2019t a video Apple can use. Pick an MP4 or MOV (a screen recording works)."},
      {"too long without ffmpeg", video({886, 1920, 40, true}), false,
       "Apple allows up to 30 seconds; this video is 40."},
      {"a size Apple does not take without ffmpeg", video({1000, 1000, 20, true}), false,
       "Apple takes previews of exactly 886 \u00d7 1920 (iPhone) or 1200 \u00d7 1600 (iPad); this one is 1000 "
       "\u00d7 1000. Install ffmpeg on the computer (brew install ffmpeg) and Quenlor converts it for you."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg.clear();
    ::unlink(args_file.c_str());
    if (c.with_ffmpeg) fakeFfmpeg();
    auto r = upload(c.bytes, "x.mp4");
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.detail(), "");
    EXPECT_TRUE(r.app_exists());
    EXPECT_TRUE(ffmpegArgs().empty());
  }
  EXPECT_TRUE(sent("POST", "/v1/appPreviewSets").empty());
  EXPECT_TRUE(sent("POST", "/v1/appPreviews").empty());
}

TEST_F(PreviewListing, ASetTakesThreeVideosAndAnEmptyOneIsReused) {
  const std::string bytes = video({1080, 1920, 20, true});
  seedSet("IPHONE_55", 3);
  auto full = upload(bytes, "x.mp4");
  EXPECT_EQ(full.error(), "That size already has 3 videos, Apple\u2019s limit. Delete one first.");

  auto gone = remove("pv/IPHONE_55/2");
  EXPECT_EQ(gone.error(), "");
  EXPECT_EQ(gone.detail(), "Video deleted.");
  EXPECT_EQ(store.DeletedMediaAssets(), std::vector<std::string>{"pv/IPHONE_55/2"});
  ASSERT_EQ(gone.previews_size(), 1);
  EXPECT_EQ(gone.previews(0).previews_size(), 2);

  auto third = upload(bytes, "x.mp4");
  EXPECT_EQ(third.error(), "");
  EXPECT_EQ(third.previews(0).previews_size(), 3);

  // A set with nothing left is not shown, and the next video goes into it.
  const std::string empty = seedSet("IPHONE_67", 0);
  EXPECT_EQ(third.previews_size(), 1);
  auto next = upload(video({886, 1920, 20, true}), "y.mp4");
  EXPECT_EQ(next.error(), "");
  EXPECT_TRUE(sent("POST", "/v1/appPreviewSets").empty());
  EXPECT_EQ(previewAssets().back().parentId, empty);
  EXPECT_EQ(next.previews_size(), 2);
}

TEST_F(PreviewListing, ANewSetIsMadeForTheLocalization) {
  auto r = upload(video({1080, 1920, 20, true}), "a.mp4");
  ASSERT_EQ(r.error(), "");
  auto posts = sent("POST", "/v1/appPreviewSets");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(body(posts[0]), nlohmann::json::parse(R"({"data":{"type":"appPreviewSets",
      "attributes":{"previewType":"IPHONE_55"},
      "relationships":{"appStoreVersionLocalization":
        {"data":{"type":"appStoreVersionLocalizations","id":"loc/en"}}}}})"));
  auto reserve = sent("POST", "/v1/appPreviews");
  ASSERT_EQ(reserve.size(), 1u);
  auto attrs = body(reserve[0])["data"]["attributes"];
  EXPECT_EQ(attrs["mimeType"], "video/mp4");
  EXPECT_EQ(attrs["fileName"], "a.mp4");
  EXPECT_EQ(body(reserve[0])["data"]["relationships"]["appPreviewSet"]["data"]["type"], "appPreviewSets");
}

TEST_F(PreviewListing, ALanguageWithoutTextsGetsItsLocalizationFirst) {
  v1::PublishAppStore req;
  req.set_locale("de-DE");
  auto* u = req.mutable_upload_preview();
  u->set_upload_id("de");
  u->set_chunk(video({1080, 1920, 20, true}));
  u->set_last(true);
  u->set_file_name("de.mp4");
  auto r = request(req);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.locale(), "de-DE");
  ASSERT_EQ(sent("POST", "/v1/appStoreVersionLocalizations").size(), 1u);
  auto sets = store.PreviewSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_NE(sets[0].localizationId, loc_id);
  ASSERT_EQ(r.previews_size(), 1);
  EXPECT_EQ(r.previews(0).id(), sets[0].id);
}

TEST_F(PreviewListing, ApplesProcessingDecidesTheAnswer) {
  const std::string bytes = video({1080, 1920, 20, true});
  struct {
    const char* name;
    Store::AscMediaProcessing processing;
    std::string detail, error;
    bool kept;
  } cases[] = {
      {"complete after some polls", {3, false, {}}, "Video added.", "", true},
      {"failed", {1, true, {"The video is corrupt.", " It has no frames. "}}, "",
       "Apple couldn\u2019t use that video: The video is corrupt. It has no frames.", false},
      {"still processing after eight polls", {-1, false, {}},
       "Video added. Apple is still processing it; it shows here when it\u2019s ready.", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.SetMediaProcessing(c.processing);
    auto r = upload(bytes, "p.mp4");
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(r.error(), c.error);
    const auto parts = store.UploadParts();
    ASSERT_FALSE(parts.empty());
    const std::string id = parts.back().assetId;
    const auto deleted = store.DeletedMediaAssets();
    EXPECT_EQ(store.MediaAsset(id).has_value(), c.kept);
    EXPECT_EQ(std::find(deleted.begin(), deleted.end(), id) != deleted.end(), !c.kept);
  }
  // The last one was polled eight times.
  std::string last = store.UploadParts().back().assetId;
  EXPECT_EQ(sent("GET", "/v1/appPreviews/" + httpc::EscapePathSegment(last)).size(), 8u);
}

TEST_F(PreviewListing, OnlyAnEditableVersionTakesChanges) {
  const std::string bytes = video({1080, 1920, 20, true});
  seedSet("IPHONE_55", 1);
  store.EditVersion(version_id, [](Store::AscVersion& v) { v.appStoreState = "WAITING_FOR_REVIEW"; });
  const std::string busy = "Version 2.0 is with App Review. Cancel the submission to change it.";
  EXPECT_EQ(upload(bytes, "a.mp4").error(), busy);
  EXPECT_EQ(remove("pv/IPHONE_55/0").error(), busy);
  store.EditVersion(version_id, [](Store::AscVersion& v) { v.appStoreState = "READY_FOR_SALE"; });
  EXPECT_EQ(upload(bytes, "a.mp4").error(), "Start a new version first.");
  EXPECT_EQ(remove("pv/IPHONE_55/0").error(), "Start a new version first.");
  EXPECT_TRUE(store.DeletedMediaAssets().empty());
  EXPECT_TRUE(sent("POST", "/v1/appPreviews").empty());
}

TEST_F(PreviewListing, ARefusedDeleteIsApplesText) {
  auto r = remove("no/such");
  EXPECT_NE(r.error(), "");
  EXPECT_EQ(r.detail(), "");
  ASSERT_EQ(sent("DELETE", "/v1/appPreviews/no%2Fsuch").size(), 1u);
}

}  // namespace
}  // namespace quenlor::publish
