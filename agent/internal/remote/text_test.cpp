// The sentences and readers of package remote: Friendly, GuessOS, the check
// answer, the download and sudo failure texts, and the request's JSON.
#include <gtest/gtest.h>

#include <cerrno>

#include "agent/internal/remote/internal.h"
#include "agent/internal/remote/jobs.h"
#include "pkg/base/json.h"

namespace quenlor::remote {
namespace {

using namespace internal;

TEST(RemoteFriendly, WordsEachConditionByItsCode) {
  const std::string timed_out = "Timed out. Check the address, and that a firewall";
  struct Case {
    std::string name;
    base::Error in;
    std::string starts;
  } cases[] = {
      {"host key changed, wrapped", ErrHostKeyChanged().Wrap("connect"), "connect: This computer's SSH fingerprint"},
      {"dial timeout", base::Error("i/o timeout").WithKind(std::string(kTimeout)).Wrap("dial tcp 10.0.0.1:22"),
       timed_out},
      {"stop", StopError(), timed_out},
      {"ETIMEDOUT", base::ErrnoError(ETIMEDOUT).Wrap("dial tcp x"), timed_out},
      {"refused", base::ErrnoError(ECONNREFUSED).Wrap("dial tcp x"), "Connection refused: nothing is listening"},
      {"no host", base::Error("lookup nope: no such host").WithKind(std::string(kNoHost)),
       "That address doesn't exist. Check the spelling."},
      {"no route", base::ErrnoError(EHOSTUNREACH), "Can't reach that address from this computer's network."},
      {"unreachable net", base::ErrnoError(ENETUNREACH), "Can't reach that address"},
      {"host down", base::ErrnoError(EHOSTDOWN), "Can't reach that address"},
      {"password off", base::Error("x").WithKind(std::string(kPasswordOff)),
       "This computer has SSH password sign-in turned off."},
      {"denied", base::Error("x").WithKind(std::string(kDenied)), "The username, password or key wasn't accepted."},
      {"closed", base::Error("x").WithKind(std::string(kClosed)), "The computer closed the connection."},
      {"reset", base::ErrnoError(ECONNRESET), "The computer closed the connection."},
      // Words alone decide nothing: only the codes do.
      {"text only", base::Error("connection refused"), "couldn't connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error out = Friendly(c.in);
    EXPECT_EQ(out.message().rfind(c.starts, 0), 0u) << out.message();
    if (c.name != "host key changed, wrapped") {
      EXPECT_EQ(out.cause(), nullptr);
    }
  }
  EXPECT_TRUE(Friendly(ErrHostKeyChanged().Wrap("connect")).Is(kHostKeyChanged));
}

TEST(RemoteGuessOS, FirstWordInTableOrder) {
  struct {
    std::string banner, os;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Raspbian-2+deb12u1", "Raspberry Pi OS"},
      {"SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.6", "Ubuntu"},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", "Debian"},
      {"SSH-2.0-OpenSSH_9.3 FreeBSD-20230719", "FreeBSD"},
      {"SSH-2.0-OpenSSH_for_Windows_8.1", "Windows"},
      {"SSH-2.0-dropbear_2022.83", "Linux (Dropbear)"},
      {"SSH-2.0-OpenSSH_9.6", ""},
      // Raspbian is a Debian: the earlier row wins.
      {"SSH-2.0-OpenSSH debian raspbian", "Raspberry Pi OS"},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessOS(c.banner), c.os) << c.banner;
}

TEST(RemoteParseCheck, ReadsTheTenWords) {
  auto c = ParseCheck(
      "Linux\nx86_64\n1000\ninstalled\nsigned-in\nno-desktop-app\nhas-desktop\nsudo-pw\npkg\ndev-123\nextra words\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kernel, "Linux");
  EXPECT_EQ(c->OS, "linux");
  EXPECT_EQ(c->Arch, "x86_64");
  EXPECT_FALSE(c->Root);
  EXPECT_TRUE(c->SignedIn);
  EXPECT_FALSE(c->MacDesktopApp);
  EXPECT_TRUE(c->HasDesktop);
  EXPECT_TRUE(c->SudoNeedsPassword);
  EXPECT_TRUE(c->HasPackageManager);
  EXPECT_EQ(c->DeviceID, "dev-123");
  EXPECT_EQ(c->DesktopBlocker(), "");
  EXPECT_TRUE(c->SignInStillValid(std::nullopt));
  EXPECT_TRUE(c->SignInStillValid(std::vector<std::string>{"a", "dev-123"}));
  EXPECT_FALSE(c->SignInStillValid(std::vector<std::string>{}));

  auto mac = ParseCheck("Darwin arm64 0 missing signed-out desktop-app has-desktop sudo-ok pkg none");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->OS, "macos");
  EXPECT_TRUE(mac->Root);
  EXPECT_TRUE(mac->MacDesktopApp);
  EXPECT_EQ(mac->DeviceID, "");
  EXPECT_EQ(mac->DesktopBlocker(), "");
  EXPECT_FALSE(mac->SignInStillValid(std::nullopt));

  EXPECT_EQ(ParseCheck("FreeBSD amd64 1001 missing signed-out no-desktop-app no-desktop sudo-pw pkg none")->OS, "");
  EXPECT_FALSE(ParseCheck("Linux x86_64 1000 missing signed-out no-desktop-app no-desktop sudo-pw pkg"));

  struct {
    std::string answer, blocker;
  } blockers[] = {
      {"Linux x86_64 1 m s n no-desktop sudo-ok pkg none", "it has no desktop to show the app on"},
      {"Linux aarch64 1 m s n has-desktop sudo-ok pkg none", "the desktop app for Linux is x64 only"},
      {"Linux amd64 1 m s n has-desktop sudo-ok no-pkg none", "it has neither apt nor dnf for the app's package"},
  };
  for (const auto& b : blockers) EXPECT_EQ(ParseCheck(b.answer)->DesktopBlocker(), b.blocker) << b.answer;
  auto no_id = ParseCheck("Linux x86_64 1 m signed-in n no-desktop sudo-ok pkg none");
  EXPECT_FALSE(no_id->SignInStillValid(std::vector<std::string>{"x"}));
}

TEST(RemoteDownloadError, CodeOrUnreachableHost) {
  const std::string url = "https://get.example.test/remote/install.sh";
  EXPECT_EQ(DownloadError("fail 404\n", url),
            "The installer download failed (https://get.example.test/remote/install.sh answered 404). Try again in a "
            "few minutes.");
  EXPECT_EQ(DownloadError("fail error", url),
            "The installer download failed (https://get.example.test/remote/install.sh answered error). Try again in "
            "a few minutes.");
  const std::string unreachable =
      "That computer couldn't reach get.example.test to download the installer. Check its internet connection, "
      "firewall or proxy.";
  EXPECT_EQ(DownloadError("fail 000", url), unreachable);
  EXPECT_EQ(DownloadError("fail ", url), unreachable);
  EXPECT_EQ(DownloadError("sh: curl: not found", url), unreachable);
  EXPECT_EQ(DownloadError("fail 000", "http://127.0.0.1:8443"), DownloadError("", "127.0.0.1:8443"));
}

TEST(RemoteSudoError, BadPasswordThenNoSudo) {
  EXPECT_EQ(SudoError({"==> copying", "SORRY, TRY AGAIN."}),
            "That password didn't work for sudo on the computer. Check it and try again.");
  EXPECT_EQ(SudoError({"sudo: a password is required", "sudo: no password was provided"}),
            "That password didn't work for sudo on the computer. Check it and try again.");
  EXPECT_EQ(SudoError({"qt is not in the sudoers file.  This incident will be reported."}),
            "That user can't use sudo, which installing the desktop app needs. Sign in as a user that can, or choose "
            "Background only.");
  EXPECT_EQ(SudoError({"Sorry, user qt is not allowed to execute sudo"}).substr(0, 18), "That user can't us");
  EXPECT_EQ(SudoError({"disk full"}), "");
}

TEST(RemoteRequest, ParsesThePhonesKeysAndRefusesBadOnes) {
  auto r = ParseRequest(R"({"id":"x","host":" h ","port":2222,"fingerprint":"SHA256:a","token":"t","desktop":true,
      "sudoPassword":"s","email":"e@x","activeDevices":[],"user":"u","password":"p","privateKey":"k",
      "passphrase":"pp","unknown":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Host, " h ");
  EXPECT_EQ(r->Port, 2222);
  EXPECT_TRUE(r->Desktop);
  ASSERT_TRUE(r->ActiveDevices);
  EXPECT_TRUE(r->ActiveDevices->empty());
  EXPECT_EQ(r->auth.User, "u");
  EXPECT_EQ(r->auth.Passphrase, "pp");
  auto absent = ParseRequest(R"({"host":"h","activeDevices":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->ActiveDevices);
  for (const char* bad : {"[1]", R"({"port":"22"})", R"({"desktop":1})", R"({"activeDevices":[1]})", "{", R"({"port":70000})"}) {
    EXPECT_FALSE(ParseRequest(bad)) << bad;
  }
}

TEST(RemoteStatus, JSONLeavesOutEmptyFields) {
  Status s;
  s.ID = "abc";
  s.Host = "h";
  s.Phase = "connecting";
  EXPECT_EQ(StatusJSON(s), R"({"id":"abc","host":"h","phase":"connecting"})");
  s.Lines = {"a"};
  s.Already = true;
  s.StoppedAt = "checking";
  EXPECT_EQ(StatusJSON(s), R"({"id":"abc","host":"h","phase":"connecting","lines":["a"],"already":true,"stoppedAt":"checking"})");
  EXPECT_EQ(FoundJSON({"10.0.0.9", 22, "SSH-2.0-x", "", ""}), R"({"host":"10.0.0.9","port":22,"banner":"SSH-2.0-x"})");
}

TEST(RemoteJobs, StartRefusesBeforeAnyTraffic) {
  Jobs jobs{base::Logger()};
  auto req = [](std::string host, std::string fingerprint, std::string token) {
    Request r;
    r.Host = host;
    r.Fingerprint = fingerprint;
    r.Token = token;
    return r;
  };
  struct {
    Request req;
    std::string error;
  } cases[] = {
      {req("   ", "f", "t"), "enter the computer's address"},
      {req("h", "", "t"), "confirm the computer's fingerprint first"},
      {req("h", "f", " \n"), "sign in to Quenlor on the phone first"},
  };
  for (auto& c : cases) {
    auto id = jobs.Start(c.req);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
  }
  EXPECT_FALSE(jobs.Busy());
  auto missing = jobs.Get("000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "that install isn't running on this computer (it may have restarted)");
  jobs.Cancel("000000000000");
}

}  // namespace
}  // namespace quenlor::remote
