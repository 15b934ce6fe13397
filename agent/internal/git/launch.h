// Starting one git of the service (Service::launch): the folder it runs in,
// the repository boundary it may not look past, and the options that keep
// it from starting the programs that a repository's own configuration
// names.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::git {

/// One git for Service::launch to start.
struct GitRun {
  std::string program = "git";
  /// The absolute working folder. A folder that an operation holds
  /// (FolderPin) is entered by its descriptor.
  std::string dir;
  std::vector<std::string> args;  ///< at least one
  std::string_view input;
  /// Zero or less: no limit.
  std::chrono::nanoseconds limit{0};
  /// Local remotes (folders, file:// addresses) are refused by git itself:
  /// for transfers whose remotes were checked and named none.
  bool no_local = false;
  /// A folder outside the project where the run writes a file that the
  /// service named (a bundle); empty for none.
  std::string out_dir;
  /// Let git look for the repository above the files root too: only for
  /// telling a repository that encloses the root from none at all.
  bool look_above_root = false;
};

/// The index of the git sub-command in args: the first word that is
/// neither an option nor the value of -c/-C; args.size() when there is none.
size_t subCommandAt(const std::vector<std::string>& args);

/// The file and the filter of git's refusal to go on without a filter that
/// is required ("a.txt: clean filter 'lfs' failed"); nullopt for any other
/// message.
std::optional<std::pair<std::string, std::string>> requiredFilter(std::string_view message);

/// Whether git reads a remote address as a local one: a folder or bundle
/// path, or a file:// address.
bool isLocalURL(std::string_view url);

}  // namespace quenlor::git
