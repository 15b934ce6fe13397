// Showing a file in the file manager: the desktop's file manager asked over
// D-Bus (org.freedesktop.FileManager1 ShowItems) to open the file's folder
// with the file selected, else the folder opened with xdg-open.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::shell {

/// The error names the file when neither way worked.
base::Status RevealFile(const std::string& path);

}  // namespace quenlor::desktop::shell
