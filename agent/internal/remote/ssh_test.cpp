// Probe and Connect against a real OpenSSH server on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>

#include "agent/internal/remote/internal.h"
#include "agent/internal/remote/remote.h"
#include "agent/internal/remote/test_listener.h"
#include "testsupport/closed_port.h"
#include "testsupport/sshd.h"

namespace quenlor::remote {
namespace {

using testsupport::Sshd;

#define NEED_SSHD()                                                        \
  do {                                                                     \
    if (auto why = Sshd::Unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

std::unique_ptr<Sshd> StartSshd(Sshd::Options o = {}) {
  auto s = Sshd::Start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(RemoteProbe, ReadsTheHostKeyWithoutSigningIn) {
  NEED_SSHD();
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd);
  base::Stop stop;
  auto key = Probe(stop, sshd->Host(), sshd->Port());
  ASSERT_TRUE(key) << key.error().message();
  // The same text that ssh-keygen -lf prints for the server's key file.
  EXPECT_EQ(key->Fingerprint, sshd->Fingerprint());
  EXPECT_EQ(key->Type, "ssh-ed25519");
  EXPECT_EQ(key->Banner.rfind("SSH-2.0-OpenSSH_", 0), 0u) << key->Banner;
  EXPECT_EQ(key->OS, "");
  EXPECT_EQ(sshd->Log().find("quenlor-probe"), std::string::npos) << "the probe never tried to sign in";

  // [host] is dialled as the host.
  auto bracketed = Probe(stop, "[127.0.0.1]", sshd->Port());
  ASSERT_TRUE(bracketed) << bracketed.error().message();
  EXPECT_EQ(bracketed->Fingerprint, key->Fingerprint);
}

TEST(RemoteProbe, NoSSHServerGivesTheUsersSentence) {
  // A web server answers the client's version line as a bad request and closes.
  GreetingListener web("127.0.0.1", 0, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n", false);
  testsupport::ClosedPort closed;
  base::DeadlineStop limit(base::Stop(), std::chrono::seconds(20));
  const base::Stop& stop = limit.stop();
  auto http = Probe(stop, "127.0.0.1", web.Port());
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(),
            "The computer closed the connection. It may not be an SSH server, or it limits who can connect.");
  auto refused = Probe(stop, "127.0.0.1", closed.Port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Connection refused: nothing is listening on that port.", 0), 0u);
  base::Stop raised;
  raised.Raise();
  auto stopped = Probe(raised, "127.0.0.1", web.Port());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message().rfind("Timed out.", 0), 0u) << stopped.error().message();
}

TEST(RemoteConnect, SignsInOnlyToTheConfirmedKey) {
  NEED_SSHD();
  auto plain = Sshd::NewKey();
  auto locked = Sshd::NewKey("right horse");
  auto stranger = Sshd::NewKey();
  ASSERT_TRUE(plain && locked && stranger);
  Sshd::Options opt;
  opt.authorized_keys = {plain->public_line, locked->public_line};
  auto sshd = StartSshd(opt);
  ASSERT_TRUE(sshd);
  const std::string denied = "The username, password or key wasn't accepted.";

  struct Case {
    std::string name;
    Auth auth;
    std::string want;      // empty: the server's own fingerprint
    std::string error;     // empty: signs in
    std::string accepted;  // sshd's log line of the method that signed in
  };
  const std::string u = sshd->User(), pw = sshd->Password();
  Case cases[] = {
      {"password", {u, pw, "", ""}, "", "", "Accepted password for " + u},
      {"wrong password", {u, "nope", "", ""}, "", denied, ""},
      {"key", {u, "", plain->private_key, ""}, "", "", "Accepted publickey for " + u},
      {"unknown key, then the password", {u, pw, stranger->private_key, ""}, "", "", "Accepted password for " + u},
      {"unknown key alone", {u, "", stranger->private_key, ""}, "", denied, ""},
      {"encrypted key with its passphrase",
       {u, "", locked->private_key, "right horse"},
       "",
       "",
       "Accepted publickey for " + u},
      {"encrypted key without passphrase",
       {u, pw, locked->private_key, ""},
       "",
       "That key is protected by a passphrase. Enter it too.",
       ""},
      {"encrypted key, wrong passphrase",
       {u, pw, locked->private_key, "wrong"},
       "",
       "That doesn't look like a private key (paste the whole file, including the BEGIN and END lines).",
       ""},
      {"not a key",
       {u, pw, "hello", ""},
       "",
       "That doesn't look like a private key (paste the whole file, including the BEGIN and END lines).",
       ""},
      {"no user", {"", pw, "", ""}, "", "enter the username to sign in with", ""},
      {"no method", {u, "", "", ""}, "", "enter a password or a private key", ""},
      {"other fingerprint",
       {u, pw, "", ""},
       sshd->Fingerprint().substr(0, 20) + "x",
       ErrHostKeyChanged().message(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Stop stop;
    auto conn = Connect(stop, sshd->Host(), sshd->Port(), c.auth, c.want.empty() ? sshd->Fingerprint() : c.want);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message() << "\n" << sshd->Log();
    EXPECT_TRUE(sshd->WaitLog(c.accepted)) << sshd->Log();
    auto id = (*conn)->Run("id -u");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->text, std::to_string(sshd->Uid()) + "\n");
  }

  // A new host key on the same address is refused with the same words, and
  // nothing of the user's is sent.
  const std::string old = sshd->Fingerprint();
  ASSERT_TRUE(sshd->ChangeHostKey());
  base::Stop stop;
  auto changed = Connect(stop, sshd->Host(), sshd->Port(), {u, pw, "", ""}, old);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(kHostKeyChanged));
  EXPECT_EQ(changed.error().message(), ErrHostKeyChanged().message());
}

TEST(RemoteConnect, KeyboardInteractiveAndPasswordSignInOff) {
  NEED_SSHD();
  Sshd::Options kbd;
  kbd.password = false;
  kbd.kbdint = true;
  auto sshd = StartSshd(kbd);
  ASSERT_TRUE(sshd);
  base::Stop stop;
  auto ok = Connect(stop, sshd->Host(), sshd->Port(), {sshd->User(), sshd->Password(), "", ""}, sshd->Fingerprint());
  ASSERT_TRUE(ok) << ok.error().message() << "\n" << sshd->Log();
  EXPECT_TRUE(sshd->WaitLog("Accepted keyboard-interactive/pam for " + sshd->User())) << sshd->Log();
  auto wrong = Connect(stop, sshd->Host(), sshd->Port(), {sshd->User(), "nope", "", ""}, sshd->Fingerprint());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "The username, password or key wasn't accepted.");

  Sshd::Options keys_only;
  keys_only.password = false;
  auto strict = StartSshd(keys_only);
  ASSERT_TRUE(strict);
  auto off = Connect(stop, strict->Host(), strict->Port(), {strict->User(), strict->Password(), "", ""},
                     strict->Fingerprint());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message().rfind("This computer has SSH password sign-in turned off.", 0), 0u)
      << off.error().message();
}

TEST(RemoteConn, RunsCommandsWithInputAndCloseEndsOneUnderWay) {
  NEED_SSHD();
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd);
  base::Stop stop;
  auto conn = Connect(stop, sshd->Host(), sshd->Port(), {sshd->User(), sshd->Password(), "", ""}, sshd->Fingerprint());
  ASSERT_TRUE(conn) << conn.error().message();
  auto echo = (*conn)->Run("cat; echo err >&2", "secret input\n");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text, "secret input\nerr\n");
  auto failed = (*conn)->Run("echo last words; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), 3);
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "last words\n");
  // A command that fails before it reads its input (more than the channel's
  // window, so the writing meets the closed channel) still answers with its
  // own output and status.
  auto early = (*conn)->Run("echo refused >&2; exit 1", std::string(8 << 20, 'x'));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), 1) << early.error().message();
  ASSERT_NE(early.error().cause(), nullptr);
  EXPECT_EQ(early.error().cause()->message(), "refused\n");

  std::string seen;
  std::promise<void> started;
  auto fut = std::async(std::launch::async, [&] {
    bool first = true;
    return (*conn)->Stream("echo begun; exec sleep 60", "", [&](std::string_view chunk) {
      seen += chunk;
      if (first) started.set_value();
      first = false;
    });
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  (*conn)->Close();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  EXPECT_EQ(seen, "begun\n");
  EXPECT_FALSE((*conn)->Run("true"));
}

}  // namespace
}  // namespace quenlor::remote
