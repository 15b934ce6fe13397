#include "desktop/kv/kv.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::kv {
namespace {

// An entry's file is read whole; a larger one is no value, so none is
// written.
constexpr size_t kMaxEntryBytes = 64u << 20;
// Hexadecimal names of this length or more are hashed (keys of 126 bytes or more).
constexpr size_t kHashedFrom = 252;
// "L" and 64 hexadecimal digits.
constexpr size_t kHashedNameSize = 65;

std::optional<std::string> ReadEntry(const std::string& dir, const std::string& key) {
  // The empty key's entry would be the store folder itself.
  if (key.empty()) return std::nullopt;
  const EntryName e = EntryNameOf(key);
  // Only a regular file is read, under its own name: a FIFO planted under an
  // entry's name must not hang the reader, and a link must not make another
  // file a value.
  auto text = base::ReadRegularFileHere(base::JoinPath(dir, e.name), kMaxEntryBytes);
  if (!text || !base::ValidUTF8(*text)) return std::nullopt;
  if (!e.hashed) return std::move(*text);
  const size_t lf = text->find('\n');
  if (lf == std::string::npos || std::string_view(*text).substr(0, lf) != key) return std::nullopt;
  return text->substr(lf + 1);
}

base::Status WriteEntry(const std::string& dir, const std::string& key, const std::string& value) {
  if (key.empty()) {
    // Its file name would be the store folder itself, which the system
    // refuses to replace with a file. Said without making a temporary file
    // or renaming anything, so the folder and its entries stay as they are.
    return base::Fail(base::PathError("write", dir, EISDIR));
  }
  const EntryName e = EntryNameOf(key);
  const std::string path = base::JoinPath(dir, e.name);
  const size_t size = (e.hashed ? key.size() + 1 : 0) + value.size();
  if (size > kMaxEntryBytes) {
    return base::Fail(base::Format("write %s: the entry is larger than %d bytes", path, kMaxEntryBytes));
  }
  const std::string contents = e.hashed ? key + "\n" + value : value;
  // A temporary name of this write alone, so that two writes of one key at
  // once never share a file. It is never a key (a dot is no hexadecimal
  // digit and the name does not start with "L") and stays short beside the
  // longest entry name. A failed write removes it.
  auto suffix = base::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  return base::WriteFileVia(base::JoinPath(dir, "." + *suffix + ".tmp"), path, contents, 0600);
}

}  // namespace

base::Result<std::string> DefaultDir() {
  auto data = base::UserDataDir();
  if (!data) return base::Fail("unknown path");
  return base::JoinPath(base::JoinPath(*data, "dev.quenlor.desktop"), "kv");
}

EntryName EntryNameOf(std::string_view key) {
  std::string hex = base::HexEncode(key);
  if (hex.size() < kHashedFrom) return {std::move(hex), false};
  return {"L" + base::HexEncode(base::Sha256(key)), true};
}

std::optional<std::string> FileKey(const std::string& dir, const std::string& name) {
  if (name.empty() || !base::ValidUTF8(name)) return std::nullopt;
  if (name.front() == 'L') {
    if (name.size() != kHashedNameSize || name.find('.', 1) != std::string::npos) return std::nullopt;
    auto text = base::ReadRegularFileHere(base::JoinPath(dir, name), kMaxEntryBytes);
    if (!text || !base::ValidUTF8(*text)) return std::nullopt;
    const size_t lf = text->find('\n');
    if (lf == std::string::npos) return std::nullopt;
    return text->substr(0, lf);
  }
  // HexDecode refuses an odd length and anything but hexadecimal digits of
  // either case (so also every non-ASCII character).
  auto bytes = base::HexDecode(name);
  if (!bytes || !base::ValidUTF8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

Store::Store(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.dir) deps_.dir = DefaultDir;
}

base::Result<std::string> Store::Dir() const {
  auto dir = deps_.dir();
  if (!dir) return base::Fail(dir.error());
  if (auto st = base::MkdirAll(*dir, 0700); !st) return base::Fail(st.error());
  return dir;
}

base::Result<std::vector<std::string>> Store::Keys() {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  auto names = base::ReadNames(*dir);
  if (!names) return base::Fail(names.error());
  std::vector<std::string> keys;
  for (const auto& name : *names) {
    if (auto key = FileKey(*dir, name)) keys.push_back(std::move(*key));
  }
  return keys;
}

base::Result<std::vector<std::optional<std::string>>> Store::Get(const std::vector<std::string>& keys) {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  for (const auto& key : keys) values.push_back(ReadEntry(*dir, key));
  return values;
}

base::Status Store::Set(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  std::lock_guard lk(write_mu_);
  for (const auto& [key, value] : entries) {
    if (auto st = WriteEntry(*dir, key, value); !st) return st;
  }
  return base::Ok();
}

base::Status Store::Remove(const std::vector<std::string>& keys) {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  std::lock_guard lk(write_mu_);
  for (const auto& key : keys) {
    // unlink never removes a folder; the empty key, whose entry would be the
    // store folder, is not even tried.
    if (key.empty()) continue;
    (void)::unlink(base::JoinPath(*dir, EntryNameOf(key).name).c_str());
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::kv
