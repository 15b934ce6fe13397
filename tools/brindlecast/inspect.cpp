#include "tools/brindlecast/inspect.h"

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "tools/brindlecast/runner.h"
#include "tools/brindlecast/stable.h"

namespace quenlor::brindlecast {
namespace {

constexpr Millis kInspectSettle{10000};
constexpr size_t kListedFindings = 20;

}  // namespace

base::Status RunInspect(const RunContext& ctx, Driver& d, const std::string& app_id,
                        const std::vector<std::string>& launch_args, const std::string& out_dir) {
  if (!app_id.empty()) {
    if (auto st = d.Launch(app_id, launch_args); !st) return st;
    SettleUI(ctx, d, kInspectSettle);
  }
  const std::string shot = OutputPath(out_dir, "inspect.png");
  if (auto st = d.Screenshot(shot); !st) {
    ctx.Say(base::Format("  warning: screenshot: %v", st.error()));
  } else {
    ctx.Say(base::Format("inspect screenshot → %s", shot));
  }
  auto* inspector = d.As<Inspector>();
  if (!inspector) return base::Fail("inspect is not supported for this platform");

  // Only a launch or a missing inspector fails the dump: a tree that cannot
  // be read is a warning like one that cannot be written, and labels that
  // cannot be read are listed as none.
  if (auto tree = inspector->DumpTree(); !tree) {
    ctx.Say(base::Format("  warning: write tree: %v", tree.error()));
  } else {
    const std::string tree_path = OutputPath(out_dir, "inspect-tree." + tree->extension);
    if (auto st = base::WriteFileAtomic(tree_path, tree->bytes, 0644); !st) {
      ctx.Say(base::Format("  warning: write tree: %v", st.error()));
    } else {
      ctx.Say(base::Format("inspect tree → %s", tree_path));
    }
  }

  auto labels = inspector->VisibleLabels();
  const std::vector<std::string> none;
  const std::vector<std::string>& listed = labels ? *labels : none;
  ctx.Say(base::Format("%d visible label(s):", listed.size()));
  for (const auto& label : listed) ctx.Say(base::Format("  · %q", label));
  return base::Ok();
}

std::string EncodeFindings(const std::vector<Finding>& findings) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : findings) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (!f.flow.empty()) o["flow"] = f.flow;
    o["kind"] = f.kind;
    o["level"] = f.level;
    o["message"] = f.message;
    if (!f.url.empty()) o["url"] = f.url;
    if (f.status != 0) o["status"] = f.status;
    if (f.count > 1) o["count"] = f.count;
    list.push_back(std::move(o));
  }
  return base::EncodeJSON(list, {.escape_html = true, .indent = 2});
}

void WriteFindings(const RunContext& ctx, const std::string& out_dir, const std::vector<Finding>& findings) {
  const std::string path = OutputPath(out_dir, "findings.json");
  (void)base::WriteFileAtomic(path, EncodeFindings(findings), 0644);
  if (findings.empty()) {
    ctx.Say("review: no console/network/accessibility problems observed ✓");
    return;
  }
  // A finding seen several times counts as often as it was seen.
  int64_t total = 0, console = 0, exception = 0, network = 0, a11y = 0;
  for (const auto& f : findings) {
    const int64_t n = std::max<int64_t>(f.count, 1);
    total += n;
    if (f.kind == "console") console += n;
    if (f.kind == "exception") exception += n;
    if (f.kind == "network") network += n;
    if (f.kind == "a11y") a11y += n;
  }
  ctx.Say(base::Format("review: %d finding(s) — console:%d exception:%d network:%d a11y:%d → %s", total, console,
                       exception, network, a11y, path));
  std::set<std::pair<std::string, std::string>> seen;
  size_t listed = 0;
  for (const auto& f : findings) {
    if (!seen.insert({f.kind, f.message}).second) continue;
    ctx.Say(base::Format("  · [%s/%s] %s%s", f.kind, f.level, f.message, f.url.empty() ? "" : " (" + f.url + ")"));
    if (++listed == kListedFindings) {
      ctx.Say(base::Format("  · … and more; see %s", path));
      break;
    }
  }
}

}  // namespace quenlor::brindlecast
