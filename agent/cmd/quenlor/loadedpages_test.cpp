#include "agent/cmd/quenlor/loadedpages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {
namespace {

// A page of constants of this program's own: a read-only file page.
alignas(4096) const unsigned char kConstPage[4096] = {7};
int written_global = 0;

/// The process's resident file pages, in kB (RssFile of /proc/self/status).
long ResidentFilePages() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return -1;
  for (const std::string& line : base::Split(*status, '\n'))
    if (base::HasPrefix(line, "RssFile:")) return base::ParseInt(base::Fields(line)[1]).value_or(-1);
  return -1;
}

TEST(LoadedPages, LetsGoOfTheFilesPagesAndKeepsWhatWasWritten) {
  // A debugger's breakpoint makes a private copy of a page of code; so does
  // this write to a page of constants. The copy must survive the release.
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(kConstPage) % page, 0u);
  void* at = const_cast<unsigned char*>(kConstPage);
  ASSERT_EQ(mprotect(at, page, PROT_READ | PROT_WRITE), 0);
  static_cast<volatile unsigned char*>(at)[0] = 42;
  ASSERT_EQ(mprotect(at, page, PROT_READ), 0);
  written_global = 1234;

  const long before = ResidentFilePages();
  ASSERT_GT(before, 0);
  const size_t released = ReleaseLoadedPages();
  const long after = ResidentFilePages();
  EXPECT_GT(released, 0u);
  EXPECT_LT(after, before) << "released " << released << " bytes";

  // Written pages, relocated tables and the libraries' code are as they were.
  EXPECT_EQ(static_cast<const volatile unsigned char*>(kConstPage)[0], 42);
  EXPECT_EQ(written_global, 1234);
  std::ostringstream text;
  text << "pages " << 4096 << ' ' << 1.5;
  EXPECT_EQ(text.str(), "pages 4096 1.5");
}

}  // namespace
}  // namespace quenlor::cmd
