// The spool: the folder through which other writers (the desktop
// application, agent processes that do not own the telemetry folder, the
// owner's previous run) hand events to the owner, and where the owner stages
// them as upload bodies.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/internal/telemetry/uploader.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/lines.h"
#include "pkg/base/strings.h"

namespace quenlor::telemetry {
namespace {

// The longest spool line read, its line feed not counted; a longer one is
// skipped whole.
constexpr size_t kLineLimit = 524288;
constexpr size_t kMaxBatch = 262144;

struct SpoolFile {
  std::string path;
  std::string name;
  std::chrono::system_clock::time_point mtime;
  uint64_t size = 0;
};

std::vector<SpoolFile> listSpool(const std::string& folder) {
  std::vector<SpoolFile> out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    SpoolFile f;
    f.path = base::JoinPath(folder, name);
    f.name = name;
    struct stat st;
    if (lstat(f.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    f.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    f.size = static_cast<uint64_t>(st.st_size);
    out.push_back(std::move(f));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const SpoolFile& a, const SpoolFile& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
  });
  return out;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Whether the spool line counts, and its event and client when it does.
bool ReadLine(std::string_view line, const std::map<std::string, double, std::less<>>& table, Event& event,
              Client& client) {
  std::string_view text = base::TrimSpace(line);
  if (text.empty()) return false;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return false;
  const nlohmann::json* ev = base::GetMember(*j, "event");
  if (!ev || ev->is_null()) return false;
  auto e = ParseEvent(*ev);
  if (!e || !ValidName(e->name)) return false;
  if (e->t != "event" && e->t != "metric" && e->t != "error") return false;
  if (e->t == "error" && !e->error) return false;
  if (const nlohmann::json* c = base::GetMember(*j, "client")) client = ParseClient(*c);
  if (client.kind.empty()) return false;
  if (!applySample(*e, table, client.session_id)) return false;
  event = std::move(*e);
  return true;
}

}  // namespace

std::string Uploader::spillPath() const {
  return base::JoinPath(path("spool"), "agent-" + client_.session_id + ".jsonl");
}

std::string Uploader::spoolLine(const Event& e) const {
  return "{\"client\":" + EncodeClient(client_) + ",\"event\":" + EncodeEvent(e) + "}\n";
}

std::string Uploader::spoolLines(const std::vector<Event>& events) const {
  const std::string prefix = "{\"client\":" + EncodeClient(client_) + ",\"event\":";
  std::string out;
  for (const auto& e : events) {
    try {
      std::string ev = EncodeEvent(e);
      out += prefix;
      out += ev;
      out += "}\n";
    } catch (...) {
      // An event that cannot be encoded is skipped alone.
    }
  }
  return out;
}

void Uploader::spillLocked() {
  const bool off = base::FileExists(path("disabled"));
  std::vector<Event> events;
  {
    std::lock_guard lock(mu_);
    disabled_ = off;
    events.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  if (off || events.empty()) return;
  const std::string file = spillPath();
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    base::Error err = base::PathError("open", file, errno);
    log_.Debug("telemetry: can't spool events for the owning agent; dropped",
               {{"err", err}, {"events", events.size()}});
    return;
  }
  bool ok = base::WriteFull(fd, spoolLines(events));
  int werr = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) {
    base::Error err = base::PathError("write", file, werr);
    log_.Debug("telemetry: can't spool events for the owning agent", {{"err", err}});
  }
}

void Uploader::adoptPreviousQueue() {
  const std::string queue = path("queue.jsonl");
  if (!base::FileExists(queue)) return;
  bool off;
  {
    std::lock_guard lock(mu_);
    off = disabled_;
  }
  if (!off) {
    std::string target = base::JoinPath(path("spool"), base::Format("agent-prev-%d.jsonl", UnixNanos()));
    (void)base::MkdirAll(path("spool"), 0700);
    if (rename(queue.c_str(), target.c_str()) == 0) return;
  }
  unlink(queue.c_str());
}

void trimSpool(const std::string& folder, uint64_t limit) {
  auto files = listSpool(folder);
  const auto now = std::chrono::system_clock::now();
  uint64_t sum = 0;
  std::vector<const SpoolFile*> rest;
  for (const auto& f : files) {
    if (base::HasSuffix(f.name, ".tmp")) {
      if (now - f.mtime > std::chrono::hours(1)) {
        unlink(f.path.c_str());
        continue;
      }
    } else {
      rest.push_back(&f);
    }
    sum += f.size;
  }
  for (const SpoolFile* f : rest) {
    if (sum <= limit) break;
    if (unlink(f->path.c_str()) == 0) sum -= f->size;
  }
}

void Uploader::clearSpool() {
  for (const auto& f : listSpool(path("spool"))) unlink(f.path.c_str());
}

void Uploader::drainSpool(const base::Stop& stop) {
  const std::string folder = path("spool");
  trimSpool(folder, opt_.spool_limit);
  if (sendOutbox(stop, folder) && buildOutbox(stop, folder)) sendOutbox(stop, folder);
}

bool Uploader::sendOutbox(const base::Stop& stop, const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& f : listSpool(folder))
    if (base::HasPrefix(f.name, "out-") && base::HasSuffix(f.name, ".batch")) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string file = base::JoinPath(folder, name);
    auto data = base::ReadFile(file, kMaxBatch + 1);
    if (!data || data->empty() || data->size() > kMaxBatch || !base::ParseJSON(*data)) {
      unlink(file.c_str());
      continue;
    }
    base::Status pinned;
    {
      std::lock_guard plock(persist_mu_);
      pinned = setPinned(*data);
    }
    if (!pinned) {
      armBackoff(std::chrono::nanoseconds(0), "can't store the batch: " + pinned.error().message());
      return false;
    }
    unlink(file.c_str());
    Outcome o = postPinned(stop, *data);
    if (o == Outcome::deferred) return false;
    {
      std::lock_guard plock(persist_mu_);
      (void)setPinned(std::nullopt);
    }
    if (o == Outcome::switchedOff) {
      clearSpool();
      return false;
    }
    if (o == Outcome::abandoned) return false;
  }
  return true;
}

bool Uploader::buildOutbox(const base::Stop& stop, const std::string& folder) {
  std::vector<std::string> claimed;
  uint64_t total = 0;
  bool moved = false;
  for (const auto& f : listSpool(folder)) {
    std::string p = f.path;
    if (base::HasSuffix(f.name, ".jsonl")) {
      std::string up = p + ".up";
      if (rename(p.c_str(), up.c_str()) != 0) continue;
      moved = true;
      p = std::move(up);
    } else if (!base::HasSuffix(f.name, ".jsonl.up")) {
      continue;
    }
    if (total > 0 && total + f.size > opt_.claim_limit) break;
    claimed.push_back(std::move(p));
    total += f.size;
  }
  if (claimed.empty()) return true;
  // A writer that still held a moved file open finishes its last append.
  if (moved && stop.WaitFor(settle_)) return false;

  std::map<std::string, double, std::less<>> table;
  {
    std::lock_guard lock(mu_);
    table = sample_;
  }

  struct Group {
    Client client;
    std::vector<Event> events;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const auto& file : claimed) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    size_t skipped = 0;
    auto take = [&](std::string_view line) {
      Event e;
      Client c;
      if (!ReadLine(line, table, e, c)) {
        if (!base::TrimSpace(line).empty()) ++skipped;
        return true;
      }
      sanitizeEvent(e);
      c.install_id = client_.install_id;
      if (c.version.empty()) {
        c.version = client_.version;
        c.build = client_.build;
      }
      if (c.os_version.empty()) c.os_version = client_.os_version;
      if (c.platform.empty()) c.platform = client_.platform;
      std::string key = EncodeClient(c);
      auto [it, fresh] = index.emplace(key, groups.size());
      if (fresh) groups.push_back({std::move(c), {}});
      groups[it->second].events.push_back(std::move(e));
      return true;
    };
    // A read failure keeps the lines read before it.
    (void)base::StreamLines(fd, base::Waiter(), take,
                            base::LineSplitter(kLineLimit, base::LongLine::kDrop, [&](size_t) { ++skipped; }));
    close(fd);
    if (skipped > 0)
      log_.Debug("telemetry: skipped unusable spool lines", {{"file", base::PathBase(file)}, {"lines", skipped}});
  }

  const int64_t ns = UnixNanos();
  int counter = 0;
  std::vector<std::string> written;
  for (const auto& g : groups) {
    size_t at = 0;
    while (at < g.events.size()) {
      auto [body, n] = nextBody(g.events, at, g.client);
      at += std::max<size_t>(n, 1);
      if (!body) continue;
      std::string stem = base::JoinPath(folder, base::Format("out-%d-%06d", ns, counter));
      auto st = base::WriteFileVia(stem + ".tmp", stem + ".batch", *body);
      if (!st) {
        for (const auto& w : written) unlink(w.c_str());
        log_.Debug("telemetry: can't stage spooled batches", {{"err", st.error()}});
        return false;
      }
      written.push_back(stem + ".batch");
      ++counter;
    }
  }
  for (const auto& file : claimed) unlink(file.c_str());
  return true;
}

}  // namespace quenlor::telemetry
