#include "agent/internal/starters/starters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/internal/starters/embedded.h"
#include "agent/internal/starters/packfile.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::starters {
namespace {

// The seeding order; other packs follow in file-name order.
constexpr std::array<std::string_view, 3> kOrder = {"pemmy-run", "pinball", "photo-booth"};

// Far above the largest pack: a damaged stream cannot fill the memory.
constexpr size_t kMaxPackBytes = 256u << 20;

size_t orderOf(std::string_view name) {
  return static_cast<size_t>(std::find(kOrder.begin(), kOrder.end(), name) - kOrder.begin());
}

std::string textMember(const nlohmann::json& j, std::string_view key) {
  auto v = base::GetString(j, key);
  return v ? *v : std::string();
}

// Every file goes to a temporary name first and is renamed over what is
// there, so a link planted in its place is replaced, never followed.
base::Status writeFile(const std::string& path, std::string_view bytes) {
  return base::WriteFileAtomic(path, bytes, 0644);
}

std::map<std::string, std::string> readState(const std::string& path) {
  std::map<std::string, std::string> state;
  auto text = base::ReadFile(path, 1u << 20);
  if (!text) return state;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return state;
  for (const auto& [name, version] : j->items()) state[name] = version.is_string() ? version.get<std::string>() : "";
  return state;
}

}  // namespace

bool SafeRel(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  // Unchanged by cleaning means no empty or "." part, no trailing "/" and no
  // ".." that cleaning would resolve; a ".." that survives it leaves the
  // folder. Either way no part may be "..".
  for (const std::string& part : base::Split(path, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

base::Result<Pack> ReadPack(std::string_view file) {
  auto raw = Gunzip(file, kMaxPackBytes);
  if (!raw) return base::Fail(raw.error());
  const std::string& d = *raw;
  if (d.size() < 8 || std::string_view(d).substr(0, 4) != kMagic) return base::Fail("not a starter pack");
  uint64_t h = 0;
  for (int i = 0; i < 4; ++i) h |= static_cast<uint64_t>(static_cast<unsigned char>(d[4 + i])) << (8 * i);
  if (d.size() < 8 + h) return base::Fail("starter pack header cut short");
  auto header = base::ParseJSON(std::string_view(d).substr(8, h));
  if (!header) return base::Fail(header.error());
  if (!header->is_object()) return base::Fail("invalid JSON: the starter pack header is not an object");
  Pack p;
  p.Name = textMember(*header, "name");
  p.Title = textMember(*header, "title");
  p.Version = textMember(*header, "version");
  p.Body = d.substr(8 + h);
  const auto body = static_cast<int64_t>(p.Body.size());
  if (const auto* files = base::GetMember(*header, "files"); files && files->is_array()) {
    for (const auto& f : *files) {
      Entry e;
      if (f.is_object()) {
        e.Path = textMember(f, "p");
        e.Offset = base::GetInt(f, "o").value_or(-1);
        e.Size = base::GetInt(f, "n").value_or(-1);
      }
      const bool fits = e.Offset >= 0 && e.Size >= 0 && e.Offset <= body && e.Size <= body - e.Offset;
      if (!fits || !SafeRel(e.Path)) return base::Fail(base::Format("bad file entry %q", e.Path));
      p.Files.push_back(std::move(e));
    }
  }
  return p;
}

base::Result<std::vector<Pack>> Packs() {
  std::vector<Pack> packs;
  for (const EmbeddedFile& f : EmbeddedPacks()) {
    auto p = ReadPack(f.bytes);
    if (!p) return base::Fail(p.error().Wrap(f.name));
    packs.push_back(std::move(*p));
  }
  std::stable_sort(packs.begin(), packs.end(),
                   [](const Pack& a, const Pack& b) { return orderOf(a.Name) < orderOf(b.Name); });
  return packs;
}

base::Status Write(const std::string& folder, const Pack& pack) {
  if (auto st = base::MkdirAll(folder, 0755); !st) return st;
  const std::string marker = base::JoinPath(folder, kPartialMarker);
  if (auto st = writeFile(marker, ""); !st) return st;
  std::vector<const Entry*> files;
  for (const Entry& e : pack.Files) files.push_back(&e);
  std::stable_partition(files.begin(), files.end(), [](const Entry* e) { return e->Path != "package.json"; });
  for (const Entry* e : files) {
    const std::string path = base::JoinPath(folder, e->Path);
    if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return st;
    if (auto st = writeFile(path, std::string_view(pack.Body).substr(e->Offset, e->Size)); !st) return st;
  }
  if (::unlink(marker.c_str()) != 0) return base::Fail(base::PathError("remove", marker, errno));
  return base::Ok();
}

base::Result<std::string> Extract(std::string_view name, const std::string& folder) {
  auto packs = Packs();
  if (!packs) return base::Fail(packs.error());
  for (const Pack& p : *packs) {
    if (p.Name != name) continue;
    if (auto st = Write(folder, p); !st) return base::Fail(st.error());
    return base::ReadFile(base::JoinPath(folder, "package.json"));
  }
  return base::Fail(base::Format("no starter named %q", name));
}

Seeded Seed(const std::string& root, const std::string& state_file, const ReadyFn& ready, const base::Logger& log,
            const base::Stop* stop) {
  Seeded out;
  auto packs = Packs();
  if (!packs) {
    out.status = base::Fail(packs.error());
    return out;
  }
  std::map<std::string, std::string> state = readState(state_file);
  bool changed = false;
  for (const Pack& p : *packs) {
    if (stop && stop->Raised()) break;
    if (state.contains(p.Name)) continue;
    const std::string folder = base::JoinPath(root, p.Name);
    if (base::ExistsNoFollow(folder) && !base::ExistsNoFollow(base::JoinPath(folder, kPartialMarker))) {
      // The user's own folder of that name: never written over.
      state[p.Name] = p.Version;
      changed = true;
      continue;
    }
    if (auto st = Write(folder, p); !st) {
      log.Warn("starter not written", {{"name", p.Name}, {"err", st.error()}});
      continue;
    }
    if (ready) {
      if (auto st = ready("/" + p.Name); !st) log.Warn("starter git setup failed", {{"name", p.Name}, {"err", st.error()}});
    }
    state[p.Name] = p.Version;
    changed = true;
    ++out.written;
  }
  if (!changed) return out;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, version] : state) j[name] = version;
  if (auto st = base::MkdirAll(base::DirName(state_file), 0755); !st) {
    out.status = st;
    return out;
  }
  if (auto st = writeFile(state_file, base::EncodeJSON(j, {.escape_html = false, .indent = 2}) + "\n"); !st)
    out.status = st;
  return out;
}

}  // namespace quenlor::starters
