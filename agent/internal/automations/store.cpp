#include "agent/internal/automations/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

constexpr int retryAttempts = 20;
constexpr std::chrono::milliseconds retryPause{50};
constexpr size_t blockSize = 65536;
constexpr size_t runsFirstReserve = 64;

// Calls line for each line of the file from the last to the first, trimmed,
// empty ones left out, until it returns false. A file that cannot be opened
// or read gives nothing (or the lines read up to the failure).
template <typename F>
void readBackward(const std::string& path, F&& line) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  std::string buf(blockSize, '\0');
  // The beginning of the line that continues into the blocks already read,
  // held as those blocks' pieces, the earliest last.
  std::vector<std::string> pieces;
  std::string joined;
  auto emit = [&](std::string_view head) -> bool {
    std::string_view text = head;
    if (!pieces.empty()) {
      joined.assign(head);
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) joined += *it;
      pieces.clear();
      text = joined;
    }
    text = base::TrimSpace(text);
    if (text.empty()) return true;
    return line(text);
  };
  off_t off = st.st_size;
  while (off > 0) {
    size_t n = static_cast<size_t>(std::min<off_t>(off, static_cast<off_t>(blockSize)));
    off -= static_cast<off_t>(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd, buf.data() + got, n - got, off + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close(fd);
        return;
      }
      got += static_cast<size_t>(r);
    }
    const char* base = buf.data();
    size_t end = n;
    while (end > 0) {
      const void* nl = memrchr(base, '\n', end);
      if (!nl) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (!emit(std::string_view(base + at + 1, end - at - 1))) {
        close(fd);
        return;
      }
      end = at;
    }
    if (end > 0) pieces.emplace_back(base, end);
  }
  close(fd);
  emit({});
}

// Calls line for each line of the file from the first, trimmed, empty ones
// left out; a line longer than max is skipped whole and reading goes on
// after it. A missing file gives nothing.
template <typename F>
void readForward(const std::string& path, size_t max, F&& line) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string buf(blockSize, '\0');
  std::string cur;
  bool overlong = false;
  auto finish = [&] {
    if (!overlong) {
      std::string_view t = base::TrimSpace(cur);
      if (!t.empty()) line(t);
    }
    cur.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(r));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        if (cur.size() + part.size() > max) {
          overlong = true;
          cur.clear();
        } else {
          cur.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  close(fd);
  finish();
}

std::string monthOf(int year, int month) {
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d", year, month);
  return out;
}

}  // namespace

base::Status retryLocked(const std::function<base::Status()>& op,
                         const std::function<void(std::chrono::milliseconds)>& sleep) {
  constexpr base::RetryPolicy kLocked{.attempts = retryAttempts + 1, .pause = retryPause};
  return base::RetryWithPause(
      kLocked,
      [&](std::chrono::milliseconds d) {
        if (sleep) {
          sleep(d);
        } else {
          std::this_thread::sleep_for(d);
        }
        return false;
      },
      op, [](const base::Status& st) { return !st && !st.error().Is(base::kNotFound); });
}

base::Status writeAtomic(const std::string& path, std::string_view bytes) {
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return st;
  auto suffix = base::RandomHex(6);
  if (!suffix) return base::Fail(suffix.error());
  const std::string tmp = path + ".tmp" + *suffix;
  auto write = [&] { return base::WriteFileVia(tmp, path, bytes, 0600); };
  base::Status st = write();
  // A refused rename is tried again (from a fresh write, since the failed
  // one removed its file); any other failure is returned at once.
  if (!st && st.error().Is("rename")) st = retryLocked(write);
  return st;
}

Event capEvent(Event ev) {
  if (ev.Text.size() > eventTextCap) {
    size_t n = eventTextCap;
    while (n > 0 && (static_cast<unsigned char>(ev.Text[n]) & 0xC0) == 0x80) --n;
    ev.Text.resize(n);
    ev.Text += "…[truncated]";
  }
  if (ev.Data.size() > eventDataCap) ev.Data.clear();
  return ev;
}

void addUsage(Usage& u, Time now, int64_t runs, std::chrono::milliseconds active) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  int year = tm.tm_year + 1900;
  int month = tm.tm_mon + 1;
  std::string cur = monthOf(year, month);
  if (u.Month != cur) {
    std::string before = month == 1 ? monthOf(year - 1, 12) : monthOf(year, month - 1);
    if (!u.Month.empty() && u.Month == before) {
      u.PrevMonth = u.Month;
      u.PrevRuns = u.Runs;
      u.PrevActiveMs = u.ActiveMs;
    } else {
      u.PrevMonth.clear();
      u.PrevRuns = 0;
      u.PrevActiveMs = 0;
    }
    u.Month = cur;
    u.Runs = 0;
    u.ActiveMs = 0;
  }
  u.Runs += runs;
  u.ActiveMs += active.count();
  if (u.ActiveMs < 0) u.ActiveMs = 0;
}

base::Result<std::unique_ptr<Store>> Store::Open(std::string dir, base::Logger log) {
  std::unique_ptr<Store> s(new Store(std::move(dir), std::move(log)));
  std::string path = base::JoinPath(s->dir_, automationsFileName);
  std::string text;
  auto read = retryLocked([&]() -> base::Status {
    auto r = base::ReadFile(path, std::numeric_limits<size_t>::max());
    if (!r) return base::Fail(r.error());
    text = std::move(*r);
    return base::Ok();
  });
  if (!read) {
    if (read.error().Is(base::kNotFound)) return s;
    return base::Fail(read.error());
  }
  auto f = Decode<File>(text);
  if (!f) {
    std::string aside = path + ".corrupt";
    if (rename(path.c_str(), aside.c_str()) == 0) {
      s->log_.Warn("automations file could not be read; set aside, starting without automations",
                   {{"path", aside}, {"err", f.error()}});
    } else {
      s->log_.Warn("automations file could not be read; starting without automations",
                   {{"path", path}, {"err", f.error()}});
    }
    return s;
  }
  if (f->Version == 0) f->Version = 1;
  s->setFile(std::move(*f));
  return s;
}

void Store::setFile(File f) {
  file_ = std::move(f);
  index_.clear();
  index_.reserve(file_.Automations.size());
  for (size_t i = 0; i < file_.Automations.size(); ++i) index_.emplace(file_.Automations[i].ID, i);
}

File Store::Snapshot() const {
  std::lock_guard l(fmu_);
  return file_;
}

std::optional<Automation> Store::Get(std::string_view id) const {
  std::lock_guard l(fmu_);
  auto it = index_.find(std::string(id));
  if (it == index_.end()) return std::nullopt;
  return file_.Automations[it->second];
}

base::Status Store::Update(const std::function<base::Status(File&)>& fn) {
  std::lock_guard l(fmu_);
  File next = file_;
  if (auto st = fn(next); !st) return st;
  std::string text = base::EncodeJSON(ToJSON(next), {.escape_html = true, .indent = 2});
  if (auto st = writeAtomic(base::JoinPath(dir_, automationsFileName), text); !st) return st;
  setFile(std::move(next));
  return base::Ok();
}

base::Status Store::AppendRun(const Run& run) {
  std::string line;
  if (run.Ev) {
    Run cut = run;
    cut.Ev = capEvent(*run.Ev);
    line = Encode(cut);
  } else {
    line = Encode(run);
  }
  std::string path = base::JoinPath(dir_, runsFileName);
  std::lock_guard l(mu_);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size + static_cast<off_t>(line.size()) > runsRotateBytes) {
    std::string older = path + ".1";
    rename(path.c_str(), older.c_str());  // failing, the file just grows on
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  line += '\n';
  if (!base::WriteFull(fd, line)) {
    int err = errno;
    close(fd);
    return base::Fail(base::PathError("write", path, err));
  }
  if (close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

std::vector<Run> Store::Runs(const RunQuery& q) const {
  size_t limit = q.Limit < 1 ? 50 : static_cast<size_t>(q.Limit);
  std::string key;
  if (!q.AutomationID.empty()) key = "\"automationId\":" + base::EncodeJSON(nlohmann::ordered_json(q.AutomationID));
  std::vector<Run> out;
  out.reserve(std::min(limit, runsFirstReserve));
  std::string current = base::JoinPath(dir_, runsFileName);
  std::lock_guard l(mu_);
  for (const std::string& path : {current, current + ".1"}) {
    readBackward(path, [&](std::string_view line) {
      if (!key.empty() && !memmem(line.data(), line.size(), key.data(), key.size())) return true;
      auto r = Decode<Run>(line);
      if (!r) return true;
      if (!q.AutomationID.empty() && r->AutomationID != q.AutomationID) return true;
      if (q.Before > 0 && r->At >= q.Before) return true;
      if (q.Match && !q.Match(*r)) return true;
      out.push_back(std::move(*r));
      return out.size() < limit;
    });
    if (out.size() >= limit) break;
  }
  return out;
}

std::optional<Event> Store::FindRunEvent(const std::string& automationID, const std::string& eventID) const {
  RunQuery q;
  q.AutomationID = automationID;
  q.Limit = 1;  // the newest match is the answer
  q.Match = [&](const Run& r) { return r.ID == eventID && r.Ev.has_value(); };
  auto runs = Runs(q);
  if (runs.empty()) return std::nullopt;
  return std::move(*runs.front().Ev);
}

std::vector<UnsortedItem> Store::readUnsorted() const {
  std::vector<UnsortedItem> items;
  readForward(base::JoinPath(dir_, unsortedFileName), unsortedLineMax, [&](std::string_view line) {
    if (auto it = Decode<UnsortedItem>(line)) items.push_back(std::move(*it));
  });
  return items;
}

base::Status Store::writeUnsorted(const std::vector<UnsortedItem>& items) const {
  std::string text;
  for (const auto& it : items) {
    text += Encode(it);
    text += '\n';
  }
  return writeAtomic(base::JoinPath(dir_, unsortedFileName), text);
}

base::Status Store::AddUnsorted(UnsortedItem item) {
  item.Ev = capEvent(std::move(item.Ev));
  std::lock_guard l(mu_);
  auto items = readUnsorted();
  items.push_back(std::move(item));
  if (items.size() > unsortedCap) items.erase(items.begin(), items.end() - static_cast<ptrdiff_t>(unsortedCap));
  return writeUnsorted(items);
}

std::vector<UnsortedItem> Store::Unsorted() const {
  std::vector<UnsortedItem> items;
  {
    std::lock_guard l(mu_);
    items = readUnsorted();
  }
  std::reverse(items.begin(), items.end());
  return items;
}

TakenUnsorted Store::TakeUnsorted(const std::string& eventID) {
  std::lock_guard l(mu_);
  auto items = readUnsorted();
  auto it = std::find_if(items.begin(), items.end(), [&](const UnsortedItem& u) { return u.Ev.ID == eventID; });
  if (it == items.end()) return {};
  TakenUnsorted out;
  out.Item = std::move(*it);
  items.erase(it);
  out.Err = writeUnsorted(items);
  return out;
}

}  // namespace quenlor::automations
