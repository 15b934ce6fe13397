// Preflight checks: a checklist of what a project needs before it goes to
// the App Store or Google Play, from the stored credential, the store's view
// of the app, the project's listing texts, icon and screenshots, and whether
// the listing's web addresses answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

#include "agent/internal/publish/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

namespace quenlor::publish {
namespace {

/// Redirects followed by one address check.
constexpr int kMaxRedirects = 10;

struct Checklist {
  v1::PublishPreflightResult out;

  void add(const char* id, const char* title, bool hard, bool passed, std::string detail, std::string fix) {
    v1::PublishCheck* c = out.add_checks();
    c->set_id(id);
    c->set_title(title);
    c->set_hard(hard);
    c->set_passed(passed);
    c->set_detail(std::move(detail));
    c->set_fix_hint(std::move(fix));
  }
};

/// Characters (code points), an invalid byte counting as one.
size_t runes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).second);
    ++n;
  }
  return n;
}

std::string chars(std::string_view text, size_t limit) { return base::Format("%d/%d chars", runes(text), limit); }

void limitItem(Checklist& c, const char* id, const char* title, std::string_view text, size_t limit) {
  c.add(id, title, true, runes(text) <= limit, chars(text, limit), base::Format("Trim to ≤%d characters.", limit));
}

void setItem(Checklist& c, const char* id, const char* title, std::string_view text, size_t limit, const char* fix) {
  c.add(id, title, true, !text.empty(), chars(text, limit), fix);
}

std::string buildDetail(const std::string& number, const std::string& state) {
  if (number.empty() || number == "0") return "no build uploaded yet";
  return base::Format("build %s (%s)", number, state.empty() ? "unknown" : state);
}

void urlItem(const State& s, Checklist& c, const char* id, const char* title, const std::string& url) {
  if (url.empty()) {
    c.add(id, title, false, false, "not set", "Add the URL in the store listing.");
    return;
  }
  c.add(id, title, false, urlReachable(s, url, publicAddress), url, "Ensure the URL returns HTTP 200.");
}

bool hasImageSuffix(std::string_view name) {
  const std::string lower = base::ToLower(name);
  for (const char* ext : {".png", ".jpg", ".jpeg"}) {
    if (base::HasSuffix(lower, ext)) return true;
  }
  return false;
}

/// Whether a screenshot folder of the locale holds an image file. A folder
/// that leads out of the project is not looked at; its name goes to *outside.
bool screenshotsPresent(const std::string& project, v1::PublishProvider provider, const std::string& locale,
                        std::string* outside) {
  std::vector<std::string> folders;
  if (provider == v1::PUBLISH_PROVIDER_GOOGLE) {
    for (const char* kind : {"phoneScreenshots", "sevenInchScreenshots", "tenInchScreenshots"})
      folders.push_back("fastlane/metadata/android/" + locale + "/images/" + kind);
  } else {
    folders.push_back("fastlane/screenshots/" + locale);
  }
  const ProjectRoot root = ProjectRoot::Of(project);
  for (const std::string& rel : folders) {
    auto dir = root.resolve(rel);
    if (!dir) {
      if (!root.real.empty() && outside->empty() && base::ExistsNoFollow(base::JoinPath(project, rel)))
        *outside = rel;
      continue;
    }
    for (const std::string& name : base::ListNames(*dir).value_or(std::vector<std::string>{})) {
      if (!hasImageSuffix(name)) continue;
      auto file = root.resolve(base::JoinPath(*dir, name));
      struct stat st;
      if (file && stat(file->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
    }
  }
  return false;
}

void appleItems(Manager& m, const State& s, Checklist& c, const std::string& bundle_id,
                const v1::PublishMetadata& md) {
  const char* title = "App exists in App Store Connect";
  if (bundle_id.empty()) {
    c.add("app_record", title, true, false, "no bundle id provided", "Enter the bundle id.");
  } else if (auto st = m.AppleAppStatus(bundle_id, ""); !st) {
    c.add("app_record", title, true, false, st.error().message(), "Check the credential and bundle id.");
  } else {
    c.add("app_record", title, true, st->exists(), !st->name().empty() ? st->name() : st->detail(),
          "Create the app in App Store Connect (My Apps → +).");
    c.add("build", "A build has been uploaded", false, st->has_build(),
          buildDetail(st->build_number(), st->processing_state()), "Upload a build to TestFlight first.");
  }
  setItem(c, "description", "Description is set", md.description(), 4000, "Add a description in the store listing.");
  setItem(c, "keywords", "Keywords are set", md.keywords(), 100, "Add comma-separated keywords (≤100 chars).");
  limitItem(c, "name_len", "App name within 30 chars", md.name(), 30);
  limitItem(c, "subtitle_len", "Subtitle within 30 chars", md.subtitle(), 30);
  limitItem(c, "keywords_len", "Keywords within 100 chars", md.keywords(), 100);
  limitItem(c, "promo_len", "Promotional text within 170 chars", md.promotional_text(), 170);
  limitItem(c, "description_len", "Description within 4000 chars", md.description(), 4000);
  c.add("whats_new", "Release notes are set", false, !md.whats_new().empty(), "",
        "Add “What’s New” for this version (required for updates).");
  urlItem(s, c, "support_url", "Support URL is reachable", md.support_url());
  urlItem(s, c, "marketing_url", "Marketing URL is reachable", md.marketing_url());
}

void googleItems(Manager& m, Checklist& c, const std::string& package, const v1::PublishMetadata& md) {
  const char* title = "App exists in Google Play";
  if (package.empty()) {
    c.add("app_record", title, true, false, "no package name provided", "Enter the package name.");
  } else if (auto st = m.PlayAppStatus(package, "internal"); !st) {
    c.add("app_record", title, true, false, st.error().message(), "Check the credential and package name.");
  } else {
    c.add("app_record", title, true, st->exists(), st->detail(),
          "Create the app in the Play Console and grant the service account access.");
    c.add("release", "A build has been uploaded", false, st->has_release(),
          buildDetail(std::to_string(st->version_code()), st->status()), "Upload a build to a testing track first.");
  }
  setItem(c, "title", "Title is set", md.title(), 30, "Add a title in the store listing.");
  setItem(c, "short_description", "Short description is set", md.short_description(), 80,
          "Add a short description (≤80 chars).");
  setItem(c, "full_description", "Full description is set", md.full_description(), 4000, "Add a full description.");
  limitItem(c, "title_len", "Title within 30 chars", md.title(), 30);
  limitItem(c, "short_len", "Short description within 80 chars", md.short_description(), 80);
  limitItem(c, "full_len", "Full description within 4000 chars", md.full_description(), 4000);
}

bool publicV4(uint32_t a) {  // host order
  struct Net {
    uint32_t net;
    int bits;
  };
  static constexpr Net kNotPublic[] = {
      {0x00000000, 8},   // "this network"
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const Net& n : kNotPublic) {
    if ((a >> (32 - n.bits)) == (n.net >> (32 - n.bits))) return false;
  }
  return true;
}

uint32_t v4At(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// An address as a pinned entry names it: IPv6 in brackets.
std::string addressText(const base::SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]";
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
  ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  return buf;
}

bool isAddressLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool publicAddress(const base::SocketAddress& a) {
  if (a.ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    return publicV4(ntohl(in->sin_addr.s_addr));
  }
  if (a.ss.ss_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  const unsigned char* b = in6->sin6_addr.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return publicV4(v4At(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return publicV4(v4At(b + 2));  // 6to4
  if ((b[0] & 0xE0) != 0x20) return false;  // only global unicast, 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;  // 2001::/23, protocol assignments (Teredo, ...)
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32, documentation
  return true;
}

bool urlReachable(const State& s, const std::string& url, const AddressFilter& allowed) {
  const auto deadline = base::Waiter::Clock::now() + kRequestLimit;
  const base::Waiter waiter(s.deps.stop);
  // Redirects are followed here rather than by the client, so that every
  // hop's host is looked at before it is asked.
  httpc::Client::Options opts;
  opts.followRedirects = false;
  const httpc::Client client(opts);
  std::string at = url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (!base::HasPrefix(at, "http://") && !base::HasPrefix(at, "https://")) return false;
    auto parts = base::ParseURL(at);
    if (!parts || parts->Host().empty()) return false;
    int port = parts->scheme == "https" ? 443 : 80;
    if (!parts->Port().empty()) {
      auto p = base::ParseInt(parts->Port());
      if (!p || *p <= 0 || *p > 65535) return false;
      port = static_cast<int>(*p);
    }
    base::LookupOptions lookup;
    lookup.deadline = deadline;
    auto addrs = base::LookupHost(parts->Host(), port, waiter, lookup);
    if (!addrs || addrs->empty()) return false;
    std::string pin;
    for (const base::SocketAddress& a : *addrs) {
      if (!allowed(a)) return false;
      pin += (pin.empty() ? "" : ",") + addressText(a);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Waiter::Clock::now());
    if (left.count() <= 0) return false;
    httpc::Request req;
    req.url = at;
    req.timeout = left;
    req.stop = &s.deps.stop;
    req.maxResponseBytes = 1;  // the body is not read
    // The call connects to exactly the addresses judged above: a name whose
    // answer changes in between (DNS rebinding) cannot lead it elsewhere.
    // An address literal needs no pin.
    if (!isAddressLiteral(parts->Host())) req.pinned = {parts->Host() + ":" + std::to_string(port) + ":" + pin};
    req.keepPartialBody = true;
    auto resp = client.Do(req);
    if (!resp) return false;
    if (resp->status >= 300 && resp->status <= 399 && !resp->redirectURL.empty()) {
      at = resp->redirectURL;
      continue;
    }
    return resp->status >= 200 && resp->status <= 399;
  }
  return false;  // too many redirects
}

base::Result<v1::PublishPreflightResult> Manager::Preflight(const std::string& project_path,
                                                            v1::PublishProvider provider, const std::string& app_id,
                                                            const std::string& locale) {
  if (project_path.empty()) return base::Fail(InvalidArg("project path is required"));
  auto loc = listingLocale(locale);
  if (!loc) return base::Fail(loc.error());
  Checklist c;

  const v1::PublishCredentialValidateResult cred = Validate(provider);
  c.add("credential", "Store credential is valid", true, cred.valid(),
        !cred.account().empty() ? cred.account() : cred.detail(), "Reconnect the account on the Publish screen.");

  v1::PublishMetadata md;
  if (auto read = ReadMetadata(project_path, provider, *loc)) md = std::move(*read);

  if (auto icon = CheckIcon(project_path, provider)) {
    c.add("icon", "App icon meets store requirements", true, icon->valid(),
          icon->detail().empty() ? "no icon found" : icon->detail(),
          "Provide a correctly sized icon (App Store 1024² no-alpha; Play square ≥512).");
  }

  if (provider == v1::PUBLISH_PROVIDER_APPLE) {
    appleItems(*this, *s_, c, app_id, md);
  } else {
    googleItems(*this, c, app_id, md);
  }

  std::string outside;
  const bool shots = screenshotsPresent(project_path, provider, *loc, &outside);
  c.add("screenshots", "Screenshots are present", false, shots,
        outside.empty() ? "" : base::Format("%s leads outside the project folder, so it wasn’t looked at.", outside),
        "Add screenshots under fastlane/screenshots (iOS) or "
        "fastlane/metadata/android/<locale>/images/phoneScreenshots (Play).");

  bool can_submit = true;
  for (const v1::PublishCheck& item : c.out.checks()) {
    if (item.hard() && !item.passed()) can_submit = false;
  }
  c.out.set_can_submit(can_submit);
  return std::move(c.out);
}

}  // namespace quenlor::publish
