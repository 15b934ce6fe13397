#include "agent/internal/automations/templates.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

constexpr const char* kSummaryTitle = "{{event.summary}}";

Action notifyAction(const char* level) {
  Action a;
  a.Type = "notify";
  a.Level = level;
  a.Title = kSummaryTitle;
  return a;
}

Action runAction(const char* prompt) {
  Action a;
  a.Type = "run_llm";
  a.Runtime = "claude";
  a.Prompt = prompt;
  a.Perms = readMostly();
  return a;
}

Template preset(const char* key, const char* title, const char* description, const char* name, Source src,
                std::vector<Action> actions) {
  Template t;
  t.Key = key;
  t.Title = title;
  t.Description = description;
  t.Preset.Name = name;
  t.Preset.Enabled = true;
  t.Preset.Src = std::move(src);
  t.Preset.Actions = std::move(actions);
  return t;
}

Source source(const char* type) {
  Source s;
  s.Type = type;
  return s;
}

struct ProviderEntry {
  const char* key;
  const char* host;
  const char* appPasswordURL;
  bool supported;
  const char* note;
};

constexpr const char* kGmailHost = "imap.gmail.com";
constexpr const char* kGmailPasswords = "https://myaccount.google.com/apppasswords";

constexpr ProviderEntry knownProviders[] = {
    {"gmail", kGmailHost, kGmailPasswords, true,
     "Needs 2-Step Verification and an app password. Not available with Advanced Protection or security-key-only "
     "sign-in \u2014 use forwarding instead."},
    {"workspace", kGmailHost, kGmailPasswords, true,
     "Works if your admin allows app passwords and IMAP; otherwise use forwarding."},
    {"icloud", "imap.mail.me.com", "https://account.apple.com/account/manage", true,
     "Create an app-specific password under Sign-In and Security."},
    {"fastmail", "imap.fastmail.com", "https://app.fastmail.com/settings/security/apps", true,
     "Create an app password with IMAP access."},
    {"yahoo", "imap.mail.yahoo.com", "https://login.yahoo.com/account/security", true,
     "Generate an app password under Account security."},
    {"microsoft", "outlook.office365.com", "", false,
     "Microsoft accounts need OAuth for IMAP now \u2014 use forwarding (an inbox rule) instead."},
    {"other", "", "", true, "Enter your provider's IMAP server and an app password."},
};

constexpr std::pair<const char*, const char*> domainProviders[] = {
    {"gmail.com", "gmail"},      {"googlemail.com", "gmail"},   {"icloud.com", "icloud"},
    {"me.com", "icloud"},        {"mac.com", "icloud"},         {"fastmail.com", "fastmail"},
    {"fastmail.fm", "fastmail"}, {"yahoo.com", "yahoo"},        {"ymail.com", "yahoo"},
    {"rocketmail.com", "yahoo"}, {"outlook.com", "microsoft"},  {"hotmail.com", "microsoft"},
    {"live.com", "microsoft"},   {"msn.com", "microsoft"},
};

// Matched as plain suffixes of the fully qualified host; each starts with a
// dot so that a look-alike domain ("notgoogle.com.") doesn't match.
constexpr std::pair<const char*, const char*> mxProviders[] = {
    {".google.com.", "workspace"},
    {".googlemail.com.", "workspace"},
    {".mail.icloud.com.", "icloud"},
    {".messagingengine.com.", "fastmail"},
    {".yahoodns.net.", "yahoo"},
    {".mail.protection.outlook.com.", "microsoft"},
    {".outlook.com.", "microsoft"},
};

ProviderInfo providerInfo(std::string_view key) {
  for (const auto& p : knownProviders) {
    if (key != p.key) continue;
    ProviderInfo info;
    info.Provider = p.key;
    info.IMAPHost = p.host;
    info.IMAPPort = 993;
    info.AppPasswordURL = p.appPasswordURL;
    info.Supported = p.supported;
    info.Note = p.note;
    return info;
  }
  return providerInfo("other");
}

}  // namespace

std::vector<Template> Templates() {
  std::vector<Template> out;

  Source http = source("http");
  http.URL = "https://";
  http.Method = "GET";
  http.EverySec = 60;
  http.TimeoutSec = 10;
  out.push_back(preset("watch_url", "Watch a URL",
                       "Get a push when a website or API stops answering, and when it's back.", "Website check",
                       std::move(http), {notifyAction("high")}));

  out.push_back(preset("process_dies", "Alert when a process dies",
                       "Watch a running program by name and get a push if it stops.", "Process watch",
                       source("process"), {notifyAction("high")}));

  Template mails = preset(
      "emails_from", "Investigate emails from\u2026",
      "Forward alert emails to your Quenlor address; AI looks into each one.", "Alert emails", source("email"),
      {notifyAction("high"),
       runAction("An alert email arrived. Investigate the cause in this project. Fix it only if the fix is clearly "
                 "safe; otherwise report what you found.")});
  mails.Preset.Filt.RequireAuth = true;
  out.push_back(std::move(mails));

  Source morning = source("schedule");
  morning.Cron = "0 9 * * 1-5";
  out.push_back(preset("every_morning", "Run every morning", "Start an AI run on a schedule, e.g. a morning summary.",
                       "Morning run", std::move(morning),
                       {runAction("Summarize what changed in this project since yesterday and anything that needs "
                                  "my attention.")}));

  Source imap = source("imap");
  imap.Port = 993;
  imap.PasswordSecret = "IMAP_PASSWORD";
  imap.Folder = "INBOX";
  out.push_back(preset("email_inbox", "Watch my email inbox",
                       "Watch a whole mailbox with an app password (Gmail, iCloud, Fastmail, Yahoo).", "Email inbox",
                       std::move(imap), {notifyAction("info")}));

  // Calls to the webhook address come from anyone who learns it: the
  // template asks for the sender's signature, and the user names the
  // secret it is checked with (a GitHub-style check by default).
  Source hook = source("webhook");
  hook.Sig = Signature{.Kind = "github", .Secret = "", .Header = ""};
  out.push_back(preset("webhook", "When a webhook arrives",
                       "Give a service your Quenlor webhook URL (Stripe, GitHub\u2026).", "Webhook", std::move(hook),
                       {notifyAction("info")}));

  Source log = source("log");
  log.Regex = "ERROR|FATAL";
  Template logs = preset("log_errors", "Alert on log errors", "Follow a log file and get a push for lines that match.",
                         "Log errors", std::move(log), {notifyAction("info")});
  logs.Preset.Lim.CooldownSec = 300;
  out.push_back(std::move(logs));

  out.push_back(preset("custom_script", "Custom script",
                       "Run your own command that prints one JSON event per line (any API, bot, MQTT\u2026).",
                       "Custom script", source("script"), {notifyAction("info")}));
  return out;
}

ProviderInfo DetectProvider(std::string_view email, const LookupMXFunc& lookup) {
  std::string_view rest = email;
  if (auto at = email.rfind('@'); at != std::string_view::npos) rest = email.substr(at + 1);
  const std::string domain = base::ToLower(base::TrimSpace(rest));
  for (const auto& [d, key] : domainProviders)
    if (domain == d) return providerInfo(key);
  if (!domain.empty() && lookup) {
    if (auto hosts = lookup(domain)) {
      for (const auto& h : *hosts) {
        std::string host = base::ToLower(h);
        if (!base::HasSuffix(host, ".")) host += '.';
        for (const auto& [suffix, key] : mxProviders)
          if (base::HasSuffix(host, suffix)) return providerInfo(key);
      }
    }
  }
  return providerInfo("other");
}

base::Result<std::vector<std::string>> systemLookupMX(const std::string& domain) {
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return base::Fail("mail lookup: the system resolver can't start");
  std::vector<unsigned char> answer(65536);
  const int n = res_nquery(&state, domain.c_str(), ns_c_in, ns_t_mx, answer.data(), static_cast<int>(answer.size()));
  const int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    if (herr == HOST_NOT_FOUND || herr == NO_DATA)
      return base::Fail(base::Format("mail lookup %s: no mail servers", domain));
    return base::Fail(base::Format("mail lookup %s: the resolver didn't answer", domain));
  }
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) != 0) return base::Fail(base::Format("mail lookup %s: bad answer", domain));
  std::vector<std::pair<unsigned, std::string>> found;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    const unsigned pref = ns_get16(rd);
    char name[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 2, name, sizeof name) < 0) continue;
    std::string host(name);
    if (!host.empty() && host.back() != '.') host += '.';
    found.emplace_back(pref, std::move(host));
  }
  if (found.empty()) return base::Fail(base::Format("mail lookup %s: no mail servers", domain));
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [pref, host] : found) out.push_back(std::move(host));
  return out;
}

}  // namespace quenlor::automations
