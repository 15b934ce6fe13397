#include "tools/brindlecast/android.h"

namespace quenlor::brindlecast {

namespace {
base::Error NotYet() { return base::Error("the Android driver is not built yet"); }
}  // namespace

base::Status AndroidDriver::Rotate(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::SetLocation(double, double) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Grant(const std::string&, const std::vector<std::string>&) { return base::Fail(NotYet()); }
base::Result<bool> AndroidDriver::LogContains(const std::string&) { return base::Fail(NotYet()); }
void AndroidDriver::MarkLogs() {}
std::string AndroidDriver::CrashSince(const std::string&) { return ""; }
std::pair<std::string, bool> AndroidDriver::AnswerPrompt() { return {"", false}; }
std::pair<std::string, bool> AndroidDriver::DismissANR() { return {"", false}; }

}  // namespace quenlor::brindlecast
