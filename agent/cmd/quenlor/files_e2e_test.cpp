// The running agent program serves the files requests of local clients:
// a client speaking the socket's frames lists, writes, reads (inline and
// over a "file-" channel that the agent opens towards it), makes folders
// and removes, in the files root and inside a folder opened from elsewhere;
// a path that leads outside is refused with code 2 and changes nothing
// there. Emulator and device requests of an agent with those features off
// get their feature's code 5. A phone's peer session reaches the same
// files service, with its own "file-" channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/internal/ctl/files_requests_test.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using R = v1::CtlRequest;
using ctl::testing::FilesList;
using ctl::testing::FilesStat;
using ctl::testing::FilesRead;
using ctl::testing::FilesMkdir;
using ctl::testing::FilesWrite;
using ctl::testing::FilesRemove;
using ctl::testing::Slurp;
using ctl::testing::Pattern;

/// Every file below the folder with its content.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto rel = std::filesystem::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? Slurp(e.path().string()) : "<dir>";
  }
  return out;
}

std::vector<std::string> Names(const v1::CtlResponse& r) {
  std::vector<std::string> names;
  for (const auto& e : r.files_list_result().entries()) names.push_back(e.name());
  return names;
}

/// The client's answer to the request; an empty answer (and a failure with
/// the agent's log) when none came.
v1::CtlResponse Ask(FrameClient& c, AgentProcess& agent, const R& req) {
  auto a = c.Call(req);
  EXPECT_TRUE(a.has_value()) << agent.err();
  return a.value_or(v1::CtlResponse());
}

void ExpectCode(const v1::CtlResponse& r, int code, const std::string& prefix) {
  ASSERT_EQ(r.body_case(), v1::CtlResponse::kError) << r.ShortDebugString();
  EXPECT_EQ(static_cast<int>(r.error().code()), code) << r.error().message();
  EXPECT_TRUE(base::HasPrefix(r.error().message(), prefix)) << r.error().message();
}

TEST(FilesE2E, ALocalClientWorksInTheRootAndInAnOpenedFolderAndCannotReachOutside) {
  testsupport::ClosedPort api;
  TempDir dir, projects, shop, outside;
  outside.Write("keep.txt", "outside stays as it is");
  shop.Write("README.md", "# Shop\n");
  std::filesystem::create_symlink(outside.path(), projects.Join("escape"));
  std::filesystem::create_symlink(outside.path(), shop.Join("up"));
  const auto outsideBefore = Tree(outside.path());
  std::string cfg = dir.Write(
      "config.toml", "log_level = \"debug\"\ndevice_id = \"dev-files\"\ndevice_token = \"tok\"\napi_url = \"" +
                         api.URL() + "\"\n[files]\nroot = \"" + projects.path() + "\"\nlinked = [{ path = \"" +
                         shop.path() + "\", name = \"Shop\" }]\n[features]\nemulator = false\ndevices = false\n");
  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "files test");
  ASSERT_TRUE(c.ready()) << agent.err();

  // The root lists its own entries and the opened folder.
  auto a = Ask(c, agent, FilesList("/"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesListResult) << a.ShortDebugString();
  auto names = Names(a);
  EXPECT_NE(std::find(names.begin(), names.end(), "Shop"), names.end()) << a.ShortDebugString();

  // Write, read back inline, stat.
  EXPECT_EQ(Ask(c, agent, FilesWrite("/app/hello.txt", "hello files")).body_case(), v1::CtlResponse::kOk);
  EXPECT_EQ(Slurp(projects.Join("app/hello.txt")), "hello files");
  a = Ask(c, agent, FilesRead("/app/hello.txt"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesReadStart) << a.ShortDebugString();
  EXPECT_EQ(a.files_read_start().size(), 11u);
  EXPECT_EQ(a.files_read_start().inline_content(), "hello files");
  EXPECT_TRUE(a.files_read_start().channel_label().empty());
  a = Ask(c, agent, FilesStat("/app/hello.txt"));
  EXPECT_EQ(a.files_stat_result().entry().size(), 11);

  // A file of a few MiB, written in one request and read over a "file-" channel.
  const std::string big = Pattern(4 * 1024 * 1024);
  EXPECT_EQ(Ask(c, agent, FilesWrite("/app/big.bin", big)).body_case(), v1::CtlResponse::kOk);
  EXPECT_TRUE(Slurp(projects.Join("app/big.bin")) == big);
  const std::string bigger = Pattern(7 * 1024 * 1024 + 321);
  std::ofstream(projects.Join("app/bigger.bin"), std::ios::binary) << bigger;
  for (const auto& [path, want] : {std::pair{"/app/big.bin", &big}, std::pair{"/app/bigger.bin", &bigger}}) {
    SCOPED_TRACE(path);
    a = Ask(c, agent, FilesRead(path));
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesReadStart) << a.ShortDebugString();
    EXPECT_EQ(a.files_read_start().size(), want->size());
    const std::string label = a.files_read_start().channel_label();
    ASSERT_TRUE(base::HasPrefix(label, "file-")) << label;
    auto got = c.Stream(label);
    ASSERT_TRUE(got) << "the channel closes after the last byte\n" << agent.err();
    EXPECT_EQ(got->size(), want->size());
    EXPECT_TRUE(*got == *want) << "the streamed bytes differ";
    EXPECT_GE(c.Frames(label), static_cast<int>(want->size() / 16384));
  }

  // Folders: make, then remove with what is in them.
  EXPECT_EQ(Ask(c, agent, FilesMkdir("/app/sub/deeper")).body_case(), v1::CtlResponse::kOk);
  EXPECT_TRUE(std::filesystem::is_directory(projects.Join("app/sub/deeper")));
  ExpectCode(Ask(c, agent, FilesRemove("/app")), 3, "files: invalid request: /app is a non-empty directory");
  EXPECT_EQ(Ask(c, agent, FilesRemove("/app/sub", true)).body_case(), v1::CtlResponse::kOk);
  EXPECT_FALSE(std::filesystem::exists(projects.Join("app/sub")));
  EXPECT_EQ(Ask(c, agent, FilesRemove("/app/hello.txt")).body_case(), v1::CtlResponse::kOk);
  EXPECT_FALSE(std::filesystem::exists(projects.Join("app/hello.txt")));

  // Inside the opened folder, reached by its name.
  EXPECT_EQ(Ask(c, agent, FilesWrite("/Shop/src/app.js", "export {};\n")).body_case(), v1::CtlResponse::kOk);
  EXPECT_EQ(Slurp(shop.Join("src/app.js")), "export {};\n");
  a = Ask(c, agent, FilesList("/Shop"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesListResult) << a.ShortDebugString();
  EXPECT_EQ(Names(a), (std::vector<std::string>{"src", "README.md", "up"}));
  a = Ask(c, agent, FilesRead("/Shop/README.md"));
  EXPECT_EQ(a.files_read_start().inline_content(), "# Shop\n");
  EXPECT_EQ(Ask(c, agent, FilesMkdir("/Shop/assets")).body_case(), v1::CtlResponse::kOk);
  EXPECT_TRUE(std::filesystem::is_directory(shop.Join("assets")));
  EXPECT_EQ(Ask(c, agent, FilesRemove("/Shop/src", true)).body_case(), v1::CtlResponse::kOk);
  EXPECT_FALSE(std::filesystem::exists(shop.Join("src")));
  ExpectCode(Ask(c, agent, FilesRead("/Shop/missing.txt")), 1, "files: not found");

  // Links that lead outside the root or the opened folder are refused.
  for (const R& req : {FilesList("/escape"), FilesRead("/escape/keep.txt"), FilesWrite("/escape/keep.txt", "changed", true),
                       FilesWrite("/escape/new.txt", "new"), FilesMkdir("/escape/made"), FilesRemove("/escape/keep.txt"),
                       FilesList("/Shop/up"), FilesRead("/Shop/up/keep.txt"),
                       FilesWrite("/Shop/up/keep.txt", "changed", true), FilesRemove("/Shop/up/keep.txt")}) {
    SCOPED_TRACE(req.ShortDebugString());
    ExpectCode(Ask(c, agent, req), 2, "files: path escapes root");
  }
  // An absolute path elsewhere is a path below the root.
  EXPECT_EQ(Ask(c, agent, FilesWrite(outside.Join("keep.txt"), "inside", true)).body_case(), v1::CtlResponse::kOk);
  EXPECT_EQ(Slurp(projects.path() + outside.Join("keep.txt")), "inside");
  EXPECT_EQ(Tree(outside.path()), outsideBefore);
  EXPECT_TRUE(std::filesystem::is_symlink(projects.Join("escape")));
  EXPECT_TRUE(std::filesystem::is_symlink(shop.Join("up")));

  // The emulator and device features are off: their feature's code 5.
  R emu;
  emu.mutable_emulator_list();
  a = Ask(c, agent, emu);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kError);
  EXPECT_EQ(static_cast<int>(a.error().code()), 5);
  EXPECT_EQ(a.error().message(), "emulator feature is disabled on this agent");
  R dev;
  dev.mutable_physical_device_list();
  a = Ask(c, agent, dev);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kError);
  EXPECT_EQ(static_cast<int>(a.error().code()), 5);
  EXPECT_EQ(a.error().message(), "physical devices feature is disabled on this agent");
  EXPECT_EQ(agent.err().find("file stream aborted"), std::string::npos) << agent.err();
}

TEST(FilesE2E, WithTheFilesFeatureOffTheRequestsAreRefused) {
  testsupport::ClosedPort api;
  TempDir dir, projects;
  projects.Write("a.txt", "a");
  std::string cfg = dir.Write("config.toml", "device_id = \"dev-files\"\ndevice_token = \"tok\"\napi_url = \"" +
                                                 api.URL() + "\"\n[features]\nfiles = false\n[files]\nroot = \"" +
                                                 projects.path() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "files test");
  ASSERT_TRUE(c.ready()) << agent.err();
  for (const R& req : {FilesList("/"), FilesRead("/a.txt"), FilesWrite("/b.txt", "b"), FilesRemove("/a.txt")}) {
    auto a = Ask(c, agent, req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), 5);
    EXPECT_EQ(a.error().message(), "files feature is disabled on this agent");
  }
  EXPECT_TRUE(std::filesystem::exists(projects.Join("a.txt")));
  EXPECT_FALSE(std::filesystem::exists(projects.Join("b.txt")));
}

TEST(FilesE2E, APhoneListsAndReadsOverItsPeerSession) {
  testsupport::TempDir dir, projects;
  testsupport::StandIn server;
  testsupport::SignalService service{server};
  projects.Write("app/notes.txt", "from the computer");
  const std::string big = Pattern(300 * 1000 + 7);
  projects.Write("app/big.bin", big);
  auto agentID = identity::LoadOrCreate(dir.Join("identity.key"));
  auto phoneID = identity::Generate();
  ASSERT_TRUE(agentID && phoneID);
  service.AddDevice({"tok-agent", "dev-agent", v1::DEVICE_KIND_AGENT, agentID->Public()});
  service.AddDevice({"tok-phone", "dev-phone", v1::DEVICE_KIND_PHONE, phoneID->Public()});
  std::string cfg = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-agent\"\n"
                                             "device_token = \"tok-agent\"\napi_url = \"" + server.URL() +
                                                 "\"\n[files]\nroot = \"" + projects.path() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(service.WaitConnected("dev-agent", 30s)) << agent.err();
  testsupport::TestPhone::Options o;
  o.api_url = server.URL();
  o.token = "tok-phone";
  o.identity = *phoneID;
  o.agent = "dev-agent";
  o.agent_key = agentID->Public();
  auto phone = testsupport::TestPhone::Start(o);
  ASSERT_TRUE(phone) << phone.error().message();
  auto s = (*phone)->Connect("ctl");
  ASSERT_TRUE(s) << s.error().message() << "\n" << agent.err();
  CtlClient ctl((*s)->First());

  auto listed = ctl.Call(FilesList("/app"));
  ASSERT_TRUE(listed) << listed.error().message() << agent.err();
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"big.bin", "notes.txt"}));
  auto small = ctl.Call(FilesRead("/app/notes.txt"));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->files_read_start().inline_content(), "from the computer");

  auto read = ctl.Call(FilesRead("/app/big.bin"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->body_case(), v1::CtlResponse::kFilesReadStart) << read->ShortDebugString();
  EXPECT_EQ(read->files_read_start().size(), big.size());
  auto ch = (*s)->Incoming("file-");
  ASSERT_TRUE(ch) << "the agent opened no file- channel\n" << agent.err();
  EXPECT_EQ(ch->Label(), read->files_read_start().channel_label());
  auto box = testsupport::ChannelInbox::Of(ch);
  ASSERT_TRUE(box->WaitClosed(30s)) << agent.err();
  EXPECT_TRUE(box->Text() == big) << "got " << box->Text().size() << " bytes of " << big.size();
}

}  // namespace
}  // namespace quenlor::cmd
