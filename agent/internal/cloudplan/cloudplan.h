// Package cloudplan keeps what the service says about a managed cloud
// computer's plan, as the desktop heartbeat hands it on: for now the storage
// size, which the space check of that computer reads. It is a process-wide
// record in memory; it depends only on the standard library.
#pragma once

#include <cstdint>

namespace quenlor::cloudplan {

/// The plan values of one heartbeat answer.
struct Plan {
  int64_t storage_gb = 0;  ///< the cloud computer's storage size in GB; 0 when not told
};

/// Keeps the values of the latest answer. Thread-safe.
void Set(const Plan& plan);
/// The storage size of the latest answer; 0 before the first.
int64_t StorageGB();

}  // namespace quenlor::cloudplan
