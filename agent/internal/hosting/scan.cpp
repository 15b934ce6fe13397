// The exposed-secret scan: private keys, live payment and cloud keys, and
// the public environment variables a build inlines into its bundles.
#include <re2/re2.h>

#include <set>

#include "agent/internal/hosting/filter.h"
#include "pkg/base/utf8.h"

namespace quenlor::hosting {
namespace {

constexpr uint64_t kMaxScanned = 4u << 20;
constexpr size_t kListedVars = 8;

struct Patterns {
  RE2 textExt{"(?i)\\.(html?|js|mjs|cjs|css|json|map|txt|xml|svg)$"};
  RE2 publicVar{"\\b((?:EXPO_PUBLIC|NEXT_PUBLIC|VITE|REACT_APP)_[A-Z0-9_]+)\\b"};
  RE2 privKey{"-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----"};
  RE2 stripe{"\\bsk_live_[A-Za-z0-9]{10,}"};
  RE2 awsKey{"\\bAKIA[A-Z0-9]{16}\\b"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

}  // namespace

std::vector<std::string> ScanForExposedSecrets(const std::vector<DeployFile>& files) {
  const Patterns& p = P();
  std::set<std::string> warnings;
  std::set<std::string> vars;
  for (const auto& f : files) {
    if (f.size > kMaxScanned || !RE2::PartialMatch(f.name, p.textExt)) continue;
    auto content = ReadContent(f, kMaxScanned);
    if (!content || content->size() > kMaxScanned || !base::ValidUTF8(*content)) continue;
    std::string_view text = *content;
    for (re2::StringPiece rest(text.data(), text.size()), name; RE2::FindAndConsume(&rest, p.publicVar, &name);)
      vars.emplace(name.data(), name.size());
    if (RE2::PartialMatch(text, p.privKey))
      warnings.insert(f.name + ": contains a PRIVATE KEY block — never ship this in a static site.");
    if (RE2::PartialMatch(text, p.stripe))
      warnings.insert(f.name + ": looks like a live Stripe secret key (sk_live_…).");
    if (RE2::PartialMatch(text, p.awsKey)) warnings.insert(f.name + ": looks like an AWS access key id (AKIA…).");
  }
  if (!vars.empty()) {
    std::string list;
    size_t n = 0;
    for (const auto& v : vars) {
      if (n == kListedVars) break;
      if (n++ > 0) list += ", ";
      list += v;
    }
    if (vars.size() > kListedVars) list += "…";
    warnings.insert("Public env vars are inlined into the bundle (readable by anyone): " + list +
                    ". Make sure none are actually secrets.");
  }
  return {warnings.begin(), warnings.end()};
}

}  // namespace quenlor::hosting
