// The running agent program answers a local client's voice calls: the status
// of a voice folder laid out as a set-up leaves it (with the test stand-in
// of the speech engine), speech fetched in parts, listening sessions (one of
// real speech made with espeak-ng and sox), the removal of what the set-up
// put there, a managed cloud computer, a worker that dies mid-call, and the
// set-up itself from loopback stand-ins of the npm registry and the packs'
// release page.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/voice/standins.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStandIn = std::string(QUENLOR_TESTDATA) + "/../../../internal/voice/testdata/sherpa-onnx-node";

struct VoiceAnswer {
  nlohmann::json json;
  std::string audio, error;
};

// The voice folder as a complete set-up leaves it; the model files are
// small stand-ins that only the stand-in engine reads.
void LayInstalled(const testsupport::TempDir& voice) {
  voice.Write("package.json", "{\"name\":\"quenlor-voice\",\"private\":true}\n");
  voice.Write("installed.json", "{\"version\":1}\n");
  for (const char* f : {"model.onnx", "voices.bin", "LICENSE"}) voice.Write(std::string("kokoro/") + f, "x");
  std::string tokens = " 0\n";
  int n = 1;
  for (const char* s : {"h", "ə", "l", "ˈ", "O", "w", "ɜ", "ɹ", "d", "a", "e", "i", "o", "u", "n", "g", "s", "t", ".",
                        ",", "!", "?"})
    tokens += std::string(s) + " " + std::to_string(n++) + "\n";
  voice.Write("kokoro/tokens.txt", tokens);
  voice.Write("kokoro/lexicon-us-en.txt", "hello h ə l ˈO\nworld w ˈɜ ɹ l d\nagain ə g ˈe n\n");
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
    voice.Write(std::string("parakeet/") + f, "x");
  fs::create_directories(voice.Join("node_modules"));
  fs::create_symlink(fs::canonical(kStandIn), voice.Join("node_modules/sherpa-onnx-node"));
}

// The number of running node processes whose command line names the folder.
int WorkersIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile has no command line left to read.
    auto cmdline = base::ReadFile((e.path() / "cmdline").string());
    n += cmdline && cmdline->find(dir + "/helper/helper.mjs") != std::string::npos;
  }
  return n;
}

// Signed 16-bit little-endian samples: the stand-in's text for them.
std::string Heard(const std::string& pcm, int rate) {
  long long sum = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2)
    sum += static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8));
  return "heard " + std::to_string(pcm.size() / 2) + " samples at " + std::to_string(rate) + " Hz, sum " +
         std::to_string(sum);
}

class VoiceE2E : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env = {}) {
    cfg_.Write("config.toml", AgentConfig("dev-voice", api_.URL(), root_.path()));
    env.push_back("QUENLOR_VOICE_DIR=" + voice_.path());
    env.push_back("SHERPA_STANDIN_CRASH=" + crash_);
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfg_.path(), env, "voice test", false, agent_, client_));
  }
  VoiceAnswer Call(const std::string& op, const nlohmann::json& body = nlohmann::json::object(),
                   const std::string& audio = "") {
    v1::CtlRequest r;
    r.mutable_voice_call()->set_op(op);
    r.mutable_voice_call()->set_json(body.dump());
    r.mutable_voice_call()->set_audio(audio);
    auto a = client_->Call(r);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    if (!a) return {};
    EXPECT_EQ(a->body_case(), v1::CtlResponse::kVoiceResult) << a->ShortDebugString();
    const auto& v = a->voice_result();
    auto j = base::ParseJSON(v.json());
    return {j.value_or(nlohmann::json()), v.audio(), v.error()};
  }
  // The final text of a session sent in chunks of at most chunk bytes.
  VoiceAnswer Listen(const std::string& session, const std::string& pcm, size_t chunk, int rate) {
    VoiceAnswer a;
    for (size_t at = 0; at < pcm.size(); at += chunk) {
      const bool last = at + chunk >= pcm.size();
      a = Call("listen", {{"session", session}, {"sampleRate", rate}, {"final", last}}, pcm.substr(at, chunk));
      if (!a.error.empty() || last) break;
      EXPECT_EQ(a.json, nlohmann::json({{"text", ""}}));
    }
    return a;
  }

  testsupport::ClosedPort api_;
  testsupport::TempDir cfg_, root_, voice_;
  const std::string crash_ = cfg_.Join("crash-next");
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(VoiceE2E, StatusSpeechInPartsAndListening) {
  LayInstalled(voice_);
  ASSERT_NO_FATAL_FAILURE(Start());

  auto st = Call("status");
  ASSERT_EQ(st.error, "");
  EXPECT_EQ(st.json["state"], "ready");
  EXPECT_EQ(st.json["downloadMB"], 838);
  std::vector<std::string> ids;
  for (const auto& v : st.json["voices"]) ids.push_back(v["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"af_heart", "af_bella", "af_nicole", "am_michael", "am_fenrir", "am_puck"}));

  // A tap too short to be speech is answered without a worker.
  auto tap = Call("listen", {{"session", "tap"}, {"final", true}}, std::string(6399, '\1'));
  EXPECT_EQ(tap.error, "");
  EXPECT_EQ(tap.json, nlohmann::json({{"text", ""}}));
  EXPECT_EQ(WorkersIn(voice_.path()), 0);

  // Speech long enough for three parts.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "Hello world, hello again. ";
  auto start = Call("speak_start", {{"text", text}, {"voice", "am_puck"}});
  ASSERT_EQ(start.error, "");
  const std::string id = start.json["id"];
  const size_t size = start.json["size"];
  ASSERT_GT(size, 2 * 49152u);
  EXPECT_EQ(WorkersIn(voice_.path()), 1);
  std::string wav;
  for (bool done = false; !done;) {
    auto part = Call("speak_part", {{"id", id}, {"offset", wav.size()}});
    ASSERT_EQ(part.error, "");
    done = part.json["done"];
    if (!done) {
      EXPECT_EQ(part.audio.size(), 49152u);
    }
    wav += part.audio;
  }
  EXPECT_EQ(wav.size(), size);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Call("speak_part", {{"id", id}, {"offset", 0}}).error, "that speech is gone; ask for it again");
  // The whole file in one answer is the same speech.
  auto whole = Call("speak", {{"text", text}, {"voice", "am_puck"}});
  ASSERT_EQ(whole.error, "");
  EXPECT_EQ(whole.json, nlohmann::json::object());
  EXPECT_TRUE(whole.audio == wav);

  // A session of several chunks, its samples passed on intact.
  std::string pcm;
  for (int i = 0; i < 9600; ++i) {
    const int16_t v = static_cast<int16_t>((i * 37) % 20000 - 10000);
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  auto heard = Listen("s1", pcm, 6400, 16000);
  ASSERT_EQ(heard.error, "");
  EXPECT_EQ(heard.json["text"], Heard(pcm, 16000));
  for (const auto& name : base::ListNames(voice_.path()).value_or(std::vector<std::string>{}))
    EXPECT_FALSE(name.starts_with("in-") || name.starts_with("out-")) << name << " left behind";

  // A warm-up answers at once and the worker loads in the background.
  auto warm = Call("warm", {{"what", "stt"}});
  EXPECT_EQ(warm.error, "");
  EXPECT_EQ(warm.json, nlohmann::json::object());
  EXPECT_EQ(WorkersIn(voice_.path()), 1) << "the same worker";
}

TEST_F(VoiceE2E, ListeningToRealSpeech) {
  LayInstalled(voice_);
  // Real speech: espeak-ng's voice, made 16 kHz 16-bit signed mono by sox.
  const std::string wav = cfg_.Join("hello.wav"), raw = cfg_.Join("hello.raw");
  base::Command espeak, sox;
  espeak.program = "espeak-ng";
  espeak.args = {"-w", wav, "hello from the computer"};
  sox.program = "sox";
  sox.args = {wav, "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", raw};
  auto say = base::RunCapture(espeak, 60s);
  ASSERT_TRUE(say && say->status.ok()) << (say ? say->err : say.error().message());
  auto conv = base::RunCapture(sox, 60s);
  ASSERT_TRUE(conv && conv->status.ok()) << (conv ? conv->err : conv.error().message());
  const std::string pcm = base::ReadFile(raw).value_or("");
  ASSERT_GT(pcm.size(), 16000u) << "half a second at least";

  ASSERT_NO_FATAL_FAILURE(Start());
  auto heard = Listen("real", pcm, 32000, 16000);
  ASSERT_EQ(heard.error, "");
  EXPECT_EQ(heard.json["text"], Heard(pcm, 16000));
}

TEST_F(VoiceE2E, RemoveTakesOnlyWhatTheSetUpPutThere) {
  LayInstalled(voice_);
  voice_.Write("my-notes.txt", "mine");
  voice_.Write(".kokoro.partial/model.onnx", "half");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("speak", {{"text", "hello"}}).error, "");  // leaves helper/ and a running worker
  ASSERT_TRUE(fs::exists(voice_.Join("helper/helper.mjs")));

  auto rm = Call("remove");
  ASSERT_EQ(rm.error, "");
  EXPECT_EQ(rm.json["state"], "not_installed");
  EXPECT_EQ(base::ListNames(voice_.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"my-notes.txt"});
  EXPECT_TRUE(fs::exists(kStandIn + "/package.json")) << "the engine's link went, not what it pointed at";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return WorkersIn(voice_.path()) == 0; }));
  EXPECT_EQ(Call("speak", {{"text", "hello"}}).error, "computer speech isn't set up on this computer yet");
}

// The packs of the set-up stand-ins, with a tokens table and a lexicon that
// the stand-in engine can speak with.
std::string SpeakablePack(const voice::ModelPack& pack) {
  auto entries = voice::standins::PackEntries(pack);
  for (auto& e : entries) {
    if (e.name.ends_with("/tokens.txt")) e.content = " 0\nh 1\n\u0259 2\nl 3\n\u02c8 4\nO 5\nw 6\n\u025c 7\n\u0279 8\nd 9\n. 10\n";
    if (e.name.ends_with("/lexicon-us-en.txt")) e.content = "hello h \u0259 l \u02c8 O\nworld w \u02c8 \u025c \u0279 l d\n";
  }
  return voice::standins::MakeArchive(entries);
}

TEST_F(VoiceE2E, TheSetUpFromTheStandInsEndsReadyToSpeak) {
  voice::standins::FileServer server;
  ASSERT_TRUE(server.ok());
  std::vector<voice::standins::PackOverride> packs;
  for (const auto& p : voice::Packs()) packs.push_back(voice::standins::ServePack(server, p.name, SpeakablePack(p)));
  const std::string packs_file = cfg_.Join("packs.json");
  ASSERT_TRUE(voice::standins::WritePacksFile(packs_file, packs));
  auto registry = voice::standins::NpmRegistry::Start(kStandIn);
  ASSERT_TRUE(registry) << registry.error().message();
  ASSERT_NO_FATAL_FAILURE(Start({"QUENLOR_VOICE_PACKS=" + packs_file, "npm_config_registry=" + (*registry)->URL(),
                                 "npm_config_cache=" + cfg_.Join("npm-cache")}));

  auto before = Call("status");
  EXPECT_EQ(before.json["state"], "not_installed") << before.json.dump();
  auto started = Call("install");
  ASSERT_EQ(started.error, "");
  EXPECT_EQ(started.json["state"], "installing") << started.json.dump();
  EXPECT_EQ(Call("remove").error, "still downloading \u2014 try again when it finishes");
  std::set<std::string> steps;
  nlohmann::json st;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        st = Call("status").json;
        if (st["state"] == "installing" && st.contains("step")) steps.insert(st["step"].get<std::string>());
        return st["state"] != "installing";
      },
      120s));
  ASSERT_EQ(st["state"], "ready") << st.dump() << agent_->err();
  EXPECT_TRUE(fs::exists(voice_.Join("node_modules/sherpa-onnx-node/package.json")));
  EXPECT_TRUE(base::ParseJSON(base::ReadFile(voice_.Join("installed.json")).value_or("")).value_or(nullptr) ==
              nlohmann::json({{"version", 1}}));
  for (const auto& step : steps)
    EXPECT_TRUE(std::set<std::string>({"Starting", "Getting the speech engine", "Getting the voice",
                                       "Getting the listening model"})
                    .count(step))
        << step;
  EXPECT_TRUE(agent_->Saw("msg=\"voice installed\"")) << agent_->err();

  // The installed stand-in engine speaks.
  auto spoken = Call("speak", {{"text", "Hello world."}});
  ASSERT_EQ(spoken.error, "");
  ASSERT_GT(spoken.audio.size(), 44u);
  EXPECT_EQ(spoken.audio.substr(0, 4), "RIFF");
}

// A pack download that stalls ends the set-up in an error the status shows;
// the partial work is gone, and a removal afterwards works.
TEST_F(VoiceE2E, AStalledDownloadEndsInAnErrorAndRemoveStillWorks) {
  voice::standins::FileServer server;
  ASSERT_TRUE(server.ok());
  std::vector<voice::standins::PackOverride> packs;
  for (const auto& p : voice::Packs()) packs.push_back(voice::standins::ServePack(server, p.name, SpeakablePack(p)));
  server.Stall("/kokoro.tar.bz2", SpeakablePack(voice::Packs()[0]), 100);
  const std::string packs_file = cfg_.Join("packs.json");
  ASSERT_TRUE(voice::standins::WritePacksFile(packs_file, packs));
  auto registry = voice::standins::NpmRegistry::Start(kStandIn);
  ASSERT_TRUE(registry) << registry.error().message();
  ASSERT_NO_FATAL_FAILURE(Start({"QUENLOR_VOICE_PACKS=" + packs_file, "npm_config_registry=" + (*registry)->URL(),
                                 "npm_config_cache=" + cfg_.Join("npm-cache"), "QUENLOR_VOICE_STALL_SECONDS=1"}));
  ASSERT_EQ(Call("install").error, "");
  nlohmann::json st;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        st = Call("status").json;
        return st["state"] != "installing";
      },
      120s));
  ASSERT_EQ(st["state"], "error") << st.dump();
  EXPECT_TRUE(st["error"].get<std::string>().starts_with("download kokoro: ")) << st.dump();
  EXPECT_FALSE(fs::exists(voice_.Join(".kokoro.partial")));
  EXPECT_FALSE(fs::exists(voice_.Join("installed.json")));
  auto rm = Call("remove");
  ASSERT_EQ(rm.error, "");
  EXPECT_EQ(rm.json["state"], "not_installed");
  EXPECT_FALSE(fs::exists(voice_.Join("node_modules")));
}

TEST_F(VoiceE2E, ListeningNeedsTheSetUpAndAFloodOfSessionsIsBounded) {
  // Freed memory goes back to the allocator at once, so that the resident
  // size follows what the agent holds.
  std::string asan = base::Getenv("ASAN_OPTIONS");
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0";
  ASSERT_NO_FATAL_FAILURE(Start({"ASAN_OPTIONS=" + asan}));
  // Nothing set up: no audio is taken at all.
  const std::string chunk(3'600'000, '\1');
  for (bool final : {false, true}) {
    auto r = Call("listen", {{"session", "early"}, {"final", final}}, chunk);
    EXPECT_EQ(r.error, "computer speech isn't set up on this computer yet");
  }

  // Set up: a flood of 150 sessions of 3.6 MB each. Those beyond what the
  // sessions may hold together are refused, and the agent does not grow by
  // what they sent.
  LayInstalled(voice_);
  const pid_t pid = agent_->proc().pid();
  auto rss_kb = [&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0l;
  };
  const long before = rss_kb();
  int taken = 0;
  std::map<std::string, int> refusals;
  for (int i = 0; i < 150; ++i) {
    auto r = Call("listen", {{"session", "s" + std::to_string(i)}}, chunk);
    if (r.error.empty()) {
      ++taken;
    } else {
      ++refusals[r.error];
    }
  }
  EXPECT_LT(rss_kb() - before, 64l << 10) << "the agent grew by " << (rss_kb() - before) / 1024 << " MiB";
  EXPECT_EQ(taken, 4) << "four sessions of 3.6 MB fit in the 15.36 MB all sessions hold";
  EXPECT_EQ(refusals, (std::map<std::string, int>{
                          {"too much audio is waiting to be written down; try again in a moment", 146}}));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Call("listen", {{"session", "s" + std::to_string(i)}, {"final", true}}).json["text"],
              Heard(chunk, 16000));
  // Emptied, the sessions take audio again; more sessions than their
  // number are refused however small.
  for (int i = 0; i < 150; ++i) {
    auto r = Call("listen", {{"session", "small" + std::to_string(i)}}, chunk.substr(0, 1000));
    if (i < 8) {
      EXPECT_EQ(r.error, "") << i;
    } else {
      EXPECT_EQ(r.error, "too many listening sessions at once; finish one and try again") << i;
    }
  }
}

TEST_F(VoiceE2E, ACloudComputerHasNoSpeech) {
  LayInstalled(voice_);
  ASSERT_NO_FATAL_FAILURE(Start({"QUENLOR_MANAGED=1"}));
  const nlohmann::json cloud = {{"state", "unavailable"}, {"reason", "cloud"}, {"downloadMB", 838}};
  EXPECT_EQ(Call("status").json, cloud);
  EXPECT_EQ(Call("install").json, cloud);
  EXPECT_EQ(Call("speak", {{"text", "hello"}}).error, "computer speech isn't available on cloud computers");
  EXPECT_EQ(WorkersIn(voice_.path()), 0);
}

TEST_F(VoiceE2E, AWorkerThatDiesMidCallIsReplaced) {
  LayInstalled(voice_);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("speak", {{"text", "hello"}}).error, "");
  cfg_.Write("crash-next", "");  // the stand-in engine kills its worker at the next synthesis
  EXPECT_EQ(Call("speak", {{"text", "hello world"}}).error, "the voice helper stopped");
  EXPECT_FALSE(fs::exists(crash_));
  auto again = Call("speak", {{"text", "hello world"}});
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.audio.substr(0, 4), "RIFF");
  EXPECT_TRUE(agent_->Saw("msg=\"voice helper exited\"")) << agent_->err();
  size_t starts = 0;
  for (size_t at = 0; (at = agent_->err().find("msg=\"voice helper started\"", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 2u);
}

}  // namespace
}  // namespace quenlor::cmd
