// What the projects folder, project removal and project move operations of
// the workspaces call share: path cleaning and the folder check, the app
// name and kind of a list path, the chat-copies folder, the rewrite of the
// configuration file's "files" table, and the release and removal of an
// app's folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/files/files.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"

namespace toml {
inline namespace v3 {
class table;
class node;
}
}  // namespace toml

namespace quenlor::exec {
class Sessions;
}  // namespace quenlor::exec
namespace quenlor::workspaces {
class Service;
}  // namespace quenlor::workspaces

namespace quenlor::ctl {

class TerminalService;

/// Lexical cleaning: repeated separators, "." and ".." elements resolved,
/// no trailing separator ("." for an empty path, ".." above "/" dropped).
std::string cleanPath(std::string_view p);
/// Whether path lies inside dir: begins with dir followed by "/".
bool pathInside(std::string_view path, std::string_view dir);
/// The folder check: the cleaned absolute path of an existing folder
/// (symbolic links followed), or the sentence saying what is wrong.
base::Result<std::string> cleanAbsDir(std::string_view path);

/// The app name of a list path: made absolute, cleaned, backslashes turned
/// into slashes, leading and trailing slashes removed.
std::string appName(std::string_view listPath);
/// The kind of the extra app listed under the name ("opened", "moved",
/// "earlier"), or empty for an app of the projects folder.
std::string appKind(files::Service& fs, const std::string& name);
/// The folder that holds the app's chat copies (each a git worktree):
/// under the projects folder's ".quenlor/worktrees" by list name for a moved
/// or opened app, else beside the app folder's own parent.
std::string chatCopiesDir(const std::string& root, const std::string& kind, const std::string& name,
                          const std::string& appDir);

/// An edit of the configuration file's "files" table.
using FilesEdit = std::function<void(toml::table& files)>;
/// Held across every read-change-store of the files service's opened list
/// (read it, store it in the settings file, hand it back), so that two
/// calls changing the list at once do not drop each other's entry.
std::mutex& openedListMu();
/// Hands the files service its opened list again, which opens an app that
/// releaseApp let go of once more.
void reopenApps(files::Service& fs);
/// Applies the edit to the "files" table of the configuration file (a table
/// made when missing or of another kind), through the configuration's
/// locked read-modify-write, which keeps every other table and key and
/// serialises against the daemon's and the desktop application's saves.
base::Status updateFilesConfig(const std::string& configPath, const FilesEdit& edit);
/// The edit that stores the opened list as "linked" (removed when empty).
FilesEdit setLinked(std::vector<files::OpenedApp> list);

/// Stops what uses the folder: the files service lets go of it, the
/// terminals working in it are killed; then waits for them to let go.
void releaseApp(files::Service& fs, TerminalService* term, const std::string& dir);
/// Kills the chats of the registry working in any of the folders and waits
/// (bounded) for them to end; nothing without a registry.
void stopChatsIn(exec::Sessions* sessions, const std::vector<std::string>& folders);
/// Stops the warm dev server when it serves one of the folders or a folder
/// inside one; nothing when stop is empty.
void stopWarmIn(const std::function<void(const std::string& folder)>& stop, const std::vector<std::string>& folders);
/// Unmounts whatever is mounted below a folder before it goes; empty when
/// nothing is.
using UnshareFunc = std::function<base::Status(const std::string& folder)>;
/// The workspaces service's unmount step; empty without the service.
UnshareFunc unshareStep(const workspaces::Service* ws);
/// Removes the folder and everything under it, after unshare (when given)
/// unmounted the shared dependency folders below it. Refuses before
/// touching anything when the folder's parent cannot be written, so that a
/// removal that cannot finish does not empty the folder first.
base::Status removeTree(const std::string& dir, const UnshareFunc& unshare);

/// The subfolders of the folder worth offering in a folder picker (hidden,
/// "$" and system ones left out; links to folders kept), as {name, path}
/// sorted by name without regard to case.
base::Result<nlohmann::ordered_json> listFolders(const std::string& dir);
/// {name, path} of the home folder and of the file system's root; null
/// when there is neither.
nlohmann::ordered_json folderPlaces(const std::string& home);
/// The files service's extra apps as {path, dir, kind}.
nlohmann::ordered_json extraApps(const std::shared_ptr<files::Service>& fs);
/// The earlier projects folders after the root changes from old to newRoot,
/// given the stored "previous_roots" value (any node, or null).
std::vector<std::string> previousRoots(const std::string& old, const std::string& newRoot,
                                       const toml::node* stored);
/// The edit that makes newRoot the projects folder and keeps the old one
/// first among the earlier ones.
FilesEdit setRoot(std::string newRoot);

/// Whether a failed rename says that the source and target lie on
/// different volumes.
bool isCrossDevice(const base::Error& err);
/// Copies one regular file to a new file (never over an existing one).
base::Status copyFile(const std::string& src, const std::string& dst, mode_t perm);
/// Copies one entry of the source tree (rel is its path below the source,
/// empty for the top) to the same place below the target: links as links,
/// folders with the owner's access added, regular files with their bits;
/// devices, pipes and sockets skipped.
base::Status copyTree(const std::string& src, const std::string& dst, const std::string& rel);
/// copyTree over the whole tree below rel, in lexical order.
base::Status copyAll(const std::string& src, const std::string& dst, const std::string& rel);
/// Moves the folder to the target path: a rename, or across volumes a copy
/// (made under a fresh temporary name beside the target, renamed into place once
/// whole) followed by the source's removal. A failed copy leaves the source
/// whole and nothing at the target; unshare is removeTree's.
base::Status moveDir(const std::string& src, const std::string& dst, const UnshareFunc& unshare);
/// Repairs the git links between the app's repository and the chat copies
/// in the folder (each subfolder one worktree); a failure is logged.
void repairChatCopies(const std::string& app, const std::string& copies, const base::Logger& log);


}  // namespace quenlor::ctl
