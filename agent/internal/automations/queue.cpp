#include "agent/internal/automations/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "agent/internal/automations/store.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

std::string encodeQueued(const Event& ev, bool test, bool investigate) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = ToJSON(ev);
  if (test) j["test"] = true;
  if (investigate) j["investigate"] = true;
  return base::EncodeJSON(j);
}

base::Result<QueuedEvent> decodeQueued(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("a queued event must be a JSON object");
  QueuedEvent q;
  if (const auto* ev = base::GetMember(*j, "event")) {
    if (auto st = FromJSON(*ev, q.Ev); !st) return base::Fail(st.error());
  }
  if (const auto* t = base::GetMember(*j, "test"); t && !t->is_null()) {
    if (!t->is_boolean()) return base::Fail("\"test\" must be true or false");
    q.Test = t->get<bool>();
  }
  if (const auto* t = base::GetMember(*j, "investigate"); t && !t->is_null()) {
    if (!t->is_boolean()) return base::Fail("\"investigate\" must be true or false");
    q.Investigate = t->get<bool>();
  }
  return q;
}

}  // namespace

std::string safeID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

std::string queuePath(const std::string& dir, const std::string& id) {
  return base::JoinPath(base::JoinPath(dir, queueFolderName), safeID(id));
}

base::Result<PushResult> enqueue(Limiter& lim, const std::string& dir, const std::string& id, const Event& ev,
                                 bool test, bool investigate) {
  std::string text = encodeQueued(ev, test, investigate);
  char seq[32];
  std::snprintf(seq, sizeof seq, "%016llu", static_cast<unsigned long long>(lim.nextSeq()));
  std::string path = base::JoinPath(queuePath(dir, id), std::string(seq) + "-" + safeID(ev.ID) + ".json");
  if (auto st = writeAtomic(path, text); !st) return base::Fail(st.error());
  PushResult r = lim.push(id, QueuedEvent{.File = path, .Ev = ev, .Test = test, .Investigate = investigate});
  if (r.full) unlink(path.c_str());
  return r;
}

std::vector<std::string> loadQueues(Limiter& lim, const std::string& dir, const base::Logger& log) {
  std::vector<std::string> ids;
  std::string root = base::JoinPath(dir, queueFolderName);
  auto folders = base::ListNames(root);
  if (!folders) return ids;
  uint64_t highest = 0;
  for (const std::string& id : *folders) {
    std::string folder = base::JoinPath(root, id);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto names = base::ListNames(folder);
    if (!names) continue;
    for (const std::string& name : *names) {
      std::string path = base::JoinPath(folder, name);
      bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (regular && base::HasSuffix(name, ".json")) {
        auto seq = base::ParseUint(std::string_view(name).substr(0, name.find('-')));
        base::Result<QueuedEvent> q = base::Fail("unnumbered");
        if (seq) {
          auto text = base::ReadFile(path);
          q = text ? decodeQueued(*text) : base::Fail(text.error());
        }
        if (!seq || !q) {
          log.Warn("dropping unreadable queued automation event", {{"file", path}});
          unlink(path.c_str());
          continue;
        }
        highest = std::max<uint64_t>(highest, *seq);
        // Past maxQueued the rest stay on disk, and the backlog's alert is not spent.
        if (lim.queued(id) >= maxQueued) continue;
        q->File = path;
        lim.push(id, std::move(*q));
      } else if (name.find(".tmp") != std::string::npos) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    }
    if (lim.queued(id) > 0) ids.push_back(id);
  }
  lim.raiseSeq(highest);
  return ids;
}

void dropQueue(Limiter& lim, const std::string& dir, const std::string& id, const base::Logger& log) {
  lim.forget(id);
  std::error_code ec;
  std::filesystem::remove_all(queuePath(dir, id), ec);
  if (ec) log.Warn("delete automation queue failed", {{"id", id}, {"err", base::ErrnoError(ec.value())}});
}

}  // namespace quenlor::automations
