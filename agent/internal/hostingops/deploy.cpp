// The deploy operation and the home-screen address operation of the
// hosting tool.
#include <deque>
#include <filesystem>
#include <system_error>

#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hostingops/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hostingops {

namespace {

constexpr size_t kLogKept = 400;
constexpr size_t kLogTail = 60;
constexpr const char* kAddParam = "quenlor-add";

std::optional<std::string> absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return safepath::Clean(abs.string());
}

/// Gathers what the tool reports of one deploy. Deploy delivers the events
/// one at a time, so no lock is needed.
struct Collector {
  std::vector<std::string> phases;
  std::deque<std::string> lines;
  std::optional<hosting::Event> final;

  void operator()(const hosting::Event& e) {
    if (e.Type == "phase") {
      phases.push_back(e.Phase);
    } else if (e.Type == "log") {
      std::string_view data = e.Data;
      while (!data.empty() && data.back() == '\n') data.remove_suffix(1);
      for (auto& piece : base::Split(data, '\n')) {
        lines.push_back(std::move(piece));
        if (lines.size() > kLogKept) lines.pop_front();
      }
    } else if (e.Type == "done" || e.Type == "error") {
      final = e;
    }
  }

  std::string Tail() const {
    std::string out;
    size_t start = lines.size() > kLogTail ? lines.size() - kLogTail : 0;
    for (size_t i = start; i < lines.size(); ++i) {
      if (i > start) out += '\n';
      out += lines[i];
    }
    return out;
  }
};

base::Result<Value> deploy(const Runner& r, const base::Stop& stop, const std::string& cwd, const Args& a) {
  if (a.Slug.empty()) {
    if (a.HomeApp)
      return base::Fail("a web app deploy needs its address: call deploy through the quenlor_hosting tool (it fills it in)");
    return base::Fail("deploy needs slug (an existing website from op \"sites\", or a new name to create)");
  }
  auto dir = ProjectDir(cwd, a.Path);
  if (!dir) return base::Fail(dir.error());

  const auto root = absolute(cwd);
  if (root) {
    std::string recorded = base::ToLower(hosting::RecordedSite(*root, *dir));
    if (!recorded.empty() && recorded != a.Slug && SiteExists(r, stop, recorded)) {
      return base::Fail(base::Errorf(
          "this project publishes to %q (quenlor.json hosting.site) and a project has one website: deploy with slug "
          "%q. To change its address, the user renames the website in the Quenlor app's Publish screen (the old "
          "address keeps redirecting)",
          recorded, recorded));
    }
  }

  const std::string env = a.Env.empty() ? "production" : a.Env;
  if (env != "production" && env != "preview") return base::Fail("env must be production or preview");
  const hosting::Caps caps{.SSR = true, .Container = false};
  if (env == "preview" && hosting::Detect(*dir, caps).Kind == "ssr") {
    return base::Fail(
        "Dynamic websites have no preview yet \xe2\x80\x94 a preview deploy would replace the live website. Deploy to "
        "production, or to a separate test website (another slug).");
  }

  if (!r.Deploys) return base::Fail("hosting deploys are not available on this agent");
  hosting::Options opts;
  opts.Path = *dir;
  opts.Slug = a.Slug;
  opts.Env = env;
  opts.Caps = caps;
  opts.APIURL = r.APIURL;
  opts.DeviceToken = r.DeviceToken;
  opts.DeployTicket = a.Ticket;
  if (r.BuildEnv) opts.BuildEnv = r.BuildEnv();

  Collector got;
  r.Deploys->Deploy(stop, opts, [&got](const hosting::Event& e) { got(e); });

  const bool done = got.final && got.final->Type == "done";
  Value out = Value::object();
  out["slug"] = a.Slug;
  out["env"] = env;
  out["phases"] = got.phases.empty() ? Value(nullptr) : Value(got.phases);
  out["log_tail"] = got.Tail();
  out["ok"] = done;
  if (done) {
    const hosting::Event& f = *got.final;
    out["url"] = f.URL;
    if (env == "production" && hosting::IsHomeAppSlug(a.Slug)) out["add_to_home_screen_url"] = AddToHomeScreenURL(f.URL);
    out["files"] = f.FileCount;
    out["bytes"] = f.Bytes;
    if (!f.Warnings.empty()) out["warnings"] = f.Warnings;
    if (env == "production" && root) {
      auto rec = hosting::RecordSite(*root, *dir, a.Slug);
      if (rec && rec->wrote) out["recorded"] = "quenlor.json hosting.site = " + a.Slug;
    }
  } else {
    std::string msg = got.final ? got.final->Message : "";
    if (msg.find("must be started from the Quenlor app") != std::string::npos ||
        msg.find("deploy_ticket_required") != std::string::npos)
      msg = kTicketRefusal;
    out["error"] = msg;
  }
  return out;
}

base::Result<Value> homeAppSlug(const Runner& r, const base::Stop& stop, const std::string& cwd, const Args& a) {
  auto dir = ProjectDir(cwd, a.Path);
  if (!dir) return base::Fail(dir.error());
  const auto root = absolute(cwd);
  if (!root) return base::Fail(base::Errorf("project directory %q can't be made absolute", cwd));
  std::string recorded = base::ToLower(hosting::RecordedSite(*root, *dir));
  if (hosting::IsHomeAppSlug(recorded)) return Value{{"slug", recorded}, {"new", false}};
  if (!recorded.empty() && SiteExists(r, stop, recorded)) {
    return base::Fail(base::Errorf(
        "this project already publishes as the website %q (quenlor.json hosting.site); a project has one address. A "
        "website can be added to the Home Screen too: deploy to %q and give the user its address with ?%s=1",
        recorded, recorded, kAddParam));
  }
  return Value{{"slug", hosting::NewHomeAppSlug()}, {"new", true}};
}

}  // namespace

std::string AddToHomeScreenURL(const std::string& url) {
  if (url.empty()) return "";
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/?" + kAddParam + "=1";
}

std::optional<base::Result<Value>> RunDeployOp(const Runner& r, const base::Stop& stop, const std::string& op,
                                               const std::string& cwd, const Args& a) {
  if (op == "deploy") return deploy(r, stop, cwd, a);
  if (op == "home_app_slug") return homeAppSlug(r, stop, cwd, a);
  return std::nullopt;
}

}  // namespace quenlor::hostingops
