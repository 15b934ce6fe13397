// The update check: the installed version, the newest release from the
// release feed (or its two fallbacks), the waiting period, the rejection
// memory, the busy test and the compatibility list; and the loop and the
// model-server tasks that run it.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "desktop/modelserver/updater.h"
#include "desktop/modelserver/updater_impl.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::modelserver {
namespace {

constexpr int64_t kWaitingDays = 2;
constexpr int64_t kRejectedDays = 3;
constexpr auto kPartialActive = std::chrono::seconds(120);
constexpr auto kFeedTimeout = std::chrono::milliseconds(20000);
constexpr auto kPsTimeout = std::chrono::milliseconds(5000);
constexpr auto kCompatTimeout = std::chrono::milliseconds(10000);
constexpr auto kVersionRunLimit = std::chrono::seconds(10);
constexpr const char* kUserAgent = "quenlor-desktop";

std::string StripV(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

// A version text fit to name a staging folder and a request: digits, dots
// and hyphens, starting with a digit.
base::Result<std::string> UsableVersion(std::string v) {
  bool ok = !v.empty() && v.front() >= '0' && v.front() <= '9';
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) ok = false;
  }
  if (!ok) {
    return base::Fail("the latest Ollama release has no usable version: " +
                      base::RepairUTF8(base::TruncateUTF8(v, 64)));
  }
  return v;
}

struct LatestRelease {
  std::string version;
  std::optional<int64_t> release_day;
};

httpc::Headers FeedHeaders() { return {{"Accept", "application/vnd.github+json"}, {"User-Agent", kUserAgent}}; }

// The version of a feed answer's tag_name; none when it has no text tag.
std::optional<std::string> TagOf(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("tag_name");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return StripV(it->get<std::string>());
}

base::Result<LatestRelease> LatestOllamaRelease(const toolchain::OllamaHosts& hosts, const base::Stop& stop) {
  const std::string api_url = hosts.api + "/repos/ollama/ollama/releases/latest";
  {
    httpc::Client::Options o;
    o.caFile = hosts.ca_file;
    httpc::Client first(o);
    httpc::Request req;
    req.url = api_url;
    req.headers = FeedHeaders();
    req.timeout = kFeedTimeout;
    req.stop = &stop;
    auto resp = first.Do(req);
    if (resp && resp->status >= 200 && resp->status <= 299) {
      nlohmann::json doc = base::ParseJSON(resp->body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
      if (doc.is_discarded()) return base::Fail("read the latest Ollama release: the answer is not JSON");
      if (auto tag = TagOf(doc)) {
        LatestRelease out;
        out.version = *tag;
        if (auto p = doc.find("published_at"); p != doc.end() && p->is_string()) {
          out.release_day = toolchain::ReleaseDateOf(p->get<std::string>());
        }
        return out;
      }
    }
  }
  httpc::Client::Options o;
  o.caFile = hosts.ca_file;
  o.followRedirects = false;
  httpc::Client second(o);
  {
    httpc::Request req;
    req.url = api_url;
    req.headers = FeedHeaders();
    req.timeout = kFeedTimeout;
    req.stop = &stop;
    auto resp = second.Do(req);
    if (resp && resp->status >= 200 && resp->status <= 299) {
      nlohmann::json doc = base::ParseJSON(resp->body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
      if (!doc.is_discarded()) {
        if (auto tag = TagOf(doc)) return LatestRelease{*tag, std::nullopt};
      }
    }
  }
  httpc::Request req;
  req.url = hosts.source + "/ollama/ollama/releases/latest";
  req.headers = {{"User-Agent", kUserAgent}};
  req.timeout = kFeedTimeout;
  req.stop = &stop;
  auto resp = second.Do(req);
  if (!resp) return base::Fail(resp.error());
  const std::string location = resp->Header("location");
  bool clean = !location.empty();
  for (unsigned char c : location) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') clean = false;
  }
  std::string version;
  if (clean) version = StripV(std::string_view(location).substr(location.rfind('/') + 1));
  if (version.empty()) return base::Fail("could not resolve latest Ollama version");
  return LatestRelease{version, std::nullopt};
}

// Whether the live server has models loaded, or a model download wrote to a
// partial blob within the last two minutes.
bool ServerBusy(const modelserver::Llm& llm, const base::Stop& stop) {
  httpc::Client client;
  httpc::Request req;
  req.url = llm.base_url() + "/api/ps";
  req.timeout = kPsTimeout;
  req.stop = &stop;
  if (auto resp = client.Do(req)) {
    nlohmann::json doc = base::ParseJSON(resp->body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (doc.is_object()) {
      auto it = doc.find("models");
      if (it != doc.end() && it->is_array() && !it->empty()) return true;
    }
  }
  const std::string blobs = base::JoinPath(store::OllamaModelsDir(), "blobs");
  auto names = base::ListNames(blobs);
  if (!names) return false;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    if (base::RepairUTF8(name).find("-partial") == std::string::npos) continue;
    struct stat st {};
    if (::lstat(base::JoinPath(blobs, name).c_str(), &st) != 0) continue;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime <= now && now - mtime < kPartialActive) return true;
  }
  return false;
}

// The compatibility document's reason for the version; none when the
// document can't be had or doesn't list it.
std::optional<std::string> CompatReason(const toolchain::OllamaHosts& hosts, const std::string& version,
                                        const base::Stop& stop) {
  httpc::Client::Options o;
  o.caFile = hosts.ca_file;
  httpc::Client client(o);
  httpc::Request req;
  req.url = hosts.compat + "/compat/ollama.json";
  req.timeout = kCompatTimeout;
  req.stop = &stop;
  auto resp = client.Do(req);
  if (!resp || (resp->status >= 400 && resp->status <= 599)) return std::nullopt;
  nlohmann::json doc = base::ParseJSON(resp->body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded()) return std::nullopt;
  return modelserver::KnownBadReason(doc, version);
}

}  // namespace

std::string RejectedMarkerPath() { return base::JoinPath(store::ToolchainDir(), "ollama-rejected"); }

int64_t DaysSinceEpoch() {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs / 86400;
}

std::optional<std::string> OllamaVersion() {
  auto exe = store::ToolchainOllamaExe();
  if (!exe) return std::nullopt;
  base::Command cmd;
  cmd.program = *exe;
  cmd.args = {"--version"};
  auto out = base::RunCapture(cmd, kVersionRunLimit);
  if (!out) return std::nullopt;
  const std::string text = base::RepairUTF8(out->out);
  auto words = base::Fields(text);
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    std::string_view w = base::TrimSpaceRunes(*it);
    if (!w.empty()) return std::string(w);
  }
  return std::nullopt;
}

bool OllamaVersionRejected(std::string_view version, int64_t today) {
  auto text = base::ReadFile(RejectedMarkerPath(), 4096);
  if (!text) return false;
  auto words = base::Fields(*text);
  if (words.size() < 2) return false;
  // A decimal day with an optional sign, within int64.
  auto day = base::ParseInt(words[1]);
  if (!day || words[0] != version) return false;
  // A day in the future counts as recent; the subtraction can't overflow
  // for a marker day past today.
  if (*day >= today) return true;
  return static_cast<uint64_t>(today) - static_cast<uint64_t>(*day) < static_cast<uint64_t>(kRejectedDays);
}

std::string Outcome::Text() const {
  switch (kind) {
    case Kind::kUpToDate:
      return "UpToDate";
    case Kind::kBusy:
      return "Busy";
    case Kind::kUpdated:
      return "Updated(\"" + version + "\")";
  }
  return "";
}

Updater::Impl::Impl(Deps d) : deps(std::move(d)), stop(deps.install.stop ? deps.install.stop->Child() : base::Stop()) {}

toolchain::InstallDeps Updater::Impl::Install() const {
  toolchain::InstallDeps d = deps.install;
  d.stop = &stop;
  return d;
}

void Updater::Impl::Log(const std::string& line) const {
  if (deps.log) {
    deps.log(line);
  } else {
    std::cerr << line << std::flush;
  }
}

int64_t Updater::Impl::Today() const { return deps.today ? deps.today() : DaysSinceEpoch(); }

Updater::Updater(Deps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

Updater::~Updater() { Stop(); }

base::Result<Outcome> Updater::Check(bool force) {
  auto current = OllamaVersion();
  if (!current) return Outcome{};
  const toolchain::OllamaHosts& hosts = impl_->deps.install.hosts;
  auto latest = LatestOllamaRelease(hosts, impl_->stop);
  if (!latest) return base::Fail(latest.error());
  auto version = UsableVersion(latest->version);
  if (!version) return base::Fail(version.error());
  if (!toolchain::CompareVersions(*version, *current)) return Outcome{};
  if (!force) {
    if (!latest->release_day) return Outcome{};
    const int64_t today = impl_->Today();
    if (today - *latest->release_day < kWaitingDays) return Outcome{};
    if (OllamaVersionRejected(*version, today)) return Outcome{};
    if (ServerBusy(*impl_->deps.llm, impl_->stop)) return Outcome{Outcome::Kind::kBusy, ""};
  }
  // A stop during the busy test reads as "not busy"; it must not lead on to
  // a trial.
  if (impl_->stop.Raised()) return base::Fail("the Ollama update was stopped");
  if (auto reason = CompatReason(hosts, *version, impl_->stop)) {
    if (!force) return Outcome{};
    return base::Fail("Ollama " + *version + " is known to break Quenlor (" + *reason + "); keeping " + *current);
  }
  if (auto st = Trial(*version); !st) return base::Fail(st.error());
  return Outcome{Outcome::Kind::kUpdated, *version};
}

void Updater::StartLoop() {
  std::lock_guard<std::mutex> lock(impl_->loop_mu);
  if (impl_->loop.joinable() || impl_->stop.Raised()) return;
  impl_->loop = std::thread([this] {
    Impl& im = *impl_;
    std::chrono::nanoseconds pause = im.deps.first_check;
    while (!im.stop.WaitFor(pause)) {
      auto outcome = Check(false);
      // A check that the stop cut short says nothing of the server.
      if (im.stop.Raised()) break;
      if (!outcome) {
        im.Log("[llm] Ollama update check failed: " + toolchain::OuterMessage(outcome.error()) + "\n");
        pause = im.deps.after_error;
      } else if (outcome->kind == Outcome::Kind::kBusy) {
        pause = im.deps.after_busy;
      } else {
        pause = im.deps.after_done;
      }
    }
  });
}

void Updater::Stop() {
  impl_->stop.Raise();
  std::lock_guard<std::mutex> lock(impl_->loop_mu);
  if (impl_->loop.joinable()) impl_->loop.join();
}

void Updater::UpdateOnRequest() {
  auto outcome = Check(true);
  if (outcome) {
    impl_->Log("[llm] requested Ollama update: " + outcome->Text() + "\n");
  } else {
    impl_->Log("[llm] requested Ollama update failed: " + toolchain::OuterMessage(outcome.error()) + "\n");
  }
}

void Updater::AutoStart() {
  modelserver::Llm& llm = *impl_->deps.llm;
  if (!store::ToolchainOllamaExe() || modelserver::OllamaAlive(llm.port())) return;
  if (auto st = llm.Start(); !st) impl_->Log("[llm] auto-start failed: " + toolchain::OuterMessage(st.error()) + "\n");
}

}  // namespace quenlor::desktop::modelserver
