// The AI view of the running application, driven from its page: the
// provider sign-ins as this computer's services read them, the model server
// that the view starts by itself, a library search against a loopback
// library site, and a download from the view's chip to its finished model.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/shell/shell.h"
#include "desktop/store/store.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/on_exit.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;
using Json = nlohmann::json;

// The library site's pages: the popular list and the search for "tiny".
const char* kPopular = R"(<html><ul>
<li><a href="/library/qwen3"><p>Fresh model</p><span class="inline-flex">tools</span>
<span class="inline-flex">8b</span><p><span>1.2M Pulls</span></p></a></li>
</ul></html>)";
const char* kTiny = R"(<html><ul>
<li><a href="/library/tinyllama"><p>A very small model</p><span class="inline-flex">1b</span>
<p><span>40K Pulls</span></p></a></li>
</ul></html>)";

// What the AI view shows, read by the page's own script.
const char* kReadView = R"JS(
  const v = document.querySelector("section[data-view=ai]");
  if (!v) return null;
  const texts = (sel) => [...v.querySelectorAll(sel)].map((e) => e.textContent);
  const titles = (sel) => [...v.querySelectorAll(sel)].map((e) => e.getAttribute("title"));
  return {
    providers: texts(".row[data-kind^=provider-] .row-sub"),
    signIn: texts(".row[data-kind^=provider-] .row-actions button:not([disabled])"),
    groups: texts(".group-title"),
    search: !!v.querySelector("input[aria-label='Search models']"),
    library: texts(".library-model .model-name"),
    foot: texts(".group-foot"),
    download: titles(".chip-download"),
    installed: titles(".chip-installed"),
    models: texts(".row[data-kind=model] .row-title"),
    sizes: texts(".row[data-kind=model] .row-value"),
    noModels: !!v.querySelector(".row[data-kind=no-models]"),
    seen: window.__aiSeen || [],
    fresh: !v.__first,
  };)JS";

bool Has(const Json& list, const std::string& text) {
  if (!list.is_array()) return false;
  for (const auto& e : list)
    if (e == text) return true;
  return false;
}

void TheAiViewStartsSearchesAndDownloads() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);

  WaitingAgent agent(home);
  ASSERT_TRUE(agent.ok());

  // The model server is installed at the pinned version, not running.
  testsupport::OllamaStandinSpec spec;
  testsupport::WriteOllamaFolder(store::OllamaDir(), spec);
  testsupport::OllamaReleaseHost releases;
  releases.AddRelease(spec.version, {});
  releases.SetLibraryPage("/library?sort=popular", kPopular);
  releases.SetLibraryPage("/search?q=tiny", kTiny);
  toolchain::OllamaHosts hosts;
  hosts.source = hosts.api = hosts.compat = hosts.library = releases.base_url();
  testsupport::HeldPort port;

  Options opts;
  opts.model_server_port = port.Port();
  opts.model_server_hosts = hosts;
  std::thread driver;
  Json view;
  const std::string shot = base::JoinPath(testing::ArtifactsDir(), "desktop-ai-view.png");
  bool shot_taken = false;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, page = std::make_shared<PageDriver>(sh)] {
      base::OnExit exit_at_end([&] { page->Exit(); });
      auto shows = [&](const std::function<bool(const Json&)>& want, std::chrono::seconds wait = 60s) {
        return testsupport::WaitUntil(
            [&] {
              view = page->Run(kReadView);
              return view.is_object() && want(view);
            },
            wait);
      };
      // The tabs as the user presses them: away to Settings, back to AI.
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            return page->Run(R"JS(
              const tabs = [...document.querySelectorAll(".segmented[aria-label=Sections] .segment")];
              const settings = tabs.find((t) => t.textContent === "Settings");
              const ai = document.querySelector("section[data-view=ai]");
              if (!settings || !ai) return false;
              // The first AI view, marked so the one shown on return can be told from it.
              ai.__first = true;
              settings.click();
              return true;)JS") == Json(true);
          },
          60s));
      // Back to AI only once the Settings view has taken the AI view's place.
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            return page->Run(R"JS(
              return !!document.querySelector("section[data-view=settings]") &&
                !document.querySelector("section[data-view=ai]");)JS") == Json(true);
          },
          60s));
      ASSERT_TRUE(page->Run(R"JS(
        [...document.querySelectorAll(".segmented[aria-label=Sections] .segment")]
          .find((t) => t.textContent === "AI").click();
        return true;)JS") == Json(true));

      // No provider is signed in on this computer; the view starts the
      // server by itself and lists the popular models.
      const Json descriptions = {"Anthropic Pro / Max subscription", "OpenAI ChatGPT Plus / Pro subscription",
                                 "GitHub Copilot subscription"};
      ASSERT_TRUE(shows([&](const Json& v) {
        return v["fresh"] == true && v["providers"] == descriptions && v["search"] == true &&
               Has(v["library"], "qwen3") && v["noModels"] == true;
      })) << view.dump();
      EXPECT_EQ(view["signIn"], Json({"Sign in", "Sign in", "Sign in"}));
      EXPECT_EQ(view["groups"], Json({"AI accounts", "Models on this computer", "Download models"}));
      EXPECT_TRUE(Has(view["foot"], "From the Ollama library. Bigger sizes are smarter but need more memory."))
          << view.dump();

      // A search typed into the field.
      ASSERT_EQ(page->Run(R"JS(
        const input = document.querySelector("input[aria-label='Search models']");
        input.value = "tiny";
        input.dispatchEvent(new Event("input", {bubbles: true}));
        return true;)JS"),
                Json(true));
      ASSERT_TRUE(shows([](const Json& v) { return v["library"] == Json({"tinyllama"}); })) << view.dump();
      EXPECT_EQ(view["download"], Json({"Download tinyllama:1b"}));

      // The chip's download: its progress reaches the page, then the model
      // is downloaded and listed. The progress is read from the events the
      // page's own listener got, which it keeps: events that arrive together
      // are rendered once, so the chip may never show a share of its own.
      ASSERT_EQ(page->Run(R"JS(
        window.__aiSeen = [];
        await window.__QUENLOR__.listen("llm://pull", (e) => window.__aiSeen.push(e.payload));
        document.querySelector("section[data-view=ai] .chip-download").click();
        return true;)JS"),
                Json(true));
      ASSERT_TRUE(shows([](const Json& v) { return Has(v["installed"], "tinyllama:1b is downloaded"); }))
          << view.dump();
      ASSERT_TRUE(shows([](const Json& v) { return Has(v["models"], "tinyllama:1b"); })) << view.dump();
      // The stand-in's pull writes a model of 1000000 bytes.
      EXPECT_EQ(view["models"], Json({"tinyllama:1b"})) << view.dump();
      EXPECT_EQ(view["sizes"], Json({"976.6 KB"})) << view.dump();
      EXPECT_TRUE(view["download"].empty()) << view.dump();
      // A share of the download came before its end, which came once.
      bool progress_shown = false;
      int ends = 0;
      for (const auto& e : view["seen"]) {
        if (!e.is_object() || e.value("name", "") != "tinyllama:1b") continue;
        if (e.value("done", false)) {
          ends++;
        } else if (ends == 0 && e["pct"].is_number() && e["pct"].get<double>() > 0) {
          progress_shown = true;
        }
      }
      EXPECT_TRUE(progress_shown) << view.dump();
      EXPECT_EQ(ends, 1) << view.dump();

      // A picture of the view for the artifacts.
      std::promise<base::Status> snapped;
      auto got = snapped.get_future();
      sh.RunOnMain([&sh, &shot, &snapped] {
        sh.Snapshot("main", shot, [&snapped](base::Status st) { snapped.set_value(std::move(st)); });
      });
      ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
      base::Status st = got.get();
      EXPECT_TRUE(st) << st.error().message();
      shot_taken = static_cast<bool>(st);
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
  EXPECT_TRUE(shot_taken);
  EXPECT_TRUE(base::FileExists(shot));
}

TEST(DesktopAiView, TheViewStartsTheServerSearchesAndDownloads) { InOwnProcess(TheAiViewStartsSearchesAndDownloads); }

}  // namespace
}  // namespace quenlor::desktop::app
