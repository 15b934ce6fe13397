#include "desktop/updates/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <vector>

#include "desktop/records/document.h"
#include "desktop/toolchain/download.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::updates {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The records are a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxRecordBytes = 1 << 20;

// The one object of the text: leading byte-order marks skipped, nothing
// but white space after it, valid UTF-8, no top-level key given twice.
std::optional<json> ReadObject(std::string_view text) {
  while (base::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = records::ReadDocument(text);
  if (!doc || doc->shape != records::Document::Shape::kObject) return std::nullopt;
  json obj = json::object();
  for (records::Member& m : doc->members) {
    if (obj.contains(m.key)) return std::nullopt;
    obj[m.key] = std::move(m.value);
  }
  return obj;
}

// Reads typed members into a record; a required key that is missing, or any
// key of the wrong type, marks the whole record bad.
struct Members {
  const json& obj;
  bool bad = false;

  const json* Find(const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  void Text(const char* key, std::string& out, bool required) {
    const json* v = Find(key);
    if (!v) {
      bad = bad || required;
      return;
    }
    if (!v->is_string()) {
      bad = true;
      return;
    }
    out = v->get_ref<const std::string&>();
  }
  void Flag(const char* key, bool& out, bool required) {
    const json* v = Find(key);
    if (!v) {
      bad = bad || required;
      return;
    }
    if (!v->is_boolean()) {
      bad = true;
      return;
    }
    out = v->get<bool>();
  }
  // An unsigned 64-bit integer: no sign, no fraction, no exponent beyond
  // what the parser kept as an integer.
  void Count(const char* key, uint64_t& out) {
    const json* v = Find(key);
    if (!v) {
      bad = true;
      return;
    }
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      bad = true;
    }
  }
};

std::string Compact(const ordered_json& j) { return base::EncodeJSON(j, {.escape_html = false}); }

std::optional<std::string> ReadRecordFile(const std::string& config_dir, const char* name) {
  // Opened without blocking, and only a regular file is read: a FIFO put
  // at a record's path never holds the reader up.
  auto text = base::ReadRegularFile(UpdateFile(config_dir, name), kMaxRecordBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string PendingJSON(const Pending& p) {
  ordered_json j = ordered_json::object();
  j["from"] = p.from;
  j["to"] = p.to;
  j["at"] = p.at;
  j["agent"] = p.agent;
  j["backup"] = p.backup;
  j["target"] = p.target;
  j["package"] = p.package;
  return Compact(j);
}

std::string RelaunchJSON(const Relaunch& r) {
  ordered_json j = ordered_json::object();
  j["agent"] = r.agent;
  j["window"] = r.window;
  return Compact(j);
}

std::string OutcomeJSON(const Outcome& o) {
  ordered_json j = ordered_json::object();
  j["at"] = o.at;
  j["from"] = o.from;
  j["to"] = o.to;
  j["outcome"] = o.outcome;
  j["error"] = o.error;
  return Compact(j);
}

std::optional<Pending> ParsePending(std::string_view text) {
  auto obj = ReadObject(text);
  if (!obj) return std::nullopt;
  Pending p;
  Members m{*obj};
  m.Text("from", p.from, true);
  m.Text("to", p.to, true);
  m.Count("at", p.at);
  m.Flag("agent", p.agent, true);
  m.Text("backup", p.backup, false);
  m.Text("target", p.target, false);
  m.Flag("package", p.package, false);
  if (m.bad) return std::nullopt;
  return p;
}

std::optional<Outcome> ParseOutcome(std::string_view text) {
  auto obj = ReadObject(text);
  if (!obj) return std::nullopt;
  Outcome o;
  Members m{*obj};
  m.Count("at", o.at);
  m.Text("from", o.from, true);
  m.Text("to", o.to, true);
  m.Text("outcome", o.outcome, true);
  m.Text("error", o.error, false);
  if (m.bad) return std::nullopt;
  return o;
}

std::optional<Relaunch> ParseRelaunch(std::string_view text) {
  auto obj = ReadObject(text);
  if (!obj) return std::nullopt;
  Relaunch r;
  Members m{*obj};
  m.Flag("agent", r.agent, true);
  m.Flag("window", r.window, true);
  if (m.bad) return std::nullopt;
  return r;
}

std::optional<Pending> ReadPending(const std::string& config_dir) {
  auto text = ReadRecordFile(config_dir, kPendingFile);
  if (!text) return std::nullopt;
  return ParsePending(*text);
}

std::optional<Outcome> ReadOutcome(const std::string& config_dir) {
  auto text = ReadRecordFile(config_dir, kResultFile);
  if (!text) return std::nullopt;
  return ParseOutcome(*text);
}

std::optional<Relaunch> TakeRelaunch(const std::string& config_dir) {
  const std::string path = UpdateFile(config_dir, kRelaunchFile);
  // Opened without blocking: a FIFO or a device there is refused unread.
  auto text = base::ReadRegularFile(path, kMaxRecordBytes);
  // Read or not, the note goes: one left behind would decide every later
  // start too.
  RemovePath(path);
  if (!text) return std::nullopt;
  return ParseRelaunch(*text);
}

base::Status WritePending(const std::string& config_dir, const Pending& p) {
  return base::WriteFileAtomic(UpdateFile(config_dir, kPendingFile), PendingJSON(p));
}

base::Status WriteOutcome(const std::string& config_dir, const Outcome& o) {
  (void)base::MkdirAll(config_dir);
  return base::WriteFileAtomic(UpdateFile(config_dir, kResultFile), OutcomeJSON(o));
}

void RecordInstallFailure(const std::string& config_dir, Pending p, const std::string& message) {
  RemovePath(UpdateFile(config_dir, kPendingFile));
  if (!p.backup.empty()) RemovePath(p.backup);
  (void)WriteOutcome(config_dir, Outcome{.at = NowMillis(),
                                         .from = std::move(p.from),
                                         .to = std::move(p.to),
                                         .outcome = "failed",
                                         .error = SanitizeScriptValue(message, 200)});
}

std::string SanitizeScriptValue(std::string_view text, size_t limit) {
  // Every dropped character is ASCII, and no ASCII byte occurs inside a
  // longer UTF-8 sequence, so dropping bytes never splits a character.
  // Bytes that are no UTF-8 become U+FFFD first, so the result is a text
  // whatever came in.
  const std::string repaired = base::RepairUTF8(text);
  std::string kept;
  kept.reserve(repaired.size());
  for (char c : repaired) {
    switch (c) {
      case '\n':
      case '\r':
      case '"':
      case '$':
      case '\\':
      case '`':
        break;
      default:
        kept += c;
    }
  }
  kept.resize(base::CutRunes(kept, limit).size());
  return kept;
}

namespace {

// Gives the owner every right on each folder of the tree (links are not
// followed) before going into it, so that a read-only folder copied into a
// backup can be emptied and removed.
void MakeFoldersWritable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  for (const std::string& name : base::ListNames(path).value_or(std::vector<std::string>{})) {
    MakeFoldersWritable(base::JoinPath(path, name));
  }
}

}  // namespace

void RemovePath(const std::string& path) {
  if (path.empty()) return;
  MakeFoldersWritable(path);
  (void)toolchain::RemoveTree(path);
}

base::Status CopyDir(const std::string& source, const std::string& dest) {
  // A pipe or a device in the install folder is no part of the application
  // and can't be copied as a file: it is left out rather than let it stop
  // every backup.
  return toolchain::CopyDirRecursive(source, dest, toolchain::OtherEntries::kSkip);
}

base::Status SwapFolders(const std::string& a, const std::string& b) {
  // The C library's wrapper for renameat2 is not in every version we build
  // with; the system call is.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return base::Fail(base::ErrnoError(errno));
  }
  return base::Ok();
}

uint64_t NowMillis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string UpdateFile(const std::string& config_dir, const char* name) { return base::JoinPath(config_dir, name); }

std::string TrimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return path;
  return buf;
}

}  // namespace quenlor::desktop::updates
