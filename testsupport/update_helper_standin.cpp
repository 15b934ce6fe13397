#include "testsupport/update_helper_standin.h"

#include <sys/stat.h>

#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace {

// The path in single quotes for the scripts (test folders hold no quote).
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

void Write(const std::string& path, const std::string& text) {
  (void)base::MkdirAll(base::DirName(path));
  (void)base::WriteFileAtomic(path, text);
}

std::vector<std::string> LogLines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto lines = base::Split(*text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

bool WriteShellScript(const std::string& path, const std::string& body) {
  if (!base::MkdirAll(base::DirName(path))) return false;
  if (!base::WriteFileAtomic(path, "#!/bin/sh\n" + body)) return false;
  return ::chmod(path.c_str(), 0755) == 0;
}

UpdateHelperStandIn::UpdateHelperStandIn(std::string folder, std::string helper)
    : folder_(std::move(folder)), helper_(helper.empty() ? folder_ + "/lib/quenlor-update-helper" : std::move(helper)) {
  WriteShellScript(Bin() + "/sudo", "printf '%s\\n' \"$*\" >> " + Quoted(File("sudo.log")) +
                                        "\n"
                                        "[ \"$1\" = -n ] || exit 90\n"
                                        "shift\n"
                                        "if [ \"$1\" = -l ]; then read -r rule < " +
                                        Quoted(File("rule")) +
                                        "; exit \"$rule\"; fi\n"
                                        "exec \"$@\"\n");
  const std::string db = "[ -f " + Quoted(File("installed")) + " ] || exit 1\nIFS= read -r v < " +
                         Quoted(File("installed")) + "\nprintf '%s' \"$v\"\n";
  WriteShellScript(Bin() + "/dpkg-query", db);
  WriteShellScript(Bin() + "/rpm", db);
  WriteShellScript(helper_, "printf '%s\\n' \"$*\" >> " + Quoted(File("helper.log")) +
                                "\n"
                                "if [ -f " +
                                Quoted(File("helper-error")) +
                                " ]; then\n"
                                "  while IFS= read -r l || [ -n \"$l\" ]; do printf '%s\\n' \"$l\" >&2; done < " +
                                Quoted(File("helper-error")) +
                                "\n"
                                "  exit 1\n"
                                "fi\n"
                                "if [ \"$1\" = latest ]; then IFS= read -r v < " +
                                Quoted(File("latest")) + "; printf '%s\\n' \"$v\"; fi\n");
  SetRule(1);
}

void UpdateHelperStandIn::SetRule(int status) const { Write(File("rule"), std::to_string(status) + "\n"); }
void UpdateHelperStandIn::SetInstalled(const std::string& version) const { Write(File("installed"), version); }
void UpdateHelperStandIn::SetLatest(const std::string& line) const { Write(File("latest"), line + "\n"); }
void UpdateHelperStandIn::SetHelperError(const std::string& text) const { Write(File("helper-error"), text); }

std::vector<std::string> UpdateHelperStandIn::SudoCalls() const { return LogLines(File("sudo.log")); }
std::vector<std::string> UpdateHelperStandIn::HelperCalls() const { return LogLines(File("helper.log")); }

}  // namespace quenlor::testsupport
