// The tool's entry: decoding the arguments, the dispatch, a connection's
// status, switching connections for the project and the sign-in links that
// wait in the background for the user to finish an OAuth sign-in.
#include <algorithm>
#include <list>
#include <thread>

#include "agent/internal/integrationtool/tool.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/jsonargs.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::integrationtool {

using namespace std::chrono_literals;

namespace {

constexpr auto kStartLimit = 45s;
constexpr auto kCompleteLimit = 45s;
constexpr auto kLinkPoll = 2s;
constexpr auto kLinkTTL = 600s;
constexpr auto kPendingTimeout = 15s;


bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

base::Result<Args> DecodeArgs(std::string_view json) {
  auto doc = base::ParseArgsObject(json);
  if (!doc) return base::Fail(doc.error());
  Args a;
  base::ArgReader field(*doc);
  field("action", a.Action);
  field("provider", a.Provider);
  field("name", a.Name);
  field("label", a.Label);
  field("url", a.URL);
  field("transport", a.Transport);
  field("auth", a.Auth);
  field("secret", a.Secret);
  field("header", a.Header);
  field("template", a.Template);
  field("client_id", a.ClientID);
  field("client_secret", a.ClientSecret);
  field("static_headers", a.StaticHeaders);
  field("command", a.Command);
  field("env", a.Env);
  field("everywhere", a.Everywhere);
  if (!field.status()) return base::Fail(field.status().error());
  return a;
}

/// The background tasks of the links and GitHub sign-ins. `closing` is
/// raised by the Tool's destructor, which then joins every task.
struct Tool::Tasks {
  base::Stop closing;
  std::shared_ptr<httpc::Client> http = std::make_shared<httpc::Client>();
  std::mutex mu;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Task> tasks;

  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    // Join the tasks that have ended so that a long-running daemon keeps
    // only the ones still waiting.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({std::thread([fn = std::move(fn), finished] {
                       fn();
                       finished->store(true);
                     }),
                     finished});
  }

  void JoinAll() {
    closing.Raise();
    std::list<Task> all;
    {
      std::lock_guard lock(mu);
      all.swap(tasks);
    }
    for (auto& t : all) t.thread.join();
  }
};

Tool::Tool() : tasks_(std::make_unique<Tasks>()) {}

Tool::~Tool() { tasks_->JoinAll(); }

void Tool::spawn(std::function<void()> fn) { tasks_->Spawn(std::move(fn)); }

base::Stop Tool::linkStop() const { return tasks_->closing.Child(); }

const base::Stop& Tool::closing() const { return tasks_->closing; }

base::Result<std::string> Tool::Run(const base::Stop& stop, const std::string& cwd, const Args& args) {
  nlohmann::json out;
  try {
    auto r = run(stop, cwd, args);
    if (r) {
      out = std::move(*r);
    } else {
      out = nlohmann::json{{"error", r.error().message()}};
    }
  } catch (const std::exception& e) {
    // A library's exception (a JSON value of an unexpected type in a file)
    // must not end the pipe's task: it becomes the action's failure.
    out = nlohmann::json{{"error", std::string(e.what())}};
  }
  try {
    return base::EncodeJSON(out);
  } catch (const std::exception& e) {
    return base::Fail(base::Format("write the answer: %s", e.what()));
  }
}

base::Result<nlohmann::json> Tool::run(const base::Stop& stop, const std::string& cwd, Args args) {
  if (args.Provider.empty()) args.Provider = args.Name;
  const std::string& name = args.Provider;
  const std::string& action = args.Action;
  if (action.empty() || action == "status") {
    if (auto s = customStatus(cwd, name)) return std::move(*s);
    if (auto s = localStatus(cwd, name)) return std::move(*s);
    return base::Fail(base::Errorf("nothing connected as %q (see action servers)", name));
  }
  if (action == "enable" || action == "disable") return switchConnection(cwd, name, action == "enable");
  if (action == "servers") return listServers(cwd);
  if (action == "add_server") return addServer(stop, cwd, args);
  if (action == "test_server") return testServer(stop, cwd, args);
  if (action == "remove_server") return removeServer(cwd, args);
  return base::Fail(base::Errorf(
      "unknown action %q (status | enable | disable | add_server | servers | test_server | remove_server)", action));
}

bool Tool::connected(const std::string& name) {
  if (name.empty() || !vault) return false;
  auto list = vault->List();
  for (const auto& s : list.integrations()) {
    if (s.provider() == name && s.connected()) return true;
  }
  return false;
}

std::optional<nlohmann::json> Tool::customStatus(const std::string& cwd, const std::string& name) {
  std::optional<nlohmann::json> link;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(name); it != pending_.end() && !it->second->Done) {
      if (!it->second->Err.empty()) {
        link = nlohmann::json{{"link_error", it->second->Err}};
      } else {
        link = nlohmann::json{{"link_waiting", true}, {"link", it->second->URL}};
      }
    }
  }
  bool conn = connected(name);
  if (!conn && !link) return std::nullopt;
  nlohmann::json out{{"name", name},
                     {"connected", conn && !link},
                     {"enabled_in_project", contains(enabledSet(cwd), name)}};
  if (link) out.update(*link);
  return out;
}

base::Result<nlohmann::json> Tool::switchConnection(const std::string& cwd, const std::string& name, bool on) {
  if (name.empty()) return base::Fail("name is required");
  auto local = switchLocal(cwd, name, on);
  if (!local) return base::Fail(local.error());
  if (!*local) {
    bool stored = connected(name);
    if (on && !stored) return base::Fail(base::Errorf("nothing connected as %q yet: add it first (add_server)", name));
    if (!on && !stored && !contains(enabledSet(cwd), name)) {
      return base::Fail(base::Errorf("nothing connected as %q (see action servers)", name));
    }
    if (auto st = setEnabled(cwd, name, on); !st) return base::Fail(st.error());
  }
  return nlohmann::json{{"name", name},
                        {"enabled_in_project", on},
                        {"note", on ? "Its tools appear in this chat from the next message."
                                    : "Kept, with its key or sign-in: enable turns it back on. Its tools leave this "
                                      "chat from the next message."}};
}

base::Result<nlohmann::json> Tool::startLink(const base::Stop& stop, const std::string& name,
                                             const std::string& label, const std::string& spec_json,
                                             std::vector<std::string> take_on_done) {
  if (!vault) return base::Fail(base::Errorf("couldn't start %s's sign-in: %v", label,
                                             base::Error("the vault isn't available on this computer")));
  base::Result<std::pair<std::string, std::string>> started;
  {
    base::DeadlineStop limit(stop, kStartLimit);
    started = vault->McpOAuthStart(limit.stop(), name, label, spec_json);
  }
  if (!started) return base::Fail(base::Errorf("couldn't start %s's sign-in: %w", label, started.error()));
  auto [authURL, oauthState] = std::move(*started);

  const std::chrono::nanoseconds ttl = LinkTTL > 0ms ? std::chrono::nanoseconds(LinkTTL) : kLinkTTL;
  auto link = std::make_shared<LinkState>();
  link->URL = authURL;
  link->Started = std::chrono::system_clock::now();
  link->cancel = linkStop();
  link->takeOnDone = std::move(take_on_done);
  {
    std::lock_guard lock(mu_);
    auto& slot = pending_[name];
    if (slot) slot->cancel.Raise();
    slot = link;
  }
  const auto deadline = std::chrono::steady_clock::now() + ttl;
  spawn([this, name, label, link, oauthState, deadline] { await(name, label, link, oauthState, deadline); });

  // To the nearest minute, a half minute going up.
  auto minutes = std::chrono::floor<std::chrono::minutes>(ttl + 30s);
  return nlohmann::json{{"link", authURL},
                        {"note", "Share this link with the user as a tappable link: they sign in to " + label +
                                     " and allow access. It works for " + base::FormatDuration(minutes) +
                                     ". Then call status (or test_server) to see it connected."}};
}

void Tool::await(const std::string& name, const std::string& label, const std::shared_ptr<LinkState>& link,
                 const std::string& oauth_state, std::chrono::steady_clock::time_point deadline) {
  const std::chrono::nanoseconds poll = Poll > 0ms ? std::chrono::nanoseconds(Poll) : kLinkPoll;
  std::string code;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) break;
    if (link->cancel.WaitFor(std::min<std::chrono::nanoseconds>(poll, left))) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto got = pendingCode(link->cancel, oauth_state);
    if (got && !got->empty()) {
      code = std::move(*got);
      break;
    }
  }
  if (code.empty()) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(name);
    if (!link->Done && link->Err.empty() && it != pending_.end() && it->second == link) {
      link->Err = "the sign-in link expired; make a new one";
    }
    link->cancel.Raise();
    return;
  }
  base::Status done;
  {
    // Its own limit: the user finished in time, so the exchange may run past
    // the link's lifetime; only the tool's end cuts it short.
    base::DeadlineStop limit(closing(), kCompleteLimit);
    done = vault->McpOAuthComplete(limit.stop(), name, code, oauth_state);
  }
  if (done && TakeSecret) {
    // The user's own app's id and secret served the sign-in that is now
    // stored; until then they stay saved so that a failed sign-in can be
    // tried again without asking the user anew.
    for (const auto& secret : link->takeOnDone) TakeSecret(secret);
  }
  {
    std::lock_guard lock(mu_);
    if (done) {
      link->Done = true;
    } else {
      link->Err = base::Format("%s's sign-in didn't finish: %v", label, done.error());
    }
  }
  link->cancel.Raise();
}

base::Result<std::string> Tool::pendingCode(const base::Stop& stop, const std::string& oauth_state) {
  std::string base = APIURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpc::Request req;
  req.url = base + "/v1/auth/pending?state=" + base::PercentEncode(oauth_state);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPendingTimeout);
  req.stop = &stop;
  auto client = HTTP ? HTTP : tasks_->http;
  auto resp = client->Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(base::Format("status %d", resp->status));
  auto doc = base::ParseJSON(resp->body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("the answer isn't a JSON object");
  auto c = doc->find("code");
  if (c == doc->end() || c->is_null()) return std::string();
  if (!c->is_string()) return base::Fail("the answer's code isn't a string");
  return c->get<std::string>();
}

}  // namespace quenlor::integrationtool
