// Names by text ("call me Sam", "call yourself Max" and their resets), the
// clean-up and validation of a name, and the texting settings operations
// of the app ("text_get", "text_set", "text_test_imessage") with the
// settings view they answer.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/jsonargs.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::textchat {
namespace {

// A text longer than this (in code points) is never a name command.
constexpr size_t kMaxNameCommand = 60;
// A stored name keeps at most this many code points.
constexpr size_t kMaxName = 30;

struct namePatterns {
  RE2 selfReset{R"((?i)^(?:please |ok |okay )*(?:go back to (?:being )?pemmy|use your (?:real |old |original )?name|reset your name)[.!]*$)"};
  RE2 nickReset{R"((?i)^(?:please |ok |okay |just )*(?:use my (?:real |actual |own )?name|call me by my (?:real |actual |own )?name|stop calling me .+|forget my nickname)[.!]*$)"};
  RE2 selfName{R"((?i)^(?:please |ok |okay |hey |pemmy,? )*(?:call yourself|your name is(?: now)?|rename yourself(?: to)?|change your name to|i'?ll call you|i will call you|from now on,? (?:you're|you are|your name is|call yourself)|be called) (.+?)[.!]*$)"};
  RE2 nick{R"((?i)^(?:please |ok |okay |hey |pemmy,? )*(?:call me|you can call me|from now on,? call me|my nickname is|refer to me as) (.+?)[.!]*$)"};
  RE2 notAName{R"((?i)\b(when|if|after|back|later|once|tomorrow|tonight|asap|before|soon|at|in|on|about|if|whenever|now|maybe)\b|\d)"};
};

const namePatterns& patterns() {
  static const namePatterns p;
  return p;
}

// The quotation marks and spaces validName strips from a name's ends.
bool quoteOrSpace(char32_t r) {
  return r == '"' || r == '\'' || r == U'\u201C' || r == U'\u201D' || r == U'\u2018' || r == U'\u2019' || r == ' ';
}

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (!quoteOrSpace(r)) break;
    s.remove_prefix(n);
  }
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    i += n;
    if (!quoteOrSpace(r)) end = i;
  }
  return s.substr(0, end);
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The handle key of the iMessage channel exists: an e-mail address, or a
// number of at least five digits.
bool keyedHandle(std::string_view h) {
  if (h.find('@') != std::string_view::npos) return true;
  int digits = 0;
  for (char c : h) digits += (c >= '0' && c <= '9');
  return digits >= 5;
}

// The change request of "text_set"; an absent key changes nothing.
struct settingsChange {
  std::optional<bool> approvals;
  std::optional<std::string> assistantName, userName, nickname;
  struct imessage {
    std::optional<bool> enabled;
    std::string mode;
    std::vector<std::string> handles;
  };
  std::optional<imessage> iMessage;
};

base::Result<settingsChange> decodeChange(std::string_view body) {
  auto doc = base::ParseArgsObject(body);
  if (!doc) return base::Fail(doc.error());
  settingsChange c;
  base::ArgReader r(*doc);
  r("approvals", c.approvals);
  r("assistantName", c.assistantName);
  r("userName", c.userName);
  r("nickname", c.nickname);
  if (!r.status()) return base::Fail(r.status().error());
  if (const auto* im = base::GetMember(*doc, "imessage"); im && !im->is_null()) {
    if (!im->is_object()) return base::Fail("imessage must be an object");
    settingsChange::imessage m;
    base::ArgReader ir(*im);
    ir("enabled", m.enabled);
    ir("mode", m.mode);
    ir("handles", m.handles);
    if (!ir.status()) return base::Fail(base::Errorf("imessage: %w", ir.status().error()));
    c.iMessage = std::move(m);
  }
  return c;
}

}  // namespace

std::string cleanName(std::string_view text) {
  // One pass: white space runs become one space between words, the dropped
  // characters vanish without splitting or joining words, the ends are bare.
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    const std::string_view bytes = text.substr(0, n);
    text.remove_prefix(n);
    if (n == 1 && r == base::kRuneError) {
      // An invalid byte is kept as it is; the JSON writer repairs it.
    } else if (base::IsSpaceRune(r)) {
      gap = !out.empty();
      continue;
    } else if (r == '"' || r == '\\' || r == '`' || r < 32) {
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += bytes;
  }
  if (base::RuneCount(out) > kMaxName) out = std::string(base::TrimSpace(base::CutRunes(out, kMaxName)));
  return out;
}

bool validName(const std::string& text, std::string* name) {
  const std::string n = cleanName(stripQuotes(text));
  if (n.empty() || RE2::PartialMatch(n, patterns().notAName)) return false;
  int words = 1;
  for (char c : n) {
    if (c == ' ') {
      ++words;
    } else if (static_cast<unsigned char>(c) < 0x80 && !asciiLetter(c) && c != '\'' && c != '-' && c != '.') {
      return false;
    }
  }
  if (words > 3) return false;
  *name = n;
  return true;
}

bool engine::nameCommand(const std::string& text, std::string* reply) {
  const std::string t(base::TrimSpaceRunes(text));
  if (base::RuneCount(t) > kMaxNameCommand) return false;
  const namePatterns& re = patterns();
  if (RE2::FullMatch(t, re.selfReset)) {
    st->update([](textchat::Settings& s) { s.AssistantName.clear(); });
    *reply = "OK, I'm Pemmy again.";
    return true;
  }
  if (RE2::FullMatch(t, re.nickReset)) {
    const textchat::Settings s = st->update([](textchat::Settings& s) { s.Nickname.clear(); });
    *reply = s.UserName.empty() ? "OK, no more nickname." : "OK, I'll call you " + s.UserName + ".";
    return true;
  }
  std::string raw, name;
  if (RE2::FullMatch(t, re.selfName, &raw) && validName(raw, &name)) {
    st->update([&](textchat::Settings& s) { s.AssistantName = name; });
    *reply = "OK, I'm " + name + " now.";
    return true;
  }
  if (RE2::FullMatch(t, re.nick, &raw) && validName(raw, &name)) {
    st->update([&](textchat::Settings& s) { s.Nickname = name; });
    *reply = "OK, I'll call you " + name + ".";
    return true;
  }
  return false;
}

std::string engine::view() {
  const textchat::Settings s = st->get();
  {
    // The view always asks the service afresh who answers the texts.
    std::lock_guard lock(mu);
    handlerAt = {};
  }
  const bool answers = answersTexts();

  nlohmann::ordered_json im = {
      {"available", false},
      {"enabled", s.IMessage.Enabled},
      {"mode", s.IMessage.Mode.empty() ? std::string("self") : s.IMessage.Mode},
      {"handles", s.IMessage.Handles},
  };
  base::PutIfSet(im, "problem", s.IMessage.Problem);
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["imessage"] = std::move(im);
  base::PutIfSet(v, "lastTexted", s.LastTexted);
  v["answers"] = answers;
  v["approvals"] = !s.NoApprovals;
  v["assistantName"] = s.assistantName();
  base::PutIfSet(v, "userName", s.UserName);
  base::PutIfSet(v, "nickname", s.Nickname);
  return base::EncodeJSON(v);
}

base::Result<std::string> engine::Op(std::string_view op, std::string_view body) {
  if (op == "text_get") return view();
  if (op == "text_test_imessage") return base::Fail("set up iMessage first");
  if (op != "text_set") return base::Fail(base::Errorf("unknown op %q", op));

  auto c = decodeChange(body);
  if (!c) return base::Fail(base::Errorf("bad request: %w", c.error()));
  if (c->assistantName || c->userName || c->nickname || c->approvals) {
    st->update([&](textchat::Settings& s) {
      if (c->assistantName) s.AssistantName = cleanName(*c->assistantName);
      if (c->userName) s.UserName = cleanName(*c->userName);
      if (c->nickname) s.Nickname = cleanName(*c->nickname);
      if (c->approvals) s.NoApprovals = !*c->approvals;
    });
  }
  if (c->iMessage) {
    if (c->iMessage->enabled.value_or(false)) return base::Fail("iMessage texting needs a Mac");
    std::vector<std::string> handles;
    for (const std::string& h : c->iMessage->handles) {
      if (handles.size() == kMaxHandles) break;
      const std::string_view trimmed = base::TrimSpaceRunes(h);
      if (!trimmed.empty() && trimmed.size() <= kMaxHandleBytes && keyedHandle(trimmed)) handles.emplace_back(trimmed);
    }
    const std::string mode = c->iMessage->mode == "account" ? "account" : "self";
    st->update([&](textchat::Settings& s) {
      s.IMessage.Enabled = false;
      s.IMessage.Mode = mode;
      s.IMessage.Handles = handles;
      s.IMessage.Problem.clear();
    });
  }
  return view();
}

}  // namespace quenlor::textchat
