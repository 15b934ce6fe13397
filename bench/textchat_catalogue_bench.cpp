// The text chat's catalogue over 100 projects whose chat histories are 1 MB
// each: how often one text reads each history file (counted with inotify
// open events, for a set of texts handled by the real service), and the time
// of the catalogue and of a "chats" text beside cat reading the same files
// in the same run. Every text must read each file at most once.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/textchat/internal.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace {

using namespace quenlor;

constexpr int kProjects = 100;
constexpr size_t kHistoryBytes = 1u << 20;

/// A channel that keeps only the last text sent.
class QuietChannel : public textchat::Channel {
 public:
  int AckAfter() const override { return 60; }
  int MaxLen() const override { return 4000; }
  std::string Name() const override { return "telegram"; }
  base::Status Send(const base::Stop&, const std::string&, const std::string& text) override {
    std::lock_guard lock(mu);
    last = text;
    ++sent;
    return base::Ok();
  }
  base::Status SendFile(const base::Stop&, const std::string&, const textchat::OutFile&) override {
    return base::Ok();
  }
  void Typing(const base::Stop&, const std::string&) override {}
  std::mutex mu;
  std::string last;
  size_t sent = 0;
};

// One project's history: chats of about 1 KB each (the keys the catalogue
// reads and a summary it doesn't) up to kHistoryBytes.
std::string history(const std::string& project, int p) {
  nlohmann::json chats = nlohmann::json::object();
  const std::string summary(700, 's');
  size_t size = 0;
  for (int i = 0; size < kHistoryBytes - 2048; ++i) {
    const std::string id = "chat-" + std::to_string(p) + "-" + std::to_string(i);
    nlohmann::json e = {
        {"title", "Chat " + std::to_string(i) + " of project " + std::to_string(p)},
        {"provider", "claude"},
        {"cwd", project},
        {"sessions", {"session-a-" + id, "session-b-" + id}},
        {"updatedAt", 1700000000000LL + p * 100000 + i},
        {"relaunch", {{"model", "opus"}, {"sessionId", "session-b-" + id}}},
        {"summary", summary},
    };
    if (i % 50 == 49) e["deletedAt"] = 1;
    size += e.dump().size() + id.size() + 4;
    chats[id] = std::move(e);
  }
  return nlohmann::json{{"chats", chats}}.dump();
}

struct Setup {
  std::string dir, root;
  std::vector<std::string> files;
  std::shared_ptr<QuietChannel> ch = std::make_shared<QuietChannel>();
  std::shared_ptr<textchat::Service> svc;
  int ino = -1;
  std::string from = "u1";
  std::map<int, size_t> byWatch;  ///< inotify watch -> index in files

  Setup() {
    dir = benchsupport::MakeTreeDir("textchat-catalogue");
    root = dir + "/root";
    for (int p = 0; p < kProjects; ++p) {
      char name[16];
      std::snprintf(name, sizeof name, "P%03d", p);
      const std::string project = root + "/" + name;
      const std::string file = project + "/.quenlor/chats/history.json";
      if (!base::MkdirAll(project + "/.quenlor/chats", 0755)) std::abort();
      if (!base::WriteFileAtomic(file, history(project, p), 0644)) std::abort();
      files.push_back(file);
    }
    ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino < 0) std::abort();
    for (size_t i = 0; i < files.size(); ++i) {
      const int wd = inotify_add_watch(ino, files[i].c_str(), IN_OPEN);
      if (wd < 0) std::abort();
      byWatch[wd] = i;
    }
    textchat::Deps d;
    d.Dir = dir + "/config";
    d.Roots = [r = root] { return std::vector<std::string>{r}; };
    d.Start = [](const textchat::TurnRequest&) {
      return textchat::TurnStart{.Started = false, .Session = "", .Busy = false, .Reason = "no assistant here"};
    };
    d.Busy = [](const std::string&) { return false; };
    d.Secrets = [] { return std::vector<std::string>{}; };
    d.Sessions = std::make_shared<exec::Sessions>();
    svc = textchat::Service::New(std::move(d));
    svc->AddChannel(ch);
  }
  ~Setup() {
    svc.reset();
    if (ino >= 0) ::close(ino);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  /// The opens of each history file since the last call.
  std::vector<size_t> Opens() {
    std::vector<size_t> n(files.size(), 0);
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(ino, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (auto it = byWatch.find(ev->wd); it != byWatch.end()) ++n[it->second];
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return n;
  }

  void Text(const std::string& text) {
    const textchat::Inbound m{.Channel = "telegram", .From = from, .ID = "", .Text = text, .Files = {}};
    svc->Handle(m);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct Count {
  std::string text;
  size_t most = 0, total = 0;
};
std::vector<Count> counts;

// Each text once, untimed, with the opens it caused.
void countReads() {
  Setup& s = setup();
  s.Opens();
  for (const char* text : {"chats", "all chats", "status", "projects", "chats in P042", "switch 2",
                           "new chat in P042: fix the score", "new chat", "hello"}) {
    s.Text(text);
    Count c{text};
    for (size_t n : s.Opens()) {
      c.most = std::max(c.most, n);
      c.total += n;
    }
    counts.push_back(c);
  }
}

void BM_Catalogue(benchmark::State& state) {
  Setup& s = setup();
  size_t chats = 0;
  for (auto _ : state) {
    auto cat = textchat::listChats({s.root});
    chats = cat.size();
    benchmark::DoNotOptimize(cat);
  }
  state.counters["chats"] = static_cast<double>(chats);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kProjects * kHistoryBytes);
}

void BM_ChatsText(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.Text("chats");
}

void BM_Cat(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::string> argv = {"cat"};
  argv.insert(argv.end(), s.files.begin(), s.files.end());
  for (auto _ : state) benchsupport::RunTool(argv);  // standard output is /dev/null
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kProjects * kHistoryBytes);
}

BENCHMARK(BM_Catalogue)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ChatsText)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Cat)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  setup();
  countReads();
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    bool once = true;
    std::printf("Text chat catalogue, %d projects with 1 MB chat histories\n", kProjects);
    for (const Count& c : counts) {
      std::printf("  %-34s most reads of one history file %zu, reads of all files %zu\n", ("\"" + c.text + "\"").c_str(),
                  c.most, c.total);
      once = once && c.most <= 1;
    }
    std::printf("each file read at most once per text: %s\n", once ? "yes" : "NO");
    const double cat = t.Seconds("BM_Cat"), catalogue = t.Seconds("BM_Catalogue"), text = t.Seconds("BM_ChatsText");
    if (cat > 0 && catalogue > 0)
      std::printf("catalogue %.1f ms vs cat of the same files %.1f ms: ratio %.3f (cat's time / ours)\n",
                  catalogue * 1e3, cat * 1e3, cat / catalogue);
    if (cat > 0 && text > 0)
      std::printf("\"chats\" text %.1f ms vs cat %.1f ms: ratio %.3f\n", text * 1e3, cat * 1e3, cat / text);
  });
  return rc;
}
