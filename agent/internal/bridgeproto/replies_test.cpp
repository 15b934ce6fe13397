#include "agent/internal/bridgeproto/replies.h"

#include <gtest/gtest.h>

namespace quenlor::bridgeproto {
namespace {

TEST(AnswerLine, CarriesEveryAnswerOfTheQuestionLine) {
  EXPECT_EQ(AnswerLine("q1", {{"Which colour?", "Grün"}, {"Sure?", "Yes"}}),
            R"({"answers":{"Sure?":"Yes","Which colour?":"Grün"},"id":"q1","t":"answer"})");
  EXPECT_EQ(AnswerLine("q2", {}), R"({"answers":{},"id":"q2","t":"answer"})");
}

TEST(PermissionLine, WritesAlwaysAndMessageOnlyWhereTheyBelong) {
  struct Case {
    PermissionReply in;
    const char* want;
  };
  const Case cases[] = {
      {{"p1", true, false, ""}, R"({"allow":true,"id":"p1","t":"permission"})"},
      {{"p1", true, true, ""}, R"({"allow":true,"always":true,"id":"p1","t":"permission"})"},
      {{"p1", false, false, ""}, R"({"allow":false,"id":"p1","t":"permission"})"},
      {{"p1", false, false, "use rg instead"},
       R"({"allow":false,"id":"p1","message":"The user didn't allow this and replied by text: use rg instead","t":"permission"})"},
      // Allowing with a text, or "always" with a refusal, adds nothing.
      {{"p1", true, false, "go ahead"}, R"({"allow":true,"id":"p1","t":"permission"})"},
      {{"p1", false, true, ""}, R"({"allow":false,"id":"p1","t":"permission"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionLine(c.in), c.want);
}

}  // namespace
}  // namespace quenlor::bridgeproto
