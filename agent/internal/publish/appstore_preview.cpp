// App previews: the video reader, the conversion through ffmpeg, uploads and deletes.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {

namespace {

// ---- reading the boxes ----

constexpr int kMaxBoxes = 10000;  // per walk
// Across all walks of one file: boxes of every level lie inside the file,
// so without it a file of tiny nested boxes would cost a read per 8 bytes.
constexpr int kMaxBoxesInAll = 100000;

struct BoxReader {
  const MediaSource& src;
  int budget = kMaxBoxesInAll;

  // Exactly n bytes at off, else false.
  bool read(int64_t off, char* p, size_t n) const { return readFull(src, off, std::span<char>(p, n)).has_value(); }
  // A big-endian value of n bytes at off within [off, end); 0 when it
  // cannot be read there.
  uint64_t be(int64_t off, int64_t end, size_t n) const {
    if (off < 0 || off > end || end - off < static_cast<int64_t>(n)) return 0;
    std::array<char, 8> b{};
    if (!read(off, b.data(), n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }

  struct Box {
    std::string type;
    int64_t body = 0;  // where the content starts
    int64_t end = 0;
  };
  // Calls fn for each box within [start, end) until the walk must stop.
  template <typename Fn>
  void walk(int64_t start, int64_t end, Fn&& fn) {
    int64_t off = start;
    for (int n = 0; n < kMaxBoxes && budget > 0 && end - off >= 8; n++) {
      budget--;
      std::array<char, 16> h{};
      if (!read(off, h.data(), 8)) return;
      uint64_t size = 0;
      for (int i = 0; i < 4; i++) size = (size << 8) | static_cast<unsigned char>(h[i]);
      int64_t header = 8;
      if (size == 1) {
        if (end - off < 16 || !read(off + 8, h.data() + 8, 8)) return;
        size = 0;
        for (int i = 8; i < 16; i++) size = (size << 8) | static_cast<unsigned char>(h[i]);
        header = 16;
      } else if (size == 0) {
        size = static_cast<uint64_t>(end - off);
      }
      if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(end - off)) return;
      Box b{std::string(h.data() + 4, 4), off + header, off + static_cast<int64_t>(size)};
      fn(b);
      off = b.end;
    }
  }
};

// ---- the resource ----

// A delivery state when present with a state.
std::optional<AscMediaState> mediaState(const nlohmann::json* j) {
  if (!j || !j->is_object()) return std::nullopt;
  AscMediaState m;
  m.state = base::GetString(*j, "state").value_or("");
  if (m.state.empty()) return std::nullopt;
  if (const nlohmann::json* errs = base::GetMember(*j, "errors"); errs && errs->is_array())
    for (const auto& e : *errs) m.errors.push_back(base::GetString(e, "description").value_or(""));
  return m;
}

// ---- previews ----

constexpr std::array<std::string_view, 11> kPreviewOrder = {
    "IPHONE_67", "IPHONE_65", "IPHONE_61",     "IPHONE_58",        "IPHONE_55", "IPHONE_47",
    "IPAD_PRO_3GEN_129", "IPAD_PRO_129", "IPAD_PRO_3GEN_11", "IPAD_105", "IPAD_97"};

size_t previewRank(std::string_view type) {
  auto it = std::find(kPreviewOrder.begin(), kPreviewOrder.end(), type);
  return static_cast<size_t>(it - kPreviewOrder.begin());
}

const AssetKind kPreviewKind{"/v1/appPreviews", "appPreviews", "appPreviewSet", "appPreviewSets", 8};

constexpr double kLongest = 30.5;  // seconds; Apple takes up to 30

std::string seconds(double s) {
  std::array<char, 32> b{};
  std::snprintf(b.data(), b.size(), "%.0f", s);
  return b.data();
}

bool lowerEnds(std::string_view name, std::string_view suffix) {
  return base::HasSuffix(base::ToLower(name), suffix);
}

// The name with its extension (after the last "." of its last element)
// replaced by ".mp4"; an empty name stays empty.
std::string asMp4(const std::string& name) {
  if (name.empty()) return name;
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return name.substr(0, dot) + ".mp4";
  return name + ".mp4";
}

// A private folder (0700) under the temporary folder, removed with the last copy.
base::Result<std::shared_ptr<std::string>> privateFolder() {
  std::string tmpl = base::JoinPath(base::TempDir(), "quenlor-preview-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  return std::shared_ptr<std::string>(new std::string(tmpl), [](std::string* p) {
    std::error_code ec;
    std::filesystem::remove_all(*p, ec);  // links inside are removed, never followed
    delete p;
  });
}

}  // namespace

std::pair<VideoInfo, bool> readVideoInfo(const MediaSource& src) {
  VideoInfo v;
  bool found = false;
  if (!src.readAt || src.size <= 0) return {v, false};
  BoxReader r{src};
  r.walk(0, src.size, [&](const BoxReader::Box& moov) {
    if (moov.type != "moov") return;
    r.walk(moov.body, moov.end, [&](const BoxReader::Box& b) {
      if (b.type == "mvhd") {
        uint64_t version = r.be(b.body, b.end, 1);
        uint64_t scale = 0, duration = 0;
        if (version == 1) {
          scale = r.be(b.body + 20, b.end, 4);
          duration = r.be(b.body + 24, b.end, 8);
        } else {
          scale = r.be(b.body + 12, b.end, 4);
          duration = r.be(b.body + 16, b.end, 4);
        }
        if (scale != 0) v.seconds = static_cast<double>(duration) / static_cast<double>(scale);
        return;
      }
      if (b.type != "trak") return;
      int64_t w = 0, h = 0;
      std::string handler;
      r.walk(b.body, b.end, [&](const BoxReader::Box& c) {
        if (c.type == "tkhd") {
          int64_t at = c.body + (r.be(c.body, c.end, 1) == 1 ? 88 : 76);
          w = static_cast<int64_t>(r.be(at, c.end, 4) >> 16);
          h = static_cast<int64_t>(r.be(at + 4, c.end, 4) >> 16);
        } else if (c.type == "mdia") {
          r.walk(c.body, c.end, [&](const BoxReader::Box& d) {
            if (d.type != "hdlr" || d.end - d.body < 12) return;
            std::array<char, 4> t{};
            if (r.read(d.body + 8, t.data(), t.size())) handler.assign(t.data(), t.size());
          });
        }
      });
      if (handler == "soun") v.hasAudio = true;
      if (handler == "vide" && w > 0 && h > 0) {
        if (!found) {
          v.w = w;
          v.h = h;
        }
        found = true;
      }
    });
  });
  return {v, found};
}

std::string ffmpegPath() {
  std::string path = "/opt/homebrew/bin:/usr/local/bin";
  if (std::string env = base::Getenv("PATH"); !env.empty()) path += ":" + env;
  return base::LookPath("ffmpeg", path).value_or("");
}

std::string lastLine(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (size_t nl = t.rfind('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
  return std::string(base::TrimSpace(t));
}

base::Result<ConvertedVideo> convertPreview(const State& s, const std::string& ffmpeg, const std::string& in,
                                            const VideoInfo& info, int64_t tw, int64_t th) {
  auto fail = [](std::string_view why) {
    return base::Fail(InvalidArg("couldn\u2019t convert the video for Apple: " + std::string(base::TrimSpace(why))));
  };
  auto folder = privateFolder();
  if (!folder) return fail(folder.error().message());
  const std::string out = base::JoinPath(**folder, "preview.mp4");
  const std::string wh = std::to_string(tw) + ":" + std::to_string(th);

  base::Command cmd;
  cmd.program = ffmpeg;
  cmd.dir = **folder;
  // Only local files are opened, and only as a QuickTime/MP4 movie (which
  // readVideoInfo found), so a crafted file cannot make ffmpeg fetch or read
  // anything else.
  cmd.args = {"-nostdin", "-y", "-v", "error", "-protocol_whitelist", "file", "-f", "mov", "-i", in};
  if (!info.hasAudio)
    for (const char* a : {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"})
      cmd.args.emplace_back(a);
  for (const std::string& a :
       {std::string("-t"), std::string("30"), std::string("-vf"),
        "scale=" + wh + ":force_original_aspect_ratio=decrease,pad=" + wh +
            ":(ow-iw)/2:(oh-ih)/2:black,fps=30,format=yuv420p,setsar=1",
        std::string("-map"), std::string("0:v:0")})
    cmd.args.push_back(a);
  if (info.hasAudio) {
    cmd.args.insert(cmd.args.end(), {"-map", "0:a:0"});
  } else {
    cmd.args.insert(cmd.args.end(), {"-map", "1:a:0", "-shortest"});
  }
  for (const char* a : {"-c:v", "libx264", "-profile:v", "high", "-level", "4.0", "-b:v", "10M", "-maxrate", "12M",
                        "-bufsize", "20M", "-c:a", "aac", "-b:a", "256k", "-ar", "44100", "-ac", "2", "-movflags",
                        "+faststart"})
    cmd.args.emplace_back(a);
  cmd.args.push_back(out);

  base::CaptureOptions opts;
  opts.timeout = std::chrono::minutes(10);
  opts.stop = &s.own;
  opts.max_output = 1u << 20;
  auto ran = base::RunCapture(std::move(cmd), opts);
  if (!ran) return fail(ran.error().message());
  if (!ran->status.ok()) {
    std::string why = lastLine(ran->err);
    return fail(why.empty() ? ran->status.ToString() : why);
  }
  if (!base::FileExists(out)) return fail("ffmpeg left no video");
  return ConvertedVideo{out, *folder};
}

v1::AppStorePreview previewFrom(const std::string& id, const JaRes& res) {
  v1::AppStorePreview p;
  p.set_id(id);
  const nlohmann::json& a = res.Attributes;
  p.set_file_name(res.attr("fileName"));
  p.set_video_url(res.attr("videoUrl"));
  if (const nlohmann::json* img = base::GetMember(a, "previewImage")) {
    const std::string tmpl = base::GetString(*img, "templateUrl").value_or("");
    const auto w = static_cast<int64_t>(base::GetNumber(*img, "width").value_or(0));
    const auto h = static_cast<int64_t>(base::GetNumber(*img, "height").value_or(0));
    if (!tmpl.empty() && w > 0) p.set_thumb_url(imageURL(tmpl, "300", std::to_string(h * 300 / w), "jpg"));
  }
  for (const char* key : {"assetDeliveryState", "videoDeliveryState"}) {
    auto st = mediaState(base::GetMember(a, key));
    if (!st) continue;
    p.set_state(st->state);
    if (std::string text = st->text(); !text.empty()) p.set_error(text);
  }
  return p;
}

namespace {

// The preview sets of a localization, sorted by type; empty ones too when
// keep_empty. Empty on any failure.
std::vector<v1::AppStorePreviewSet> previewSetsOf(const AsRecord& rec, const std::string& version_loc_id,
                                                  bool keep_empty) {
  nlohmann::json out;
  Reply rep = rec.req("GET",
                      "/v1/appStoreVersionLocalizations/" + httpc::EscapePathSegment(version_loc_id) +
                          "/appPreviewSets?" + formQuery({{"include", "appPreviews"}, {"limit[appPreviews]", "3"}}),
                      nullptr, &out);
  if (!rep.ok()) return {};
  JaList list = jaList(out);
  const JaIndex included(list.Included);
  std::vector<v1::AppStorePreviewSet> sets;
  for (const auto& set : list.Data) {
    v1::AppStorePreviewSet ps;
    ps.set_id(set.ID);
    ps.set_preview_type(set.attr("previewType"));
    for (const auto& pid : set.relIDs("appPreviews")) {
      if (included.has("appPreviews", pid)) {
        *ps.add_previews() = previewFrom(pid, included.get("appPreviews", pid));
      } else {
        ps.add_previews()->set_id(pid);
      }
    }
    if (keep_empty || ps.previews_size() > 0) sets.push_back(std::move(ps));
  }
  std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) {
    return previewRank(a.preview_type()) < previewRank(b.preview_type());
  });
  return sets;
}

}  // namespace

std::vector<v1::AppStorePreviewSet> AsRecord::loadPreviews(const std::string& version_loc_id) const {
  return previewSetsOf(*this, version_loc_id, false);
}

base::Result<std::string> AsRecord::uploadPreview(const std::string& file_name, const std::string& path) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  VideoInfo info;
  bool video = false;
  {
    auto received = MediaSource::File(path);  // closed again at the end of this block
    if (!received) return base::Fail(received.error());
    std::tie(info, video) = readVideoInfo(*received);
  }
  if (!video)
    return base::Fail(
        InvalidArg("That file isn\u2019t a video Apple can use. Pick an MP4 or MOV (a screen recording works)."));
  if (info.seconds > 0 && info.seconds < 15)
    return base::Fail(InvalidArg("Apple needs 15 to 30 seconds; this video is " + seconds(info.seconds) + "."));
  std::string type = previewSlot(info.w, info.h);
  const std::string ffmpeg = s.deps.ffmpeg ? s.deps.ffmpeg() : ffmpegPath();

  std::string name = file_name;
  std::string send = path;
  std::string note;
  ConvertedVideo converted;  // removed when the operation ends
  if (!ffmpeg.empty()) {
    const int64_t shorter = std::min(info.w, info.h), longer = std::max(info.w, info.h);
    const double ratio = static_cast<double>(shorter) / static_cast<double>(longer);
    int64_t tw = 886, th = 1920;
    if (ratio > 0.68 && ratio < 0.82) tw = 1200, th = 1600;
    if (info.w > info.h) std::swap(tw, th);
    if (type.empty() || info.seconds > kLongest || !info.hasAudio || !lowerEnds(name, ".mp4")) {
      auto c = convertPreview(s, ffmpeg, path, info, tw, th);
      if (!c) return base::Fail(c.error());
      converted = std::move(*c);
      send = converted.path;
      type = previewSlot(tw, th);
      name = asMp4(name);
      if (info.seconds > kLongest) note = " Apple allows 30 seconds, so it was cut to the first 30.";
    }
  } else if (type.empty()) {
    return base::Fail(InvalidArg("Apple takes previews of exactly 886 \u00d7 1920 (iPhone) or 1200 \u00d7 1600 (iPad); "
                                 "this one is " +
                                 std::to_string(info.w) + " \u00d7 " + std::to_string(info.h) +
                                 ". Install ffmpeg on the computer (brew install ffmpeg) and Quenlor converts it "
                                 "for you."));
  } else if (info.seconds > kLongest) {
    return base::Fail(InvalidArg("Apple allows up to 30 seconds; this video is " + seconds(info.seconds) + "."));
  }

  std::string loc = versionLocID;
  if (loc.empty()) {
    auto made = ensureVersionLocalization();
    if (!made) return base::Fail(made.error());
    loc = *made;
  }
  // A set that lost all its previews is not listed, but it is still
  // there: Apple refuses a second set of the same type, so it is reused.
  std::string set_id;
  for (const auto& set : previewSetsOf(*this, loc, true)) {
    if (set.preview_type() != type) continue;
    if (set.previews_size() >= 3)
      return base::Fail(InvalidArg("That size already has 3 videos, Apple\u2019s limit. Delete one first."));
    set_id = set.id();
  }
  if (set_id.empty()) {
    nlohmann::json body = {
        {"data",
         {{"type", "appPreviewSets"},
          {"attributes", {{"previewType", type}}},
          {"relationships",
           {{"appStoreVersionLocalization", {{"data", {{"type", "appStoreVersionLocalizations"}, {"id", loc}}}}}}}}}};
    nlohmann::json out;
    Reply rep = req("POST", "/v1/appPreviewSets", &body, &out);
    if (!rep.ok()) return base::Fail(rep.error());
    JaOne one = jaOne(out);
    if (!one.Data || one.Data->ID.empty())
      return base::Fail(base::Error("Apple didn\u2019t make a place for the video"));
    set_id = one.Data->ID;
  }

  auto src = MediaSource::File(send);
  if (!src) return base::Fail(src.error());
  if (name.empty()) name = "preview.mp4";
  const std::string mime = lowerEnds(name, ".mov") ? "video/quicktime" : "video/mp4";
  auto id = uploadAsset(*this, kPreviewKind, set_id, name, *src, {{"mimeType", mime}});
  if (!id) return base::Fail(id.error());
  auto [outcome, state] = pollAsset(*this, kPreviewKind, *id, [&](const JaRes& res) {
    v1::AppStorePreview p = previewFrom(res.ID, res);
    AscMediaState m;
    m.state = p.state();
    if (!p.error().empty()) m.errors.push_back(p.error());
    return m;
  });
  switch (outcome) {
    case AssetOutcome::Failed:
      return base::Fail(InvalidArg("Apple couldn\u2019t use that video: " + state.text()));
    case AssetOutcome::Complete:
      return "Video added." + note;
    case AssetOutcome::StillProcessing:
      break;
  }
  return "Video added. Apple is still processing it; it shows here when it\u2019s ready." + note;
}

base::Result<std::string> AsRecord::deletePreview(const std::string& id) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  Reply rep = req("DELETE", "/v1/appPreviews/" + httpc::EscapePathSegment(id), nullptr, nullptr);
  if (!rep.ok()) return base::Fail(rep.error());
  return std::string("Video deleted.");
}

}  // namespace quenlor::publish
