// The mounts the kernel lists for this process (/proc/self/mountinfo).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlor::base {

/// One line of the mount table; paths and options with the kernel's octal
/// escapes ("\040" for a space) undone.
struct MountEntry {
  /// The folder of the file system that is mounted ("/" for all of it).
  std::string root;
  /// Where it is mounted.
  std::string target;
  /// The mount's own options ("rw,relatime").
  std::string mount_options;
  /// The file system's type ("ext4", "overlay"), its source and its own
  /// options ("lowerdir=...,upperdir=...").
  std::string fstype;
  std::string source;
  std::string super_options;
};

/// The entries of a mount table's text in its order; malformed lines are
/// skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

/// This process's mount table; empty when it can't be read.
std::vector<MountEntry> MountPoints();

}  // namespace quenlor::base
