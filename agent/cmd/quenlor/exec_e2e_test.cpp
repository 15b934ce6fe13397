// The running agent program serves "exec-" channels of local clients: a
// command in a background session outlives its client, and a client that
// comes back gets exactly the output it missed; an assistant chat started
// through the bridge sentinel speaks its line protocol end to end; with exec
// switched off in config.toml a start is refused; running sessions share one
// replay budget, in the memory they take as well; the MCP proxy its children are given outlasts a flood of
// idle connections, as does everything else the agent serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/bridgeproto/events.h"
#include "agent/internal/bridgeproto/line_reader.h"
#include "agent/internal/bridgeproto/replies.h"
#include "agent/internal/bridgeproto/start.h"
#include "agent/internal/exec/replay_batch.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/digest.h"
#include "pkg/base/fd.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "quenlor/v1/exec.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

std::string Start(const std::vector<std::string>& argv, const std::string& session = "", uint64_t resume = 0) {
  v1::ExecStart s;
  for (const auto& a : argv) s.add_argv(a);
  s.set_session_id(session);
  s.set_resume_seq(resume);
  return s.SerializeAsString();
}

std::string Input(const std::string& data) {
  v1::ExecInput in;
  in.set_data(data);
  return in.SerializeAsString();
}

/// A session's frames as a client sees them: live frames as they are,
/// replay batches unpacked in place.
struct Received {
  std::vector<v1::ExecFrame> messages;  // as they came
  std::vector<v1::ExecFrame> frames;    // with the batches unpacked

  void Add(const v1::ExecFrame& f) {
    messages.push_back(f);
    if (!f.has_replay()) {
      frames.push_back(f);
      return;
    }
    auto inner = exec::UnpackReplay(f.replay());
    ASSERT_TRUE(inner) << "a batch that does not unpack";
    frames.insert(frames.end(), inner->begin(), inner->end());
  }
  /// Reads until done() holds; false when the channel went quiet first.
  template <typename Done>
  bool ReadUntil(localclient::Channel& ch, Done done) {
    while (!done()) {
      auto m = ch.Msgs.RecvFor(20s);
      if (!m) return false;
      v1::ExecFrame f;
      if (!f.ParseFromString(*m)) return false;
      Add(f);
    }
    return true;
  }
  int outputs() const {
    int n = 0;
    for (const auto& f : frames) n += f.has_output();
    return n;
  }
  bool exited() const { return !frames.empty() && frames.back().has_exit(); }
};

std::string Config(TempDir& dir, const std::string& api, bool exec = true) {
  return dir.Write("config.toml", "log_level = \"debug\"\ndevice_id = \"dev-exec\"\ndevice_token = \"tok\"\n"
                                  "api_url = \"" + api + "\"\n[features]\nexec = " + (exec ? "true" : "false") + "\n");
}

TEST(ExecE2E, ASessionOutlivesItsClientAndAReturningClientGetsExactlyWhatItMissed) {
  testsupport::ClosedPort api;
  TempDir dir;
  AgentProcess agent({"--config", Config(dir, api.URL()), "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  const std::string go = dir.Join("go"), finished = dir.Join("finished");
  // Two frames while the first client watches, then three more (two
  // outputs and the exit) once it has gone.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "echo one; echo two >&2; while [ ! -e '" + go + "' ]; do sleep 0.05; done; echo three; echo four >&2; touch '" +
          finished + "'"};
  {
    auto client = localclient::Dial(dir.path(), "exec test");
    ASSERT_TRUE(client) << client.error().message() << agent.err();
    auto ch = (*client)->Open("exec-first");
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->Send(Start(argv, "s1")));
    Received got;
    ASSERT_TRUE(got.ReadUntil(**ch, [&] { return got.outputs() == 2; })) << agent.err();
    ASSERT_TRUE(got.messages.at(0).has_replay()) << "an attach starts with its replay";
    std::set<uint64_t> seqs;
    for (const auto& f : got.frames) seqs.insert(f.seq());
    EXPECT_EQ(seqs, (std::set<uint64_t>{0, 1}));
    // The client goes away without a word.
  }
  std::ofstream(go).put('\n');
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(finished); }, 20s));

  auto client = localclient::Dial(dir.path(), "exec test again");
  ASSERT_TRUE(client) << client.error().message();
  auto ch = (*client)->Open("exec-second");
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE((*ch)->Send(Start(argv, "s1", 1)));
  Received got;
  ASSERT_TRUE(got.ReadUntil(**ch, [&] { return got.exited(); })) << agent.err();
  ASSERT_TRUE(got.messages.at(0).has_replay());
  EXPECT_EQ(got.messages[0].replay().base_seq(), 2u);
  EXPECT_FALSE(got.messages[0].replay().full_resync());
  ASSERT_EQ(got.frames.size(), 3u);
  std::string out, err;
  for (size_t i = 0; i < got.frames.size(); ++i) {
    const auto& f = got.frames[i];
    EXPECT_EQ(f.seq(), 2 + i);
    if (f.has_output()) (f.output().stream() == v1::ExecOutput::STREAM_STDOUT ? out : err) += f.output().data();
  }
  EXPECT_EQ(out, "three\n");
  EXPECT_EQ(err, "four\n");
  EXPECT_EQ(got.frames.back().exit().code(), 0);
  EXPECT_TRUE(agent.Saw("msg=\"bg session reattached\"")) << agent.err();
}

TEST(ExecE2E, AnAssistantChatThroughTheBridgeRunsReportsAndStops) {
  testsupport::ClosedPort api;
  TempDir dir;
  AgentProcess agent({"--config", Config(dir, api.URL()), "run"},
                     {std::string("QUENLOR_CLAUDE_BRIDGE=") + QUENLOR_TESTDATA + "/chat-bridge.mjs"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(dir.path(), "exec chat test");
  ASSERT_TRUE(client) << client.error().message();
  auto ch = (*client)->Open("exec-chat");
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE((*ch)->Send(Start({"@claude-bridge"}, "chat-7")));
  bridgeproto::ContinuationTurn turn;
  turn.message = "hello";
  turn.cwd = dir.path();
  ASSERT_TRUE((*ch)->Send(Input(bridgeproto::ClaudeContinuationStart(turn) + "\n")));

  bridgeproto::LineReader lines;
  bridgeproto::ReplyAccumulator reply;
  std::optional<int> code;
  bool asked = false;
  while (!code) {
    auto m = (*ch)->Msgs.RecvFor(20s);
    ASSERT_TRUE(m) << agent.err();
    v1::ExecFrame f;
    ASSERT_TRUE(f.ParseFromString(*m));
    if (f.has_exit()) code = f.exit().code();
    if (!f.has_output() || f.output().stream() != v1::ExecOutput::STREAM_STDOUT) continue;
    for (const auto& line : lines.Feed(f.output().data())) {
      auto e = bridgeproto::DecodeEvent(line);
      if (!e) continue;
      if (e->kind == bridgeproto::EventKind::kPermission) {
        EXPECT_EQ(e->name, "Bash");
        EXPECT_EQ(e->input.value("command", ""), "ls");
        asked = true;
        ASSERT_TRUE((*ch)->Send(Input(bridgeproto::PermissionLine({.id = e->id, .allow = true, .always = false, .user_text = ""}) + "\n")));
      }
      reply.Add(*e);
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(reply.done());
  EXPECT_TRUE(reply.errors().empty());
  EXPECT_EQ(reply.reply(), "you said hello; session chat-7 and ran it");
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(agent.Saw("msg=\"bg session started\"")) << agent.err();
}

TEST(ExecE2E, WithExecSwitchedOffAStartIsRefused) {
  testsupport::ClosedPort api;
  TempDir dir;
  AgentProcess agent({"--config", Config(dir, api.URL(), false), "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(dir.path(), "exec off test");
  ASSERT_TRUE(client) << client.error().message();
  auto ch = (*client)->Open("exec-1");
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE((*ch)->Send(Start({"/bin/echo", "hi"})));
  auto m = (*ch)->Msgs.RecvFor(20s);
  ASSERT_TRUE(m) << agent.err();
  v1::ExecFrame f;
  ASSERT_TRUE(f.ParseFromString(*m));
  EXPECT_EQ(f.error().message(), "exec is disabled on this agent");
  EXPECT_TRUE(WaitUntil([&] { return (*ch)->Msgs.ended(); }));
}

TEST(ExecE2E, ARequestedFolderIsFoundThroughTheFilesRoot) {
  testsupport::ClosedPort api;
  TempDir dir, projects;
  std::filesystem::create_directories(projects.Join("app/src"));
  const std::string config =
      dir.Write("config.toml", "device_id = \"dev-exec\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
                                   "\"\n[files]\nroot = \"" + projects.path() + "\"\n");
  AgentProcess agent({"--config", config, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(dir.path(), "exec folder test");
  ASSERT_TRUE(client) << client.error().message();

  // The first frame of a start in the folder asked for.
  auto first = [&](const std::string& label, const std::string& cwd) {
    auto ch = (*client)->Open(label);
    EXPECT_TRUE(ch) << ch.error().message();
    if (!ch) return v1::ExecFrame();
    v1::ExecStart s;
    s.add_argv("/bin/sh");
    s.add_argv("-c");
    s.add_argv("pwd -P");
    s.set_cwd(cwd);
    EXPECT_TRUE((*ch)->Send(s.SerializeAsString()));
    Received got;
    EXPECT_TRUE(got.ReadUntil(**ch, [&] { return got.exited() || (!got.frames.empty() && got.frames.back().has_error()); }))
        << agent.err();
    for (const auto& f : got.frames)
      if (f.has_output() || f.has_error()) return f;
    return v1::ExecFrame();
  };
  const std::string real = std::filesystem::canonical(projects.path()).string();
  EXPECT_EQ(first("exec-in", "/app/src").output().data(), real + "/app/src\n");
  EXPECT_EQ(first("exec-missing", "/app/nope").error().message(), "the folder /app/nope doesn't exist on this computer");
  // A view path never climbs above the root, and the files service's own
  // refusals reach the client as they are.
  EXPECT_EQ(first("exec-up", "/../..").output().data(), real + "\n");
  EXPECT_EQ(first("exec-bad", "/a\nb").error().message(),
            "files: invalid request: the path holds a NUL, newline or carriage return");
}

/// The output a session's channel gets until stdout ends with `until`.
std::string OutputUntil(localclient::Channel& ch, const std::string& until) {
  Received got;
  std::string out;
  got.ReadUntil(ch, [&] {
    out.clear();
    for (const auto& f : got.frames)
      if (f.has_output() && f.output().stream() == v1::ExecOutput::STREAM_STDOUT) out += f.output().data();
    return out.ends_with(until) || got.exited();
  });
  return out;
}

/// Starts session id, which writes `bytes` zero bytes, then touches mark and
/// reads its input; once it answered, its channel is closed and it runs on
/// without a client.
void StartLeft(localclient::Client& client, AgentProcess& agent, const std::string& id, long bytes,
               const std::string& mark) {
  auto ch = client.Open("exec-" + id);
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE((*ch)->Send(
      Start({"/bin/sh", "-c", "head -c " + std::to_string(bytes) + " /dev/zero; touch '" + mark + "'; exec cat"}, id)));
  Received first;
  ASSERT_TRUE(first.ReadUntil(**ch, [&] { return !first.messages.empty(); })) << agent.err();
  (*ch)->Close();
}

TEST(ExecE2E, RunningSessionsShareOneReplayBudget) {
  testsupport::ClosedPort api;
  TempDir dir;
  AgentProcess agent({"--config", Config(dir, api.URL()), "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(dir.path(), "replay budget test");
  ASSERT_TRUE(client) << client.error().message() << agent.err();
  // Nine sessions write 9 MiB each and stay: more than one session's
  // 8 MiB apiece would come to 72 MiB.
  constexpr int kSessions = 9;
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        StartLeft(**client, agent, "fill-" + std::to_string(i), 9437184, dir.Join("written-" + std::to_string(i))));
  }
  for (int i = 0; i < kSessions; ++i)
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.Join("written-" + std::to_string(i))); }, 60s));

  // What each still holds, from a full replay; the echo of a line ends it.
  uint64_t held = 0;
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    auto ch = (*client)->Open("exec-back-" + std::to_string(i));
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->Send(Start({"cat"}, "fill-" + std::to_string(i))));
    ASSERT_TRUE((*ch)->Send(Input("replayed\n")));
    const std::string out = OutputUntil(**ch, "replayed\n");
    ASSERT_TRUE(out.ends_with("replayed\n")) << agent.err();
    EXPECT_GT(out.size(), 1u << 20) << "a session kept almost nothing";
    held += out.size() - std::string("replayed\n").size();
    v1::ExecInput end;
    end.set_close(true);
    ASSERT_TRUE((*ch)->Send(end.SerializeAsString()));
    (*ch)->Close();
  }
  EXPECT_LE(held, 64u << 20) << "nine running sessions hold more than the shared 64 MiB";
}

/// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when missing.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

/// Line n of a session's output: its number and a digest, so that any run
/// of lines can be checked to be whole, in order and the session's own.
std::string OutputLine(int session, long n) {
  return std::to_string(n) + " " + base::HexEncode(base::Sha256(std::to_string(session) + ":" + std::to_string(n))) +
         "\n";
}

/// The agent and a local client of it; the agent's freed memory goes back to
/// the allocator at once, so that its resident size follows what it holds.
struct Measured {
  testsupport::ClosedPort api;
  TempDir dir;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<localclient::Client> client;

  /// Starts the agent and dials it as `name`.
  void Up(const std::string& name) {
    std::string asan = base::Getenv("ASAN_OPTIONS");
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0";
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", Config(dir, api.URL()), "run"},
                                           std::vector<std::string>{"ASAN_OPTIONS=" + asan});
    ASSERT_TRUE(agent->Saw("msg=\"local client socket listening\"")) << agent->err();
    auto c = localclient::Dial(dir.path(), name);
    ASSERT_TRUE(c) << c.error().message() << agent->err();
    client = std::move(*c);
  }
};

TEST(ExecE2E, ManySessionsFloodingTogetherTakeNoMoreMemoryThanTheirBudget) {
  Measured m;
  ASSERT_NO_FATAL_FAILURE(m.Up("many sessions test"));
  const pid_t pid = m.agent->proc().pid();
  const long idle = StatusKb(pid, "VmRSS");
  // Forty sessions, one after the other, write 12 MB each and stay: the
  // first ones fill their buffers while few others run and are cut to their
  // share as more start.
  constexpr int kSessions = 40;
  for (int i = 0; i < kSessions; ++i) {
    const std::string mark = m.dir.Join("written-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(StartLeft(*m.client, *m.agent, "many-" + std::to_string(i), 12000000, mark));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(mark); }, 60s));
  }
  const long flooded = StatusKb(pid, "VmRSS");
  ASSERT_GT(idle, 0);
  // The frames take the shared 64 MiB; the rest is what forty sessions cost
  // with no output at all (their tasks), and the allocator's own. Memory
  // that kept what each session once held would come to twice that.
  EXPECT_LT(flooded - idle, 128l << 10) << "forty sessions' output took " << (flooded - idle) / 1024
                                        << " MiB beyond the " << idle / 1024 << " MiB before";
  // They still keep their share.
  auto back = m.client->Open("exec-many-back");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE((*back)->Send(Start({"cat"}, "many-0")));
  ASSERT_TRUE((*back)->Send(Input("replayed\n")));
  EXPECT_GT(OutputUntil(**back, "replayed\n").size(), 1u << 20) << "the first session kept almost nothing";
}

TEST(ExecE2E, ReplaysOfRunningSessionsAtOnceHoldLittleAndLoseNothing) {
  Measured m;
  ASSERT_NO_FATAL_FAILURE(m.Up("replay flood test"));
  AgentProcess& agent = *m.agent;
  TempDir& dir = m.dir;
  auto* client = &m.client;
  // Ten sessions write 12 MB each and stay; together they keep the 64 MiB
  // that running sessions share.
  constexpr int kSessions = 10;
  constexpr long kLines = 12'000'000 / 74;
  for (int i = 0; i < kSessions; ++i) {
    auto ch = (*client)->Open("exec-fill-" + std::to_string(i));
    ASSERT_TRUE(ch) << ch.error().message();
    const std::string mark = dir.Join("written-" + std::to_string(i));
    const std::string script = "import hashlib, sys\nout = sys.stdout\nfor n in range(" + std::to_string(kLines) +
                               "):\n  out.write('%d %s\\n' % (n, hashlib.sha256(b'" + std::to_string(i) +
                               ":%d' % n).hexdigest()))\n";
    ASSERT_TRUE((*ch)->Send(Start({"/bin/sh", "-c", "python3 -c \"$0\"; touch '" + mark + "'; exec cat", script},
                                  "flood-" + std::to_string(i))));
    Received first;
    ASSERT_TRUE(first.ReadUntil(**ch, [&] { return !first.messages.empty(); })) << agent.err();
    (*ch)->Close();  // the session runs on without a client
  }
  for (int i = 0; i < kSessions; ++i)
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.Join("written-" + std::to_string(i))); }, 120s));

  // Every session replayed at once, in full; what the agent holds for that
  // beyond what it held before is measured at its peak.
  const pid_t pid = agent.proc().pid();
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // the peak starts again from now
  const long before = StatusKb(pid, "VmRSS");
  // Each replay read as it comes, on a reader of its own, so that what the
  // agent holds is the replays' own doing, not output waiting for a reader.
  struct Back {
    std::shared_ptr<localclient::Channel> ch;
    Received got;
    std::string out;
    bool whole = false;
  };
  std::vector<Back> back(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    auto ch = (*client)->Open("exec-back-" + std::to_string(i));
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->Send(Start({"cat"}, "flood-" + std::to_string(i))));
    ASSERT_TRUE((*ch)->Send(Input("replayed\n")));  // echoed after the replay
    back[i].ch = std::move(*ch);
  }
  std::vector<std::thread> readers;
  for (auto& b : back) {
    readers.emplace_back([&b] {
      size_t taken = 0;
      b.whole = b.got.ReadUntil(*b.ch, [&] {
        for (; taken < b.got.frames.size(); ++taken)
          if (b.got.frames[taken].has_output()) b.out += b.got.frames[taken].output().data();
        return b.out.ends_with("replayed\n");
      });
    });
  }
  for (auto& r : readers) r.join();
  const long peak = StatusKb(pid, "VmHWM");
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    auto& [ch, got, out, whole] = back[i];
    ASSERT_TRUE(whole) << agent.err();
    ASSERT_TRUE(got.messages.at(0).has_replay());
    EXPECT_TRUE(got.messages[0].replay().full_resync());
    for (size_t k = 1; k < got.frames.size(); ++k) ASSERT_EQ(got.frames[k].seq(), got.frames[k - 1].seq() + 1);
    // Whole lines from some line to the session's last, then the echo.
    out.resize(out.size() - std::string("replayed\n").size());
    EXPECT_GT(out.size(), 1u << 20) << "a session kept almost nothing";
    const size_t cut = out.find('\n') + 1;  // the oldest frame may begin inside a line
    long n = std::atol(out.c_str() + cut);
    for (size_t at = cut; at < out.size(); ++n) {
      const std::string want = OutputLine(i, n);
      ASSERT_EQ(out.compare(at, want.size(), want), 0) << "line " << n << " at " << at;
      at += want.size();
    }
    EXPECT_EQ(n, kLines) << "the replay ends with the session's last line";
    v1::ExecInput end;
    end.set_close(true);
    ASSERT_TRUE(ch->Send(end.SerializeAsString()));
    ch->Close();
  }
  ASSERT_GT(before, 0);
  // A replay held whole, as the sessions keep it, would cost at least
  // another 64 MiB.
  EXPECT_LT(peak - before, 64l << 10) << "replaying ten sessions at once took " << (peak - before) / 1024
                                      << " MiB beyond the " << before / 1024 << " MiB before";
}

/// The agent started while our soft limit on descriptors is 1024 (the
/// customary default), which it inherits.
std::unique_ptr<AgentProcess> StartWithLowLimit(const std::vector<std::string>& args) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
  ::setrlimit(RLIMIT_NOFILE, &low);
  auto agent = std::make_unique<AgentProcess>(args);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return agent;
}

/// "Max open files" of /proc/<pid>/limits: {soft, hard}.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream in(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(ExecE2E, ThousandsOfIdleConnectionsToTheMCPProxyStarveNothing) {
  testsupport::ClosedPort api;
  TempDir dir;
  auto agent = StartWithLowLimit({"--config", Config(dir, api.URL()), "run"});
  ASSERT_TRUE(agent->Saw("msg=\"local client socket listening\"")) << agent->err();
  auto [soft, hard] = OpenFileLimits(agent->proc().pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard) << "the agent kept the soft limit it was started with";

  // The proxy the agent's children are given, and its secret.
  auto client = localclient::Dial(dir.path(), "proxy flood test");
  ASSERT_TRUE(client) << client.error().message() << agent->err();
  auto ch = (*client)->Open("exec-env");
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE((*ch)->Send(Start({"/bin/sh", "-c", "echo \"$QUENLOR_MCP_PROXY_URL $QUENLOR_MCP_PROXY_TOKEN\""})));
  const std::string env = OutputUntil(**ch, "\n");
  const size_t colon = env.rfind(':', env.find(' ')), space = env.find(' ');
  ASSERT_TRUE(env.starts_with("http://127.0.0.1:") && colon != std::string::npos && space != std::string::npos) << env;
  const uint16_t port = static_cast<uint16_t>(std::stoi(env.substr(colon + 1, space - colon - 1)));
  const std::string token = std::string(base::TrimSpace(env.substr(space + 1)));
  ASSERT_EQ(token.size(), 64u);

  // 1,100 connections that never say a word: more than the agent could
  // hold under the limit it was started with.
  std::vector<base::Fd> idle;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < 1100; ++i) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid()) << "the test itself ran out of descriptors";
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    idle.push_back(std::move(fd));
  }

  // The local socket, exec and the proxy itself still serve.
  auto again = localclient::Dial(dir.path(), "after the flood");
  ASSERT_TRUE(again) << again.error().message() << agent->err();
  auto ch2 = (*again)->Open("exec-after");
  ASSERT_TRUE(ch2) << ch2.error().message();
  ASSERT_TRUE((*ch2)->Send(Start({"/bin/echo", "still here"})));
  EXPECT_EQ(OutputUntil(**ch2, "still here\n"), "still here\n") << agent->err();
  httpc::Client http;
  auto res = http.Do({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp/nobody",
                      .headers = {{"X-Quenlor-Proxy-Token", token}}});
  ASSERT_TRUE(res) << res.error().message() << agent->err();
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(agent->alive());
}

}  // namespace
}  // namespace quenlor::cmd
