#include "agent/internal/core/config.h"

#include <toml++/toml.h>

#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/platform.h"

#ifndef QUENLOR_DEFAULT_API_URL
#define QUENLOR_DEFAULT_API_URL "https://api.quenlor.dev"
#endif

namespace quenlor::core {

using base::Error;
using base::Fail;
using base::Format;
using base::Result;
using base::Status;

const char* const DefaultAPIURL = QUENLOR_DEFAULT_API_URL;

namespace {

constexpr size_t kMaxConfigBytes = 8u << 20;

struct FeatureKey {
  const char* key;
  bool Features::*field;
};
constexpr FeatureKey kFeatureKeys[] = {
    {"terminal", &Features::Terminal}, {"files", &Features::Files},     {"forward", &Features::Forward},
    {"emulator", &Features::Emulator}, {"devices", &Features::Devices}, {"git", &Features::Git},
    {"exec", &Features::Exec},         {"publish", &Features::Publish}, {"integrations", &Features::Integrations},
};

std::string TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date or time";
  }
}

Error TypeError(const toml::node& n, std::string_view key, const char* want) {
  return Error(Format("line %d: %s: expected %s, got %s", static_cast<int64_t>(n.source().begin.line), key, want,
                      TypeName(n.type())));
}

// Typed readers: absent keys leave the field as it is.
Status Read(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (!n) return base::Ok();
  if (auto v = n->value<std::string>(); v && n->is_string()) {
    out = *v;
    return base::Ok();
  }
  return Fail(TypeError(*n, key, "a string"));
}

Status Read(const toml::table& t, std::string_view key, int64_t& out) {
  const toml::node* n = t.get(key);
  if (!n) return base::Ok();
  if (n->is_integer()) {
    out = *n->value<int64_t>();
    return base::Ok();
  }
  return Fail(TypeError(*n, key, "an integer"));
}

Status Read(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* n = t.get(key);
  if (!n) return base::Ok();
  if (n->is_boolean()) {
    out = *n->value<bool>();
    return base::Ok();
  }
  return Fail(TypeError(*n, key, "a boolean"));
}

Result<const toml::table*> SubTable(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  if (!n->is_table()) return Fail(TypeError(*n, key, "a table"));
  return n->as_table();
}

Result<const toml::array*> Array(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  if (!n->is_array()) return Fail(TypeError(*n, key, "an array"));
  return n->as_array();
}

#define TRY(expr)                   \
  do {                              \
    if (auto _s = (expr); !_s)      \
      return Fail(std::move(_s.error())); \
  } while (0)

Status Decode(const toml::table& t, Config& c) {
  TRY(Read(t, "api_url", c.APIURL));
  TRY(Read(t, "device_id", c.DeviceID));
  TRY(Read(t, "device_token", c.DeviceToken));
  TRY(Read(t, "log_level", c.LogLevel));
  TRY(Read(t, "scrollback_bytes", c.ScrollbackBytes));
  TRY(Read(t, "keep_awake", c.KeepAwake));
  if (const toml::node* n = t.get("auto_update")) {
    if (!n->is_boolean()) return Fail(TypeError(*n, "auto_update", "a boolean"));
    c.AutoUpdate = *n->value<bool>();
  }

  auto features = SubTable(t, "features");
  if (!features) return Fail(features.error());
  for (const auto& fk : kFeatureKeys) {
    c.Features.*fk.field = true;
    if (*features) TRY(Read(**features, fk.key, c.Features.*fk.field));
  }

  auto files = SubTable(t, "files");
  if (!files) return Fail(files.error());
  if (*files) {
    const toml::table& ft = **files;
    TRY(Read(ft, "root", c.Files.Root));
    auto prev = Array(ft, "previous_roots");
    if (!prev) return Fail(prev.error());
    if (*prev) {
      for (const toml::node& n : **prev) {
        if (!n.is_string()) return Fail(TypeError(n, "previous_roots", "a string"));
        c.Files.PreviousRoots.push_back(*n.value<std::string>());
      }
    }
    auto linked = Array(ft, "linked");
    if (!linked) return Fail(linked.error());
    if (*linked) {
      for (const toml::node& n : **linked) {
        if (!n.is_table()) return Fail(TypeError(n, "linked", "a table"));
        LinkedApp app;
        TRY(Read(*n.as_table(), "path", app.Path));
        TRY(Read(*n.as_table(), "name", app.Name));
        TRY(Read(*n.as_table(), "moved", app.Moved));
        c.Files.Linked.push_back(std::move(app));
      }
    }
  }

  auto forward = SubTable(t, "forward");
  if (!forward) return Fail(forward.error());
  if (*forward) {
    auto ports = Array(**forward, "allowed_ports");
    if (!ports) return Fail(ports.error());
    if (*ports) {
      for (const toml::node& n : **ports) {
        if (!n.is_integer()) return Fail(TypeError(n, "allowed_ports", "an integer"));
        c.Forward.AllowedPorts.push_back(*n.value<int64_t>());
      }
    }
  }

  auto emus = Array(t, "emulators");
  if (!emus) return Fail(emus.error());
  if (*emus) {
    for (const toml::node& n : **emus) {
      if (!n.is_table()) return Fail(TypeError(n, "emulators", "a table"));
      const toml::table& et = *n.as_table();
      EmulatorEntry e;
      TRY(Read(et, "name", e.Name));
      TRY(Read(et, "platform", e.Platform));
      TRY(Read(et, "stream_port", e.StreamPort));
      TRY(Read(et, "stream_kind", e.StreamKind));
      TRY(Read(et, "start", e.Start));
      TRY(Read(et, "stop", e.Stop));
      c.Emulators.push_back(std::move(e));
    }
  }
  return base::Ok();
}

// Writes the record's keys into t, keeping what the record does not know.
void Encode(const Config& c, toml::table& t) {
  t.insert_or_assign("api_url", c.APIURL);
  t.insert_or_assign("device_id", c.DeviceID);
  t.insert_or_assign("device_token", c.DeviceToken);
  t.insert_or_assign("log_level", c.LogLevel);
  t.insert_or_assign("scrollback_bytes", c.ScrollbackBytes);

  auto table_at = [](toml::table& parent, std::string_view key) -> toml::table& {
    toml::node* n = parent.get(key);
    if (!n || !n->is_table()) {
      parent.insert_or_assign(key, toml::table{});
      n = parent.get(key);
    }
    return *n->as_table();
  };

  toml::table& ft = table_at(t, "features");
  for (const auto& fk : kFeatureKeys) ft.insert_or_assign(fk.key, c.Features.*fk.field);

  toml::table& files = table_at(t, "files");
  files.insert_or_assign("root", c.Files.Root);
  if (c.Files.PreviousRoots.empty()) {
    files.erase("previous_roots");
  } else {
    toml::array a;
    for (const auto& r : c.Files.PreviousRoots) a.push_back(r);
    files.insert_or_assign("previous_roots", std::move(a));
  }
  if (c.Files.Linked.empty()) {
    files.erase("linked");
  } else {
    toml::array a;
    for (const auto& l : c.Files.Linked) {
      toml::table lt{{"path", l.Path}, {"name", l.Name}};
      if (l.Moved) lt.insert_or_assign("moved", true);
      a.push_back(std::move(lt));
    }
    files.insert_or_assign("linked", std::move(a));
  }

  toml::table& fw = table_at(t, "forward");
  if (c.Forward.AllowedPorts.empty()) {
    fw.erase("allowed_ports");
  } else {
    toml::array a;
    for (int64_t p : c.Forward.AllowedPorts) a.push_back(p);
    fw.insert_or_assign("allowed_ports", std::move(a));
  }

  if (c.Emulators.empty()) {
    t.erase("emulators");
  } else {
    toml::array a;
    for (const auto& e : c.Emulators) {
      a.push_back(toml::table{{"name", e.Name},
                              {"platform", e.Platform},
                              {"stream_port", e.StreamPort},
                              {"stream_kind", e.StreamKind},
                              {"start", e.Start},
                              {"stop", e.Stop}});
    }
    t.insert_or_assign("emulators", std::move(a));
  }

  if (c.KeepAwake.empty()) {
    t.erase("keep_awake");
  } else {
    t.insert_or_assign("keep_awake", c.KeepAwake);
  }
  if (c.AutoUpdate) {
    t.insert_or_assign("auto_update", *c.AutoUpdate);
  } else {
    t.erase("auto_update");
  }
}

Result<toml::table> ParseText(const std::string& text, const std::string& path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Fail(Error(Format("line %d, column %d: %s", static_cast<int64_t>(e.source().begin.line),
                             static_cast<int64_t>(e.source().begin.column), std::string(e.description()))));
  }
}

// Reads the file as a table; a missing file is an empty table. The file
// holds the device token, so it is made private when it is not.
Result<toml::table> ReadTable(const std::string& path) {
  auto text = base::ReadSecretFile(path, base::DefaultLogger(), kMaxConfigBytes);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return toml::table{};
    return Fail(text.error());
  }
  return ParseText(*text, path);
}

std::string Render(const toml::table& t) {
  std::ostringstream out;
  out << toml::toml_formatter(t, toml::format_flags::indentation | toml::format_flags::indent_sub_tables |
                                     toml::format_flags::allow_literal_strings |
                                     toml::format_flags::allow_unicode_strings);
  std::string s = out.str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

Status WriteTable(const std::string& path, const toml::table& t) {
  return base::WriteFileAtomic(path, Render(t), 0600);
}

// Runs a read-modify-write of the file under the cross-process lock.
Status Locked(const std::string& path, const std::function<Status(toml::table&)>& fn) {
  if (auto s = base::MkdirAll(base::DirName(path), 0700); !s) return s;
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return Fail(lock.error());
  auto table = ReadTable(path);
  if (!table) {
    return Fail(base::Errorf("save config %s: the file on disk can't be read, so it was left as it is: %w", path,
                             table.error()));
  }
  if (auto s = fn(*table); !s) return s;
  return WriteTable(path, *table);
}

}  // namespace

Result<std::string> DefaultDir() {
  auto dir = base::UserConfigDir();
  if (!dir) return Fail(base::Errorf("resolve user config dir: %w", dir.error()));
  return base::JoinPath(*dir, "quenlor");
}

Result<std::string> DefaultPath() {
  auto dir = DefaultDir();
  if (!dir) return dir;
  return base::JoinPath(*dir, "config.toml");
}

std::string Config::Dir() const { return base::DirName(path_); }
std::string Config::IdentityPath() const { return base::JoinPath(Dir(), "identity.key"); }
std::string Config::SocketPath() const { return base::JoinPath(Dir(), "agent.sock"); }

Result<Config> Load(const std::string& path_in) {
  std::string path = path_in;
  if (path.empty()) {
    auto p = DefaultPath();
    if (!p) return Fail(p.error());
    path = *p;
  }
  Config c;
  c.SetPath(path);
  auto wrap = [&](const Error& e) { return Fail(base::Errorf("load config %s: %w", path, e)); };
  auto table = ReadTable(path);
  if (!table) return wrap(table.error());
  if (auto s = Decode(*table, c); !s) return wrap(s.error());

  if (c.APIURL.empty()) c.APIURL = DefaultAPIURL;
  if (c.ScrollbackBytes <= 0) c.ScrollbackBytes = kDefaultScrollbackBytes;
  if (c.Files.Root.empty()) {
    if (auto home = base::HomeDir()) c.Files.Root = *home;
  }
  return c;
}

Status Config::Save() {
  if (path_.empty()) {
    auto p = DefaultPath();
    if (!p) return Fail(p.error());
    path_ = *p;
  }
  return Locked(path_, [this](toml::table& t) {
    Encode(*this, t);
    return base::Ok();
  });
}

Status UpdateTable(const std::string& path, const std::function<Status(toml::table&)>& fn) {
  if (path.empty()) return Fail("this computer's settings file isn't available");
  return Locked(path, fn);
}

}  // namespace quenlor::core
