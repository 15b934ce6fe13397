// The page's files as the executable carries them: each Brotli-compressed, in a
// read-only table keyed by path, with the content-security hashes of the page's
// script. The table borrows its bytes from static storage (the generated
// source of desktop/assetgen) and never changes.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::desktop::context {

/// One stored file: its path (beginning with "/") and its compressed bytes.
struct AssetEntry {
  std::string_view path;
  std::string_view stored;
};

/// Safe to read from any number of threads at once.
class AssetTable {
 public:
  AssetTable() = default;
  /// entries must outlive the table (static data); their order does not matter.
  AssetTable(std::span<const AssetEntry> entries, std::vector<std::string> all_pages_hashes,
             std::map<std::string, std::vector<std::string>> per_page_hashes = {});

  /// The whole file, decompressed into a new buffer on every call; nullopt when
  /// the path is not stored (exact, case-sensitive comparison) or the stored
  /// bytes do not decompress.
  std::optional<std::string> Get(std::string_view path) const;
  /// Every stored path with its compressed bytes, sorted by path.
  const std::vector<AssetEntry>& List() const { return entries_; }
  /// The hashes that apply to every HTML file followed by those of html_path.
  std::vector<std::string> Hashes(std::string_view html_path) const;

 private:
  std::vector<AssetEntry> entries_;  // sorted by path
  std::vector<std::string> all_pages_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> per_page_hashes_;
};

}  // namespace quenlor::desktop::context
