// Android virtual devices and the OS list: which devices exist, which system
// images can be downloaded, and which phone models can be added.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/internal/emulator/avd_names.h"
#include "agent/internal/emulator/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;

constexpr auto kListAvdsLimit = 15s;
constexpr auto kProfilesLimit = 30s;
constexpr std::string_view kImageAbi = "x86_64";

struct ApiVersion {
  std::string_view api, version;
};

// Android's version names by API level.
constexpr ApiVersion kVerByApi[] = {
    {"36", "16"}, {"35", "15"}, {"34", "14"},  {"33", "13"},  {"32", "12L"}, {"31", "12"},  {"30", "11"},
    {"29", "10"}, {"28", "9"},  {"27", "8.1"}, {"26", "8.0"}, {"25", "7.1"}, {"24", "7.0"},
};

// The system images offered for download, newest first.
constexpr ApiVersion kApiList[] = {
    {"36", "16"}, {"35", "15"}, {"34", "14"}, {"33", "13"}, {"32", "12L"}, {"31", "12"}, {"30", "11"}, {"29", "10"},
};

std::vector<std::string> Lines(std::string_view out) {
  std::vector<std::string> lines;
  for (const auto& l : base::Split(out, '\n')) {
    auto t = base::TrimSpace(l);
    if (!t.empty()) lines.emplace_back(t);
  }
  return lines;
}

std::string AvdDisplayName(const std::string& name) {
  if (name == "quenlor-avd" || base::HasPrefix(name, "quenlor-android-")) return "Pixel";
  static const RE2 apiSuffixRe(R"((?i)[_ ]api[_ ]?[\d.]+$)");
  std::string s = name;
  RE2::Replace(&s, apiSuffixRe, "");
  std::replace(s.begin(), s.end(), '_', ' ');
  std::string out(base::TrimSpace(s));
  return out.empty() ? name : out;
}

// The API level of the image the device's configuration names; empty when
// no configuration can be read.
std::string AndroidApi(const std::string& name) {
  static const RE2 sysdirRe(R"(android-([\d.]+))");
  for (const auto& folder : internal::AvdFolders()) {
    auto config = base::ReadFile(base::JoinPath(folder, name + ".avd/config.ini"), 1u << 20);
    if (!config) continue;
    std::string api;
    if (RE2::PartialMatch(*config, sysdirRe, &api)) return api;
  }
  return "";
}

std::string AndroidVerLabel(std::string_view api) {
  auto major = api.substr(0, api.find('.'));
  for (const auto& v : kVerByApi)
    if (v.api == major) return std::string(v.version);
  return "API " + std::string(api);
}

}  // namespace

namespace internal {

const std::vector<PhoneProfile>& AndroidProfiles() {
  static const std::vector<PhoneProfile> profiles = {
      {"pixel_9_pro", "Pixel 9 Pro"},     {"pixel_9", "Pixel 9"},
      {"pixel_8_pro", "Pixel 8 Pro"},     {"pixel_8", "Pixel 8"},
      {"pixel_7_pro", "Pixel 7 Pro"},     {"pixel_7", "Pixel 7"},
      {"pixel_6a", "Pixel 6a"},           {"small_phone", "Small Phone"},
      {"medium_phone", "Medium Phone"},   {"pixel_9_pro_fold", "Pixel 9 Pro Fold"},
      {"6.7in Foldable", "Foldable"},     {"pixel_tablet", "Pixel Tablet"},
      {"medium_tablet", "Medium Tablet"},
  };
  return profiles;
}

bool VerLess(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, '.'), pb = base::Split(b, '.');
  auto num = [](const std::vector<std::string>& p, size_t i) -> long long {
    if (i >= p.size()) return 0;
    return base::ParseInt(p[i]).value_or(0);
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = num(pa, i), y = num(pb, i);
    if (x != y) return x < y;
  }
  return false;
}

std::string AvdNameFor(std::string_view label) {
  std::string out;
  while (!label.empty()) {
    auto [rune, size] = base::DecodeRune(label);
    bool keep = (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') || (rune >= '0' && rune <= '9') ||
                rune == '-' || rune == '.';
    out += keep ? static_cast<char>(rune) : '_';
    label.remove_prefix(std::max<size_t>(size, 1));
  }
  return out;
}

std::vector<std::string> AvdFolders() {
  std::vector<std::string> folders;
  if (auto avdHome = base::Getenv("ANDROID_AVD_HOME"); !avdHome.empty()) folders.push_back(avdHome);
  if (auto home = base::HomeDir(); home && !home->empty()) folders.push_back(base::JoinPath(*home, ".android/avd"));
  return folders;
}

bool HasSystemImage(const std::string& root, std::string_view platform, std::string_view tag, std::string_view abi) {
  std::string path = base::JoinPath(root, "system-images");
  for (auto part : {platform, tag, abi}) path = base::JoinPath(path, part);
  struct stat st {};
  return ::stat(base::JoinPath(path, "system.img").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace internal

std::vector<Avd> Manager::ListAvds() {
  base::Command cmd;
  cmd.program = AndroidTool("emulator");
  cmd.args = {"-list-avds"};
  cmd.env = AndroidEnv();
  // Standard output only: the program's notices on standard error are no
  // device names.
  auto run = base::RunCapture(std::move(cmd), kListAvdsLimit, &stop_);
  if (!run || !run->status.ok()) return {};

  std::vector<Avd> avds;
  for (const auto& id : Lines(run->out)) {
    if (id.find(' ') != std::string::npos) continue;
    Avd a;
    a.ID = id;
    a.Platform = "android";
    a.Os = AndroidApi(id);
    a.Name = AvdDisplayName(id);
    if (!a.Os.empty()) a.Name = base::Format("%s \u00B7 Android %s", a.Name, AndroidVerLabel(a.Os));
    avds.push_back(std::move(a));
  }
  // Newest Android first; the order is total, so that equal levels sort by
  // name.
  std::stable_sort(avds.begin(), avds.end(), [](const Avd& a, const Avd& b) {
    if (a.Platform != b.Platform) return a.Platform < b.Platform;
    if (internal::VerLess(b.Os, a.Os)) return true;
    if (internal::VerLess(a.Os, b.Os)) return false;
    return a.Name < b.Name;
  });
  return avds;
}

std::vector<OsVersion> Manager::ListOs() {
  std::vector<OsVersion> out;
  auto roots = AndroidSdks();
  for (const auto& v : kApiList) {
    OsVersion o;
    o.ID = base::Format("system-images;android-%s;google_apis;%s", v.api, kImageAbi);
    o.Label = base::Format("Android %s (API %s)", v.version, v.api);
    o.Platform = "android";
    // Installed only when the very tag and ABI of the offer hold an image:
    // another tag or ABI of the same level would not start this device.
    std::string folder = "android-" + std::string(v.api);
    for (const auto& root : roots) {
      auto names = base::ListNames(base::JoinPath(root, "system-images"));
      if (!names) continue;
      for (const auto& n : *names)
        if ((n == folder || base::HasPrefix(n, folder + ".")) &&
            internal::HasSystemImage(root, n, "google_apis", kImageAbi)) {
          o.Installed = true;
          break;
        }
      if (o.Installed) break;
    }
    out.push_back(std::move(o));
  }

  std::set<std::string> existing;
  for (const auto& a : ListAvds())
    if (a.Platform == "android") existing.insert(a.ID);
  auto phones = addablePhones(existing);
  out.insert(out.end(), phones.begin(), phones.end());
  return out;
}

std::vector<OsVersion> Manager::addablePhones(const std::set<std::string>& existing) {
  const auto& known = knownProfiles();
  std::vector<OsVersion> out;
  for (const auto& p : internal::AndroidProfiles()) {
    if (known && !known->contains(std::string(p.id))) continue;
    OsVersion o;
    o.ID = "device:" + std::string(p.id);
    o.Label = std::string(p.label);
    o.Platform = "android-device";
    o.Installed = existing.contains(internal::AvdNameFor(p.label));
    out.push_back(std::move(o));
  }
  return out;
}

const std::optional<std::set<std::string>>& Manager::knownProfiles() {
  std::call_once(profilesOnce_, [this] {
    auto run = base::RunCapture(SdkJavaCmd("avdmanager", {"list", "device", "-c"}), kProfilesLimit, &stop_);
    if (!run || !run->status.ok()) return;
    auto ids = Lines(run->out);
    if (!ids.empty()) profilesHave_.emplace(ids.begin(), ids.end());
  });
  return profilesHave_;
}

}  // namespace quenlor::emulator
