// Listing text files and the icon check. A project keeps its store texts in
// fastlane's metadata layout, one file per field; the icon is the one its
// Expo app.json names. Every file is reached through the project folder with
// all links followed, and one that leads outside the project is refused.
#include <fcntl.h>
#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "agent/internal/publish/internal.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/picture/head.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::publish {
namespace {

using v1::PublishMetadata;

/// The largest listing file read; the longest store text is 4000 characters.
constexpr size_t kMaxListingFile = 1 << 20;
/// The largest app.json read.
constexpr size_t kMaxAppJSON = 4 << 20;

const RE2& languageTagRe() {
  static const RE2 re(R"(^[A-Za-z]{1,8}(-[A-Za-z0-9]{1,8})*$)");
  return re;
}

/// One listing file and the field it holds.
struct FieldFile {
  const char* file;
  const std::string& (*get)(const PublishMetadata&);
  std::string* (*mut)(PublishMetadata&);
};

#define QUENLOR_FIELD(file, name)                                          \
  FieldFile {                                                              \
    file, [](const PublishMetadata& m) -> const std::string& { return m.name(); }, \
        [](PublishMetadata& m) { return m.mutable_##name(); }              \
  }

const FieldFile kAppleFiles[] = {
    QUENLOR_FIELD("name.txt", name),
    QUENLOR_FIELD("subtitle.txt", subtitle),
    QUENLOR_FIELD("description.txt", description),
    QUENLOR_FIELD("keywords.txt", keywords),
    QUENLOR_FIELD("promotional_text.txt", promotional_text),
    QUENLOR_FIELD("release_notes.txt", whats_new),
    QUENLOR_FIELD("support_url.txt", support_url),
    QUENLOR_FIELD("marketing_url.txt", marketing_url),
};
const FieldFile kGoogleFiles[] = {
    QUENLOR_FIELD("title.txt", title),
    QUENLOR_FIELD("short_description.txt", short_description),
    QUENLOR_FIELD("full_description.txt", full_description),
    QUENLOR_FIELD("video.txt", video_url),
};
#undef QUENLOR_FIELD

std::span<const FieldFile> filesOf(v1::PublishProvider provider) {
  if (provider == v1::PUBLISH_PROVIDER_GOOGLE) return kGoogleFiles;
  return kAppleFiles;
}

/// The listing folder relative to the project.
std::string metadataDir(v1::PublishProvider provider, const std::string& locale) {
  if (provider == v1::PUBLISH_PROVIDER_GOOGLE) return "fastlane/metadata/android/" + locale;
  return "fastlane/metadata/" + locale;
}

base::Error leadsOutside(std::string_view rel) {
  return InvalidArg(base::Format("%s leads outside the project folder", rel));
}

/// The whole file without its trailing line feeds; "" when it is missing or
/// can't be read. A file too large to be a store text is refused, named by
/// rel, since reading it as empty would send an empty text to the store.
base::Result<std::string> readField(const ProjectRoot& root, const std::string& path, const std::string& rel) {
  auto text = base::ReadRegularFile(path, kMaxListingFile, root.real);
  if (!text) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxListingFile)
      return base::Fail(InvalidArg(base::Format(
          "The listing file %s is larger than 1 MiB, far longer than any store text. Shorten it, then try again.",
          rel)));
    return std::string();
  }
  std::string s = std::move(*text);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

/// The size and alpha channel from a PNG's signature and IHDR chunk.
base::Result<picture::Head> pngInfo(const std::string& path, const std::string& within) {
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("read %s: not a regular file", path));
  // The path was checked before; the descriptor is asked again, since the
  // path may have changed in between.
  char real[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = readlink(self.c_str(), real, sizeof real);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof real ||
      !safepath::RelInside(within, std::string_view(real, static_cast<size_t>(n))))
    return base::Fail(base::Errorf("open %s: leads out of %s", path, within));

  char b[picture::kPNGHeadBytes];
  ssize_t got;
  do {
    got = read(fd.get(), b, sizeof b);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::Fail(base::PathError("read", path, errno));
  const std::string_view head(b, static_cast<size_t>(got));
  if (!picture::IsPNG(head)) return base::Fail("not a PNG");
  auto h = picture::ReadHead(head);
  if (!h) return base::Fail("malformed PNG (no IHDR)");
  return *h;
}

/// The icon candidates app.json names, in the order they are tried.
std::vector<std::string> iconCandidates(const ProjectRoot& root, v1::PublishProvider provider) {
  auto at = root.resolve("app.json");
  if (!at) return {};
  auto text = base::ReadRegularFile(*at, kMaxAppJSON, root.real);
  if (!text) return {};
  const nlohmann::json doc = base::ParseJSON(*text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto expo = doc.find("expo");
  const nlohmann::json& config = expo != doc.end() && expo->is_object() ? *expo : doc;

  std::vector<std::string> out;
  auto add = [&](const nlohmann::json& obj) {
    auto icon = obj.find("icon");
    if (icon != obj.end() && icon->is_string() && !icon->get_ref<const std::string&>().empty())
      out.push_back(icon->get<std::string>());
  };
  auto platform = config.find(provider == v1::PUBLISH_PROVIDER_GOOGLE ? "android" : "ios");
  if (platform != config.end() && platform->is_object()) add(*platform);
  add(config);
  return out;
}

}  // namespace

base::Result<std::string> listingLocale(std::string_view locale) {
  if (locale.empty()) return std::string("en-US");
  if (!RE2::FullMatch(locale, languageTagRe()))
    return base::Fail(InvalidArg(base::Format("that isn't a language code: %q", locale)));
  return std::string(locale);
}

ProjectRoot ProjectRoot::Of(const std::string& project_path) {
  ProjectRoot r;
  char buf[PATH_MAX];
  if (!project_path.empty() && realpath(project_path.c_str(), buf) && base::IsDir(buf)) r.real = buf;
  return r;
}

std::optional<std::string> ProjectRoot::resolve(std::string_view rel) const {
  if (real.empty()) return std::nullopt;
  const std::string path =
      safepath::Clean(!rel.empty() && rel.front() == '/' ? std::string(rel) : real + "/" + std::string(rel));
  // The longest part that exists, with its links followed, and the rest as it is.
  std::string cur = path;
  std::string rest;
  std::string full;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(cur.c_str(), buf)) {
      full = rest.empty() ? std::string(buf) : base::JoinPath(buf, rest);
      break;
    }
    if (errno != ENOENT) return std::nullopt;    // a loop, no permission, too long
    if (base::ExistsNoFollow(cur)) return std::nullopt;  // a dangling link
    if (cur == "/") return std::nullopt;
    rest = rest.empty() ? base::PathBase(cur) : base::JoinPath(base::PathBase(cur), rest);
    cur = base::DirName(cur);
  }
  if (full != real && !safepath::RelInside(real, full)) return std::nullopt;
  return full;
}

base::Result<v1::PublishMetadata> Manager::ReadMetadata(const std::string& project_path,
                                                        v1::PublishProvider provider, const std::string& locale) {
  if (project_path.empty()) return base::Fail(InvalidArg("project path is required"));
  auto loc = listingLocale(locale);
  if (!loc) return base::Fail(loc.error());
  PublishMetadata md;
  md.set_locale(*loc);
  const ProjectRoot root = ProjectRoot::Of(project_path);
  if (root.real.empty()) return md;  // no project folder: every field is empty

  const std::string rel = metadataDir(provider, *loc);
  auto dir = root.resolve(rel);
  if (!dir) return base::Fail(leadsOutside(rel));
  for (const FieldFile& f : filesOf(provider)) {
    auto path = root.resolve(base::JoinPath(*dir, f.file));
    if (!path) return base::Fail(leadsOutside(base::JoinPath(rel, f.file)));
    auto text = readField(root, *path, base::JoinPath(rel, f.file));
    if (!text) return base::Fail(text.error());
    *f.mut(md) = std::move(*text);
  }
  return md;
}

base::Status Manager::WriteMetadata(const std::string& project_path, v1::PublishProvider provider,
                                    const v1::PublishMetadata* metadata) {
  if (project_path.empty()) return base::Fail(InvalidArg("project path is required"));
  if (!metadata) return base::Fail(InvalidArg("metadata is required"));
  if (!v1::PublishProvider_IsValid(provider)) return base::Fail(InvalidArg("unknown provider"));
  auto loc = listingLocale(metadata->locale());
  if (!loc) return base::Fail(loc.error());
  if (!base::FileExists(project_path)) {
    if (auto st = base::MkdirAll(project_path, 0755); !st) return st;
  }
  const ProjectRoot root = ProjectRoot::Of(project_path);
  if (root.real.empty()) return base::Fail(base::PathError("mkdir", project_path, ENOTDIR));
  const std::string rel = metadataDir(provider, *loc);
  // Checked before any folder is made, so that a link out of the project
  // gets no folders made where it leads, and again once they exist.
  auto dir = root.resolve(rel);
  if (!dir) return base::Fail(leadsOutside(rel));
  if (auto st = base::MkdirAll(*dir, 0755); !st) return st;
  dir = root.resolve(rel);
  if (!dir) return base::Fail(leadsOutside(rel));
  // Each file is replaced through a temporary file of its own. A folder
  // swapped for a link between the check and the rename is not guarded
  // against: the project is the user's own, and this only keeps a link that
  // is already there from sending the write elsewhere.
  for (const FieldFile& f : filesOf(provider)) {
    auto path = root.resolve(base::JoinPath(*dir, f.file));
    if (!path) return base::Fail(leadsOutside(base::JoinPath(rel, f.file)));
    if (auto st = base::WriteFileAtomicUnique(*path, f.get(*metadata), 0644); !st) return st;
  }
  return base::Ok();
}

base::Result<v1::PublishIconCheckResult> Manager::CheckIcon(const std::string& project_path,
                                                            v1::PublishProvider provider) {
  if (project_path.empty()) return base::Fail(InvalidArg("project path is required"));
  const ProjectRoot root = ProjectRoot::Of(project_path);
  v1::PublishIconCheckResult out;

  std::string shown;  // the icon's path as app.json names it, joined to the project
  std::string icon;   // where it leads
  std::string outside;
  for (const std::string& cand : iconCandidates(root, provider)) {
    const std::string named = cand.front() == '/' ? cand : base::JoinPath(project_path, cand);
    auto at = root.resolve(cand);
    if (!at) {
      if (outside.empty() && base::FileExists(named)) outside = cand;
      continue;
    }
    if (base::FileExists(*at)) {
      shown = named;
      icon = *at;
      break;
    }
  }
  if (icon.empty()) {
    out.set_detail(outside.empty()
                       ? "Could not locate an app icon automatically (looked in the Expo app.json). Set one there, "
                         "or add screenshots/icons under fastlane/metadata."
                       : base::Format("The icon app.json names (%s) lies outside the project folder, so it "
                                      "wasn’t checked.",
                                      outside));
    return out;
  }

  out.set_found(true);
  out.set_path(shown);
  auto head = pngInfo(icon, root.real);
  if (!head) {
    out.set_detail("Found an icon but couldn't read it as PNG: " + head.error().message());
    return out;
  }
  // The IHDR's fields are 32-bit values, shown as they are read.
  const int32_t width = static_cast<int32_t>(head->width), height = static_cast<int32_t>(head->height);
  out.set_width(width);
  out.set_height(height);
  out.set_has_alpha(head->alpha);
  if (provider == v1::PUBLISH_PROVIDER_GOOGLE) {
    out.set_valid(width == height && width >= 512);
    if (!out.valid())
      out.set_detail(base::Format("Play needs a square icon ≥512px; this is %d×%d.", width, height));
  } else if (width != 1024 || height != 1024) {
    out.set_detail(base::Format("App Store needs a 1024×1024 icon; this is %d×%d.", width, height));
  } else if (head->alpha) {
    out.set_detail("App Store icons must not contain an alpha channel.");
  } else {
    out.set_valid(true);
  }
  if (out.valid()) out.set_detail(base::Format("%d×%d icon looks good.", width, height));
  return out;
}

}  // namespace quenlor::publish
