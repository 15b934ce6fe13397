#include "desktop/supervisor/agent_settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <functional>

#include "desktop/config/config.h"
#include "desktop/supervisor/supervisor.h"
#include "pkg/base/platform.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::desktop::supervisor {

namespace {

constexpr std::array<const char*, 6> kFeatures = {"terminal", "files", "forward", "emulator", "devices", "git"};
constexpr std::array<const char*, 4> kLevels = {"debug", "info", "warn", "error"};

std::string NonEmptyString(const toml::table& t, const char* key) {
  const toml::node* n = t.get(key);
  return n && n->is_string() ? *n->value<std::string>() : std::string();
}

// The sub-table under key, made a table when it is missing or of another kind.
toml::table& TableAt(toml::table& t, const char* key) {
  toml::node* n = t.get(key);
  if (!n || !n->is_table()) {
    t.insert_or_assign(key, toml::table{});
    n = t.get(key);
  }
  return *n->as_table();
}

std::vector<int64_t> ForwardPorts(const toml::table& t) {
  std::vector<int64_t> ports;
  const toml::table* fw = t.get_as<toml::table>("forward");
  const toml::array* list = fw ? fw->get_as<toml::array>("allowed_ports") : nullptr;
  if (list) {
    for (const toml::node& n : *list) {
      if (n.is_integer()) ports.push_back(*n.value<int64_t>());
    }
  }
  return ports;
}

// A settings change: edit, write, then restart the agent.
base::Status Change(Supervisor& sup, const std::function<void(toml::table&)>& edit) {
  auto st = config::EditConfig([&](toml::table& t) {
    edit(t);
    return true;
  });
  if (!st) return st;
  sup.RestartAgent();
  return base::Ok();
}

void Unpair(toml::table& t) {
  t.erase("device_token");
  t.erase("device_id");
}

}  // namespace

nlohmann::ordered_json ParseAgentConfig(const toml::table& t) {
  nlohmann::ordered_json j;
  std::string api = NonEmptyString(t, "api_url");
  j["apiUrl"] = api.empty() ? std::string(config::kDefaultApiUrl) : api;
  j["deviceId"] = NonEmptyString(t, "device_id");
  j["paired"] = !NonEmptyString(t, "device_token").empty();
  j["filesRoot"] = config::FilesRootIn(t).value_or("");
  const toml::node* sb = t.get("scrollback_bytes");
  j["scrollbackBytes"] = sb && sb->is_integer() ? *sb->value<int64_t>() : int64_t{0};
  j["forwardAllowedPorts"] = ForwardPorts(t);
  std::string level = NonEmptyString(t, "log_level");
  j["logLevel"] = level.empty() ? std::string("debug") : level;
  nlohmann::ordered_json features = nlohmann::ordered_json::object();
  const toml::table* ft = t.get_as<toml::table>("features");
  for (const char* name : kFeatures) {
    const toml::node* n = ft ? ft->get(name) : nullptr;
    features[name] = n && n->is_boolean() ? *n->value<bool>() : true;
  }
  j["features"] = std::move(features);
  return j;
}

void SetApiUrl(toml::table& t, std::string_view url) { t.insert_or_assign("api_url", std::string(url)); }

void SetFeature(toml::table& t, std::string_view name, bool value) {
  if (std::find(kFeatures.begin(), kFeatures.end(), name) == kFeatures.end()) return;
  TableAt(t, "features").insert_or_assign(name, value);
}

void SetLogLevel(toml::table& t, std::string_view level) {
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) return;
  t.insert_or_assign("log_level", std::string(level));
}

void SetFilesRoot(toml::table& t, std::string_view path) {
  if (!path.empty()) {
    TableAt(t, "files").insert_or_assign("root", std::string(path));
  } else if (toml::table* files = t.get_as<toml::table>("files")) {
    files->erase("root");
  }
}

void SetScrollbackBytes(toml::table& t, int64_t bytes) {
  if (bytes > 0) {
    t.insert_or_assign("scrollback_bytes", bytes);
  } else {
    t.erase("scrollback_bytes");
  }
}

void SetForwardPorts(toml::table& t, const std::vector<int64_t>& ports) {
  if (!ports.empty()) {
    toml::array list;
    for (int64_t p : ports) list.push_back(p);
    TableAt(t, "forward").insert_or_assign("allowed_ports", std::move(list));
  } else if (toml::table* fw = t.get_as<toml::table>("forward")) {
    fw->erase("allowed_ports");
  }
}

bool AddModelServerPort(toml::table& t) {
  std::vector<int64_t> ports = ForwardPorts(t);
  if (ports.empty() || std::find(ports.begin(), ports.end(), kModelServerPort) != ports.end()) return false;
  ports.push_back(kModelServerPort);
  SetForwardPorts(t, ports);
  return true;
}

nlohmann::ordered_json SettingsAgentGet() {
  nlohmann::ordered_json j = ParseAgentConfig(config::ReadConfig());
  // The agent writes its default root, the home folder, into the file when
  // it saves its configuration: for the page that is still the home folder.
  const std::string root = j["filesRoot"].get<std::string>();
  if (!root.empty()) {
    auto home = base::HomeDir();
    if (home && !home->empty() && safepath::Clean(root) == safepath::Clean(*home)) j["filesRoot"] = "";
  }
  return j;
}

base::Status SettingsSetFeature(Supervisor& sup, std::string_view name, bool value) {
  return Change(sup, [&](toml::table& t) { SetFeature(t, name, value); });
}

base::Status SettingsSetLogLevel(Supervisor& sup, std::string_view level) {
  return Change(sup, [&](toml::table& t) { SetLogLevel(t, level); });
}

base::Status SettingsSetFilesRoot(Supervisor& sup, std::string_view path) {
  return Change(sup, [&](toml::table& t) { SetFilesRoot(t, path); });
}

base::Status SettingsSetScrollback(Supervisor& sup, int64_t bytes) {
  return Change(sup, [&](toml::table& t) { SetScrollbackBytes(t, bytes); });
}

base::Status SettingsSetForwardPorts(Supervisor& sup, const std::vector<int64_t>& ports) {
  return Change(sup, [&](toml::table& t) { SetForwardPorts(t, ports); });
}

base::Status SettingsSetApiUrl(Supervisor& sup, std::string_view url) {
  auto st = config::EditConfig([&](toml::table& t) {
    SetApiUrl(t, url);
    Unpair(t);
    return true;
  });
  if (!st) return st;
  sup.Stop();
  return base::Ok();
}

base::Status SettingsUnpair(Supervisor& sup) {
  auto st = config::EditConfig([](toml::table& t) {
    Unpair(t);
    return true;
  });
  if (!st) return st;
  sup.deps().delete_minter();
  sup.Stop();
  return base::Ok();
}

void AllowModelServerPort(Supervisor& sup) {
  bool changed = false;
  auto st = config::EditConfig([&](toml::table& t) { return changed = AddModelServerPort(t); });
  if (st && changed) sup.RestartAgent();
}

}  // namespace quenlor::desktop::supervisor
