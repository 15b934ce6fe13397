#include "desktop/textutil/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlor::desktop::textutil {
namespace {

using Labels = std::vector<std::string>;
const std::vector<ToolId> kAll(kAllTools.begin(), kAllTools.end());

TEST(Tools, IdsAndLabelsInOrder) {
  std::string ids, labels;
  for (ToolId t : kAllTools) {
    ids += std::string(ToolIdText(t)) + ",";
    labels += std::string(ToolLabel(t)) + ",";
  }
  EXPECT_EQ(ids, "node,pi,jdk,android-sdk,git,gh,xcode,cocoapods,xcodegen,idb,");
  EXPECT_EQ(labels,
            "Node.js,Pi (AI sign-in + chat),Java (JDK 17),Android SDK,Git,GitHub CLI,Xcode,CocoaPods,XcodeGen,"
            "idb (iOS input),");
}

TEST(Tools, IdsFromNamesAreExactAndKeepOrderAndRepeats) {
  EXPECT_EQ(ToolIdsFromNames({"git", "GIT", "python", "git", " gh", "android-sdk", "idb"}),
            (std::vector<ToolId>{ToolId::kGit, ToolId::kGit, ToolId::kAndroidSdk, ToolId::kIdb}));
  EXPECT_EQ(ToolIdsFromNames({}), std::vector<ToolId>{});
}

TEST(Tools, MissingToolsAreTheOnesDetectionFindsAbsent) {
  std::vector<ToolId> asked;
  auto detect = [&](ToolId t) {
    asked.push_back(t);
    return Detection{t == ToolId::kGit || t == ToolId::kXcode, "?"};
  };
  EXPECT_EQ(MissingToolNames({ToolId::kXcode, ToolId::kGit, ToolId::kCocoapods, ToolId::kIdb}, detect),
            (Labels{"CocoaPods", "idb (iOS input)"}));
  EXPECT_EQ(asked, (std::vector<ToolId>{ToolId::kXcode, ToolId::kGit, ToolId::kCocoapods, ToolId::kIdb}));

  EXPECT_EQ(FilterMissingTools({{ToolId::kXcodegen, "XcodeGen (brew)"}, {ToolId::kGh, "gh"}, {ToolId::kIdb, "idb"}},
                               [](ToolId t) { return t == ToolId::kGh; }),
            (Labels{"XcodeGen (brew)", "idb"}));
}

TEST(Tools, StatusesSkipTheMacosToolsUnlessAsked) {
  auto detect = [](ToolId t) {
    if (t == ToolId::kGit) return Detection{true, "git version 2.39.2"};
    return Detection{false, "not installed"};
  };
  auto ids = [](const std::vector<records::ToolStatus>& s) {
    std::string out;
    for (const auto& r : s) out += r.id + (r.required ? "!" : "") + (r.installed ? "+" : "") + ",";
    return out;
  };
  const auto linux_list = CollectToolStatuses(kAll, false, detect);
  EXPECT_EQ(ids(linux_list), "node!,pi,jdk,android-sdk,git+,gh,");
  EXPECT_EQ(records::ToJSON(linux_list[4]).dump(),
            R"({"id":"git","label":"Git","installed":true,"detail":"git version 2.39.2","required":false})");
  EXPECT_EQ(ids(CollectToolStatuses(kAll, true, detect)),
            "node!,pi,jdk,android-sdk,git+,gh,xcode,cocoapods,xcodegen,idb,");
  EXPECT_EQ(ids(CollectToolStatuses({ToolId::kIdb, ToolId::kNode, ToolId::kNode}, false, detect)), "node!,node!,");
}

}  // namespace
}  // namespace quenlor::desktop::textutil
