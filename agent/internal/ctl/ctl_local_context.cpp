// The local model server's context size per model: the workspaces calls
// "local_context_get" and "local_context_set" over local-context.json in the
// folder of config.toml, which the desktop application's local model manager
// reads. One process-wide lock serialises the reads and writes.
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/ctl/ctl.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::ctl {

namespace {

using Table = std::map<std::string, int64_t>;

constexpr size_t kMaxModelName = 200;
constexpr size_t kMaxContextFile = 4u << 20;

std::mutex& contextMu() {
  static std::mutex mu;
  return mu;
}

/// The table in the file; a missing file is an empty table. A file that
/// cannot be read or is not an object whose "models" maps names to whole
/// numbers is an error, so that a change never writes over it.
base::Result<Table> readLocalContexts(const std::string& file) {
  auto text = base::ReadFile(file, kMaxContextFile);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return Table{};
    return base::Fail(text.error());
  }
  auto bad = [&](std::string_view why) {
    return base::Fail("read " + file + ": " + std::string(why));
  };
  auto j = base::ParseJSON(*text);
  if (!j) return bad(j.error().message());
  if (!j->is_object()) return bad("not a JSON object");
  Table t;
  const auto* models = base::GetMember(*j, "models");
  if (!models || models->is_null()) return t;
  if (!models->is_object()) return bad("\"models\" is not an object");
  for (const auto& [name, size] : models->items()) {
    if (!size.is_number_integer()) return bad("the size of " + name + " is not a whole number");
    if (size.is_number_unsigned() && size.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return bad("the size of " + name + " is too large");
    t[name] = size.get<int64_t>();
  }
  return t;
}

nlohmann::json toJSON(const Table& t) {
  nlohmann::json models = nlohmann::json::object();
  for (const auto& [name, size] : t) models[name] = size;
  nlohmann::json j = nlohmann::json::object();
  j["models"] = std::move(models);
  return j;
}

/// Neither white space nor a control, format or non-character.
bool printableNonSpace(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  return true;
}

bool validModelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxModelName) return false;
  for (size_t i = 0; i < name.size();) {
    const auto [c, n] = base::DecodeRune(name.substr(i));
    if ((c == base::kRuneError && n == 1) || !printableNonSpace(c)) return false;
    i += n;
  }
  return true;
}

/// The body of a set: "model" (text) and "numCtx" (a whole number), each
/// optional; a member of another kind fails as a typed reader refuses it.
base::Status parseSet(std::string_view body, std::string* model, int64_t* size) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  if (j->is_null()) return base::Ok();
  if (!j->is_object()) return base::Fail(std::string("invalid JSON: cannot read ") + j->type_name() + " as an object");
  auto wrong = [](std::string_view key, const nlohmann::json& v, std::string_view want) {
    return base::Fail("invalid JSON: \"" + std::string(key) + "\" must be " + std::string(want) + ", not " +
                      v.type_name());
  };
  if (const auto* m = base::GetMember(*j, "model"); m && !m->is_null()) {
    if (!m->is_string()) return wrong("model", *m, "text");
    *model = m->get<std::string>();
  }
  if (const auto* n = base::GetMember(*j, "numCtx"); n && !n->is_null()) {
    auto v = base::GetInt(*j, "numCtx");
    if (!v) return wrong("numCtx", *n, "a whole number");
    *size = *v;
  }
  return base::Ok();
}

}  // namespace

std::map<std::string, int64_t> loadLocalContexts(const std::string& file) {
  auto t = readLocalContexts(file);
  return t ? *t : Table{};
}

base::Result<std::string> Ctl::localContextOp(std::string_view op, std::string_view body) {
  if (ConfigPath.empty()) return base::Fail("this computer can't store context sizes");
  const std::string file = base::JoinPath(base::DirName(ConfigPath), "local-context.json");
  std::lock_guard lock(contextMu());
  if (op == "local_context_get") return base::EncodeJSON(toJSON(loadLocalContexts(file)));
  if (op != "local_context_set") return base::Fail("unknown op " + std::string(op));

  std::string model;
  int64_t size = 0;
  if (auto s = parseSet(body, &model, &size); !s) return base::Fail(s.error());
  const std::string name(base::TrimSpace(model));
  if (!validModelName(name)) return base::Fail("that isn't a model name");
  if (size < 0 || size > kMaxContextSize) return base::Fail("that isn't a context size");
  // An existing file that is not a table of sizes is left alone: writing
  // the one change over it would lose every size it holds.
  auto table = readLocalContexts(file);
  if (!table) return base::Fail(table.error());
  if (size == 0) {
    table->erase(name);
  } else {
    if (table->size() >= kMaxContextModels) return base::Fail("too many models");
    (*table)[name] = size;
  }
  if (auto s = base::WriteFileAtomic(file, base::EncodeJSON(toJSON(*table), {.indent = 2}), 0600); !s) return base::Fail(s.error());
  return base::EncodeJSON(toJSON(*table));
}

}  // namespace quenlor::ctl
