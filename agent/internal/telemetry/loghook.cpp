#include "agent/internal/telemetry/loghook.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "agent/internal/telemetry/scrub.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::telemetry {
namespace {

// Attribute keys whose values may carry user content or secrets.
constexpr std::array<std::string_view, 36> kSkipKeys = {
    "code", "token", "secret", "password", "key",   "ticket", "out",   "output", "stdout",  "stderr", "body",    "prompt",
    "text", "content", "data", "email",    "from",  "to",     "subject", "title", "cmd",    "command", "args",  "env",
    "path", "cwd",     "dir",  "root",     "file",  "url",    "message", "msg",   "line",   "query",   "sql",   "summary",
};

bool SkipKey(std::string_view last) {
  std::string lower = base::ToLower(last);
  for (auto k : kSkipKeys)
    if (k == lower) return true;
  return false;
}

std::string_view LastSegment(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

void Observe(Uploader& u, const base::Record& r) {
  std::string level(base::LevelName(r.level));
  u.crumbs().add(level + " " + std::string(r.msg));
  if (r.level < base::Level::Error) return;

  std::string component;
  std::string items;
  auto attr = [&](std::string_view key, std::string value) {
    std::string_view last = LastSegment(key);
    if (last == "component") component = value;
    if (SkipKey(last)) return;
    if (!items.empty()) items += ' ';
    items.append(key);
    items += '=';
    items += Truncate(value, 160);
  };
  for (const auto& a : r.context) attr(a.key, a.value);
  for (const auto& a : r.attrs) attr(a.key, base::AttrText(a.value));

  std::string message(r.msg);
  if (!items.empty()) message += " " + items;

  std::string function;
  std::string location;
  if (r.source.line() != 0) {
    function = r.source.function_name();
    location = base::Format("%s (%s:%d)", function, base::PathBase(r.source.file_name()), r.source.line());
  }

  Event e;
  e.t = "error";
  e.name = "agent_error";
  if (r.time.time_since_epoch().count() != 0)
    e.ts = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
  e.props["level"] = level;
  if (!component.empty()) e.props["component"] = component;
  ErrorInfo x;
  x.type = "slog";
  x.message = std::move(message);
  x.stack = std::move(location);
  x.fingerprint = Fingerprint({"agent", "slog", std::string(r.msg), function});
  x.fatal = false;
  x.handled = true;
  x.count = 1;
  x.breadcrumbs = u.crumbs().snapshot();
  e.error = std::move(x);
  u.enqueue(std::move(e));
}

}  // namespace

LogHook::LogHook(std::shared_ptr<base::Handler> inner) : inner_(std::move(inner)) {}

bool LogHook::Enabled(base::Level l) const {
  if (l < base::Level::Info) return inner_ && inner_->Enabled(l);
  return true;
}

void LogHook::Handle(const base::Record& r) {
  if (inner_ && inner_->Enabled(r.level)) inner_->Handle(r);
  if (r.level < base::Level::Info) return;
  if (Uploader* u = Current()) Observe(*u, r);
}

std::shared_ptr<base::Handler> NewHandler(std::shared_ptr<base::Handler> inner) {
  return std::make_shared<LogHook>(std::move(inner));
}

}  // namespace quenlor::telemetry
