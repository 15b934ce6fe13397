// The update check: the package database and the Linux update helper on a
// repository install, the update feed everywhere else. A found package is
// downloaded to a file of its own and checked before it is recorded as
// ready, so that the install needs no network.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/context/context.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/random.h"

namespace quenlor::desktop::updates {

namespace {

// The version as a piece of a file name: letters, digits, '.', '+' and '-'
// kept (at most 64 of them), everything else dropped.
std::string FileNamePart(std::string_view version) {
  std::string out;
  for (char c : version) {
    if (out.size() >= 64) break;
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (keep) out += c;
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  return out.empty() ? "update" : out;
}

// The file of the ready update; "" when none.
std::string HeldPackagePath(UpdateState& state) {
  return state.ready.With(
      [](const std::optional<ReadyUpdate>& r) { return r && r->package ? r->package->path() : std::string(); });
}

// Removes the packages that earlier runs left in the download folder (a
// restart into the new version never removes its own package); the held
// one stays.
void SweepDownloads(const Updates::Deps& deps, UpdateState& state) {
  if (!deps.download_dir) return;
  auto dir = deps.download_dir();
  if (!dir) return;
  const std::string held = HeldPackagePath(state);
  for (const std::string& name : base::ListNames(*dir).value_or(std::vector<std::string>{})) {
    std::string old = base::JoinPath(*dir, name);
    if (name.starts_with("quenlor-") && name.ends_with(".pkg") && old != held) ::unlink(old.c_str());
  }
}

}  // namespace

base::Result<std::optional<UpdateStatus>> Updates::CheckForUpdate(bool explicit_check) {
  state_.check_waiters.fetch_add(1);
  std::lock_guard check(state_.check_lock);
  state_.check_waiters.fetch_sub(1);
  linux_helper::Helper& helper = *deps_.helper;
  if (!state_.downloads_swept) {
    state_.downloads_swept = true;
    // The first check of the run: what is in the download folder is left
    // over from earlier runs.
    SweepDownloads(deps_, state_);
  }

  // The helper's and the package database's runs block: on the blocking
  // pool when there is one.
  auto blocking = [this](const std::function<void()>& fn) {
    if (deps_.blocking) {
      deps_.blocking(fn);
    } else {
      fn();
    }
  };
  auto announce = [this](const std::optional<UpdateStatus>& status) {
    if (status && deps_.emit) deps_.emit("update://ready", ToJSON(*status));
    if (deps_.refresh_tray) deps_.refresh_tray();
  };

  if (auto origin = helper.PackageOrigin()) {
    std::optional<std::string> installed;
    blocking([&] { installed = helper.InstalledPackageVersion(*origin); });
    if (installed) {
      // The new version is on disk already: a downloaded package is of no
      // use any more.
      state_.ready.Exchange(std::nullopt);
      auto old = state_.installed_version.Exchange(*installed);
      UpdateStatus status{*installed, std::nullopt, true};
      if (!old || *old != *installed) announce(status);
      return std::optional<UpdateStatus>(status);
    }
    if (explicit_check && helper.Allowed()) {
      std::optional<base::Result<std::string>> answer;
      blocking([&] { answer = helper.Run({"latest"}); });
      if (!answer) return base::Fail("the update helper didn't run");
      if (!*answer) return base::Fail(answer->error().message());
      std::optional<UpdateStatus> status;
      if (context::IsNewerVersion(**answer, deps_.version)) status = UpdateStatus{**answer, std::nullopt, false};
      std::optional<std::string> now_version;
      if (status) now_version = status->version;
      auto old = state_.repo_version.Exchange(now_version);
      if (old != now_version) announce(status);
      return status;
    }
    if (!explicit_check) {
      auto held = state_.ready.With([](const std::optional<ReadyUpdate>& r) -> std::optional<UpdateStatus> {
        if (!r) return std::nullopt;
        return StatusOf(*r);
      });
      if (held) return held;
      if (auto repo = state_.repo_version.Get())
        return std::optional<UpdateStatus>(UpdateStatus{*repo, std::nullopt, false});
      return std::optional<UpdateStatus>();
    }
    // An explicit check whose helper would need a password asks the feed.
  }

  auto found = CheckFeed(deps_.feed, deps_.version, deps_.stop);
  if (!found) return base::Fail(found.error().message());
  if (!*found) return std::optional<UpdateStatus>();
  FoundUpdate update = std::move(**found);

  auto held = state_.ready.With([&](const std::optional<ReadyUpdate>& r) -> std::optional<UpdateStatus> {
    if (r && r->update.version == update.version && r->update.url == update.url) return StatusOf(*r);
    return std::nullopt;
  });
  if (held) return held;
  // An install is under way: what it installs decides what comes next, so
  // nothing is downloaded or stored meanwhile.
  if (state_.installing) return std::optional<UpdateStatus>(StatusOf(ReadyUpdate{std::move(update), nullptr}));

  if (!deps_.download_dir) return base::Fail("no download folder");
  auto dir = deps_.download_dir();
  if (!dir) return base::Fail(dir.error().message());
  if (auto made = base::MkdirAll(*dir, 0700); !made) return base::Fail(made.error().message());
  // Each download gets a name of its own, so that a failed or replacing
  // download never touches the file of the update that is held.
  auto tag = base::RandomHex(8);
  if (!tag) return base::Fail(tag.error().message());
  std::string path = base::JoinPath(*dir, "quenlor-" + FileNamePart(update.version) + "-" + *tag + ".pkg");
  auto awaited = [this] { return state_.check_waiters.load() > 0; };
  if (auto got = DownloadPackage(deps_.feed, update, path, deps_.stop, awaited); !got) {
    return base::Fail(got.error().message());
  }

  ReadyUpdate ready{std::move(update), std::make_shared<const PackageFile>(path)};
  UpdateStatus status = StatusOf(ready);
  // The replaced update (and its file) goes once the lock is let go.
  auto replaced = state_.ready.Exchange(std::move(ready));
  replaced.reset();
  announce(status);
  return std::optional<UpdateStatus>(status);
}

std::string Updates::CheckUpdatesAnswer() {
  const std::string& version = deps_.version;
  auto result = CheckForUpdate(true);
  if (!result) return "Update check failed: " + result.error().message();
  if (!*result) return "Quenlor " + version + " is up to date.";
  return "Quenlor " + (*result)->version + " is ready \u2014 restart to update.";
}

}  // namespace quenlor::desktop::updates
