// Stand-ins for what the Linux update helper runs: sudo, dpkg-query, rpm
// and the maker's update helper, as small shell scripts in a folder of the
// test. They use nothing but the shell's own commands, so a PATH of their
// folder alone is enough.
//
// sudo records each call's arguments in "sudo.log"; "-n -l <helper>" exits
// with the status in "rule" (0: allowed); "-n <program> ..." runs the
// program, as the real one does once allowed; anything else exits 90.
// dpkg-query and rpm print the text of "installed" (no line feed), or fail
// when there is none. The update helper records its arguments in
// "helper.log"; it fails with the text of "helper-error" on standard error
// when that file exists, and otherwise answers "latest" with the line in
// "latest" and anything else with nothing.
#pragma once

#include <string>
#include <vector>

namespace quenlor::testsupport {

/// Writes an executable "#!/bin/sh" script with the body at path (parents
/// created); false when it could not be written.
bool WriteShellScript(const std::string& path, const std::string& body);

class UpdateHelperStandIn {
 public:
  /// Writes the stand-ins: sudo, dpkg-query and rpm in folder/bin, the
  /// update helper at helper (folder/lib/quenlor-update-helper when empty).
  /// sudo refuses until SetRule(0).
  explicit UpdateHelperStandIn(std::string folder, std::string helper = "");

  /// The folder of sudo, dpkg-query and rpm (put it on PATH).
  std::string Bin() const { return folder_ + "/bin"; }
  std::string Helper() const { return helper_; }
  /// A file of the stand-ins' folder.
  std::string File(const std::string& name) const { return folder_ + "/" + name; }

  /// The exit status of "sudo -n -l" (0 allows).
  void SetRule(int status) const;
  /// What the package database prints.
  void SetInstalled(const std::string& version) const;
  /// The helper's answer to "latest".
  void SetLatest(const std::string& line) const;
  /// The helper fails with this text on standard error.
  void SetHelperError(const std::string& text) const;

  /// The arguments of each call, in order.
  std::vector<std::string> SudoCalls() const;
  std::vector<std::string> HelperCalls() const;

 private:
  std::string folder_, helper_;
};

}  // namespace quenlor::testsupport
