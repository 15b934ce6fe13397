#include "desktop/config/config.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

#ifndef QUENLOR_DEFAULT_API_URL
#define QUENLOR_DEFAULT_API_URL "https://api.quenlor.dev"
#endif

namespace quenlor::desktop::config {

const char* const kDefaultApiUrl = QUENLOR_DEFAULT_API_URL;

namespace {

constexpr size_t kMaxConfigBytes = 8u << 20;

// The file as a table; a missing file is an empty table, anything else that
// goes wrong is an error. Anything but a regular file is refused before it is
// read, so that a FIFO or a device in its place can't hang the reader.
base::Result<toml::table> LoadTable(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return toml::table{};
    return base::Fail(text.error());
  }
  if (!base::ValidUTF8(*text)) return base::Fail("the file is not UTF-8 text");
  try {
    return toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    return base::Fail("line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
}

// Writes without taking the lock (the caller holds it).
base::Status WriteUnlocked(const std::string& path, const toml::table& table) {
  auto text = RenderConfig(table);
  if (!text) return base::Fail(text.error());
  mode_t mode = 0600;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(path, *text, mode);
}

base::Result<base::FileLock> Lock(const std::string& path) {
  if (auto s = base::MkdirAll(base::DirName(path), 0700); !s) return base::Fail(s.error());
  return base::FileLock::Acquire(path + ".lock");
}

std::string StringKey(const std::string& key) {
  toml::table t = ReadConfig();
  if (const toml::node* n = t.get(key); n && n->is_string()) return *n->value<std::string>();
  return "";
}

}  // namespace

std::string ConfigDir() {
  std::string env = base::Getenv("QUENLOR_CONFIG_DIR");
  if (!env.empty()) return env;
  if (auto dir = base::UserConfigDir()) return base::JoinPath(*dir, "quenlor");
  return base::JoinPath(".", "quenlor");
}

std::string ConfigPath() { return base::JoinPath(ConfigDir(), "config.toml"); }

base::Result<std::string> RenderConfig(const toml::table& table) {
  try {
    std::ostringstream out;
    out << toml::toml_formatter(table, toml::format_flags::indentation | toml::format_flags::allow_literal_strings |
                                           toml::format_flags::allow_unicode_strings);
    std::string s = out.str();
    if (!s.empty() && s.back() != '\n') s += '\n';
    return s;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::optional<std::string> FilesRootIn(const toml::table& table) {
  if (const toml::table* files = table.get_as<toml::table>("files")) {
    if (const toml::node* n = files->get("root"); n && n->is_string()) return *n->value<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> FilesRoot(const std::string& config_dir) {
  auto t = LoadTable(base::JoinPath(config_dir, "config.toml"));
  if (!t) return std::nullopt;
  return FilesRootIn(*t);
}

toml::table ReadConfig() {
  auto t = LoadTable(ConfigPath());
  return t ? std::move(*t) : toml::table{};
}

base::Status WriteConfig(const toml::table& table) {
  const std::string path = ConfigPath();
  auto lock = Lock(path);
  if (!lock) return base::Fail(lock.error());
  return WriteUnlocked(path, table);
}

base::Status EditConfig(const std::function<bool(toml::table&)>& edit) {
  const std::string path = ConfigPath();
  auto lock = Lock(path);
  if (!lock) return base::Fail(lock.error());
  auto table = LoadTable(path);
  if (!table) return base::Fail(base::Error("config.toml can't be read: " + table.error().message(), table.error()));
  if (!edit(*table)) return base::Ok();
  return WriteUnlocked(path, *table);
}

std::string ConfigDeviceToken() { return StringKey("device_token"); }
std::string ConfigDeviceId() { return StringKey("device_id"); }

std::string ConfigApiUrl() {
  std::string url = StringKey("api_url");
  return url.empty() ? kDefaultApiUrl : url;
}

bool IsPaired() { return !ConfigDeviceToken().empty(); }

base::Status EnsureConfigApiUrl() {
  return EditConfig([](toml::table& t) {
    if (const toml::node* n = t.get("api_url"); n && n->is_string() && !n->value<std::string>()->empty()) return false;
    t.insert_or_assign("api_url", std::string(kDefaultApiUrl));
    return true;
  });
}

}  // namespace quenlor::desktop::config
