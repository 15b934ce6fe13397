// The Tools view of the running application's page, driven through its own
// buttons: the toolchain's tools as this computer reports them, an install
// from a loopback release host shown from its press to the installed list,
// and the Android emulator with its OS versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/cmd/quenlor/toolchain_programs_test.h"
#include "desktop/shell/shell.h"
#include "desktop/store/store.h"
#include "desktop/testing/session.h"
#include "desktop/toolchain/ollama.h"
#include "desktop/toolchain/releases.h"
#include "pkg/base/file.h"
#include "pkg/base/on_exit.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/toolchain_hosts.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;
using Json = nlohmann::json;

// The view as the page draws it: each group's title, foot and rows, each
// row's kind, label, sub line, state word, value and buttons; a collapsible
// row with its label, aside and whether it is open.
constexpr const char* kReadView = R"JS(
  const v = document.querySelector("section.view-tools");
  if (!v) return null;
  const text = (el, sel) => { const e = el.querySelector(sel); return e ? e.textContent.trim() : null; };
  const row = (r) => ({
    kind: r.getAttribute("data-kind"), label: text(r, ".row-label"), sub: text(r, ".row-sub"),
    word: text(r, ".state-word"), value: text(r, ".row-value"),
    buttons: [...r.querySelectorAll(".row-actions .button")].map((b) => b.textContent.trim() + (b.disabled ? "-" : "")),
  });
  return [...v.querySelectorAll("section.group")].map((g) => ({
    title: text(g, ".group-title"), action: text(g, ".group-action"), foot: text(g, ".group-foot"),
    rows: [...g.querySelectorAll(".group-box > .row:not(.row-progress)")].map(row),
    muted: [...g.querySelectorAll(".row-muted")].map((m) => m.textContent.trim()),
    progress: g.querySelectorAll(".row-progress").length,
    open: [...g.querySelectorAll(".collapsible")].map((c) => ({
      kind: c.getAttribute("data-kind"), label: text(c, ".collapsible-label"), aside: text(c, ".collapsible-aside"),
      open: c.classList.contains("collapsible-open"),
      rows: [...c.querySelectorAll(".collapsible-body > .row")].map(row),
    })),
  }));)JS";

class ToolsPage : public PageDriver {
 public:
  using PageDriver::PageDriver;

  Json View() { return Run(kReadView); }

  // The view once want holds of it.
  bool ViewUntil(const std::function<bool(const Json&)>& want, Json* view, std::chrono::seconds wait = 60s) {
    return testsupport::WaitUntil(
        [&] {
          *view = View();
          return view->is_array() && want(*view);
        },
        wait);
  }

  // Clicks the first element matching selector (holding text, when given) as the user would; whether there was one.
  bool Click(const std::string& selector, const std::string& text = "") {
    return Run("const t = " + Json(text).dump() + "; const e = [...document.querySelectorAll(" + Json(selector).dump() +
               ")].find((e) => !t || e.textContent.trim() === t); if (!e || e.disabled) return false; e.click(); "
               "return true;") == Json(true);
  }
};

Json GroupOf(const Json& view, const std::string& title) {
  for (const auto& g : view) {
    if (g.value("title", "") == title) return g;
  }
  return nullptr;
}

Json RowOf(const Json& rows, const std::string& label) {
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (r.value("label", "") == label) return r;
    }
  }
  return nullptr;
}

Json CollapsibleOf(const Json& group, const std::string& kind) {
  if (group.is_object()) {
    for (const auto& c : group["open"]) {
      if (c.value("kind", "") == kind) return c;
    }
  }
  return nullptr;
}

// The closed "Installed" row's count.
std::string Ready(size_t n) { return std::to_string(n) + (n == 1 ? " tool ready" : " tools ready"); }

void ToolsViewInstallsAndShowsTheEmulator() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);
  testsupport::ScopedEnv no_android_home("ANDROID_HOME", nullptr);
  testsupport::ScopedEnv no_android_root("ANDROID_SDK_ROOT", nullptr);

  // The toolchain: Node.js, Java and an Android SDK with one system image;
  // the GitHub CLI is missing and comes from the release host.
  const std::string tc = store::ToolchainDir();
  WriteProgram(tc + "/node/bin/node", "echo v22.21.1\n");
  WriteProgram(tc + "/jdk-17/bin/java", "echo 'openjdk version \"17.0.12\" 2024-07-16' >&2\n");
  WriteProgram(tc + "/android-sdk/platform-tools/adb", "exit 0\n");
  WriteData(tc + "/android-sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar", "jar");
  WriteData(tc + "/android-sdk/system-images/android-34/google_apis/x86_64/system.img", "img");
  testsupport::ToolchainReleaseHost releases;
  releases.ServeGh(std::string(toolchain::kPinnedGhVersion),
                   testsupport::ServedArchive::Bytes(
                       ProgramArchive(home.dir, "gh", "gh version 2.63.2 (from the host)", "gh_2.63.2_linux_amd64")));

  // A paired computer with an Android emulator entry, whose agent stays.
  WaitingAgent agent(home,
                     "\n[[emulators]]\nname = \"Pixel\"\nplatform = \"android\"\n"
                     "stream_kind = \"vnc\"\nstream_port = 5900\nstart = \"true\"\nstop = \"true\"\n");
  ASSERT_TRUE(agent.ok());

  toolchain::OllamaHosts model_hosts;
  model_hosts.source = model_hosts.api = model_hosts.compat = model_hosts.library = agent.ServiceURL();
  Options opts;
  opts.release_hosts = releases.Hosts();
  opts.model_server_hosts = model_hosts;
  const std::string shot = base::JoinPath(testing::ArtifactsDir(), "desktop-tools-view.png");
  std::thread driver;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, page = std::make_shared<ToolsPage>(sh, 60s)] {
      base::OnExit exit_at_end([&] { page->Exit(); });

      // What this computer reports, as the view should show it.
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] { return page->Run("return !!document.querySelector('.status-header');") == Json(true); }, 60s));
      const Json status = Ok(*page, "deps_status");
      ASSERT_TRUE(status.is_array()) << status.dump();
      std::string gh_label;
      int missing = 0;
      for (const auto& t : status) {
        if (t.value("id", "") == "gh") gh_label = t.value("label", "");
        if (!t.value("installed", true)) missing++;
      }
      ASSERT_FALSE(gh_label.empty()) << status.dump();
      ASSERT_GE(missing, 1) << status.dump();

      // The Tools tab, pressed in the page.
      ASSERT_TRUE(page->Click(".segmented[aria-label=Sections] .segment:nth-child(2)"))
          << page->Run("return document.querySelector('.segmented').outerHTML;");
      Json view;
      ASSERT_TRUE(page->ViewUntil([&](const Json& v) { return GroupOf(v, "Android apps").is_object(); }, &view));
      // No Xcode here: no iPhone group.
      EXPECT_TRUE(GroupOf(view, "iPhone apps").is_null()) << view.dump(2);
      const Json to_install = GroupOf(view, "To install");
      ASSERT_TRUE(to_install.is_object()) << view.dump(2);
      EXPECT_EQ(to_install["foot"], "Quenlor downloads and sets these up for you.");
      EXPECT_EQ(to_install["action"], missing > 1 ? Json("Install all") : Json(nullptr)) << view.dump(2);
      for (const auto& t : status) {
        const Json row = RowOf(to_install["rows"], t.value("label", ""));
        EXPECT_EQ(row.is_object(), !t.value("installed", true)) << t.dump() << "\n" << view.dump(2);
      }
      EXPECT_EQ(RowOf(to_install["rows"], gh_label)["buttons"], Json({"Install"}));
      const Json installed = CollapsibleOf(GroupOf(view, "Installed"), "installed");
      ASSERT_TRUE(installed.is_object()) << view.dump(2);
      EXPECT_EQ(installed["label"], Ready(status.size() - missing));

      // The Android emulator is set up (the configuration has its entry).
      const Json android = GroupOf(view, "Android apps");
      EXPECT_EQ(RowOf(android["rows"], "Android emulator"), Json({{"kind", "emulator-android"},
                                                                  {"label", "Android emulator"},
                                                                  {"sub", nullptr},
                                                                  {"word", "Ready"},
                                                                  {"value", nullptr},
                                                                  {"buttons", {"Set up again"}}}))
          << view.dump(2);

      // Its OS versions, as this computer offers them.
      ASSERT_TRUE(page->Click(".collapsible[data-kind=os-versions] .collapsible-head"));
      const Json versions = Ok(*page, "emu_os_versions", {{"platform", "android"}});
      ASSERT_TRUE(versions.is_array() && !versions.empty()) << versions.dump();
      ASSERT_TRUE(page->ViewUntil(
          [&](const Json& v) {
            const Json list = CollapsibleOf(GroupOf(v, "Android apps"), "os-versions");
            return list.is_object() && list["rows"].size() == versions.size();
          },
          &view))
          << view.dump(2);
      const Json list = CollapsibleOf(GroupOf(view, "Android apps"), "os-versions");
      EXPECT_EQ(list["label"], "Other Android versions");
      for (size_t i = 0; i < versions.size(); i++) {
        const Json& r = list["rows"][i];
        EXPECT_EQ(r["label"], versions[i]["label"]) << r.dump();
        if (versions[i].value("installed", false)) {
          EXPECT_EQ(r["word"], "Installed") << r.dump();
        } else {
          EXPECT_EQ(r["buttons"], Json({"Download"})) << r.dump();
        }
      }

      // Install pressed: the row waits at once, its progress follows, and it ends among the installed tools.
      // The watch on the rows and the press are one script, so the first line it sees is the press's own.
      ASSERT_TRUE(page->Run("const label = " + Json(gh_label).dump() + ";" + R"JS(
        const r = [...document.querySelectorAll(".row[data-kind=tool]")].find(
            (r) => r.querySelector(".row-label").textContent === label);
        if (!r) return false;
        window.__subs = [];
        const seen = () => {
          for (const r of document.querySelectorAll(".row[data-kind=tool]")) {
            const s = r.querySelector(".row-sub");
            const t = r.querySelector(".row-label").textContent + ": " + (s ? s.textContent : "");
            if (window.__subs[window.__subs.length - 1] !== t) window.__subs.push(t);
          }
        };
        new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});
        r.querySelector(".button").click();
        return true;)JS") == Json(true));
      ASSERT_TRUE(page->ViewUntil(
          [&](const Json& v) {
            return RowOf(GroupOf(v, "To install")["rows"], gh_label).is_null() &&
                   CollapsibleOf(GroupOf(v, "Installed"), "installed")["label"] == Ready(status.size() - missing + 1);
          },
          &view, 90s))
          << view.dump(2) << "\n"
          << page->Run("return window.__subs;").dump(2);
      // The sub lines the row went through under "To install": "Waiting" first, before any event.
      const Json subs = page->Run("return window.__subs;");
      std::vector<std::string> gh_subs;
      for (const auto& t : subs) {
        const std::string line = t.get<std::string>();
        if (base::HasPrefix(line, gh_label + ": ")) gh_subs.push_back(line.substr(gh_label.size() + 2));
      }
      ASSERT_FALSE(gh_subs.empty()) << subs.dump();
      EXPECT_EQ(gh_subs.front(), "Waiting") << subs.dump();
      // Then a line of the install's own progress, drawn while the row was still to install.
      EXPECT_TRUE(std::any_of(gh_subs.begin(), gh_subs.end(), [](const std::string& sub) {
        return base::HasPrefix(sub, "Downloading…") || base::HasPrefix(sub, "Extracting…");
      })) << subs.dump();
      EXPECT_NE(base::ReadFile(tc + "/gh/bin/gh").value_or("").find("from the host"), std::string::npos);
      EXPECT_EQ(GroupOf(view, "To install").is_object(), missing > 1) << view.dump(2);

      // Opened, the installed list names the GitHub CLI.
      ASSERT_TRUE(page->Click(".collapsible[data-kind=installed] .collapsible-head"));
      ASSERT_TRUE(page->ViewUntil(
          [&](const Json& v) {
            return RowOf(CollapsibleOf(GroupOf(v, "Installed"), "installed")["rows"], gh_label).is_object();
          },
          &view))
          << view.dump(2);

      auto shot_taken = std::make_shared<std::promise<base::Status>>();
      auto taken = shot_taken->get_future();
      shell::Shell* s = &page->shell();
      s->RunOnMain([s, shot, shot_taken] {
        s->Snapshot("main", shot, [shot_taken](base::Status st) { shot_taken->set_value(st); });
      });
      ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
      const base::Status st = taken.get();
      EXPECT_TRUE(st) << st.error().message();
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
  EXPECT_TRUE(base::FileExists(shot));
}

TEST(DesktopToolsView, InstallsAToolAndShowsTheEmulator) { InOwnProcess(ToolsViewInstallsAndShowsTheEmulator); }

}  // namespace
}  // namespace quenlor::desktop::app
