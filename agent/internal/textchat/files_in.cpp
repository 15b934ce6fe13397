// Files the user sends: fetched from the relay into the chat's folder, then
// named to the assistant with the text they came with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <re2/re2.h>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::textchat {

namespace {

using namespace std::chrono_literals;

constexpr auto kFetchLimit = 5min;
constexpr size_t kMaxNameBytes = 80;
constexpr size_t kMaxExtBytes = 10;

/// What a file of that kind is called in texts.
std::string kindName(const std::string& kind) {
  if (kind == "photo") return "picture";
  if (kind == "video" || kind == "animation") return "video";
  if (kind == "voice") return "voice message";
  if (kind == "audio") return "audio file";
  return "file";
}

/// The local time as 20261231-235959.
std::string stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

/// The path with its links followed where it exists: the longest existing
/// start resolved, the missing rest appended (a folder not made yet).
std::optional<std::string> resolveExisting(const std::string& path) {
  std::string head = safepath::Clean(path);
  std::string rest;
  for (;;) {
    if (auto real = realPath(head)) return rest.empty() ? *real : base::JoinPath(*real, rest);
    if (errno != ENOENT || head == "/" || head == ".") return std::nullopt;
    const std::string name = base::PathBase(head);
    if (name == "..") return std::nullopt;
    rest = rest.empty() ? name : base::JoinPath(name, rest);
    head = base::DirName(head);
  }
}

bool inside(const std::string& folder, const std::string& path) {
  return safepath::RelInside(folder, path).has_value();
}

/// The chat's save folder as texts name it, and the folder itself, open.
struct saveDir {
  std::string path;
  base::Fd fd;
};

/// The chat's save folder, made (0755) inside its project and opened: links
/// that lead out of the project, before or after the folder is made, refuse
/// it. Its files are made through the open folder, so a link put in its
/// place later leads nothing elsewhere.
base::Result<saveDir> saveFolder(const Chat& c) {
  const std::string root = !c.Cwd.empty() && base::IsDir(c.Cwd) ? c.Cwd : c.Project;
  const auto project = c.Project.empty() ? std::nullopt : realPath(c.Project);
  if (!project || !base::IsDir(*project))
    return base::Fail(base::Format("the project folder %s doesn't exist on this computer", c.Project));
  const std::string folder = base::JoinPath(base::JoinPath(root, "recordings"), "attachments");
  const base::Error outside("the chat's folder is outside its project");
  auto planned = resolveExisting(folder);
  if (!planned || !inside(*project, *planned)) return base::Fail(outside);
  if (auto made = base::MkdirAll(folder, 0755); !made) return base::Fail(made.error());
  auto real = realPath(folder);
  if (!real || !inside(*project, *real)) return base::Fail(outside);
  base::Fd fd(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The folder opened is the one judged: nothing on its way was swapped
  // between the check and the open.
  struct stat opened, named;
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || ::stat(real->c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return base::Fail(outside);
  return saveDir{folder, std::move(fd)};
}

/// Whether something (a link too) is at name in the open folder.
bool takenIn(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

/// The file's place in the folder: "text-<stamp>-<n>-<name>", or, when a
/// file of that name is there already (an album's pictures arrive within
/// one second, and unnamed ones are all "photo.jpg"), the first free
/// "text-<stamp>-<n>-<stem>-<k><ext>". writeFile never replaces a file, so
/// a name taken in between fails the one file rather than losing another.
std::string freePath(const saveDir& folder, const std::string& when, size_t n, const std::string& name) {
  const std::string firstName = base::Format("text-%s-%d-%s", when, n, name);
  const std::string first = base::JoinPath(folder.path, firstName);
  if (!takenIn(folder.fd.get(), firstName)) return first;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? "" : name.substr(dot);
  for (int k = 2; k < 1000; k++) {
    const std::string free = base::Format("text-%s-%d-%s-%d%s", when, n, stem, k, ext);
    if (!takenIn(folder.fd.get(), free)) return base::JoinPath(folder.path, free);
  }
  return first;
}

}  // namespace

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

void engine::receiveFiles(const std::shared_ptr<peerState>& p, const Inbound& m) {
  if (topicUnbound(p)) {
    reply(p,
          "This topic isn't a chat yet. Text \"chats\" here, then \"switch\" and a number to pick one, or \"new "
          "chat\" to start one.");
    return;
  }
  Chat c;
  if (!currentChat(p, &c)) {
    reply(p, "You don't have any chats on this computer yet. Text \"new chat in\" and a project name to start one.");
    return;
  }
  auto ch = channel(p->channel);
  auto* fetcher = dynamic_cast<FileFetcher*>(ch.get());
  if (!fetcher) {
    reply(p, "I can't get files from this app yet. Send it as text, or open Quenlor.");
    return;
  }

  const auto folder = saveFolder(c);
  const std::string when = stamp();
  std::vector<std::string> saved, failed;
  for (size_t i = 0; i < m.Files.size(); i++) {
    const InFile& f = m.Files[i];
    base::Status got = folder ? base::Ok() : base::Status(base::Fail(folder.error()));
    std::string dest;
    if (got) {
      dest = freePath(*folder, when, i + 1, cleanFileName(f.Name, f.Kind));
      base::DeadlineStop limit(stop, kFetchLimit);
      got = fetcher->FetchFile(limit.stop(), m.From, f, folder->fd.get(), dest);
    }
    if (!got) {
      log.Warn("text file download failed", {{"channel", p->channel}, {"kind", f.Kind}, {"err", got.error()}});
      failed.push_back(base::Format("Couldn't get your %s: %v.", kindName(f.Kind), got.error()));
      continue;
    }
    saved.push_back(base::Format("[They sent a %s by text, saved at %s]", kindName(f.Kind), dest));
  }
  if (!failed.empty()) reply(p, base::Join(failed, ' '));

  const std::string text(base::TrimSpace(m.Text));
  std::string message = text;
  if (!saved.empty()) message = (text.empty() ? "" : text + "\n\n") + base::Join(saved, '\n');
  if (message.empty()) return;
  // A chat without a conversation yet may have gained one while the files
  // came (its first turn ended): look it up again rather than start it anew.
  if (c.Resume.empty()) {
    send(p, message);
  } else {
    sendTo(p, message, c);
  }
}

base::Status relayChannel::FetchFile(const base::Stop& ctx, const std::string& from, const InFile& f, int dir,
                                     const std::string& dest) {
  httpc::Request req;
  req.url = url("/v1/agent/text/file") + "?channel=" + base::QueryEscape(name_) + "&from=" +
            base::QueryEscape(from) + "&id=" + base::QueryEscape(f.ID);
  req.headers = auth();
  req.timeout = kFileTimeout;
  req.stop = &ctx;
  // One byte past the limit tells a file that is too big from one that just fits.
  req.maxResponseBytes = static_cast<size_t>(kMaxFileBytes) + 1;
  req.sinkOnlySuccess = true;
  return writeFile(dir, dest, [&](const byteSink& sink) -> base::Status {
    req.bodySink = sink;
    auto r = files_->Do(req);
    if (!r) {
      if (r.error().Is(httpc::kTooLarge)) return base::Fail(kTooBig);
      return base::Fail(r.error());
    }
    return relayError(name_, *r);
  });
}

base::Status writeFile(int dir, const std::string& dest,
                       const std::function<base::Status(const byteSink&)>& feed) {
  const std::string name = base::PathBase(dest);
  // Made afresh: an existing file (or a link in its place) is never
  // written over, so removing the file on a failure removes only ours.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", dest, errno));
  int64_t copied = 0;
  int writeErr = 0;
  bool tooBig = false;
  const base::Status fed = feed([&](std::string_view piece) {
    if (copied + static_cast<int64_t>(piece.size()) > kMaxFileBytes) {
      tooBig = true;
      return false;
    }
    if (!base::WriteFull(fd, piece)) {
      writeErr = errno;
      return false;
    }
    copied += static_cast<int64_t>(piece.size());
    return true;
  });
  const int closeErr = ::close(fd) == 0 ? 0 : errno;

  base::Status result = base::Ok();
  if (writeErr != 0)
    result = base::Fail(base::PathError("write", dest, writeErr));
  else if (!fed && !tooBig)
    result = fed;
  else if (closeErr != 0)
    result = base::Fail(base::PathError("close", dest, closeErr));
  else if (tooBig)
    result = base::Fail(kTooBig);
  if (!result) ::unlinkat(dir, name.c_str(), 0);
  return result;
}

std::string cleanFileName(const std::string& name, const std::string& kind) {
  std::string slashed = name;
  for (char& ch : slashed)
    if (ch == '\\') ch = '/';
  const std::string last = base::PathBase(slashed);

  // Each byte that is no character becomes "_" first, so the pattern below
  // sees valid UTF-8 only.
  std::string valid;
  for (std::string_view rest = last; !rest.empty();) {
    auto [r, n] = base::DecodeRune(rest);
    if (r == base::kRuneError && n == 1)
      valid += '_';
    else
      valid.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  static const RE2 notAllowed(R"([^\pL\p{Nd}._-])");
  RE2::GlobalReplace(&valid, notAllowed, "_");

  std::string_view out = valid;
  while (!out.empty() && out.front() == '.') out.remove_prefix(1);
  std::string cut(out);
  if (cut.size() > kMaxNameBytes) {
    const size_t dot = cut.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : cut.substr(dot);
    // Cut at a character's boundary, so the name stays valid UTF-8.
    if (!ext.empty() && ext.size() <= kMaxExtBytes)
      cut = std::string(base::TruncateUTF8(cut, kMaxNameBytes - ext.size())) + ext;
    else
      cut = std::string(base::TruncateUTF8(cut, kMaxNameBytes));
  }
  if (cut.empty() || cut == "_") {
    if (kind == "photo") return "photo.jpg";
    if (kind == "video" || kind == "animation") return "video.mp4";
    return "file";
  }
  return cut;
}

}  // namespace quenlor::textchat
