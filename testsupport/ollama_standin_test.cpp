#include "testsupport/ollama_standin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {
namespace {

using json = nlohmann::json;

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

httpc::Response Call(const std::string& method, const std::string& url, const std::string& body = "") {
  static httpc::Client client;
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(10);
  auto res = client.Do(req);
  EXPECT_TRUE(res.has_value()) << method << " " << url << ": " << (res ? "" : res.error().message());
  return res ? *res : httpc::Response{};
}

OllamaStandinSpec Spec(std::vector<std::string> breaks, std::string version = "0.40.11", int lines = 3) {
  OllamaStandinSpec s;
  s.version = std::move(version);
  s.breaks = std::move(breaks);
  s.pull_progress_lines = lines;
  return s;
}

base::Command Cmd(std::string program, std::vector<std::string> args) {
  base::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

json Body(const httpc::Response& r) { return json::parse(r.body, nullptr, false); }

// Sends one request on a plain socket and gives the raw answer up to the
// end of the connection, so that the chunk framing can be seen.
std::string RawExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  base::WriteFull(fd, request);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The chunks of a chunked body, in order; the last one is the empty end.
std::vector<std::string> Chunks(const std::string& raw) {
  std::vector<std::string> out;
  size_t p = raw.find("\r\n\r\n");
  if (p == std::string::npos) return out;
  p += 4;
  while (p < raw.size()) {
    size_t eol = raw.find("\r\n", p);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(raw.substr(p, eol - p), nullptr, 16);
    out.push_back(raw.substr(eol + 2, n));
    p = eol + 2 + n + 2;
    if (n == 0) break;
  }
  return out;
}

std::string PullRequest(const std::string& name) {
  std::string body = json{{"name", name}, {"stream", true}}.dump();
  return "POST /api/pull HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(OllamaStandin, ModelsFollowTheStoreThroughPullCreateShowAndDelete) {
  TempDir models;
  AddStoreModel(models.path(), "llama3.2", 4242);
  AddStoreModel(models.path(), "me/tiny:q4", 7);
  OllamaStandinServer server({}, models.path());
  ASSERT_TRUE(server.ok()) << server.error();

  EXPECT_EQ(Body(Call("GET", server.base_url() + "/api/version"))["version"], "0.40.11");
  json tags = Body(Call("GET", server.base_url() + "/api/tags"));
  ASSERT_EQ(tags["models"].size(), 2u) << tags;
  EXPECT_EQ(tags["models"][0]["name"], "llama3.2:latest");
  EXPECT_EQ(tags["models"][0]["size"], 4242);
  EXPECT_TRUE(tags["models"][0]["details"].is_object());
  EXPECT_EQ(tags["models"][1]["name"], "me/tiny:q4");
  EXPECT_EQ(Body(Call("GET", server.base_url() + "/api/ps"))["models"], json::array());

  // A pull adds the model's manifest where the real store keeps it.
  auto pulled = Call("POST", server.base_url() + "/api/pull", R"({"name":"qwen3:0.6b","stream":true})");
  EXPECT_EQ(pulled.status, 200);
  EXPECT_TRUE(base::FileExists(models.Join("manifests/registry.ollama.ai/library/qwen3/0.6b")));

  // The check's temporary model: created with a context size, shown with it, deleted.
  auto created =
      Call("POST", server.base_url() + "/api/create",
           R"({"model":"tmp-ctx:latest","from":"llama3.2:latest","parameters":{"num_ctx":4096},"stream":false})");
  EXPECT_EQ(created.status, 200) << created.body;
  json shown = Body(Call("POST", server.base_url() + "/api/show", R"({"model":"tmp-ctx:latest"})"));
  EXPECT_NE(shown["parameters"].get<std::string>().find("num_ctx"), std::string::npos) << shown;
  EXPECT_EQ(shown["model_info"]["llama.context_length"], 131072);
  EXPECT_EQ(shown["capabilities"], json::array({"completion"}));
  json plain = Body(Call("POST", server.base_url() + "/api/show", R"({"model":"llama3.2","verbose":true})"));
  EXPECT_EQ(plain["parameters"].get<std::string>().find("num_ctx"), std::string::npos);
  EXPECT_EQ(Call("DELETE", server.base_url() + "/api/delete", R"({"name":"tmp-ctx:latest"})").status, 200);
  auto again = Call("DELETE", server.base_url() + "/api/delete", R"({"name":"tmp-ctx:latest"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["error"], "model 'tmp-ctx:latest' not found");

  std::vector<std::string> names;
  json after = Body(Call("GET", server.base_url() + "/api/tags"));
  for (const auto& m : after["models"]) names.push_back(m["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"llama3.2:latest", "qwen3:0.6b", "me/tiny:q4"}));
  json v1 = Body(Call("GET", server.base_url() + "/v1/models"));
  EXPECT_EQ(v1["object"], "list");
  EXPECT_EQ(v1["data"].size(), 3u);

  // The probe model is missing on every route.
  const std::string probe = "quenlor-update-check-missing:latest";
  for (const char* route : {"/api/chat", "/api/generate", "/v1/chat/completions"}) {
    auto r = Call("POST", server.base_url() + route, json{{"model", probe}, {"prompt", ""}}.dump());
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_FALSE(Body(r)["error"].is_null()) << route << ": " << r.body;
  }
  auto seen = server.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().path, "/v1/chat/completions");
}

// Each break fails what it names and leaves the rest as it was.
TEST(OllamaStandin, BreaksFailWhatTheyName) {
  TempDir models;
  AddStoreModel(models.path(), "llama3.2");
  struct Case {
    std::string brk, method, path, body;
    std::function<bool(const httpc::Response&)> broken;
  };
  auto js = [](const httpc::Response& r) { return json::parse(r.body, nullptr, false); };
  std::vector<Case> cases = {
      {"version", "GET", "/api/version", "", [&](auto& r) { return !js(r)["version"].is_string(); }},
      {"other_version", "GET", "/api/version", "", [&](auto& r) { return js(r)["version"] != "0.40.11"; }},
      {"tags", "GET", "/api/tags", "", [&](auto& r) { return !js(r)["models"][0].contains("details"); }},
      {"ps", "GET", "/api/ps", "", [&](auto& r) { return !js(r)["models"].is_array(); }},
      {"busy", "GET", "/api/ps", "", [&](auto& r) { return js(r)["models"].size() == 1; }},
      {"show", "POST", "/api/show", R"({"model":"llama3.2"})",
       [&](auto& r) { return !js(r)["model_info"].contains("llama.context_length"); }},
      {"chat_route", "POST", "/api/chat", R"({"model":"x"})", [&](auto& r) { return js(r).is_discarded(); }},
      {"generate_route", "POST", "/api/generate", R"({"model":"x"})", [&](auto& r) { return js(r).is_discarded(); }},
      {"openai_chat_route", "POST", "/v1/chat/completions", R"({"model":"x"})",
       [&](auto& r) { return js(r).is_discarded(); }},
      {"openai_models", "GET", "/v1/models", "", [&](auto& r) { return !js(r)["data"].is_array(); }},
      {"pull_refused", "POST", "/api/pull", R"({"name":"x"})", [&](auto& r) { return r.status == 500; }},
  };
  for (const auto& c : cases) {
    OllamaStandinServer good({}, models.path());
    OllamaStandinServer bad(Spec({c.brk}), models.path());
    EXPECT_FALSE(c.broken(Call(c.method, good.base_url() + c.path, c.body))) << c.brk << " unbroken";
    EXPECT_TRUE(c.broken(Call(c.method, bad.base_url() + c.path, c.body))) << c.brk;
  }

  // Broken tags fail also on an empty store.
  {
    TempDir empty;
    OllamaStandinServer bad(Spec({"tags"}), empty.path());
    EXPECT_FALSE(Body(Call("GET", bad.base_url() + "/api/tags"))["models"].is_array());
  }

  // A hanging server takes the request and never answers; it still stops at once.
  {
    OllamaStandinServer hang(Spec({"hang"}), models.path());
    httpc::Client c;
    httpc::Request req;
    req.url = hang.base_url() + "/api/version";
    req.timeout = std::chrono::milliseconds(300);
    auto r = c.Do(req);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(WaitUntil([&] { return hang.Requests().size() == 1; }));
  }

  // A created model's context size is not shown by the "create_context_tag" break.
  OllamaStandinServer bad(Spec({"create_context_tag"}), models.path());
  Call("POST", bad.base_url() + "/api/create", R"({"model":"t","from":"llama3.2","parameters":{"num_ctx":4096}})");
  json shown = Body(Call("POST", bad.base_url() + "/api/show", R"({"model":"t"})"));
  EXPECT_EQ(shown["parameters"].get<std::string>().find("num_ctx"), std::string::npos);
}

TEST(OllamaStandin, PullStreamsOneChunkPerLine) {
  TempDir models;
  OllamaStandinServer server(Spec({}, "0.40.11", 4), models.path());
  auto chunks = Chunks(RawExchange(server.port(), PullRequest("llama3.2")));
  ASSERT_EQ(chunks.size(), 7u);  // manifest, 4 progress lines, success, the end
  EXPECT_EQ(json::parse(chunks[0]), (json{{"status", "pulling manifest"}}));
  json p = json::parse(chunks[2]);
  EXPECT_EQ(p["total"], 1000000);
  EXPECT_EQ(p["completed"], 500000);
  EXPECT_TRUE(p["status"].get<std::string>().starts_with("pulling "));
  EXPECT_EQ(json::parse(chunks[5]), (json{{"status", "success"}}));
  EXPECT_EQ(chunks[6], "");
  for (size_t i = 0; i + 1 < chunks.size(); i++) EXPECT_TRUE(chunks[i].ends_with("\n")) << i;

  // A cut stream ends without its last chunk and adds nothing; an error line ends one normally.
  OllamaStandinServer cut(Spec({"pull_cut"}), models.path());
  auto cut_chunks = Chunks(RawExchange(cut.port(), PullRequest("cut-model")));
  EXPECT_EQ(cut_chunks.size(), 2u);
  OllamaStandinServer err(Spec({"pull_error"}), models.path());
  auto err_chunks = Chunks(RawExchange(err.port(), PullRequest("err-model")));
  ASSERT_EQ(err_chunks.size(), 3u);
  EXPECT_TRUE(json::parse(err_chunks[1])["error"].is_string());
  EXPECT_FALSE(base::FileExists(models.Join("manifests/registry.ollama.ai/library/cut-model/latest")));
  EXPECT_FALSE(base::FileExists(models.Join("manifests/registry.ollama.ai/library/err-model/latest")));
}

TEST(OllamaStandin, ProgramServesOnItsHostAndEndsOnTerm) {
  TempDir dir;
  std::string folder = dir.Join("ollama");
  WriteOllamaFolder(folder, Spec({}, "0.41.2"));
  auto out = base::RunCapture(Cmd(folder + "/bin/ollama", {"--version"}), std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "ollama version is 0.41.2\n");

  uint16_t port = FreePort();
  std::string models = dir.Join("models");
  AddStoreModel(models, "llama3.2");
  base::Command cmd = Cmd(folder + "/bin/ollama", {"serve"});
  cmd.env = base::EnvironWith(
      {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}, {"OLLAMA_MODELS", models}, {"OLLAMA_NUM_PARALLEL", "3"}});
  auto proc = base::Process::Start(cmd);
  ASSERT_TRUE(proc.has_value());
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitUntil([&] {
    httpc::Client c;
    httpc::Request req;
    req.url = url + "/api/version";
    auto r = c.Do(req);
    return r && r->status == 200;
  }));
  json env = Body(Call("GET", url + "/standin/env"));
  EXPECT_EQ(env["OLLAMA_NUM_PARALLEL"], "3");
  EXPECT_EQ(env["pid"], proc->pid());  // the script execs the program
  EXPECT_EQ(Body(Call("GET", url + "/api/tags"))["models"][0]["name"], "llama3.2:latest");

  // A second one on the same port fails as the real server does.
  auto taken = base::RunCapture(cmd, std::chrono::seconds(10));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->status.code, 1);
  EXPECT_NE(taken->err.find("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << taken->err;

  ASSERT_TRUE(proc->SignalProcess(SIGTERM).has_value());
  auto st = proc->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);

  WriteOllamaFolder(dir.Join("dead"), Spec({"no_start"}));
  auto dead = base::RunCapture(Cmd(dir.Join("dead/bin/ollama"), {"serve"}), std::chrono::seconds(10));
  ASSERT_TRUE(dead.has_value());
  EXPECT_EQ(dead->status.code, 1);
}

TEST(OllamaStandin, ReleaseHostServesArchivesThatUnpackAndRun) {
  OllamaReleaseHost host;
  OllamaStandinSpec big = Spec({}, "ignored");
  big.filler_bytes = 3 << 20;
  host.AddRelease("0.41.0", big);
  host.AddRelease("0.41.1", {}, /*no_digest=*/true);
  host.AddRelease("0.41.2", {}, false, /*bad_digest=*/true);
  const std::string dl = host.base_url() + "/ollama/ollama/releases/download/v";

  auto archive = Call("GET", dl + "0.41.0/ollama-linux-amd64.tar.zst");
  ASSERT_EQ(archive.status, 200);
  EXPECT_GT(archive.body.size(), 3u << 20);  // the filler doesn't compress
  EXPECT_EQ(archive.Header("Content-Length"), std::to_string(archive.body.size()));
  std::string sum = Call("GET", dl + "0.41.0/sha256sum.txt").body;
  std::string want = base::HexEncode(base::Sha256(archive.body)) + "  ./ollama-linux-amd64.tar.zst\n";
  EXPECT_NE(sum.find(want), std::string::npos) << sum;
  EXPECT_EQ(Call("GET", dl + "0.41.1/sha256sum.txt").body.find("linux"), std::string::npos);
  EXPECT_EQ(Call("GET", dl + "0.41.2/sha256sum.txt")
                .body.find(base::HexEncode(base::Sha256(Call("GET", dl + "0.41.2/ollama-linux-amd64.tar.zst").body))),
            std::string::npos);
  EXPECT_EQ(Call("GET", dl + "0.9.9/ollama-linux-amd64.tar.zst").status, 404);

  // The system's tar unpacks it; the server inside runs as its version.
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("a.tar.zst"), archive.body).has_value());
  auto tar = base::RunCapture(Cmd("tar", {"--zstd", "-xf", dir.Join("a.tar.zst"), "-C", dir.path()}),
                              std::chrono::seconds(30));
  ASSERT_TRUE(tar.has_value());
  ASSERT_EQ(tar->status.code, 0) << tar->err;
  auto ver = base::RunCapture(Cmd(dir.Join("bin/ollama"), {"--version"}), std::chrono::seconds(10));
  ASSERT_TRUE(ver.has_value());
  EXPECT_EQ(ver->out, "ollama version is 0.41.0\n");
  EXPECT_TRUE(base::FileExists(dir.Join("lib/ollama/filler.bin")));
  // Packed under one top folder, everything sits below it.
  std::string wrapped = dir.Join("w.tar.zst");
  std::string sha = PackOllamaRelease(wrapped, Spec({}));
  EXPECT_EQ(sha, base::HexEncode(base::Sha256(*base::ReadFile(wrapped))));
  auto list = base::RunCapture(Cmd("tar", {"--zstd", "-tf", wrapped}), std::chrono::seconds(30));
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(list->out.find("ollama-linux-amd64/bin/ollama\n"), std::string::npos) << list->out;
  for (const auto& name : base::Split(base::TrimSpace(list->out), '\n')) {
    EXPECT_TRUE(name.starts_with("ollama-linux-amd64")) << name;
  }

  // The feed, its fallback page and the compatibility document.
  OllamaReleaseHost::Latest l;
  l.tag = "v0.41.0";
  l.published_at = "2026-12-01T10:00:00Z";
  host.SetLatest(l);
  httpc::Client c;
  httpc::Request feed;
  feed.url = host.base_url() + "/repos/ollama/ollama/releases/latest";
  feed.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "quenlor-desktop"}};
  auto latest = c.Do(feed);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(Body(*latest)["tag_name"], "v0.41.0");
  auto seen = host.server().RequestsTo("GET", "/repos/ollama/ollama/releases/latest");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "quenlor-desktop");
  l.redirect_only = true;
  host.SetLatest(l);
  EXPECT_EQ(Call("GET", host.base_url() + "/repos/ollama/ollama/releases/latest").status, 404);
  httpc::Client::Options opts;
  opts.followRedirects = false;
  httpc::Client no_follow(opts);
  httpc::Request web;
  web.url = host.base_url() + "/ollama/ollama/releases/latest";
  auto page = no_follow.Do(web);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->Header("Location"), host.base_url() + "/ollama/ollama/releases/tag/v0.41.0");
  EXPECT_EQ(Call("GET", host.base_url() + "/compat/ollama.json").status, 404);
  host.SetCompat(json{{"bad", {{"0.41.0", "breaks pulls"}}}});
  EXPECT_EQ(Body(Call("GET", host.base_url() + "/compat/ollama.json"))["bad"]["0.41.0"], "breaks pulls");
  host.SetLibraryPage("/search?q=qwen", "<html>qwen</html>");
  host.SetLibraryPage("/search?q=llama", "<html>llama</html>");
  EXPECT_EQ(Call("GET", host.base_url() + "/search?q=llama").body, "<html>llama</html>");
  EXPECT_EQ(Call("GET", host.base_url() + "/search?q=other").status, 404);
}

}  // namespace
}  // namespace quenlor::testsupport
