#include "agent/internal/xcode/xcode.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"

namespace quenlor::xcode {
namespace {

std::string Entry(std::string_view number, std::string_view requires_, bool final_release,
                  std::string_view name = "Xcode") {
  std::string release = final_release ? R"({"release":true})" : R"({"beta":1})";
  return std::string(R"({"name":")") + std::string(name) + R"(","version":{"number":")" + std::string(number) +
         R"(","release":)" + release + R"(},"requires":")" + std::string(requires_) + R"("})";
}

TEST(VerCmpTest, ComparesPartsAsNumbers) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"16", "16.0", 0},      {"15", "15.0.0", 0},   {"16.1", "16.0.9", 1}, {"14.10", "14.9", 1},
      {"abc", "0", 0},        {"15.2", "15.3", -1},  {"", "0.0", 0},        {"16.0.1", "16", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(VerCmp(c.a, c.b), c.want);
    EXPECT_EQ(VerCmp(c.b, c.a), -c.want);
  }
}

TEST(PickXcodeTest, NewestFinalReleaseThisMacRuns) {
  struct Case {
    const char* name;
    std::string list;
    const char* macos;
    const char* want;
  } cases[] = {
      {"newest needs a newer macOS",
       "[" + Entry("16.3", "15.3", true) + "," + Entry("16.2", "14.5", true) + "," + Entry("16.1", "14.5", true) + "]",
       "15.2", "16.2"},
      {"betas and candidates never chosen",
       "[" + Entry("17.0", "", false) + "," + Entry("16.4", "15.0", false) + "," + Entry("16.0", "14.0", true) + "]",
       "15.2", "16.0"},
      {"empty requires fits every macOS", "[" + Entry("15.4", "", true) + "]", "10.0", "15.4"},
      {"only entries named Xcode", "[" + Entry("20.0", "", true, "Xcode Beta") + "," + Entry("15.0", "", true) + "]",
       "15.2", "15.0"},
      {"first of two equal versions kept",
       "[" + Entry("16.0", "", true) + "," + Entry("16", "", true) + "]", "15.2", "16.0"},
      {"nothing fits", "[" + Entry("16.0", "99", true) + "]", "15.2", ""},
      {"release not an object", R"([{"name":"Xcode","version":{"number":"16.0","release":true},"requires":""}])",
       "15.2", ""},
      {"not a list", R"({"name":"Xcode"})", "15.2", ""},
      {"not JSON", "<html>", "15.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickXcode(c.list, c.macos), c.want);
  }
}

TEST(HasIOSRuntimeTest, AvailableIOSRuntimeOnly) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {
      {R"({"runtimes":[{"identifier":"com.apple.CoreSimulator.SimRuntime.iOS-18-2","isAvailable":true}]})", true},
      {R"({"runtimes":[{"identifier":"com.apple.CoreSimulator.SimRuntime.iOS-18-2","isAvailable":false}]})", false},
      {R"({"runtimes":[{"identifier":"com.apple.CoreSimulator.SimRuntime.watchOS-11-2","isAvailable":true}]})", false},
      {R"({"runtimes":[]})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(HasIOSRuntime(c.json), c.want);
  }
}

TEST(LatestXcodeForTest, ReadsTheConfiguredReleaseList) {
  testsupport::StandIn srv;
  std::string list = "[" + Entry("16.3", "15.3", true) + "," + Entry("16.2", "14.5", true) + "]";
  srv.Route("GET", "/list.json", [&](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply::JSON(200, list);
  });
  srv.Route("GET", "/broken", [](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply(500, "no");
  });
  base::Stop stop;
  {
    testsupport::ScopedEnv env("QUENLOR_XCODE_RELEASES_URL", (srv.URL() + "/list.json").c_str());
    EXPECT_EQ(LatestXcodeFor(stop, "15.2"), "16.2");
    EXPECT_EQ(LatestXcodeFor(stop, ""), "");
  }
  testsupport::ScopedEnv env("QUENLOR_XCODE_RELEASES_URL", (srv.URL() + "/broken").c_str());
  EXPECT_EQ(LatestXcodeFor(stop, "15.2"), "");
}

TEST(AcceptTest, OffAMacNothingIsNeeded) {
  base::Stop stop;
  auto st = Accept(stop, "secret");
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->LicenseNeeded);
  EXPECT_FALSE(st->FirstLaunchNeeded);
  EXPECT_EQ(MacOSVersion(), "");
  EXPECT_TRUE(ErrWrongPassword().Is(kWrongPassword));
  EXPECT_TRUE(ErrNotAdmin().Is(kNotAdmin));
  EXPECT_FALSE(ErrNotAdmin().Is(kWrongPassword));
}

}  // namespace
}  // namespace quenlor::xcode
