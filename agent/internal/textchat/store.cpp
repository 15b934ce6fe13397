// textchat.json: everything the text chat keeps across restarts. The store
// reads it once; afterwards the memory copy is the truth and every change
// rewrites the whole file. Saves land in the order of the changes: a save
// whose generation is older than the last one written is skipped.
#include <utility>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::textchat {

std::string Settings::assistantName() const { return AssistantName.empty() ? "Pemmy" : AssistantName; }

std::string Settings::callUser() const { return Nickname.empty() ? UserName : Nickname; }

namespace {

using ojson = nlohmann::ordered_json;

std::string str(const nlohmann::json& j, const char* key) { return base::GetString(j, key).value_or(""); }

int64_t num(const nlohmann::json& j, const char* key) { return base::GetInt(j, key).value_or(0); }

bool flag(const nlohmann::json& j, const char* key) { return base::GetBool(j, key).value_or(false); }

const nlohmann::json& obj(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* m = base::GetMember(j, key);
  return m && m->is_object() ? *m : empty;
}

}  // namespace

std::string encodeSettings(const textchat::Settings& s) {
  ojson o = ojson::object();
  ojson im = ojson::object();
  im["enabled"] = s.IMessage.Enabled;
  base::PutIfSet(im, "mode", s.IMessage.Mode);
  base::PutIfSet(im, "handles", s.IMessage.Handles);
  base::PutIfSet(im, "lastRowId", s.IMessage.LastRowID);
  base::PutIfSet(im, "problem", s.IMessage.Problem);
  o["imessage"] = std::move(im);
  o["telegram"] = ojson{{"enabled", s.Telegram.Enabled}};
  o["messenger"] = ojson{{"enabled", s.Messenger.Enabled}};
  if (!s.Current.empty()) {
    ojson cur = ojson::object();
    for (const auto& [key, c] : s.Current) {  // std::map: ascending keys
      ojson e = ojson::object();
      e["chatId"] = c.ChatID;
      e["project"] = c.Project;
      if (c.Held) e["held"] = true;
      cur[key] = std::move(e);
    }
    o["current"] = std::move(cur);
  }
  base::PutIfSet(o, "lastTexted", s.LastTexted);
  base::PutIfSet(o, "appNoticeAt", s.AppNoticeAt);
  base::PutIfSet(o, "noApprovals", s.NoApprovals);
  base::PutIfSet(o, "assistantName", s.AssistantName);
  base::PutIfSet(o, "userName", s.UserName);
  base::PutIfSet(o, "nickname", s.Nickname);
  base::PutIfSet(o, "away", s.Away);
  base::PutIfSet(o, "lastTelegram", s.LastTelegram);
  return base::EncodeJSON(o, {.escape_html = true, .indent = 2});
}

textchat::Settings decodeSettings(std::string_view bytes) {
  textchat::Settings s;
  auto parsed = base::ParseJSON(bytes);
  if (!parsed || !parsed->is_object()) return s;
  const nlohmann::json& j = *parsed;
  const nlohmann::json& im = obj(j, "imessage");
  s.IMessage.Enabled = flag(im, "enabled");
  s.IMessage.Mode = str(im, "mode");
  if (const nlohmann::json* h = base::GetMember(im, "handles"); h && h->is_array())
    for (const auto& v : *h) {
      if (s.IMessage.Handles.size() == kMaxHandles) break;
      if (v.is_string() && v.get_ref<const std::string&>().size() <= kMaxHandleBytes)
        s.IMessage.Handles.push_back(v.get<std::string>());
    }
  s.IMessage.LastRowID = num(im, "lastRowId");
  s.IMessage.Problem = str(im, "problem");
  s.Telegram.Enabled = flag(obj(j, "telegram"), "enabled");
  s.Messenger.Enabled = flag(obj(j, "messenger"), "enabled");
  for (const auto& [key, v] : obj(j, "current").items()) {
    if (!v.is_object()) continue;
    CurrentChat c;
    c.ChatID = str(v, "chatId");
    c.Project = str(v, "project");
    c.Held = flag(v, "held");
    s.Current[key] = std::move(c);
  }
  s.LastTexted = num(j, "lastTexted");
  s.AppNoticeAt = num(j, "appNoticeAt");
  s.NoApprovals = flag(j, "noApprovals");
  s.AssistantName = str(j, "assistantName");
  s.UserName = str(j, "userName");
  s.Nickname = str(j, "nickname");
  s.Away = str(j, "away");
  s.LastTelegram = str(j, "lastTelegram");
  return s;
}

store::store(const std::string& dir, base::Logger log) : log_(std::move(log)) {
  if (dir.empty()) return;
  path_ = base::JoinPath(dir, "textchat.json");
  if (auto bytes = base::ReadFile(path_, 16u << 20)) s_ = decodeSettings(*bytes);
}

textchat::Settings store::get() const {
  std::lock_guard lock(mu_);
  return s_;
}

textchat::Settings store::update(const std::function<void(textchat::Settings&)>& change) {
  std::string bytes;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    change(s_);
    bytes = encodeSettings(s_);
    gen = ++gen_;
    unsaved_ = false;
  }
  save(gen, bytes);
  return get();
}

void store::change(const std::function<void(textchat::Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(s_);
  unsaved_ = true;
}

void store::flush() {
  std::string bytes;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (!unsaved_) return;
    bytes = encodeSettings(s_);
    gen = ++gen_;
    unsaved_ = false;
  }
  save(gen, bytes);
}

void store::save(uint64_t gen, const std::string& bytes) {
  if (path_.empty()) return;
  // One save at a time; a save that a later change overtook is skipped,
  // so the file ends with the last change's content.
  std::lock_guard save(saveMu_);
  if (gen <= saved_) return;
  saved_ = gen;
  if (auto st = base::WriteFileAtomic(path_, bytes, 0600); !st)
    log_.Warn("saving the texting settings failed", {{"err", st.error()}});
}

}  // namespace quenlor::textchat
