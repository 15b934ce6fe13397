// The add-to-home-screen script in headless Chromium: pages served from a
// loopback server load the script as a deployed site does; a small report
// script on the page writes what it finds into the page, which Chromium
// prints once its virtual clock has run the page's timers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/internal/hosting/homescreen_internal.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/picture/picture.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::StandIn;
using testsupport::TempDir;

constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Mobile/15E148 Safari/604.1";
constexpr const char* kAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36";
constexpr const char* kDesktop =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

// Three seconds of the page's clock after load: the card is drawn at 1.2.
constexpr const char* kReporter = R"(<script>
setTimeout(function () {
  var card = document.querySelector("[data-quenlor-add]");
  var r = {drawn: !!card, href: location.href, prompt: window.promptSeen || null};
  if (card) {
    var root = card.shadowRoot || card;
    r.shadow = !!card.shadowRoot;
    r.role = card.getAttribute("role");
    r.label = card.getAttribute("aria-label");
    r.text = Array.prototype.filter.call(root.children, function (n) { return n.tagName !== "STYLE"; })
        .map(function (n) { return n.textContent; }).join("");
    var close = root.querySelector('button[aria-label="Close"]');
    r.closeText = close ? close.textContent : "";
    if (!location.hash.includes("keep") && close) close.click();
    r.closed = !document.querySelector("[data-quenlor-add]");
  }
  var out = document.createElement("pre");
  out.id = "report";
  out.textContent = encodeURIComponent(JSON.stringify(r));
  document.body.appendChild(out);
}, 3000);
</script>)";

// A browser's install prompt, offered right after load; the card's button
// is pressed a moment later and the visitor turns the prompt down.
constexpr const char* kInstallPrompt = R"(<script>
window.addEventListener("load", function () {
  var seen = window.promptSeen = {prompted: 0};
  var e = new Event("beforeinstallprompt", {cancelable: true});
  e.prompt = function () { seen.prompted++; };
  e.userChoice = Promise.resolve({outcome: "dismissed"});
  window.dispatchEvent(e);
  seen.prevented = e.defaultPrevented;
  setTimeout(function () {
    var root = document.querySelector("[data-quenlor-add]").shadowRoot;
    seen.text = root.textContent;
    var button = Array.prototype.find.call(root.querySelectorAll("button"), function (b) {
      return b.textContent === "Add to Home Screen";
    });
    seen.button = !!button;
    if (button) button.click();
  }, 100);
});
</script>)";

enum class Kind { kPlain, kRenamed, kPrompt };

std::string Page(Kind kind) {
  return std::string("<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width\">") +
         (kind == Kind::kRenamed ? "<meta name=\"quenlor-app-name\" content=\"Renamed &amp; Co\">" : "") +
         (kind == Kind::kPrompt ? kInstallPrompt : "") +
         "<script src=\"/__quenlor/add.js\" defer></script>"
         "<style>html,body{margin:0;background:#336699;color:#000}pre{white-space:pre-wrap;word-break:break-all}</"
         "style></head><body><p>page</p>" +
         kReporter + "</body></html>";
}

std::string FindChromium() {
  for (std::string_view dir : base::Split(base::Getenv("PATH"), ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

class Browser {
 public:
  Browser() {
    const std::string html = home::AddScript("Deploy Name");
    server_.Route("GET", "/__quenlor/add.js", [html](const StandIn::Request&) {
      return StandIn::Reply(200, html, {{"Content-Type", "text/javascript"}});
    });
    for (auto [path, kind] :
         {std::pair{"/plain.html", Kind::kPlain}, {"/renamed.html", Kind::kRenamed}, {"/prompt.html", Kind::kPrompt}}) {
      server_.Route("GET", path, [kind](const StandIn::Request&) {
        return StandIn::Reply(200, Page(kind), {{"Content-Type", "text/html; charset=utf-8"}});
      });
    }
  }

  /// Chromium's output for the page; extra are further switches.
  std::string Run(const std::string& target, const char* ua, std::vector<std::string> extra) {
    const std::string chromium = FindChromium();
    if (chromium.empty()) {
      ADD_FAILURE() << "chromium is not on PATH (scripts/install-deps installs it)";
      return "";
    }
    TempDir profile;
    base::Command cmd;
    cmd.program = chromium;
    cmd.args = {"--headless",
                "--disable-gpu",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--user-data-dir=" + profile.path(),
                "--virtual-time-budget=5000",
                std::string("--user-agent=") + ua,
                "--window-size=412,800"};
    if (::geteuid() == 0) cmd.args.push_back("--no-sandbox");  // Chromium refuses to start as root otherwise
    for (auto& e : extra) cmd.args.push_back(std::move(e));
    cmd.args.push_back(server_.URL() + target);
    std::vector<std::string> env;
    for (char** e = ::environ; e && *e; ++e) {
      if (!base::HasPrefix(*e, "TMPDIR=")) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + profile.path());
    cmd.env = env;
    base::CaptureOptions opts;
    opts.timeout = std::chrono::seconds(90);
    opts.until_exit = true;
    auto out = base::RunCapture(cmd, opts);
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return "";
    }
    return out->out;
  }

  /// The page's report.
  nlohmann::json Report(const std::string& target, const char* ua) {
    const std::string dom = Run(target, ua, {"--dump-dom"});
    const std::string open = "<pre id=\"report\">";
    const size_t at = dom.find(open);
    const size_t end = dom.find("</pre>", at);
    if (at == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "no report in\n" << dom;
      return nlohmann::json::object();
    }
    auto text = base::PercentDecode(dom.substr(at + open.size(), end - at - open.size()));
    auto j = nlohmann::json::parse(text.value_or(""), nullptr, false);
    if (!j.is_object()) ADD_FAILURE() << "bad report " << text.value_or("");
    return j;
  }

  std::string URL() const { return server_.URL(); }

 private:
  StandIn server_;
};

TEST(HostingHomeBrowser, TheCardShowsThePhonesStepsTheNameAndCleansTheAddress) {
  Browser b;
  struct Case {
    const char* name;
    std::string target;
    const char* ua;
    std::vector<std::string> texts;
    std::string href;
  } cases[] = {
      {"iPhone, renamed",
       "/renamed.html?x=1&quenlor-add=1&y=a%20b+c#top",
       kIPhone,
       {"Put Renamed & Co on your Home Screen:", "Tap Share",
        " (in Safari\u2019s \u2022\u2022\u2022 menu if you don\u2019t see it)", "Tap Add to Home Screen, then Add"},
       "/renamed.html?x=1&y=a%20b+c#top"},
      {"Android",
       "/plain.html?quenlor-add=1",
       kAndroid,
       {"Put Deploy Name on your Home Screen:", "Tap the browser\u2019s menu \u22ee",
        "Tap Add to Home screen (or Install app)"},
       "/plain.html"},
      {"elsewhere",
       "/plain.html?quenlor%2Dadd",
       kDesktop,
       {"Open this page on your phone to put Deploy Name on its Home Screen."},
       "/plain.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json r = b.Report(c.target, c.ua);
    ASSERT_EQ(r.value("drawn", false), true) << r.dump();
    EXPECT_EQ(r.value("href", ""), b.URL() + c.href);
    EXPECT_EQ(r.value("shadow", false), true);
    EXPECT_EQ(r.value("role", ""), "dialog");
    EXPECT_EQ(r.value("label", ""), "Add to Home Screen");
    const std::string text = r.value("text", "");
    for (const std::string& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << t << "\nin: " << text;
    EXPECT_EQ(r.value("closeText", ""), "\u00d7");
    EXPECT_EQ(r.value("closed", false), true) << "the close button leaves the card";
  }
  // The browser's own prompt: held, offered by the card's button, and once
  // turned down the card shows the steps instead.
  nlohmann::json p = b.Report("/prompt.html?quenlor-add=1", kAndroid);
  ASSERT_TRUE(p["prompt"].is_object()) << p.dump();
  EXPECT_EQ(p["prompt"].value("prevented", false), true);
  EXPECT_NE(
      p["prompt"].value("text", "").find("Put Deploy Name on your Home Screen. It opens full screen, like an app."),
      std::string::npos)
      << p.dump();
  EXPECT_EQ(p["prompt"].value("button", false), true);
  EXPECT_EQ(p["prompt"].value("prompted", 0), 1);
  EXPECT_NE(p.value("text", "").find("Tap the browser\u2019s menu \u22ee"), std::string::npos) << p.dump();

  // Without the parameter nothing is drawn and the address stays.
  const nlohmann::json r = b.Report("/plain.html?x=1", kIPhone);
  EXPECT_EQ(r.value("drawn", true), false) << r.dump();
  EXPECT_EQ(r.value("href", ""), b.URL() + "/plain.html?x=1");
}

TEST(HostingHomeBrowser, TheCardIsPaintedAtTheBottomOfThePageInTheColourScheme) {
  Browser b;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    picture::Color background, text;
  } cases[] = {
      {"light", {}, {255, 255, 255, 255}, {0x11, 0x11, 0x11, 255}},
      {"dark", {"--blink-settings=preferredColorScheme=0"}, {0x1c, 0x1c, 0x1e, 255}, {0xf2, 0xf2, 0xf7, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir shots;
    const std::string shot = shots.Join("card.png");
    std::vector<std::string> flags = c.flags;
    flags.push_back("--screenshot=" + shot);
    b.Run("/plain.html?quenlor-add=1#keep", kIPhone, flags);
    auto png = base::ReadFile(shot);
    ASSERT_TRUE(png.has_value()) << "no screenshot";
    auto img = picture::Decode(*png);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    // The card on the page's blue: in the lower half, at most 420 px wide, 12 px in.
    int top = 0, bottom = 0, edge = 0, text = 0;
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        const picture::Color px = img->At(x, y);
        if (px == c.text && y >= img->height / 2) text++;
        if (px != c.background) continue;
        (y < img->height / 2 ? top : bottom)++;
        if (x < 12 || x >= img->width - 12) edge++;
      }
    }
    EXPECT_EQ(top, 0);
    EXPECT_GT(bottom, 20000);
    EXPECT_EQ(edge, 0);
    EXPECT_GT(text, 100);
    EXPECT_EQ(img->At(img->width / 2, 40), (picture::Color{0x33, 0x66, 0x99, 255}));
  }
}

}  // namespace
}  // namespace quenlor::hosting
