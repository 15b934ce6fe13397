#include "desktop/context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace quenlor::desktop::context {

namespace {

std::optional<std::string> Decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = stored.size();
  auto next_in = reinterpret_cast<const uint8_t*>(stored.data());
  char buf[16384];
  for (;;) {
    size_t avail_out = sizeof buf;
    auto next_out = reinterpret_cast<uint8_t*>(buf);
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends before the stream does
  }
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::vector<std::string> all_pages_hashes,
                       std::map<std::string, std::vector<std::string>> per_page_hashes)
    : entries_(entries.begin(), entries.end()),
      all_pages_hashes_(std::move(all_pages_hashes)),
      per_page_hashes_(per_page_hashes.begin(), per_page_hashes.end()) {
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
}

std::optional<std::string> AssetTable::Get(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return Decompress(it->stored);
}

std::vector<std::string> AssetTable::Hashes(std::string_view html_path) const {
  std::vector<std::string> out = all_pages_hashes_;
  if (auto it = per_page_hashes_.find(html_path); it != per_page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace quenlor::desktop::context
