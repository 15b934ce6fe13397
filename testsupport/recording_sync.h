// A computer sync that records what reaches it, for the tests of the
// services that hand it requests and channels.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/gitsync/sync.h"
#include "quenlor/v1/git.pb.h"

namespace quenlor::testsupport {

/// Each call is one line ("start <to> <source> <target> combine|- <prefer>",
/// "watch <path>", "sync <label>", "bundle <label>"); a start with prefer
/// "bad" is refused as the real one refuses it, and the status of "known"
/// alone exists.
class RecordingSync : public gitsync::SyncService {
 public:
  base::Result<std::string> StartGitSync(std::string_view to, std::string_view source, std::string_view target,
                                         bool combine, std::string_view prefer) override {
    note("start " + std::string(to) + " " + std::string(source) + " " + std::string(target) + " " +
         (combine ? "combine" : "-") + " " + std::string(prefer));
    if (prefer == "bad") return base::Fail("prefer must be source, target or empty");
    return std::string("0123456789abcdef0123456789abcdef");
  }
  std::optional<v1::GitSyncStatusResult> GitSyncStatus(std::string_view id) override {
    if (id != "known") return std::nullopt;
    v1::GitSyncStatusResult r;
    r.set_state("merging");
    return r;
  }
  void watchGit(const std::string& path) override { note("watch " + path); }
  void serveGitSyncChannel(peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>) override {
    note("sync " + ch->Label());
  }
  void serveGitBundleChannel(peer::DataChannelPtr ch) override { note("bundle " + ch->Label()); }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace quenlor::testsupport
