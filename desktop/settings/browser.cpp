#include "desktop/settings/browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "desktop/records/document.h"
#include "pkg/base/file.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::settings {
namespace {

base::Status WriteSynced(const std::string& tmp, const std::string& path, std::string_view text) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  if (!base::WriteFull(fd, text) || fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return base::Fail(base::PathError("write", tmp, err));
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::PathError("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", tmp, err));
  }
  return base::Ok();
}

}  // namespace

base::Status SaveBrowserSettings(const std::string& dir, bool user_profile) {
  constexpr const char* kPrefix = "Couldn't save the browser setting: ";
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(kPrefix + st.error().message());
  std::string tmp = base::JoinPath(dir, "browser-settings.json." + std::to_string(getpid()) + ".tmp");
  auto st = WriteSynced(tmp, base::JoinPath(dir, "browser-settings.json"),
                        user_profile ? R"({"userProfile":true})" : R"({"userProfile":false})");
  if (!st) return base::Fail(kPrefix + st.error().message());
  return base::Ok();
}

nlohmann::ordered_json LiveBrowserState(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(base::JoinPath(dir, "live"), "browser.json"));
  if (!text || !base::ValidUTF8(*text)) return nullptr;
  auto doc = records::ReadDocument(*text);
  if (!doc || doc->shape != records::Document::Shape::kObject) return nullptr;
  return *text;
}

}  // namespace quenlor::desktop::settings
