// The writer of one run over a project's icon slots: it keeps what was
// written and the first failure, and never writes outside the project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/placeholdericon/placeholdericon.h"

namespace quenlor::placeholdericon {

/// One run over one project: single-threaded, lives for one Apply call.
/// Every path is project-relative with "/" separators and already cleaned
/// (no "." or ".." elements). A path is confined to the project after its
/// links are resolved: a linked folder or a linked file that leads outside
/// the project makes that one slot fail, and the run goes on.
class Writer {
 public:
  Writer(std::string dir, const Art& art);

  const std::string& dir() const { return dir_; }
  const Art& art() const { return art_; }

  /// Writes a new icon file (parent folders 0755, the file 0644) and lists it.
  void File(const std::string& rel, std::string_view data);
  /// Encodes the image as PNG and writes it with File; no image, no file.
  void PNG(const std::string& rel, const std::optional<Image>& img);
  /// Writes back a project file that the run edited (a manifest, a page);
  /// such edits are not listed.
  void Rewrite(const std::string& rel, std::string_view data);
  /// Removes the folder rel with everything in it. When rel is a link, the
  /// link itself is removed and what it points to is left alone. False when
  /// that failed (the failure is kept).
  bool RemoveAll(const std::string& rel);
  /// Keeps err when it is the run's first failure.
  void Fail(base::Error err);

  Applied Done() &&;

 private:
  // The real path to write rel at: missing folders on the way are created
  // when create is set; nullopt when a folder on the way is missing.
  base::Result<std::optional<std::string>> Resolve(const std::string& rel, bool create, bool followLast);

  std::string dir_;
  std::string root_;  // the project folder's real path; empty when it has none
  const Art& art_;
  Applied out_;
};

}  // namespace quenlor::placeholdericon
