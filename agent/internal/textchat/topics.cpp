// Telegram topics: one per chat, bound in the state file.
#include <utility>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::textchat {

namespace {

constexpr std::chrono::seconds kTopicLimit{20};
constexpr size_t kTopicAnswerBytes = 16384;

}  // namespace

base::Result<std::string> relayChannel::CreateTopic(const base::Stop& ctx, const std::string& to,
                                                    const std::string& name) {
  if (name_ != "telegram") return base::Fail(base::Format("%s has no topics", name_));
  nlohmann::ordered_json body = {{"channel", "telegram"}, {"to", to}, {"name", name}};
  httpc::Request req;
  req.method = "POST";
  req.url = url("/v1/agent/text/topic");
  req.headers = auth();
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = base::EncodeJSON(body);
  req.timeout = kRelayTimeout;
  req.stop = &ctx;
  req.maxResponseBytes = kTopicAnswerBytes;
  req.keepPartialBody = true;
  auto r = relay_->Do(req);
  if (!r) return base::Fail(r.error());
  if (auto refused = relayError(name_, *r); !refused) return base::Fail(refused.error());
  auto j = base::ParseJSON(r->body);
  const std::string prefix = baseTo(to) + "#";
  std::string addr = j ? base::GetString(*j, "to").value_or("") : "";
  // A topic's address is the conversation's, "#" and a topic of its own.
  if (r->bodyCut || addr.size() <= prefix.size() || addr.compare(0, prefix.size(), prefix) != 0)
    return base::Fail("unexpected topic answer");
  return addr;
}

std::string topicName(const Chat& c) {
  std::string_view project = c.Project;
  while (project.size() > 1 && project.back() == '/') project.remove_suffix(1);
  const std::string last = folderName(std::string(project));
  if (last.empty() || last == "." || last == "/") return c.Title;
  return c.Title + " · " + last;
}

std::string baseTo(std::string_view to) { return std::string(to.substr(0, to.find('#'))); }

bool engine::openTopic(const std::shared_ptr<peerState>& p, const Chat& c, std::shared_ptr<peerState>* topic,
                        bool* made) {
  if (made) *made = false;
  if (!p || p->to.find('#') != std::string::npos) return false;
  auto ch = channel(p->channel);
  auto* maker = dynamic_cast<TopicMaker*>(ch.get());
  if (!maker) return false;

  std::shared_ptr<peerState> found;
  const std::string prefix = p->key + "#";
  for (const auto& [key, cur] : st->get().Current) {
    if (key.compare(0, prefix.size(), prefix) == 0 && key.size() > prefix.size() && cur.ChatID == c.ID &&
        cur.Project == c.Project) {
      found = peerFor(key);
      break;
    }
  }
  bool fresh = false;
  if (!found) {
    // The name reaches the messaging app: secrets in a title stay hidden.
    const std::string name = redactKeys(topicName(c), d.Secrets ? d.Secrets() : std::vector<std::string>{});
    base::DeadlineStop limit(stop, kTopicLimit);
    auto addr = maker->CreateTopic(limit.stop(), p->to, name);
    if (!addr) {
      log.Info("no topic for the chat; staying in one conversation", {{"channel", p->channel}, {"err", addr.error()}});
      return false;
    }
    found = peerFor(p->channel + ":" + *addr);
    fresh = true;
  }
  if (!found) return false;
  hold(found, c);
  {
    std::lock_guard lock(mu);
    found->lastChat = c.ID;
  }
  if (topic) *topic = found;
  if (made) *made = fresh;
  return true;
}

bool engine::topicUnbound(const std::shared_ptr<peerState>& p) {
  if (!p || p->to.find('#') == std::string::npos) return false;
  const auto current = st->get().Current;
  return current.find(p->key) == current.end();
}

}  // namespace quenlor::textchat
