// The git requests of the control channel as tests send them; shared by the
// control service's own tests and the tests that drive the running agent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl::testing {

inline v1::CtlRequest Status(const std::string& p) {
  v1::CtlRequest r;
  r.mutable_git_status()->set_path(p);
  return r;
}
inline v1::CtlRequest Log(const std::string& p, int32_t n = 0) {
  v1::CtlRequest r;
  r.mutable_git_log()->set_path(p);
  r.mutable_git_log()->set_max_count(n);
  return r;
}
inline v1::CtlRequest Branches(const std::string& p) {
  v1::CtlRequest r;
  r.mutable_git_branches()->set_path(p);
  return r;
}
inline v1::CtlRequest Diff(const std::string& p, const std::string& file, bool staged, const std::string& commit) {
  v1::CtlRequest r;
  auto* d = r.mutable_git_diff();
  d->set_path(p);
  d->set_file(file);
  d->set_staged(staged);
  d->set_commit(commit);
  return r;
}
inline v1::CtlRequest Incoming(const std::string& p) {
  v1::CtlRequest r;
  r.mutable_git_incoming()->set_path(p);
  return r;
}
inline v1::CtlRequest LineStats(const std::string& p) {
  v1::CtlRequest r;
  r.mutable_git_line_stats()->set_path(p);
  return r;
}
inline v1::CtlRequest CommitFiles(const std::string& p, const std::string& commit) {
  v1::CtlRequest r;
  r.mutable_git_commit_files()->set_path(p);
  r.mutable_git_commit_files()->set_commit(commit);
  return r;
}
inline v1::CtlRequest Revert(const std::string& p, const std::string& commit) {
  v1::CtlRequest r;
  r.mutable_git_revert_commit()->set_path(p);
  r.mutable_git_revert_commit()->set_commit(commit);
  return r;
}
inline v1::CtlRequest Restore(const std::string& p, const std::string& commit, const std::string& message = "") {
  v1::CtlRequest r;
  r.mutable_git_restore_version()->set_path(p);
  r.mutable_git_restore_version()->set_commit(commit);
  r.mutable_git_restore_version()->set_message(message);
  return r;
}

/// A request of any other kind, filled in by set.
inline v1::CtlRequest Make(const std::function<void(v1::CtlRequest&)>& set) {
  v1::CtlRequest r;
  set(r);
  return r;
}

}  // namespace quenlor::ctl::testing
