// The files requests of the control channel as tests send them, and the
// file contents they compare; shared by the control service's own tests and
// the tests that drive the running agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl::testing {

inline v1::CtlRequest FilesList(const std::string& p) {
  v1::CtlRequest r;
  r.mutable_files_list()->set_path(p);
  return r;
}
inline v1::CtlRequest FilesStat(const std::string& p) {
  v1::CtlRequest r;
  r.mutable_files_stat()->set_path(p);
  return r;
}
inline v1::CtlRequest FilesRead(const std::string& p, uint64_t offset = 0, uint64_t length = 0) {
  v1::CtlRequest r;
  r.mutable_files_read()->set_path(p);
  r.mutable_files_read()->set_offset(offset);
  r.mutable_files_read()->set_length(length);
  return r;
}
inline v1::CtlRequest FilesMkdir(const std::string& p) {
  v1::CtlRequest r;
  r.mutable_files_mkdir()->set_path(p);
  return r;
}
inline v1::CtlRequest FilesWrite(const std::string& p, const std::string& content, bool overwrite = false) {
  v1::CtlRequest r;
  r.mutable_files_write()->set_path(p);
  r.mutable_files_write()->set_content(content);
  r.mutable_files_write()->set_overwrite(overwrite);
  return r;
}
inline v1::CtlRequest FilesRemove(const std::string& p, bool recursive = false) {
  v1::CtlRequest r;
  r.mutable_files_remove()->set_path(p);
  r.mutable_files_remove()->set_recursive(recursive);
  return r;
}

/// The whole content of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Bytes 0..n-1 of a pattern that shows any misplaced or repeated chunk.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 16384) & 0xff);
  return s;
}

}  // namespace quenlor::ctl::testing
