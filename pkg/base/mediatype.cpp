#include "pkg/base/mediatype.h"

#include <map>

#include "pkg/base/strings.h"

namespace quenlor::base {
namespace {

const std::map<std::string, std::string, std::less<>>& MediaTypes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".apk", "application/vnd.android.package-archive"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".bz2", "application/x-bzip2"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".dmg", "application/x-apple-diskimage"},
      {".epub", "application/epub+zip"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".iso", "application/x-iso9660-image"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".jsonld", "application/ld+json"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".m4a", "audio/mp4"},
      {".m4v", "video/x-m4v"},
      {".mid", "audio/midi"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".psd", "image/vnd.adobe.photoshop"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ts", "video/mp2t"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".usdz", "model/vnd.usdz+zip"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".weba", "audio/webm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".xz", "application/x-xz"},
      {".zip", "application/zip"},
      {".zst", "application/zstd"},
  };
  return table;
}

}  // namespace

std::optional<std::string> MediaTypeByExtension(std::string_view ext) {
  if (ext.empty()) return std::nullopt;
  std::string key = ToLower(ext);
  if (key.front() != '.') key.insert(key.begin(), '.');
  const auto& table = MediaTypes();
  if (auto it = table.find(key); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace quenlor::base
