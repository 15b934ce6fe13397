#include "agent/internal/bgjobs/bgjobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "agent/internal/procalive/procalive.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::bgjobs {
namespace {

constexpr size_t kMaxLine = 1 << 20;

struct Job {
  std::string id;
  int64_t pid = 0;
};

/// Calls fn with every line of the file (without its "\n" or "\r\n"). A line
/// longer than kMaxLine is skipped whole and reading goes on. False when the
/// file cannot be opened.
bool ForEachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line;
  bool too_long = false;
  auto finish = [&] {
    if (!too_long) {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      fn(l);
    }
    line.clear();
    too_long = false;
  };
  std::string buf(64 << 10, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!too_long) {
        if (line.size() + part.size() > kMaxLine) {
          too_long = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  close(fd);
  if (!line.empty() || too_long) finish();
  return true;
}

bool KeyIs(std::string_view key, std::string_view want) { return base::ToLower(key) == want; }

/// A line as the script writes it; nullopt for one that does not decode or
/// names no job (empty id, pid of 0 or below).
std::optional<Job> ParseJob(std::string_view line) {
  auto parsed = base::ParseOrderedJSON(line);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  nlohmann::ordered_json& j = *parsed;
  Job job;
  if (j.is_object()) {
    // Keys match regardless of case, a later one overriding an earlier one.
    for (auto& [key, val] : j.items()) {
      if (KeyIs(key, "id")) {
        if (val.is_string()) {
          job.id = val.get<std::string>();
        } else if (!val.is_null()) {
          return std::nullopt;
        }
      } else if (KeyIs(key, "pid")) {
        if (val.is_number_integer() && !val.is_number_unsigned()) {
          job.pid = val.get<int64_t>();
        } else if (val.is_number_unsigned() && val.get<uint64_t>() <= INT64_MAX) {
          job.pid = static_cast<int64_t>(val.get<uint64_t>());
        } else if (!val.is_null()) {
          return std::nullopt;
        }
      }
    }
  }
  if (job.id.empty() || job.pid <= 0) return std::nullopt;
  return job;
}

/// The id names a file in the folder and nothing outside it.
bool PlainName(const std::string& id) {
  return id != "." && id != ".." && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

bool Finished(const std::string& dir, const Job& job) {
  if (!PlainName(job.id)) return false;
  struct stat st;
  return stat(base::JoinPath(dir, job.id + ".status").c_str(), &st) == 0;
}

bool JobRunning(const std::string& dir, const Job& job) { return !Finished(dir, job) && procalive::Alive(job.pid); }

std::optional<int64_t> GroupOf(const std::string& dir, const Job& job) {
  if (!PlainName(job.id)) return std::nullopt;
  auto text = base::ReadFile(base::JoinPath(dir, job.id + ".pgid"), 4096);
  if (!text) return std::nullopt;
  auto n = base::ParseInt(base::TrimSpace(*text));
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

}  // namespace

base::Result<std::string> Dir() {
  std::string env = base::Getenv("QUENLOR_BG_DIR");
  if (!env.empty()) return env;
  auto runtime = base::PrivateRuntimeDir();
  if (!runtime) return base::Fail(runtime.error().Wrap("background-jobs folder"));
  return base::JoinPath(*runtime, "quenlor-bg");
}

int Running(const std::string& dir) {
  std::set<std::string> seen;
  int count = 0;
  ForEachLine(base::JoinPath(dir, "jobs.jsonl"), [&](std::string_view line) {
    auto job = ParseJob(line);
    if (!job || !seen.insert(job->id).second) return;
    if (JobRunning(dir, *job)) ++count;
  });
  return count;
}

std::set<int64_t> RunningGroups(const std::string& dir) {
  std::set<int64_t> out;
  ForEachLine(base::JoinPath(dir, "jobs.jsonl"), [&](std::string_view line) {
    auto job = ParseJob(line);
    if (!job) return;
    if (JobRunning(dir, *job)) out.insert(job->pid);
    if (auto group = GroupOf(dir, *job)) out.insert(*group);
  });
  return out;
}

int Running() {
  auto dir = Dir();
  return dir ? Running(*dir) : 0;
}

std::set<int64_t> RunningGroups() {
  auto dir = Dir();
  return dir ? RunningGroups(*dir) : std::set<int64_t>{};
}

}  // namespace quenlor::bgjobs
