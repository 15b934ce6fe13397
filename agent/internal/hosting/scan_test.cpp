#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/hosting/filter.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

const std::string kPem = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
const std::string kStripe = "sk_live_" + std::string(24, 'a');
const std::string kAws = "AKIAIOSFODNN7EXAMPLE";

std::string KeyWarning(const std::string& name) {
  return name + ": contains a PRIVATE KEY block — never ship this in a static site.";
}
std::string StripeWarning(const std::string& name) {
  return name + ": looks like a live Stripe secret key (sk_live_…).";
}
std::string AwsWarning(const std::string& name) { return name + ": looks like an AWS access key id (AKIA…)."; }
std::string VarsWarning(const std::string& list) {
  return "Public env vars are inlined into the bundle (readable by anyone): " + list +
         ". Make sure none are actually secrets.";
}

struct ScanCase {
  const char* what;
  std::vector<DeployFile> files;
  std::vector<std::string> want;
};

TEST(HostingScan, Warnings) {
  const ScanCase cases[] = {
      {"the four key block forms, each file once",
       {DeployFile::InMemory("a.txt", kPem), DeployFile::InMemory("b.js", "x='-----BEGIN RSA PRIVATE KEY-----'"),
        DeployFile::InMemory("c.json", "\"-----BEGIN EC PRIVATE KEY-----\""),
        DeployFile::InMemory("d.html", "-----BEGIN OPENSSH PRIVATE KEY-----"),
        DeployFile::InMemory("e.txt", "-----BEGIN PUBLIC KEY-----\n-----BEGIN DSA PRIVATE KEY-----")},
       {KeyWarning("a.txt"), KeyWarning("b.js"), KeyWarning("c.json"), KeyWarning("d.html")}},
      {"the same key in two files",
       {DeployFile::InMemory("z/app.js", kPem), DeployFile::InMemory("a/app.js", kPem)},
       {KeyWarning("a/app.js"), KeyWarning("z/app.js")}},
      {"one file with many matches of every kind",
       {DeployFile::InMemory("bundle.mjs",
                             kPem + kPem + kStripe + " " + kStripe + " " + kAws + "," + kAws + " VITE_A VITE_A")},
       {VarsWarning("VITE_A"), KeyWarning("bundle.mjs"), StripeWarning("bundle.mjs"), AwsWarning("bundle.mjs")}},
      {"Stripe and AWS key shapes",
       {DeployFile::InMemory("short.js", "sk_live_123456789"), DeployFile::InMemory("ten.js", "sk_live_1234567890"),
        DeployFile::InMemory("inword.js", "xsk_live_1234567890"),
        DeployFile::InMemory("long.js", "AKIA" + std::string(17, 'A')),
        DeployFile::InMemory("lower.js", "AKIA" + std::string(16, 'a')),
        DeployFile::InMemory("aws.css", "url(AKIA0123456789ABCDEF)")},
       {AwsWarning("aws.css"), StripeWarning("ten.js")}},
      {"nine public names across files, the first eight listed",
       {DeployFile::InMemory("a.js", "NEXT_PUBLIC_B NEXT_PUBLIC_A VITE_Z process.env.REACT_APP_X"),
        DeployFile::InMemory("b.js", "EXPO_PUBLIC_K VITE_Y VITE_W NEXT_PUBLIC_C REACT_APP_X VITE_ZZ"),
        DeployFile::InMemory("c.js", "VITEX NEXT_PUBLIC_ VITE_lower MY_VITE_Q")},
       {VarsWarning("EXPO_PUBLIC_K, NEXT_PUBLIC_A, NEXT_PUBLIC_B, NEXT_PUBLIC_C, REACT_APP_X, VITE_W, VITE_Y, "
                    "VITE_Z…")}},
      {"eight public names, no ellipsis",
       {DeployFile::InMemory("a.js", "VITE_1 VITE_2 VITE_3 VITE_4 VITE_5 VITE_6 VITE_7 VITE_8 VITE_8")},
       {VarsWarning("VITE_1, VITE_2, VITE_3, VITE_4, VITE_5, VITE_6, VITE_7, VITE_8")}},
      {"only text kinds, in any case",
       {DeployFile::InMemory("notes.md", kPem), DeployFile::InMemory("img.png", kPem),
        DeployFile::InMemory("APP.JS", kPem), DeployFile::InMemory("js", kPem), DeployFile::InMemory("i.svg", kPem),
        DeployFile::InMemory("m.js.map", kPem)},
       {KeyWarning("APP.JS"), KeyWarning("i.svg"), KeyWarning("m.js.map")}},
      {"invalid UTF-8 is not read",
       {DeployFile::InMemory("bad.js", kPem + "\xC3\x28"), DeployFile::InMemory("ok.js", kPem + "caf\xC3\xA9")},
       {KeyWarning("ok.js")}},
      {"at most 4 MiB is read",
       {DeployFile::InMemory("big.js", kPem + std::string((4u << 20) - kPem.size() + 1, ' ')),
        DeployFile::InMemory("edge.js", kPem + std::string((4u << 20) - kPem.size(), ' '))},
       {KeyWarning("edge.js")}},
      {"nothing found", {DeployFile::InMemory("index.html", "<p>hi</p>")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScanForExposedSecrets(c.files), c.want);
  }
}

// Files listed from the build output are read from disk when scanned; one
// that changed since it was listed, or is too big, is passed over.
TEST(HostingScan, FilesOnDisk) {
  testsupport::TempDir dir;
  const std::string big = kPem + std::string(4u << 20, ' ');
  std::vector<DeployFile> files = {
      DeployFile::OnDisk("assets/app.js", dir.Write("assets/app.js", kPem + kStripe), kPem.size() + kStripe.size()),
      DeployFile::OnDisk("big.js", dir.Write("big.js", big), big.size()),
      DeployFile::OnDisk("grown.js", dir.Write("grown.js", kPem + kAws), kPem.size()),
      DeployFile::OnDisk("gone.js", dir.Join("gone.js"), 10),
      DeployFile::InMemory("metadata.json", "{\"k\":\"" + kAws + "\"}"),
  };
  EXPECT_EQ(ScanForExposedSecrets(files),
            (std::vector<std::string>{KeyWarning("assets/app.js"), StripeWarning("assets/app.js"),
                                      AwsWarning("metadata.json")}));
}

}  // namespace
}  // namespace quenlor::hosting
