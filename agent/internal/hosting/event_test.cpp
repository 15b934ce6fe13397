#include <gtest/gtest.h>

#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {
namespace {

TEST(HostingEvent, TypeIsAlwaysThere) { EXPECT_NE(EventJSON(Event{.Type = "log"}).find("\"type\""), std::string::npos); }

}  // namespace
}  // namespace quenlor::hosting
