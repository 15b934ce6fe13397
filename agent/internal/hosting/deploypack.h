// Writing a hosting package's gzip tar stream. Apart from the rest of the
// package because it links libarchive: the agent's full program takes
// WriteTarGz from its store module (storestack.h), so an idle agent does
// not map the library, and the daemon hands it to the Deployer.
#pragma once

#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "pkg/base/error.h"

namespace quenlor::hosting {

/// The packer of MakeTarGz (deployfile.h): the files onto the open
/// descriptor, which the caller closes. A file on disk is opened before its
/// entry goes out; one that is gone or has changed fails the whole stream
/// ("%s changed while it was being published").
base::Status WriteTarGz(int fd, const std::vector<DeployFile>& files);

}  // namespace quenlor::hosting
