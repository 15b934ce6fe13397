#include "agent/internal/ctl/ctl.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>
#include <map>
#include <set>

#include "agent/internal/peer/fake_channel_test.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using peer::testing::RecordingHandler;
using testsupport::WaitUntil;

core::Features AllOff() {
  core::Features f;
  f.Terminal = f.Files = f.Forward = f.Emulator = f.Devices = f.Git = f.Exec = f.Publish = f.Integrations = false;
  return f;
}

/// A "ctl" channel bound to a control object made as the daemon makes it.
struct Harness {
  explicit Harness(Deps deps = {}, bool withOpener = true) {
    log = std::make_shared<RecordingHandler>();
    ch = std::make_shared<FakeChannel>("ctl");
    opener = std::make_shared<FakeOpener>();
    ctl = ServeCtl(ch, deps, withOpener ? opener : nullptr, base::Logger(log), nullptr);
  }

  // Channels end by closing, which drops the callbacks that keep the
  // control object alive.
  ~Harness() { (void)ch->Close(); }

  void Send(const v1::CtlRequest& req) { ch->Deliver(req.SerializeAsString()); }

  std::vector<v1::CtlResponse> Answers() const {
    std::vector<v1::CtlResponse> out;
    for (auto& m : ch->Sent()) {
      v1::CtlResponse r;
      EXPECT_TRUE(r.ParseFromString(m));
      out.push_back(r);
    }
    return out;
  }
  /// Waits for the nth answer (0-based) and returns it.
  v1::CtlResponse Answer(size_t n = 0) const {
    EXPECT_TRUE(WaitUntil([&] { return ch->SentCount() > n; }));
    auto all = Answers();
    return all.size() > n ? all[n] : v1::CtlResponse();
  }

  std::shared_ptr<RecordingHandler> log;
  std::shared_ptr<FakeChannel> ch;
  std::shared_ptr<FakeOpener> opener;
  std::shared_ptr<Ctl> ctl;
};

v1::CtlRequest Ping(uint64_t id) {
  v1::CtlRequest r;
  r.set_req_id(id);
  r.mutable_ping();
  return r;
}

void ExpectError(const v1::CtlResponse& r, uint64_t id, int code, std::string_view msg) {
  EXPECT_EQ(r.req_id(), id);
  ASSERT_EQ(r.body_case(), v1::CtlResponse::kError) << r.ShortDebugString();
  EXPECT_EQ(static_cast<int>(r.error().code()), code);
  EXPECT_EQ(r.error().message(), msg);
}

TEST(Ctl, BadInputIsDroppedOrAnsweredAsUnknown) {
  Harness h;
  h.ch->Deliver("\xff\xff\xff\xff");  // not a protocol message: dropped
  h.ch->Deliver(std::string("\x0a\x05", 2));  // truncated field: dropped
  EXPECT_EQ(h.ch->SentCount(), 0u);
  EXPECT_TRUE(h.log->Has(base::Level::Warn, "undecodable ctl request"));

  v1::CtlRequest onlyId;
  onlyId.set_req_id(41);
  h.Send(onlyId);
  // A body field this agent does not know (field 900) is an unknown field.
  h.ch->Deliver(onlyId.SerializeAsString() + std::string("\xa2\x38\x00", 3));
  h.Send(Ping(42));

  auto a = h.Answers();
  ASSERT_EQ(a.size(), 3u);
  ExpectError(a[0], 41, kCodeInvalidArgument, "empty or unknown request body");
  ExpectError(a[1], 41, kCodeInvalidArgument, "empty or unknown request body");
  EXPECT_EQ(a[2].req_id(), 42u);
  EXPECT_EQ(a[2].body_case(), v1::CtlResponse::kOk);
}

// The group of every request kind, and what an agent without the group's
// service answers.
std::map<std::string, std::string> KindGroups() {
  std::map<std::string, std::string> g;
  auto put = [&](std::string group, std::initializer_list<const char*> kinds) {
    for (auto k : kinds) g[k] = group;
  };
  put("terminal", {"terminal_create", "terminal_attach", "terminal_list", "terminal_kill", "terminal_resize",
                   "terminal_detach", "terminal_search", "terminal_open_on_computer", "herdr_action"});
  put("files", {"files_list", "files_stat", "files_read", "files_mkdir", "files_write", "files_remove",
                "hosting_detect", "hosting_deploy", "project_detect", "project_targets", "app_ids_detect",
                "native_modules_scan", "dev_command_detect", "offline_export_start", "offline_export_status",
                "offline_stale_check"});
  put("emulator", {"emulator_list", "emulator_start", "emulator_stop", "emulator_list_avds", "emulator_os_list",
                   "emulator_os_download", "emulator_os_progress", "emulator_input", "emulator_key"});
  put("devices", {"physical_device_list"});
  put("git", {"git_status", "git_log", "git_branches", "git_diff", "git_init", "git_remote_list", "git_remote_add",
              "git_remote_remove", "git_add", "git_commit_create", "git_fetch", "git_pull", "git_push",
              "github_repo_create", "github_auth_status", "github_auth_token", "git_auth_device_start",
              "git_auth_device_finish", "git_auth_logout", "git_commit_files", "git_checkout", "git_branch_delete",
              "git_unstage", "git_discard", "git_sync_start", "git_sync_status", "git_worktree_add",
              "git_worktree_list", "git_worktree_remove", "git_ensure_ready", "git_merge_to_base",
              "git_merge_continue", "git_merge_abort", "git_resolve_conflict", "git_incoming", "git_merge_sync_ref",
              "git_line_stats", "git_revert_commit", "git_restore_version"});
  put("publish", {"publish_credential_set", "publish_credential_delete", "publish_credential_status",
                  "publish_credential_validate", "publish_apple_app_status", "publish_apple_prepare",
                  "publish_google_prepare", "publish_google_upload", "publish_google_app_status",
                  "publish_metadata_get", "publish_metadata_set", "publish_metadata_push", "publish_icon_check",
                  "publish_preflight", "publish_submit", "publish_app_add", "publish_app_remove", "publish_app_list",
                  "publish_review_status", "publish_rollout", "publish_apple_setup_check", "publish_apple_sign_in",
                  "publish_apple_setup", "publish_apple_keys", "publish_test_flight", "publish_app_store"});
  put("integrations", {"set_integration_credential", "list_integrations", "delete_integration", "test_integration",
                       "set_mcp_trust", "remove_mcp_trust", "get_mcp_trust", "get_global_mcp", "set_global_mcp",
                       "mcp_oauth_start", "mcp_oauth_complete", "cli_login_status", "cli_login_start",
                       "cli_login_complete", "cli_login_cancel"});
  put("answered", {"system_info", "ping", "automations_call", "voice_call", "workspaces_call", "desktop_update",
                   "desktop_approvals_get", "desktop_approvals_set", "local_llm_set", "local_llm_update",
                   "restart_desktop", "disk_cleanup_scan", "disk_cleanup_run", "xcode_setup_status",
                   "xcode_setup_accept"});
  // Without a configuration folder the autonomous settings cannot be stored.
  put("autonomous", {"autonomous_get", "autonomous_set", "autonomous_pending"});
  return g;
}

const std::map<std::string, std::string> kGateMessage = {
    {"terminal", "terminal feature is disabled on this agent"},
    {"files", "files feature is disabled on this agent"},
    {"emulator", "emulator feature is disabled on this agent"},
    {"devices", "physical devices feature is disabled on this agent"},
    {"git", "git feature is disabled on this agent"},
    {"publish", "publish feature is disabled on this agent"},
    {"integrations", "integrations feature is disabled on this agent"},
};

TEST(Ctl, EveryKindReachesItsGroupAndMissingServicesAnswerCode5) {
  auto groups = KindGroups();
  const auto* body = v1::CtlRequest::descriptor()->FindOneofByName("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->field_count(), 133);
  // local_llm_set writes below the configuration folder; local_llm_update
  // is answered only for an agent that the desktop application started.
  testsupport::TempDir cfg;
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
  testsupport::ScopedEnv ipc("QUENLOR_DESKTOP_IPC", "1");

  for (bool featuresOn : {false, true}) {
    Deps deps;
    deps.Features = featuresOn ? core::Features{} : AllOff();
    Harness h(deps);
    std::set<std::string> seen;
    for (int i = 0; i < body->field_count(); i++) {
      const auto* f = body->field(i);
      SCOPED_TRACE(f->name() + (featuresOn ? " (features on)" : " (features off)"));
      ASSERT_TRUE(groups.contains(f->name()));
      seen.insert(f->name());
      v1::CtlRequest req;
      req.set_req_id(1000 + i);
      req.GetReflection()->MutableMessage(&req, f);
      size_t before = h.ch->SentCount();
      h.Send(req);
      v1::CtlResponse a = h.Answer(before);
      EXPECT_EQ(a.req_id(), static_cast<uint64_t>(1000 + i));
      const std::string& g = groups[f->name()];
      if (kGateMessage.contains(g)) {
        ExpectError(a, 1000 + i, kCodeFeatureDisabled, kGateMessage.at(g));
      } else if (f->name() == "autonomous_set") {
        ExpectError(a, 1000 + i, kCodeInternal, "autonomous config unavailable");
      } else if (g == "unknown") {
        ExpectError(a, 1000 + i, kCodeInvalidArgument, "empty or unknown request body");
      } else {
        EXPECT_NE(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
      }
    }
    EXPECT_EQ(seen.size(), groups.size());
  }
}

class RecordingTerminals : public TerminalService {
 public:
  base::Result<uint64_t> Attach(const std::string&, std::shared_ptr<term::Channel>, uint32_t, uint32_t) override {
    return touch<uint64_t>(0);
  }
  base::Result<std::string> Create(const v1::TerminalCreate&) override { return touch<std::string>(""); }
  base::Status Detach(const std::string&) override { return touchStatus(); }
  base::Status Input(const std::string&, std::string_view) override { return touchStatus(); }
  base::Status Kill(const std::string&) override { return touchStatus(); }
  std::vector<v1::TerminalSessionInfo> List() override {
    calls++;
    return {};
  }
  base::Status Resize(const std::string&, uint32_t, uint32_t) override { return touchStatus(); }
  std::atomic<int> calls{0};

 private:
  template <typename T>
  base::Result<T> touch(T v) {
    calls++;
    return v;
  }
  base::Status touchStatus() {
    calls++;
    return base::Ok();
  }
};

TEST(Ctl, TerminalFlagOffAnswersCode5AndTouchesNoTerminal) {
  auto terms = std::make_shared<RecordingTerminals>();
  Deps deps;
  deps.Term = terms;
  deps.Features.Terminal = false;
  Harness h(deps);
  const v1::CtlRequest::BodyCase kinds[] = {
      v1::CtlRequest::kTerminalCreate, v1::CtlRequest::kTerminalAttach, v1::CtlRequest::kTerminalList,
      v1::CtlRequest::kTerminalKill, v1::CtlRequest::kTerminalResize, v1::CtlRequest::kTerminalDetach,
      v1::CtlRequest::kTerminalSearch, v1::CtlRequest::kTerminalOpenOnComputer, v1::CtlRequest::kHerdrAction};
  uint64_t id = 1;
  for (auto k : kinds) {
    v1::CtlRequest req;
    req.set_req_id(id);
    req.GetReflection()->MutableMessage(&req, v1::CtlRequest::descriptor()->FindFieldByNumber(k));
    h.Send(req);
    ExpectError(h.Answer(id - 1), id, kCodeFeatureDisabled, "terminal feature is disabled on this agent");
    id++;
  }
  EXPECT_EQ(terms->calls.load(), 0);
}

TEST(Ctl, ErrorCodesFollowTheWrappedError) {
  struct Case {
    std::string_view kind;
    int code;
  };
  const Case cases[] = {
      {kTermNotFoundKind, kCodeNotFound},
      {kFilesNotFoundKind, kCodeNotFound},
      {kFilesEscapesRootKind, kCodePermissionDenied},
      {kFilesInvalidKind, kCodeInvalidArgument},
      {"something.else", kCodeInternal},
      {"", kCodeInternal},
  };
  Harness h;
  uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    base::Error inner("inner failure");
    if (!c.kind.empty()) inner.WithKind(std::string(c.kind));
    base::Error wrapped = inner.Wrap("resolve /x");
    EXPECT_EQ(Ctl::errCode(inner), c.code);
    EXPECT_EQ(Ctl::errCode(wrapped), c.code);
    h.ctl->okOrErr(id, base::Fail(wrapped));
    ExpectError(h.Answer(id - 10), id, c.code, "resolve /x: inner failure");
    id++;
  }
  h.ctl->okOrErr(99, base::Ok());
  auto ok = h.Answer(id - 10);
  EXPECT_EQ(ok.req_id(), 99u);
  EXPECT_EQ(ok.body_case(), v1::CtlResponse::kOk);
}

TEST(Ctl, SystemInfoReportsTheHardwareVersionAndParallelism) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env("XDG_CONFIG_HOME", tmp.path());
  Deps deps;
  deps.Version = "1.2.3";
  Harness h(deps);
  v1::CtlRequest req;
  req.set_req_id(5);
  req.mutable_system_info();

  h.Send(req);
  auto a = h.Answer(0);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kSystemInfoResult);
  EXPECT_EQ(a.req_id(), 5u);
  const auto& si = a.system_info_result();
  EXPECT_EQ(si.os(), "linux");
  EXPECT_EQ(si.agent_version(), "1.2.3");
  EXPECT_EQ(si.ollama_parallel(), 1u);  // no local-llm.json
  EXPECT_GT(si.ram_bytes(), 0u);
  EXPECT_GT(si.disk_total_bytes(), 0u);

  tmp.Write("quenlor/local-llm.json", R"({"ollama_parallel": 12})");
  h.Send(req);
  EXPECT_EQ(h.Answer(1).system_info_result().ollama_parallel(), 8u);
}

TEST(Ctl, OllamaParallelIsClampedToOneToEight) {
  const std::pair<const char*, uint32_t> cases[] = {
      {nullptr, 1},
      {"", 1},
      {"not json", 1},
      {"{}", 1},
      {R"({"ollama_parallel": 0})", 1},
      {R"({"ollama_parallel": -3})", 1},
      {R"({"ollama_parallel": 3})", 3},
      {R"({"ollama_parallel": 8})", 8},
      {R"({"ollama_parallel": 12})", 8},
      {R"({"ollama_parallel": 18446744073709551615})", 8},
      {R"({"ollama_parallel": "4"})", 1},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content ? content : "(no file)");
    testsupport::TempDir tmp;
    if (content) tmp.Write("local-llm.json", content);
    EXPECT_EQ(ollamaParallel(tmp.path()), want);
  }
}

/// A system_info answer padded with its version text to exactly `size` bytes.
v1::CtlResponse AnswerOfSize(uint64_t id, size_t size) {
  v1::CtlResponse r;
  r.set_req_id(id);
  r.mutable_system_info_result()->set_os("linux");
  for (size_t n = size; n > 0; n--) {
    r.mutable_system_info_result()->set_agent_version(std::string(n, 'v'));
    if (r.ByteSizeLong() == size) return r;
    if (r.ByteSizeLong() < size) break;
  }
  ADD_FAILURE() << "no padding gives " << size << " bytes";
  return r;
}

TEST(Ctl, AnswersUpTo240KiBGoInline) {
  Harness h;
  h.ctl->send(AnswerOfSize(3, kMaxInlineAnswer));
  auto sent = h.ch->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), kMaxInlineAnswer);
  EXPECT_TRUE(h.opener->Labels().empty());
}

TEST(Ctl, LargerAnswersStreamOnTheirOwnChannel) {
  Harness h;
  const v1::CtlResponse big = AnswerOfSize(77, kMaxInlineAnswer + 1);
  h.ctl->send(big);

  ASSERT_EQ(h.opener->Labels(), std::vector<std::string>{"ctlresp-77"});
  auto ann = h.Answer(0);
  EXPECT_EQ(ann.req_id(), 77u);
  ASSERT_EQ(ann.body_case(), v1::CtlResponse::kChunked);
  EXPECT_EQ(ann.chunked().channel_label(), "ctlresp-77");
  EXPECT_EQ(ann.chunked().total_size(), kMaxInlineAnswer + 1);

  auto overflow = h.opener->Opened().at(0);
  ASSERT_TRUE(WaitUntil([&] { return overflow->Closed(); }));
  std::string joined;
  for (auto& m : overflow->Sent()) {
    EXPECT_LE(m.size(), wire::kChunkSize);
    joined += m;
  }
  EXPECT_EQ(joined.size(), kMaxInlineAnswer + 1);
  v1::CtlResponse got;
  ASSERT_TRUE(got.ParseFromString(joined));
  EXPECT_EQ(got.SerializeAsString(), big.SerializeAsString());
  EXPECT_EQ(h.ch->SentCount(), 1u);  // only the announcement on "ctl"
}

TEST(Ctl, OversizedSystemInfoTakesTheOverflowPath) {
  // A real request kind whose answer grows past the inline limit: the
  // version text is the agent's own, 1 MiB here.
  Deps deps;
  deps.Version = std::string(1 << 20, 'x');
  Harness h(deps);
  v1::CtlRequest req;
  req.set_req_id(8);
  req.mutable_system_info();
  h.Send(req);

  auto ann = h.Answer(0);
  ASSERT_EQ(ann.body_case(), v1::CtlResponse::kChunked);
  auto overflow = h.opener->Opened().at(0);
  ASSERT_TRUE(WaitUntil([&] { return overflow->Closed(); }));
  std::string joined;
  for (auto& m : overflow->Sent()) joined += m;
  EXPECT_EQ(joined.size(), ann.chunked().total_size());
  v1::CtlResponse got;
  ASSERT_TRUE(got.ParseFromString(joined));
  EXPECT_EQ(got.req_id(), 8u);
  EXPECT_EQ(got.system_info_result().agent_version(), deps.Version);
}

TEST(Ctl, OversizedAnswerThatCannotBeDeliveredIsAnsweredWithAnError) {
  const size_t big = kMaxInlineAnswer + 10;
  {
    SCOPED_TRACE("overflow channel does not open");
    Harness h;
    h.opener->fail = true;
    h.ctl->send(AnswerOfSize(4, big));
    ExpectError(h.Answer(0), 4, kCodeInternal, "oversized response: overflow channel failed");
    EXPECT_TRUE(h.log->Has(base::Level::Warn, "open ctl overflow channel"));
  }
  {
    SCOPED_TRACE("no opener, and the channel refuses the large message");
    Harness h(Deps{}, /*withOpener=*/false);
    h.ch->maxMessage = 65536;
    h.ctl->send(AnswerOfSize(5, big));
    ExpectError(h.Answer(0), 5, kCodeInternal, "oversized response: send failed");
  }
  {
    SCOPED_TRACE("no opener, the channel takes it");
    Harness h(Deps{}, /*withOpener=*/false);
    h.ctl->send(AnswerOfSize(6, big));
    ASSERT_EQ(h.ch->SentCount(), 1u);
    EXPECT_EQ(h.ch->Sent()[0].size(), big);
  }
  {
    SCOPED_TRACE("the announcement cannot be sent");
    Harness h;
    h.ch->failSends = 1;
    h.ctl->send(AnswerOfSize(7, big));
    ExpectError(h.Answer(0), 7, kCodeInternal, "oversized response: announcement failed");
    ASSERT_EQ(h.opener->Opened().size(), 1u);
    EXPECT_TRUE(h.opener->Opened()[0]->Closed());
    EXPECT_TRUE(h.opener->Opened()[0]->Sent().empty());
    EXPECT_TRUE(h.log->Has(base::Level::Warn, "send ctl chunked envelope"));
  }
}

/// Drops the harness's hold on its control object and waits until the
/// object's tasks are done (they keep it alive while they run).
void WaitForTasks(Harness& h) {
  std::weak_ptr<Ctl> weak = h.ctl;
  h.ctl.reset();
  (void)h.ch->Close();  // the channel drops its message callback
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST(Ctl, OverflowStreamEndsQuietlyWhenTheClientClosesAndLogsOtherFailures) {
  {
    SCOPED_TRACE("client closes the overflow channel while the writer waits");
    Harness h;
    h.opener->bufferedOnOpen = kOverflowHighWater;  // full: the writer waits
    h.ctl->send(AnswerOfSize(1, kMaxInlineAnswer + 1));
    ASSERT_EQ(h.Answer(0).body_case(), v1::CtlResponse::kChunked);
    auto overflow = h.opener->Opened().at(0);
    (void)overflow->Close();
    WaitForTasks(h);
    EXPECT_TRUE(overflow->Sent().empty());
    EXPECT_FALSE(h.log->Has(base::Level::Warn, "ctl overflow stream aborted"));
  }
  {
    SCOPED_TRACE("the overflow channel refuses a message");
    Harness h;
    h.opener->failSendsOnOpen = 1;
    h.ctl->send(AnswerOfSize(2, kMaxInlineAnswer + 1));
    auto overflow = (h.Answer(0), h.opener->Opened().at(0));
    ASSERT_TRUE(WaitUntil([&] { return overflow->Closed(); }));
    WaitForTasks(h);
    EXPECT_TRUE(h.log->Has(base::Level::Warn, "ctl overflow stream aborted"));
  }
}

/// An automations engine whose calls wait until the test releases them.
class GatedAutomations : public AutomationsService {
 public:
  base::Result<std::string> Call(std::string_view op, std::string_view args) override {
    std::unique_lock l(mu);
    started++;
    cv.notify_all();
    cv.wait(l, [&] { return released.contains(std::string(op)); });
    if (op == "fail") return base::Fail("engine says no");
    return std::string(op) + ":" + std::string(args);
  }
  void Release(const std::string& op) {
    std::lock_guard l(mu);
    released.insert(op);
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
  int started = 0;
};

v1::CtlRequest AutomationsCall(uint64_t id, std::string op, std::string json) {
  v1::CtlRequest r;
  r.set_req_id(id);
  r.mutable_automations_call()->set_op(std::move(op));
  r.mutable_automations_call()->set_json(std::move(json));
  return r;
}

TEST(Ctl, AutomationsWithoutAnEngineAnswerInTheirOwnKind) {
  Harness h;
  h.Send(AutomationsCall(3, "list", "{}"));
  auto a = h.Answer(0);
  EXPECT_EQ(a.req_id(), 3u);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kAutomationsResult);
  EXPECT_EQ(a.automations_result().error(),
            "automations are not available on this computer \xe2\x80\x94 update the desktop app");
  EXPECT_TRUE(a.automations_result().json().empty());
}

TEST(Ctl, SlowRequestsAnswerInTheOrderTheyFinish) {
  auto engine = std::make_shared<GatedAutomations>();
  Deps deps;
  deps.Automations = engine;
  Harness h(deps);
  h.Send(AutomationsCall(1, "slow", "[1]"));
  h.Send(AutomationsCall(2, "fail", ""));
  h.Send(Ping(3));  // the channel keeps serving while both wait
  {
    std::unique_lock l(engine->mu);
    ASSERT_TRUE(engine->cv.wait_for(l, std::chrono::seconds(10), [&] { return engine->started == 2; }));
  }
  EXPECT_EQ(h.Answer(0).req_id(), 3u);

  engine->Release("fail");
  auto second = h.Answer(1);
  EXPECT_EQ(second.req_id(), 2u);
  EXPECT_EQ(second.automations_result().error(), "engine says no");
  EXPECT_TRUE(second.automations_result().json().empty());

  engine->Release("slow");
  auto first = h.Answer(2);
  EXPECT_EQ(first.req_id(), 1u);
  EXPECT_EQ(first.automations_result().json(), "slow:[1]");
  EXPECT_TRUE(first.automations_result().error().empty());
}

/// Threads of this process now.
size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) n++;
  return n;
}

TEST(Ctl, ABurstOfSlowRequestsIsAnsweredInFullOnAFewThreads) {
  constexpr uint64_t kRequests = 3000, kWorkers = 4, kQueued = 64;
  auto engine = std::make_shared<GatedAutomations>();
  Deps deps;
  deps.Automations = engine;
  Harness h(deps);
  h.ctl->Tasks = TaskLimits{.workers = kWorkers, .queued = kQueued, .idle = std::chrono::milliseconds(20)};
  const size_t before = ThreadCount();

  // This thread is the channel's delivery task.
  std::atomic<uint64_t> delivered{0};
  std::thread delivery([&] {
    for (uint64_t k = 1; k <= kRequests; k++) {
      h.Send(AutomationsCall(k, "burst", std::string("[").append(std::to_string(k)) + "]"));
      delivered = k;
    }
  });
  // While the engine holds every call, the workers are busy and the queue
  // fills; the next request's dispatch then waits, holding its answer's
  // place on the channel already.
  EXPECT_TRUE(WaitUntil([&] { return h.ch->Holds() >= static_cast<int>(kWorkers + kQueued + 1); }));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard l(engine->mu);
    return engine->started == static_cast<int>(kWorkers);
  }));
  EXPECT_EQ(delivered.load(), kWorkers + kQueued);
  EXPECT_LE(ThreadCount(), before + 1 + kWorkers) << "threads before the burst: " << before;

  engine->Release("burst");
  delivery.join();
  ASSERT_TRUE(WaitUntil([&] { return h.ch->SentCount() >= kRequests; }, std::chrono::seconds(60)));
  std::map<uint64_t, int> seen;
  for (const auto& a : h.Answers()) {
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kAutomationsResult) << a.ShortDebugString();
    EXPECT_EQ(a.automations_result().json(), "burst:[" + std::to_string(a.req_id()) + "]");
    seen[a.req_id()]++;
  }
  ASSERT_EQ(seen.size(), kRequests);
  EXPECT_EQ(seen.begin()->first, 1u);
  EXPECT_EQ(seen.rbegin()->first, kRequests);
  for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << "req_id " << id;
  EXPECT_TRUE(WaitUntil([&] { return h.ch->Holds() == 0; })) << "every answer owed held the channel until sent";
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; })) << "idle workers end";
}

TEST(Ctl, QueuedWorkOfAClosedChannelRunsAndReleasesEverything) {
  auto engine = std::make_shared<GatedAutomations>();
  Deps deps;
  deps.Automations = engine;
  Harness h(deps);
  // Workers that would idle for an hour: they must end because the object went.
  h.ctl->Tasks = TaskLimits{.workers = 2, .queued = 16, .idle = std::chrono::hours(1)};
  const size_t before = ThreadCount();
  for (uint64_t id = 1; id <= 10; id++) h.Send(AutomationsCall(id, "slow", "{}"));
  {
    std::unique_lock l(engine->mu);
    ASSERT_TRUE(engine->cv.wait_for(l, std::chrono::seconds(10), [&] { return engine->started == 2; }));
  }
  EXPECT_EQ(h.ch->Holds(), 10) << "running and queued requests each hold the channel";

  std::weak_ptr<Ctl> weak = h.ctl;
  h.ctl.reset();
  (void)h.ch->Close();
  EXPECT_FALSE(weak.expired()) << "queued work keeps the object";
  engine->Release("slow");

  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return h.ch->Holds() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; })) << "workers end with their object";
  EXPECT_EQ(engine->started, 10);
  EXPECT_TRUE(h.log->Has(base::Level::Warn, "send ctl response"));
}

TEST(Ctl, ATaskWhoseAnswerOverflowsStreamsOnItsOwnWorker) {
  // One worker and a full queue: the overflow stream that the running task
  // starts cannot wait for a worker of its own.
  auto engine = std::make_shared<GatedAutomations>();
  Deps deps;
  deps.Automations = engine;
  Harness h(deps);
  h.ctl->Tasks = TaskLimits{.workers = 1, .queued = 1, .idle = std::chrono::milliseconds(20)};
  const std::string big(kMaxInlineAnswer, 'j');
  h.Send(AutomationsCall(1, "big", big));
  {
    std::unique_lock l(engine->mu);
    ASSERT_TRUE(engine->cv.wait_for(l, std::chrono::seconds(10), [&] { return engine->started == 1; }));
  }
  h.Send(AutomationsCall(2, "small", "{}"));  // fills the queue
  engine->Release("small");
  engine->Release("big");

  ASSERT_TRUE(WaitUntil([&] { return h.ch->SentCount() == 2; }));
  std::map<uint64_t, v1::CtlResponse> byId;
  for (auto& a : h.Answers()) byId[a.req_id()] = a;
  EXPECT_EQ(byId[1].body_case(), v1::CtlResponse::kChunked);
  EXPECT_EQ(byId[2].automations_result().json(), "small:{}");
  auto overflow = h.opener->Opened().at(0);
  ASSERT_TRUE(WaitUntil([&] { return overflow->Closed(); }));
  std::string joined;
  for (auto& m : overflow->Sent()) joined += m;
  v1::CtlResponse got;
  ASSERT_TRUE(got.ParseFromString(joined));
  EXPECT_EQ(got.automations_result().json(), "big:" + big);
  EXPECT_TRUE(WaitUntil([&] { return h.ch->Holds() == 0; }));
}

class EchoVoice : public VoiceService {
 public:
  base::Result<VoiceAnswer> Call(std::string_view op, std::string_view json, std::string_view audio) override {
    if (op == "bad") return base::Fail("no microphone model");
    return VoiceAnswer{std::string(json) + "!", std::string(audio) + std::string(audio)};
  }
};

TEST(Ctl, VoicePassesThrough) {
  auto call = [](uint64_t id, std::string op) {
    v1::CtlRequest r;
    r.set_req_id(id);
    r.mutable_voice_call()->set_op(std::move(op));
    r.mutable_voice_call()->set_json("{}");
    r.mutable_voice_call()->set_audio("ab");
    return r;
  };
  {
    Harness h;
    h.Send(call(1, "speak"));
    auto a = h.Answer(0);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kVoiceResult);
    EXPECT_EQ(a.voice_result().error(), "voice isn't available on this computer \xe2\x80\x94 update the desktop app");
  }
  Deps deps;
  deps.Voice = std::make_shared<EchoVoice>();
  Harness h(deps);
  h.Send(call(2, "speak"));
  auto ok = h.Answer(0);
  EXPECT_EQ(ok.req_id(), 2u);
  EXPECT_EQ(ok.voice_result().json(), "{}!");
  EXPECT_EQ(ok.voice_result().audio(), "abab");
  h.Send(call(3, "bad"));
  auto bad = h.Answer(1);
  EXPECT_EQ(bad.voice_result().error(), "no microphone model");
  EXPECT_TRUE(bad.voice_result().json().empty());
  EXPECT_TRUE(bad.voice_result().audio().empty());
}

TEST(Ctl, ABoundCtlLivesUntilItsChannelCloses) {
  Deps deps;
  deps.NotifySocket = "/home/u/.config/quenlor/agent.sock";
  auto c = NewCtl(deps, std::make_shared<FakeOpener>(), base::Logger(), nullptr);
  // The configuration folder is the one of the notify socket.
  EXPECT_EQ(c->ConfigDir, "/home/u/.config/quenlor");
  EXPECT_EQ(NewCtl(Deps{}, nullptr, base::Logger(), nullptr)->ConfigDir, "");

  auto ch = std::make_shared<FakeChannel>("ctl");
  c->Bind(ch);
  EXPECT_NE(c->Log.handler(), nullptr);  // the default logger
  std::weak_ptr<Ctl> weak = c;
  c.reset();
  EXPECT_FALSE(weak.expired());  // held by the channel's message callback
  (void)ch->Close();
  EXPECT_FALSE(ch->HasMessageCallback());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace quenlor::ctl
