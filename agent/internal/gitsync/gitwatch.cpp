// The repository change watch: while screens keep asking for a repository's
// status, its status is taken every gitWatchEvery and "gitChanged" is
// published when its digest changes.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <array>
#include <cstring>
#include <thread>

#include "agent/internal/git/git.h"
#include "agent/internal/gitsync/service.h"
#include "pkg/base/digest.h"
#include "pkg/base/platform.h"

namespace quenlor::gitsync {

std::chrono::milliseconds gitWatchEvery{2000};
std::chrono::milliseconds gitWatchFor{90000};

namespace {

using Digest32 = std::array<unsigned char, 32>;

std::optional<Digest32> statusDigest(const v1::GitStatusResult& status) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);
    if (!status.SerializeToCodedStream(&coded)) return std::nullopt;
  }
  const std::string sum = base::Sha256(bytes);
  Digest32 d{};
  std::memcpy(d.data(), sum.data(), d.size());
  return d;
}

}  // namespace

void Service::watchGit(const std::string& path) {
  if (!deps_.Git || path.empty()) return;
  {
    std::lock_guard lk(gitWatchMu_);
    auto it = gitWatches_.find(path);
    if (it != gitWatches_.end()) {
      it->second.asked = std::chrono::steady_clock::now();
      return;
    }
    gitWatches_[path] = gitWatch{std::chrono::steady_clock::now()};
  }
  // The thread holds the service only while it runs a watch; Close joins
  // it. Started under the lock, so that a Close that has begun never misses it.
  std::lock_guard lk(gitWatchMu_);
  if (gitWatchStop_) {
    gitWatches_.erase(path);
    return;
  }
  try {
    gitWatchThreads_.Go([m = shared_from_this(), path] {
      base::SetThreadName("git.watch");
      recoverLog(m->log_, "git watch", [&] { m->runGitWatch(path); });
    });
  } catch (const std::system_error&) {
    gitWatches_.erase(path);
  }
}

void Service::runGitWatch(std::string path) {
  std::optional<Digest32> last;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lk(gitWatchMu_);
      auto it = gitWatches_.find(path);
      if (it == gitWatches_.end()) return;
      if (std::chrono::steady_clock::now() - it->second.asked > gitWatchFor) {
        gitWatches_.erase(it);
        return;
      }
    }
    if (auto status = deps_.Git->Status(path)) {
      if (auto d = statusDigest(*status)) {
        if (last && *last != *d) publish("gitChanged", {{"path", path}});
        last = d;
      }
    }
    next += gitWatchEvery;
    {
      // The service's end also ends the watch.
      std::unique_lock lk(gitWatchMu_);
      if (gitWatchCv_.wait_until(lk, next, [&] { return gitWatchStop_; })) return;
    }
  }
}

}  // namespace quenlor::gitsync
