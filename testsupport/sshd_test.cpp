#include "testsupport/sshd.h"

#include <gtest/gtest.h>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {
namespace {

// The rig is a real OpenSSH server: the system's ssh client signs in with a
// key as the throwaway user, and ssh-keyscan reads the host key whose
// fingerprint the rig gives; a new host key on the same port changes it.
TEST(Sshd, RealServerWithItsOwnUserAndHostKey) {
  if (auto why = Sshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto key = Sshd::NewKey();
  ASSERT_TRUE(key) << key.error().message();
  Sshd::Options opt;
  opt.authorized_keys = {key->public_line};
  auto sshd = Sshd::Start(opt);
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto& s = **sshd;
  std::string key_path = s.WriteHome("../client_key", key->private_key, 0600);

  base::Command ssh;
  ssh.program = "ssh";
  ssh.args = {"-i", key_path, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                             "UserKnownHostsFile=/dev/null", "-p", std::to_string(s.Port()), s.User() + "@" + s.Host(),
                             "id -u; echo $HOME"};
  auto out = base::RunCapture(ssh, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->status.ok()) << out->err << "\n" << s.Log();
  EXPECT_EQ(out->out, std::to_string(s.Uid()) + "\n" + s.Home() + "\n");

  auto fingerprint = [&]() -> std::string {
    base::Command sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", "ssh-keyscan -t ed25519 -p " + std::to_string(s.Port()) + " 127.0.0.1 2>/dev/null | ssh-keygen -lf -"};
    auto scan = base::RunCapture(sh, std::chrono::seconds(60));
    if (!scan) return "";
    auto words = base::Fields(scan->out);
    return words.size() > 1 ? std::string(words[1]) : "";
  };
  EXPECT_EQ(fingerprint(), s.Fingerprint());
  std::string before = s.Fingerprint();
  ASSERT_TRUE(s.ChangeHostKey());
  EXPECT_NE(s.Fingerprint(), before);
  EXPECT_EQ(fingerprint(), s.Fingerprint());
}

}  // namespace
}  // namespace quenlor::testsupport
