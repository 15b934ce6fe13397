#include "tools/brindlecast/android.h"

namespace quenlor::brindlecast {

namespace {
base::Error NotYet() { return base::Error("the Android driver is not built yet"); }
}  // namespace

AndroidDriver::AndroidDriver(std::string avd) : avd_(std::move(avd)) {}
AndroidDriver::~AndroidDriver() = default;
base::Status AndroidDriver::Background() { return base::Fail(NotYet()); }
base::Status AndroidDriver::Boot() { return base::Fail(NotYet()); }
base::Status AndroidDriver::Button(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Foreground(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Install(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Launch(const std::string&, const std::vector<std::string>&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::OpenURL(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::RecordStart(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::RecordStop() { return base::Fail(NotYet()); }
base::Status AndroidDriver::Screenshot(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Swipe(int, int, int, int) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Tap(int, int) { return base::Fail(NotYet()); }
base::Status AndroidDriver::TapText(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Terminate(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::Text(const std::string&) { return base::Fail(NotYet()); }
base::Status AndroidDriver::WaitFor(const std::string&, Millis) { return base::Fail(NotYet()); }
base::Result<Size> AndroidDriver::ScreenSize() { return base::Fail(NotYet()); }
base::Status AndroidDriver::ScrollTo(const std::string&) { return base::Fail(NotYet()); }
base::Result<Tree> AndroidDriver::DumpTree() { return base::Fail(NotYet()); }
base::Result<std::vector<std::string>> AndroidDriver::VisibleLabels() { return base::Fail(NotYet()); }
bool AndroidDriver::HasLabel(const std::string&) { return false; }

base::Result<std::unique_ptr<AndroidDriver>> NewAndroidDriver(const std::string&) { return base::Fail(NotYet()); }

}  // namespace quenlor::brindlecast
