#include "desktop/emulators/entries.h"

#include <toml++/toml.h>

#include <cstdio>

#include "desktop/config/config.h"
#include "desktop/textutil/textutil.h"

namespace quenlor::desktop::emulators {

namespace {

std::string StringOr(const toml::table& t, std::string_view key, std::string fallback) {
  if (const toml::node* n = t.get(key); n && n->is_string()) return *n->value<std::string>();
  return fallback;
}

}  // namespace

toml::table EmulatorEntryTable(const EmulatorEntry& e) {
  toml::table t;
  t.insert_or_assign("name", e.name);
  t.insert_or_assign("platform", e.platform);
  t.insert_or_assign("stream_port", static_cast<int64_t>(e.stream_port));
  t.insert_or_assign("stream_kind", e.stream_kind);
  t.insert_or_assign("start", e.start);
  t.insert_or_assign("stop", e.stop);
  return t;
}

void UpsertEmulatorEntry(toml::table& config, const toml::table& entry) {
  const std::string name = StringOr(entry, "name", "");
  toml::array* list = config.get_as<toml::array>("emulators");
  if (!list) {
    config.insert_or_assign("emulators", toml::array{});
    list = config.get_as<toml::array>("emulators");
  }
  textutil::RemoveEntriesNamed(*list, name);
  list->push_back(entry);
}

std::vector<std::string> ConfiguredEmulatorPlatforms(const toml::table& config) {
  std::vector<std::string> out;
  const toml::array* list = config.get_as<toml::array>("emulators");
  if (!list) return out;
  for (const toml::node& n : *list) {
    const toml::table* t = n.as_table();
    if (!t) continue;
    const toml::node* p = t->get("platform");
    if (!p || !p->is_string()) continue;
    std::string platform = *p->value<std::string>();
    if (std::find(out.begin(), out.end(), platform) == out.end()) out.push_back(std::move(platform));
  }
  return out;
}

base::Status SaveEmulatorEntry(const EmulatorEntry& entry, const std::function<void()>& restart_agent) {
  const toml::table row = EmulatorEntryTable(entry);
  auto saved = config::EditConfig([&](toml::table& config) {
    UpsertEmulatorEntry(config, row);
    return true;
  });
  if (!saved) return base::Fail(saved.error().Wrap("write config.toml"));
  if (restart_agent) restart_agent();
  return base::Ok();
}

void RefreshAndroidEmulatorEntry(const ScriptPlaces& places) {
  bool changed = false;
  bool read = false;
  auto edited = config::EditConfig([&](toml::table& config) {
    read = true;
    const toml::array* list = config.get_as<toml::array>("emulators");
    if (!list) return false;
    const toml::table* found = nullptr;
    for (const toml::node& n : *list) {
      const toml::table* t = n.as_table();
      if (t && StringOr(*t, "platform", "") == "android" && StringOr(*t, "stream_kind", "") == "ws-scrcpy") {
        found = t;
        break;
      }
    }
    if (!found) return false;
    const std::string start = StringOr(*found, "start", "");
    auto avd = AvdFromStartCommand(start);
    if (!avd) return false;
    uint16_t port = kStreamPort;
    if (const toml::node* p = found->get("stream_port"); p && p->is_integer()) {
      port = static_cast<uint16_t>(static_cast<uint64_t>(*p->value<int64_t>()) & 0xffff);
    }
    EmulatorEntry fresh = EmulatorScripts(places, *avd, port);
    if (fresh.start == start && fresh.stop == StringOr(*found, "stop", "")) return false;
    UpsertEmulatorEntry(config, EmulatorEntryTable(fresh));
    changed = true;
    return true;
  });
  // A file that can't be read ends the refresh quietly and is left as it is.
  if (!read) return;
  if (!edited) {
    std::fprintf(stderr, "refresh android emulator entry: %s\n", edited.error().message().c_str());
  } else if (changed) {
    std::fputs("refreshed Android emulator entry\n", stderr);
  }
}

}  // namespace quenlor::desktop::emulators
