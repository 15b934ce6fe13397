// The web driver against Debian's Chromium and loopback test pages.
#include "tools/brindlecast/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/stopped_runs.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/cdp.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/pace.h"
#include "tools/brindlecast/video_probe_test.h"

namespace quenlor::brindlecast {
namespace {

using testsupport::StandIn;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

/// A loopback site: pages by path, and every "/hit?..." query the pages report.
/// "/slow.png" is a picture served after about 2 s.
class Site {
 public:
  Site() {
    server_.Route("GET", "/*", [this](const StandIn::Request& r) {
      if (r.path == "/hang.png") {
        std::unique_lock lock(mu_);
        hung_++;
        release_cv_.wait(lock, [&] { return released_; });
        return StandIn::Reply(404);
      }
      if (r.path == "/slow.png") {
        std::this_thread::sleep_for(2s);  // a slow server, not a wait for anything
        std::lock_guard lock(mu_);
        slow_served_++;
        return StandIn::Reply(200, "not really a picture", {{"Content-Type", "image/png"}});
      }
      std::lock_guard lock(mu_);
      gets_[r.path]++;
      if (r.path == "/hit") {
        hits_.push_back(base::FormDecode(r.query));
        return StandIn::Reply(204);
      }
      // The browser asks for the site's icon by itself, at a time of its own:
      // answered, so that no test counts its failure among the page's.
      if (r.path == "/favicon.ico") return StandIn::Reply(204);
      auto it = pages_.find(r.path);
      if (it == pages_.end()) return StandIn::Reply(404, "not here");
      return StandIn::Reply(200, it->second, {{"Content-Type", "text/html; charset=utf-8"}});
    });
  }
  // The server's handlers use the members below it, so it stops first.
  ~Site() {
    Release();
    server_.Stop();
  }
  /// Lets "/hang.png" answer (404).
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    release_cv_.notify_all();
  }
  int Hung() {
    std::lock_guard lock(mu_);
    return hung_;
  }
  void Page(const std::string& path, const std::string& html) {
    std::lock_guard lock(mu_);
    pages_[path] = html;
  }
  std::string URL(const std::string& path) const { return server_.URL() + path; }
  int Gets(const std::string& path) {
    std::lock_guard lock(mu_);
    return gets_[path];
  }
  std::vector<std::string> Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  int SlowServed() {
    std::lock_guard lock(mu_);
    return slow_served_;
  }
  /// Waits for a hit that holds text.
  bool WaitHit(const std::string& text) {
    return testsupport::WaitUntil(
        [&] {
          for (const auto& h : Hits())
            if (h.find(text) != std::string::npos) return true;
          return false;
        },
        20s);
  }

 private:
  StandIn server_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, int> gets_;
  std::vector<std::string> hits_;
  int slow_served_ = 0;
  int hung_ = 0;
  bool released_ = false;
  std::condition_variable release_cv_;
};

// Reports a click on the page's element with an id: its id and where it was hit.
constexpr const char* kReportClicks = R"html(<script>
document.addEventListener("click", (e) => {
  const t = e.target.closest("[id]");
  const r = t ? t.getBoundingClientRect() : null;
  const inView = r && r.top >= 0 && r.bottom <= innerHeight;
  fetch("/hit?" + new URLSearchParams({click: t ? t.id : "", x: e.clientX, y: e.clientY,
    cx: r ? Math.trunc(r.left + r.width / 2) : -1, cy: r ? Math.trunc(r.top + r.height / 2) : -1, inView}));
});
</script>)html";

std::unique_ptr<WebDriver> Booted(RunContext& ctx) {
  auto d = std::make_unique<WebDriver>(ctx, ResolvedBrowser{kChromium, false});
  auto st = d->Boot();
  EXPECT_TRUE(st) << st.error().message();
  return d;
}

class WebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new RunContext;
    driver_ = Booted(*ctx_).release();
  }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
    delete ctx_;
    ctx_ = nullptr;
  }
  static RunContext* ctx_;
  static WebDriver* driver_;
  Site site_;
};
RunContext* WebTest::ctx_ = nullptr;
WebDriver* WebTest::driver_ = nullptr;

TEST_F(WebTest, LaunchOpensTheAppAndAnEmptyURLLeavesThePage) {
  site_.Page("/a", "<html><body><p>first page</p></body></html>");
  ASSERT_TRUE(driver_->Launch(site_.URL("/a"), {}));
  EXPECT_EQ(site_.Gets("/a"), 1);
  ASSERT_TRUE(driver_->Launch("", {}));
  EXPECT_TRUE(driver_->WaitFor("first page", 5s));
  EXPECT_EQ(site_.Gets("/a"), 1);
  testsupport::ClosedPort closed;
  auto missing = driver_->OpenURL(closed.URL() + "/");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("ERR_CONNECTION_REFUSED"), std::string::npos) << missing.error().message();
}

TEST_F(WebTest, TapTextClicksTheSmallestMatchScrolledIntoView) {
  site_.Page("/b", std::string(R"html(<html><body>
<div id="box" style="padding:40px">Checkout area
  <div style="height:3000px">spacer</div>
  <button id="buy" style="width:120px;height:40px">Checkout now</button>
  <div style="height:3000px"></div>
</div>
<button id="quoted">say "hi" \ now</button>
<div id="gone" style="display:none">Secret</div>
)html") + kReportClicks +
                       "</body></html>");
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/b")));

  ASSERT_TRUE(driver_->TapText("CHECKOUT")) << "labels match without case";
  ASSERT_TRUE(site_.WaitHit("click=buy"));
  auto hit = site_.Hits().back();
  EXPECT_NE(hit.find("inView=true"), std::string::npos) << hit;

  ASSERT_TRUE(driver_->TapText("say \"hi\" \\ now"));
  EXPECT_TRUE(site_.WaitHit("click=quoted"));

  auto hidden = driver_->TapText("Secret");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "no visible element matching \"Secret\"");
  auto wait = driver_->WaitFor("Secret", 700ms);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().message(), "timed out waiting for \"Secret\"");
}

TEST_F(WebTest, TapTextWaitsForAnElementToComeToRest) {
  site_.Page("/slide", std::string(R"html(<html><body>
<button id="mover" style="position:absolute;left:0;top:100px;width:80px;height:30px">Move me</button>
<script>
let step = 0;
const t = setInterval(() => {
  step++;
  document.getElementById("mover").style.left = (step * 90) + "px";
  if (step === 6) clearInterval(t);
}, 50);
</script>)html") + kReportClicks +
                           "</body></html>");
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/slide")));
  ASSERT_TRUE(driver_->TapText("Move me"));
  ASSERT_TRUE(site_.WaitHit("click=mover"));
  auto hit = site_.Hits().back();
  // The click came at the element's centre where it was then, whatever the page's timers made of its path.
  std::map<std::string, std::string> q;
  for (const auto& kv : base::Split(hit, '&')) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) q[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  EXPECT_EQ(q["x"], q["cx"]) << hit;
  EXPECT_EQ(q["y"], q["cy"]) << hit;
  EXPECT_EQ(q["y"], "115") << hit;
}

TEST_F(WebTest, TypingKeysAndButtons) {
  site_.Page("/form", R"html(<html><body>
<form onsubmit="event.preventDefault(); fetch('/hit?' + new URLSearchParams({typed: document.getElementById('q').value}))">
  <input id="q" style="width:300px;height:30px" placeholder="Search">
</form></body></html>)html");
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/form")));
  ASSERT_TRUE(driver_->TapText("search"));
  ASSERT_TRUE(driver_->Text("héllo \"W\" 42"));
  ASSERT_TRUE(driver_->Button("Enter"));
  EXPECT_TRUE(site_.WaitHit("typed=héllo \"W\" 42"));

  ASSERT_TRUE(driver_->Button("REFRESH"));
  EXPECT_EQ(site_.Gets("/form"), 2);
  auto home = driver_->Button("home");
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().message(), "unknown web button \"home\" (back|forward|reload|enter|tab|escape)");
}

TEST_F(WebTest, HistoryBackAndForward) {
  site_.Page("/one", "<html><body><p>page one</p></body></html>");
  site_.Page("/two", "<html><body><p>page two</p></body></html>");
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/one")));
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/two")));
  ASSERT_TRUE(driver_->Button("back"));
  EXPECT_TRUE(driver_->WaitFor("page one", 1s));
  ASSERT_TRUE(driver_->Button("Forward"));
  EXPECT_TRUE(driver_->WaitFor("page two", 1s));
  ASSERT_TRUE(driver_->Terminate(""));
  EXPECT_FALSE(driver_->WaitFor("page two", 300ms));
}

// A page that rewrites its address while it loads is loaded only at its
// load event; a move within the document ends the wait of back and forward.
TEST_F(WebTest, LoadsWaitForTheLoadEventNotAnAddressChange) {
  site_.Page("/replace", R"html(<html><body><script>history.replaceState(null, "", "/replace?tab=1")</script>
<p>replaced</p><img src="/slow.png" alt="slow"></body></html>)html");
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/replace")));
  EXPECT_EQ(site_.SlowServed(), 1) << "the open ended before the page's picture came";
  ASSERT_TRUE(driver_->Button("reload"));
  EXPECT_EQ(site_.SlowServed(), 2) << "the reload ended before the page's picture came";

  site_.Page("/push", R"html(<html><body><p>pushed</p>
<script>addEventListener("load", () => history.pushState(null, "", "#later"))</script></body></html>)html");
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/push")));
  ASSERT_TRUE(driver_->WaitFor("pushed", 5s));
  auto back = driver_->Button("back");
  ASSERT_TRUE(back) << back.error().message();
  auto forward = driver_->Button("forward");
  ASSERT_TRUE(forward) << forward.error().message();
}

TEST_F(WebTest, PointerTapAndSwipe) {
  site_.Page("/pointer", R"html(<html><body style="margin:0">
<div id="pad" style="width:600px;height:400px;background:#eee"></div>
<script>
const pad = document.getElementById("pad");
let moves = 0;
pad.addEventListener("pointerdown", (e) => { moves = 0; });
pad.addEventListener("pointermove", (e) => { if (e.buttons === 1) moves++; });
pad.addEventListener("pointerup", (e) => fetch("/hit?" + new URLSearchParams({up: e.clientX + "," + e.clientY, moves})));
</script></body></html>)html");
  ASSERT_TRUE(driver_->OpenURL(site_.URL("/pointer")));
  ASSERT_TRUE(driver_->Tap(30, 40));
  EXPECT_TRUE(site_.WaitHit("up=30,40&moves=0"));
  ASSERT_TRUE(driver_->Swipe(100, 100, 300, 200));
  EXPECT_TRUE(site_.WaitHit("up=300,200&moves=10"));
}

/// The width and height in a PNG's header.
std::pair<int, int> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](size_t at) {
    return (static_cast<uint8_t>(png[at]) << 24) | (static_cast<uint8_t>(png[at + 1]) << 16) |
           (static_cast<uint8_t>(png[at + 2]) << 8) | static_cast<uint8_t>(png[at + 3]);
  };
  return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

std::vector<std::string> Messages(const std::vector<Finding>& fs, size_t from, const std::string& kind) {
  std::vector<std::string> out;
  for (size_t i = from; i < fs.size(); i++)
    if (fs[i].kind == kind) out.push_back(fs[i].level + " " + fs[i].message);
  return out;
}

TEST(WebFindings, ScreenshotAuditsThePage) {
  Site site;
  std::string imgs;
  for (int i = 0; i < 100; i++) imgs += "<img src=\"/i" + std::to_string(i) + ".png\" width=1 height=1>";
  site.Page("/many", "<html><body>" + imgs + "</body></html>");
  site.Page("/mixed", R"html(<html lang="en"><head><title>Shop</title></head><body>
<img src="/logo.png" alt="Logo"><img>
<a href="/empty"></a><a href="/named"><img src="/x.png" alt="Home"></a>
<button></button><div role="button" aria-label="Close"></div>
<label for="n">Name</label><input id="n">
<label>Mail <input name="mail"></label>
<input name="zip"><input id="city"><select></select>
<input type="hidden" name="token"><input type="submit"><input type="BUTTON" value="go">
<p id="dup">a</p><p id="dup">b</p><p id="dup">c</p>
</body></html>)html");
  RunContext ctx;
  auto d = Booted(ctx);
  testsupport::TempDir out;

  d->SetFlow("audit");
  ASSERT_TRUE(d->OpenURL(site.URL("/mixed")));
  auto shot = d->Screenshot(out.Join("mixed.png"));
  ASSERT_TRUE(shot) << shot.error().message();
  auto png = base::ReadFile(out.Join("mixed.png"));
  ASSERT_TRUE(png);
  // The page's view in a 1280 by 800 window.
  auto [w, h] = PngSize(*png);
  EXPECT_EQ(w, 1280);
  EXPECT_GT(h, 0);
  EXPECT_LE(h, 800);
  struct stat stt {};
  ASSERT_EQ(::stat(out.Join("mixed.png").c_str(), &stt), 0);
  EXPECT_EQ(stt.st_mode & 0777, 0644u);

  auto fs = d->Findings();
  EXPECT_EQ(Messages(fs, 0, "a11y"), (std::vector<std::string>{
                                         "warning Image missing alt attribute: (inline)",
                                         "warning Link has no accessible text: /empty",
                                         "warning Button has no accessible label",
                                         "warning Form field has no associated label: zip",
                                         "warning Form field has no associated label: city",
                                         "warning Form field has no associated label: field",
                                         "warning Duplicate element id: dup",
                                     }));
  for (const auto& f : fs) {
    if (f.kind != "a11y") continue;
    EXPECT_EQ(f.flow, "audit");
    EXPECT_EQ(f.url, site.URL("/mixed"));
    EXPECT_EQ(f.status, 0);
  }

  // One audit gives at most 60 issues, the title and lang first; a run keeps at most 1000.
  ASSERT_TRUE(d->OpenURL(site.URL("/many")));
  size_t before = d->Findings().size();
  ASSERT_TRUE(d->Screenshot(out.Join("many.png")));
  auto many = Messages(d->Findings(), before, "a11y");
  ASSERT_EQ(many.size(), 60u);
  EXPECT_EQ(many[0], "error Page has no <title>");
  EXPECT_EQ(many[1], "warning <html> is missing a lang attribute");
  EXPECT_EQ(many[2], "warning Image missing alt attribute: /i0.png");
  for (int i = 0; i < 17; i++) ASSERT_TRUE(d->Screenshot(out.Join("many.png")));
  EXPECT_EQ(d->Findings().size(), kMaxFindings);
}

TEST(WebFindings, ConsoleExceptionsAndFailedLoads) {
  Site site;
  site.Page("/noisy", R"html(<html><body>
<script>
console.log("just chatting");
console.warn("careful", 3);
console.error("it broke\nsecond line");
</script>
<img src="/missing.png" alt="gone">
<script>
function inner() { throw new Error("boom happened\nwith detail"); }
setTimeout(inner, 0);
</script>
</body></html>)html");
  RunContext ctx;
  auto d = Booted(ctx);
  ASSERT_TRUE(d->OpenURL(site.URL("/noisy")));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto fs = d->Findings();
        return Messages(fs, 0, "exception").size() == 1 && Messages(fs, 0, "network").size() == 1;
      },
      20s));
  d->SetFlow("later");
  auto fs = d->Findings();
  EXPECT_EQ(Messages(fs, 0, "console"), (std::vector<std::string>{"warning careful 3", "error it broke"}));
  EXPECT_EQ(Messages(fs, 0, "exception"), (std::vector<std::string>{"error Uncaught Error: boom happened"}));
  for (const auto& f : fs) {
    EXPECT_EQ(f.flow, "") << "before the first flow";
    if (f.kind == "network") {
      EXPECT_EQ(f.level, "error");
      EXPECT_EQ(f.status, 404);
      EXPECT_EQ(f.url, site.URL("/missing.png"));
    } else {
      EXPECT_EQ(f.status, 0);
      EXPECT_EQ(f.url, site.URL("/noisy")) << f.message;
    }
  }
}

TEST(WebFindings, ConsoleMessagesBecomeFindings) {
  struct Case {
    ConsoleMessage in;
    std::optional<Finding> want;
  };
  std::vector<Case> cases = {
      {{"error", "Failed to load resource: the server responded with a status of 404 (Not Found)", "http://h/x",
        "network"},
       Finding{"", "network", "error", "Failed to load resource: the server responded with a status of 404 (Not Found)",
               "http://h/x", 404}},
      {{"warning", "  slow\nmore", "u", ""}, Finding{"", "console", "warning", "slow", "u", 0}},
      {{"warning", "status of 500 but not network", "", "javascript"},
       Finding{"", "console", "warning", "status of 500 but not network", "", 0}},
      {{"exception", "Uncaught TypeError: x\n  at y", "", ""},
       Finding{"", "exception", "error", "Uncaught TypeError: x", "", 0}},
      {{"error", "net failure without a code", "", "network"},
       Finding{"", "network", "error", "net failure without a code", "", 0}},
      {{"log", "hello", "", ""}, std::nullopt},
      {{"debug", "x", "", "network"}, std::nullopt},
      {{"info", "x", "", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ConsoleFinding(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind) << c.in.text;
    EXPECT_EQ(got->level, c.want->level) << c.in.text;
    EXPECT_EQ(got->message, c.want->message) << c.in.text;
    EXPECT_EQ(got->url, c.want->url) << c.in.text;
    EXPECT_EQ(got->status, c.want->status) << c.in.text;
  }
  EXPECT_EQ(ParseStatus("a status of 503x status of 404"), 503);
  EXPECT_EQ(ParseStatus("status of x"), 0);
  EXPECT_EQ(FirstLine("  one  \r\ntwo"), "one");
  EXPECT_EQ(JsString("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\tf\"");
}

TEST(WebDriverLife, HeadlessChoice) {
  RunContext ctx;
  {
    testsupport::ScopedEnv headful("QUENLOR_DRIVE_AND_RECORD_HEADFUL", "1");
    EXPECT_FALSE(WebDriver(ctx, ResolvedBrowser{kChromium, false}).headless());
    EXPECT_TRUE(WebDriver(ctx, ResolvedBrowser{"/cache/chrome-headless-shell", true}).headless());
  }
  testsupport::ScopedEnv other("QUENLOR_DRIVE_AND_RECORD_HEADFUL", "true");
  EXPECT_TRUE(WebDriver(ctx, ResolvedBrowser{kChromium, false}).headless());

  cdp::LaunchOptions o;
  o.profile = "/p";
  o.headless = false;
  auto sw = cdp::Switches(o);
  EXPECT_EQ(std::count(sw.begin(), sw.end(), "headless"), 0);
  EXPECT_EQ(std::count(sw.begin(), sw.end(), "window-size=1280,800"), 1);
  EXPECT_EQ(std::count(sw.begin(), sw.end(), "user-data-dir=/p"), 1);
  o.headless = true;
  sw = cdp::Switches(o);
  EXPECT_EQ(std::count(sw.begin(), sw.end(), "headless"), 1);
}

TEST(WebDriverLife, CloseEndsTheBrowserAndRemovesTheProfile) {
  RunContext ctx;
  auto d = Booted(ctx);
  std::string profile = d->profile();
  ASSERT_FALSE(profile.empty());
  EXPECT_EQ(base::PathBase(profile).rfind("quenlor-web-profile-", 0), 0u) << profile;
  EXPECT_TRUE(base::IsDir(profile));
  int pid = d->browser_pid();
  ASSERT_GT(pid, 0);
  d->Close();
  EXPECT_TRUE(testsupport::ProcessGone(pid));
  EXPECT_EQ(d->browser_pid(), 0);
  EXPECT_FALSE(base::FileExists(profile));
  EXPECT_EQ(d->profile(), "");
  d->Close();
  auto after = d->Tap(1, 1);
  EXPECT_FALSE(after);

  WebDriver broken(ctx, ResolvedBrowser{"/nonexistent/chrome", false});
  auto st = broken.Boot();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("launch browser: ", 0), 0u) << st.error().message();
  EXPECT_EQ(broken.profile(), "");
}

// A clean-up from another task ends the browser at once, though a step (a
// page whose picture never comes) and the end of a recording wait on it.
TEST(WebDriverLife, CloseDoesNotWaitOutTheStepInFlight) {
  Site site;
  site.Page("/hang", "<html><body><p>hanging</p><img src=\"/hang.png\" alt=\"never\"></body></html>");
  site.Page("/rec", "<html><body><p>recorded</p></body></html>");
  RunContext ctx;
  auto d = Booted(ctx);
  ASSERT_TRUE(d->OpenURL(site.URL("/rec")));
  testsupport::TempDir out, empty_path;
  testsupport::ScopedEnv path("PATH", empty_path.path());
  ASSERT_TRUE(d->RecordStart(out.Join("run.mp4")));
  std::string frames = d->recording_dir();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(frames + "/frame-00001.png"); }, 20s));
  std::atomic<bool> opened{false}, stopped{false};
  std::thread step([&] {
    (void)d->OpenURL(site.URL("/hang"));
    opened = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return site.Hung() == 1; }, 20s));
  std::thread stop([&] {
    (void)d->RecordStop();
    stopped = true;
  });
  auto started = cdp::Clock::now();
  // The recording's end waits for its frame task, which waits for the step; the recording is over already.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return d->recording_dir().empty(); }, 20s));
  EXPECT_LT(cdp::Clock::now() - started, 20s);
  d->Close();
  EXPECT_LT(cdp::Clock::now() - started, 20s) << "Close waited for the step";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return opened && stopped; }, 20s));
  site.Release();
  step.join();
  stop.join();
  EXPECT_FALSE(base::FileExists(frames));
}

// A "browser" that announces a port whose listener never answers: the
// WebSocket's handshake is bounded by the launch's deadline.
TEST(WebDriverLife, ABrowserThatNeverAnswersEndsTheLaunchAtItsDeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // connections wait in the queue, never accepted
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  testsupport::TempDir dir;
  std::string fake =
      dir.Write("fake-browser",
                "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#*=}\";; esac; done\n"
                "printf '" +
                    std::to_string(ntohs(addr.sin_port)) +
                    "\\n/devtools/browser/x\\n' > \"$d/DevToolsActivePort\"\nexec sleep 60\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  cdp::LaunchOptions o;
  o.exec_path = fake;
  o.profile = dir.Join("profile");
  ASSERT_TRUE(base::MkdirAll(o.profile));
  auto started = cdp::Clock::now();
  auto b = cdp::Browser::Launch(o, started + 1500ms);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "connect to the browser: the browser did not answer in time");
  EXPECT_LT(cdp::Clock::now() - started, 20s);
  ::close(fd);
}

TEST(WebRecording, WithoutFfmpegTheFramesGoAndNoVideoIsMade) {
  Site site;
  site.Page("/rec", "<html><body><p>recorded</p></body></html>");
  // The driver's lines go through the run's one printer.
  std::vector<std::string> said;
  std::mutex said_mu;
  RunContext ctx({.sayer = [&](const std::string& line) {
    std::lock_guard l(said_mu);
    said.push_back(line);
  }});
  auto d = Booted(ctx);
  ASSERT_TRUE(d->OpenURL(site.URL("/rec")));
  testsupport::TempDir out, empty_path;
  testsupport::ScopedEnv path("PATH", empty_path.path());
  ASSERT_TRUE(d->RecordStart(out.Join("run.mp4")));
  std::string frames = d->recording_dir();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(base::PathBase(frames).rfind("quenlor-web-frames-", 0), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(frames + "/frame-00002.png"); }, 20s));
  {
    std::lock_guard l(said_mu);
    said.clear();
  }
  auto st = d->RecordStop();
  (void)d->Install("app.zip");
  ASSERT_TRUE(st) << st.error().message();
  std::lock_guard l(said_mu);
  EXPECT_EQ(said, (std::vector<std::string>{"  warning: ffmpeg not found — skipping web recording",
                                            "  (install ignored for web: app.zip)"}));
  EXPECT_FALSE(base::FileExists(frames));
  EXPECT_FALSE(base::FileExists(out.Join("run.mp4")));
  EXPECT_TRUE(d->RecordStop()) << "not recording: nothing";
}

TEST(WebRecording, FramesBecomeAVideo) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not found";
  Site site;
  site.Page("/rec", "<html><body><p>recorded</p></body></html>");
  RunContext ctx;
  auto d = Booted(ctx);
  ASSERT_TRUE(d->OpenURL(site.URL("/rec")));
  testsupport::TempDir out;
  ASSERT_TRUE(d->RecordStart(out.Join("run.mp4")));
  std::string frames = d->recording_dir();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(frames + "/frame-00004.png"); }, 20s));
  // Numbered without gaps from the first.
  auto names = base::ListNames(frames);
  ASSERT_TRUE(names);
  size_t count =
      std::count_if(names->begin(), names->end(), [](const std::string& n) { return base::HasSuffix(n, ".png"); });
  for (size_t i = 0; i < count; i++) {
    char want[32];
    std::snprintf(want, sizeof want, "frame-%05zu.png", i);
    EXPECT_TRUE(base::FileExists(frames + "/" + want)) << want;
  }
  auto st = d->RecordStop();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(base::FileExists(frames));
  const VideoFacts facts = ProbeVideo(out.Join("run.mp4"));
  ASSERT_EQ(facts.error, "");
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.width, 1280);
  EXPECT_GT(facts.height, 0);
}

// A spec whose app is the URL, with the flows given (by default one that waits).
std::string WebSpec(const std::string& url,
                    const std::string& flows = R"([{"name": "waits", "steps": [{"wait": 120000}]}])") {
  return R"({"app": {"web": ")" + url + R"("}, "flows": )" + flows + "}";
}

// The real program, run on a web spec with its own temporary folder; its
// standard error goes to a file the test reads while it runs.
class StoppedWebRun {
 public:
  explicit StoppedWebRun(const std::string& browser, const std::string& spec,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    dir_.Write("flows.json", spec);
    EXPECT_TRUE(base::MkdirAll(tmp_.path()));
    int fd = ::open(dir_.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    base::Command c;
    c.program = BRINDLECAST_BIN;
    c.args = {"--platform", "web", "--spec", dir_.Join("flows.json"), "--out", dir_.Join("out")};
    c.dir = dir_.path();
    env.insert(env.end(), {{"TMPDIR", tmp_.path()}, {"QUENLOR_CHROME", browser}});
    c.env = base::EnvironWith(env);
    c.err = base::Stdio::Fd(fd);
    auto p = base::Process::Start(c);
    ::close(fd);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) p_.emplace(std::move(*p));
  }
  ~StoppedWebRun() {
    if (p_) p_->Terminate(5s);
  }
  /// The profile folders in the run's temporary folder.
  std::vector<std::string> Profiles() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path(), ec)) {
      if (e.path().filename().string().starts_with("quenlor-web-profile-")) found.push_back(e.path().string());
    }
    return found;
  }
  /// Everything in the run's temporary folder.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path(), ec)) {
      found.push_back(e.path().filename().string());
    }
    return found;
  }
  std::string Err() const { return base::ReadFile(dir_.Join("stderr")).value_or(""); }
  /// A file of the run's output folder.
  std::string Out(const std::string& name) const { return dir_.Join("out/" + name); }
  base::Process& proc() { return *p_; }

 private:
  testsupport::TempDir dir_, tmp_;
  std::optional<base::Process> p_;
};

// Whether a running process (not one waiting to be reaped) names the text in its command line.
bool CommandLineHolds(const std::string& text) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile(e.path().string() + "/cmdline");
    if (!cmdline || cmdline->find(text) == std::string::npos) continue;
    if (!testsupport::ProcessGone(static_cast<pid_t>(std::stoi(name)))) return true;
  }
  return false;
}

// A terminate signal in the middle of a flow ends the browser and removes its
// profile before the run ends with 130.
TEST(WebProgram, ATerminatedRunLeavesNoBrowserAndNoProfile) {
  Site site;
  site.Page("/", "<html><body><p>waiting</p></body></html>");
  StoppedWebRun run(kChromium, WebSpec(site.URL("/")));
  // The browser is up once it has loaded the app's page.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return site.Gets("/") > 0; }, 60s)) << run.Err();
  auto profiles = run.Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  ASSERT_TRUE(CommandLineHolds(profiles[0])) << "no browser runs on the profile";
  ASSERT_TRUE(run.proc().SignalProcess(SIGTERM));
  auto st = run.proc().Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 130) << st->ToString() << "\n" << run.Err();
  EXPECT_NE(run.Err().find("brindlecast: stopped by terminated\n"), std::string::npos) << run.Err();
  EXPECT_EQ(run.Profiles(), std::vector<std::string>{});
  EXPECT_EQ(run.TempEntries(), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !CommandLineHolds(profiles[0]); }, 30s));
}

// A run that ends by itself leaves nothing of the browser in the temporary
// folder either.
TEST(WebProgram, AFinishedRunLeavesNothingInTheTemporaryFolder) {
  Site site;
  site.Page("/", "<html><body><p>ready</p></body></html>");
  StoppedWebRun run(kChromium, WebSpec(site.URL("/"), R"([{"name": "reads", "steps": [{"waitFor": "ready"}]}])"));
  auto st = run.proc().Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << st->ToString() << "\n" << run.Err();
  EXPECT_EQ(run.TempEntries(), std::vector<std::string>{});
}

// An interrupt while a page loads ends the run as one during a wait does:
// at once, with 130, and no later flow starts.
TEST(WebProgram, AnInterruptDuringAPageLoadEndsTheRun) {
  Site site;
  site.Page("/hang", "<html><body><p>hanging</p><img src=\"/hang.png\" alt=\"never\"></body></html>");
  StoppedWebRun run(kChromium, WebSpec(site.URL("/hang"), R"([{"name": "loads", "steps": []},
    {"name": "second", "steps": [{"wait": 120000}]}])"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return site.Hung() == 1; }, 60s)) << run.Err();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.proc().SignalProcess(SIGINT));
  auto st = run.proc().Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 130) << st->ToString() << "\n" << run.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
  const std::string err = run.Err();
  EXPECT_NE(err.find("brindlecast: stopped by interrupt\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("flow \"second\""), std::string::npos) << err;
  EXPECT_EQ(err.find("\u2717"), std::string::npos) << err;
  EXPECT_EQ(err.find("done \u2014"), std::string::npos) << err;
  EXPECT_EQ(run.Profiles(), std::vector<std::string>{});
}

// A "browser" that writes its process id into a file and never listens.
struct NeverListeningBrowser {
  NeverListeningBrowser() {
    path = bin.Write("never-listens", "#!/bin/sh\necho $$ > " + base::ShellQuote(pid_file) + ".tmp\nmv " +
                                          base::ShellQuote(pid_file + ".tmp") + " " + base::ShellQuote(pid_file) +
                                          "\nexec sleep 300\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  bool Started() const { return base::FileExists(pid_file); }
  pid_t Pid() const { return static_cast<pid_t>(std::atoi(base::ReadFile(pid_file).value_or("0").c_str())); }

  testsupport::TempDir bin;
  const std::string pid_file = bin.Join("browser.pid");
  std::string path;
};

// The same while the browser has not opened its port yet: the launch gives
// up at once instead of waiting out its minute.
TEST(WebProgram, ATerminateDuringTheBrowsersStartEndsItToo) {
  NeverListeningBrowser browser;
  StoppedWebRun run(browser.path, WebSpec("about:blank"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return browser.Started(); }, 60s)) << run.Err();
  const pid_t pid = browser.Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run.Profiles().size(), 1u);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.proc().SignalProcess(SIGTERM));
  auto st = run.proc().Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 130) << st->ToString() << "\n" << run.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 40s) << "the launch waited for its deadline";
  EXPECT_EQ(run.Profiles(), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessGone(pid); }, 30s));
}

constexpr long kSpecPeakLimitKB = 256L << 10;

// The largest flow spec the program takes, of many small steps, costs a
// bounded amount of memory: measured while the run waits for its browser.
TEST(WebProgram, AFlowSpecAtItsLimitsStaysSmallInMemory) {
  std::string steps;
  const std::string step = R"({"tapText": ")" + std::string(60, 'x') + R"("},)";
  for (int i = 0; i < 49000; i++) steps += step;
  steps += R"({"wait": 1})";
  const std::string spec = WebSpec("about:blank", R"([{"name": "many", "steps": [)" + steps + "]}]");
  ASSERT_GT(spec.size(), 3u << 20);
  ASSERT_LT(spec.size(), 4u << 20);
  NeverListeningBrowser browser;
  StoppedWebRun run(browser.path, spec);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return browser.Started(); }, 60s)) << run.Err();
  auto status = base::ReadFile("/proc/" + std::to_string(run.proc().pid()) + "/status");
  ASSERT_TRUE(status);
  const size_t at = status->find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  const long peak_kb = std::atol(status->c_str() + at + 6);
  EXPECT_LT(peak_kb, kSpecPeakLimitKB) << "kB at the peak";
}

// The peak resident memory of a running process, in kB; 0 when unknown.
long PeakKB(pid_t pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status ? status->find("VmHWM:") : std::string::npos;
  return at == std::string::npos ? 0 : std::atol(status->c_str() + at + 6);
}

constexpr long kFloodPeakLimitKB = 80L << 10;
constexpr size_t kFloodReportLimit = 2u << 20;

// A page that floods its console (one error said thousands of times, errors
// of a megabyte each, and more distinct errors than a report has room for)
// leaves a run of bounded memory and a bounded report, the repeats counted.
TEST(WebProgram, AConsoleFloodLeavesABoundedReport) {
  Site site;
  site.Page("/flood", R"html(<html><head><script>
const big = "x".repeat(1 << 20);
for (let i = 0; i < 24; i++) console.error(i + " " + big);
for (let i = 0; i < 2000; i++) console.error("the same fault");
const mid = "y".repeat(2100);
for (let i = 0; i < 560; i++) console.error(i + " " + mid);
const say = (text) => { const p = document.createElement("p"); p.textContent = text; document.body.append(p); };
addEventListener("load", () => {
  say("flood" + "ed");
  fetch("/hang.png").finally(() => say("let" + " go"));
});
</script></head><body></body></html>)html");
  // Freed memory that the sanitizer holds back would count as the run's.
  std::string asan = base::Getenv("ASAN_OPTIONS");
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0";
  StoppedWebRun run(kChromium,
                    WebSpec(site.URL("/flood"), R"([{"name": "flood", "steps": [{"waitFor": "flooded", "timeout": 60000},
                      {"waitFor": "let go", "timeout": 60000}]}])"),
                    {{"ASAN_OPTIONS", asan}});
  // The page's answers come after its console's messages: once the page
  // shows the word, every message of the flood has been taken in.
  std::optional<base::ExitStatus> early;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return run.Err().find("waitFor \"let go\"") != std::string::npos || (early = run.proc().TryWait()); },
      90s))
      << run.Err();
  ASSERT_FALSE(early) << early->ToString() << "\n" << run.Err();
  const long peak_kb = PeakKB(run.proc().pid());
  site.Release();
  auto st = run.proc().Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << st->ToString() << "\n" << run.Err();
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kFloodPeakLimitKB) << "kB at the peak";

  auto text = base::ReadFile(run.Out("findings.json"));
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), kFloodReportLimit) << "bytes of findings.json";
  auto list = base::ParseJSON(*text);
  ASSERT_TRUE(list && list->is_array());
  int64_t same = 0;
  size_t entries = 0, big = 0, longest = 0;
  for (const auto& f : *list) {
    const std::string message = f.value("message", "");
    longest = std::max(longest, message.size());
    if (message == "the same fault") same += f.value("count", int64_t{1}), entries++;
    if (message.find(" xxxx") != std::string::npos) big++;
  }
  EXPECT_LE(longest, kMaxFindingText) << "bytes of the longest message";
  EXPECT_EQ(same, 2000);
  EXPECT_EQ(entries, 1u) << "the repeats are one entry";
  EXPECT_EQ(big, 24u) << "every distinct error is kept, cut";
  // The summary counts every time an error was seen.
  const std::string err = run.Err();
  const size_t at = err.find(" — console:");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GE(std::atol(err.c_str() + at + std::string_view(" — console:").size()), 2000 + 24) << err;
}

}  // namespace
}  // namespace quenlor::brindlecast
