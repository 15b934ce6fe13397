#include "pkg/base/query.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenlor::base {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(EncodeForm, KeepsOrderAndRepeatsAndWritesSpacesAsAsked) {
  struct {
    const char* name;
    Pairs pairs;
    FormSpace space;
    std::string want;
  } cases[] = {
      {"nothing", {}, FormSpace::kPlus, ""},
      {"order as given", {{"b", "1"}, {"a", "2"}}, FormSpace::kPlus, "b=1&a=2"},
      {"repeated key", {{"k", "x"}, {"k", "y"}}, FormSpace::kPlus, "k=x&k=y"},
      {"space as plus", {{"scope", "repo workflow"}}, FormSpace::kPlus, "scope=repo+workflow"},
      {"space as percent", {{"scope", "repo workflow"}}, FormSpace::kPercent, "scope=repo%20workflow"},
      {"reserved bytes in keys and values", {{"a&b", "c=d/e"}}, FormSpace::kPlus, "a%26b=c%3Dd%2Fe"},
      {"empty value", {{"k", ""}}, FormSpace::kPercent, "k="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeForm(c.pairs, c.space), c.want);
  }
}

TEST(EncodeQuery, SortsKeysAndWritesSpacesAsPlus) {
  EXPECT_EQ(EncodeQuery({{"z", "a b"}, {"a", "1"}}), "a=1&z=a+b");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace quenlor::base
