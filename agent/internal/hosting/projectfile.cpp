#include "agent/internal/hosting/projectfile.h"

#include "agent/internal/hosting/rawjson.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting {

namespace {

// The hosting view decodes the file as a typed record: a member of the
// wrong type makes the whole file unreadable, unknown members are ignored,
// and null leaves a member as if it were absent. Repeated members are
// decoded in turn, the later one over the earlier.

base::Status WrongType() { return base::Fail("quenlor.json: a hosting setting has the wrong type"); }

bool IsNull(std::string_view raw) { return raw == "null"; }

base::Status DecodeString(std::string_view raw, std::string& out) {
  if (IsNull(raw)) return base::Ok();
  auto s = DecodeJSONString(raw);
  if (!s) return WrongType();
  out = std::move(*s);
  return base::Ok();
}

base::Status DecodeOptString(std::string_view raw, std::optional<std::string>& out) {
  if (IsNull(raw)) {
    out.reset();
    return base::Ok();
  }
  auto s = DecodeJSONString(raw);
  if (!s) return WrongType();
  out = std::move(*s);
  return base::Ok();
}

base::Status DecodeOptBool(std::string_view raw, std::optional<bool>& out) {
  if (IsNull(raw)) {
    out.reset();
  } else if (raw == "true" || raw == "false") {
    out = raw == "true";
  } else {
    return WrongType();
  }
  return base::Ok();
}

base::Status DecodeHosting(std::string_view raw, std::optional<RawHosting>& out) {
  if (IsNull(raw)) {
    out.reset();
    return base::Ok();
  }
  if (raw.front() != '{') return WrongType();
  if (!out) out.emplace();
  RawHosting& h = *out;
  return ForEachJSONMember(raw, [&](const std::string& key, std::string_view v) -> base::Status {
    if (key == "static") return DecodeOptBool(v, h.Static);
    if (key == "build") {
      h.Build = std::string(v);  // any JSON value, kept as written (null included)
      return base::Ok();
    }
    if (key == "output") return DecodeOptString(v, h.Output);
    if (key == "site") return DecodeString(v, h.Site);
    if (key == "kind") return DecodeString(v, h.Kind);
    if (key == "main") return DecodeString(v, h.Main);
    if (key == "assets") return DecodeString(v, h.Assets);
    return base::Ok();
  });
}

base::Status DecodeTarget(std::string_view raw, RawTarget& t) {
  if (IsNull(raw)) return base::Ok();
  if (raw.front() != '{') return WrongType();
  return ForEachJSONMember(raw, [&](const std::string& key, std::string_view v) -> base::Status {
    if (key == "dir") return DecodeString(v, t.Dir);
    if (key == "hosting") return DecodeHosting(v, t.Hosting);
    return base::Ok();
  });
}

base::Status DecodeTargets(std::string_view raw, std::vector<RawTarget>& out) {
  out.clear();
  if (IsNull(raw)) return base::Ok();
  if (raw.front() != '[') return WrongType();
  auto items = DecodeRawArray(raw);
  if (!items) return base::Fail(items.error());
  for (const auto& item : *items) {
    RawTarget t;
    if (auto s = DecodeTarget(item, t); !s) return s;
    out.push_back(std::move(t));
  }
  return base::Ok();
}

}  // namespace

std::optional<RawConfig> DecodeRawConfig(std::string_view text) {
  size_t start = SkipJSONBlank(text, 0);
  auto end = ScanJSONValue(text, start);
  if (!end || SkipJSONBlank(text, *end) != text.size()) return std::nullopt;
  std::string_view raw = text.substr(start, *end - start);
  RawConfig cfg;
  if (IsNull(raw)) return cfg;
  if (raw.front() != '{') return std::nullopt;
  auto s = ForEachJSONMember(raw, [&](const std::string& key, std::string_view v) -> base::Status {
    if (key == "hosting") return DecodeHosting(v, cfg.Hosting);
    if (key == "targets") return DecodeTargets(v, cfg.Targets);
    return base::Ok();
  });
  if (!s) return std::nullopt;
  return cfg;
}

std::optional<FoundConfig> NearestQuenlorJSON(const std::string& start) {
  std::string dir = safepath::Clean(start);
  for (;;) {
    if (auto text = base::ReadRegularFile(base::JoinPath(dir, "quenlor.json"), kMaxProjectFile)) {
      auto cfg = DecodeRawConfig(*text);
      if (!cfg) return std::nullopt;  // a damaged file hides the ones above it
      return FoundConfig{dir, std::move(*cfg)};
    }
    std::string parent = base::DirName(dir);
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<Override> ParseHostingOverride(const std::optional<RawHosting>& h) {
  if (!h) return std::nullopt;
  Override o;
  if (h->Static.value_or(false)) o.Static = true;
  if (h->Build) {
    if (auto s = DecodeJSONString(*h->Build)) {
      o.Build = std::move(*s);
      o.BuildSet = true;
    } else if (*h->Build == "null") {
      o.BuildSet = true;
    }
  }
  if (h->Output) {
    o.Output = *h->Output;
    o.OutputSet = true;
  }
  std::string kind = base::ToLower(base::TrimSpace(h->Kind));
  if (kind == "ssr" || kind == "dynamic") {
    o.Kind = "ssr";
    o.Main = std::string(base::TrimSpace(h->Main));
    o.Assets = std::string(base::TrimSpace(h->Assets));
    return o;
  }
  if (o.Static || o.BuildSet || o.OutputSet) return o;
  return std::nullopt;
}

std::optional<Override> ResolveOverride(const std::string& dir) {
  auto found = NearestQuenlorJSON(dir);
  if (!found) return std::nullopt;
  std::string rel = RelPath(found->dir, dir);
  if (!rel.empty() && rel != ".") {
    for (const auto& t : found->config.Targets) {
      if (TargetMatches(t.Dir, rel)) return ParseHostingOverride(t.Hosting);
    }
  }
  return ParseHostingOverride(found->config.Hosting);
}

bool TargetMatches(const std::string& targetDir, const std::string& rel) {
  return !targetDir.empty() && safepath::Clean(targetDir) == safepath::Clean(rel);
}

std::string RelPath(const std::string& base, const std::string& path) {
  return safepath::Rel(base, path).value_or("");
}

bool RelOutside(const std::string& rel) { return rel == ".." || base::HasPrefix(rel, "../"); }

}  // namespace quenlor::hosting
