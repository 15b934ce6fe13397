// Starting a child with posix_spawn, never fork: a large threaded program
// would copy its page tables and could not run code safely in the child.
// The child leads a process group of its own (so that one kill ends
// everything it starts), begins with an empty signal mask and every signal
// at its default, and gets its three standard streams and no other
// descriptor of ours.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quenlor::base {

/// Stands for /dev/null among the standard streams of a SpawnRequest.
inline constexpr int kSpawnNull = -1;

/// One child to start.
struct SpawnRequest {
  /// The file to run: a path, or with search set and no '/' in it, a name
  /// looked up on our PATH.
  std::string program;
  bool search = false;
  std::vector<std::string> argv;  ///< argv[0] included
  std::vector<std::string> env;   ///< the whole environment
  std::string dir;                ///< working folder; empty keeps ours
  /// The working folder as a descriptor of ours (it may be an O_PATH one);
  /// when set (0 or more), dir is not used. The child enters the very folder
  /// the descriptor holds, whatever now sits at its path.
  int dir_fd = -1;
  /// Standard input, output and error: a descriptor of ours to put there,
  /// or kSpawnNull for /dev/null (read for input, written for the outputs).
  /// One descriptor may serve more than one stream.
  int stdio[3] = {kSpawnNull, kSpawnNull, kSpawnNull};
};

/// Starts the child: 0 with *pid set, or the error number that posix_spawn
/// gave (a folder that cannot be entered gives its chdir error number).
int Spawn(const SpawnRequest& req, pid_t* pid);

}  // namespace quenlor::base
