#pragma once

// quenlorv1: the agent's wire protocol. The message classes are generated at
// build time from quenlor/v1/*.proto (package quenlor.v1) and are included as
// "quenlor/v1/<file>.pb.h"; this header adds only the schema as a whole.
// The library links the full protobuf runtime, so run-time descriptors and the
// proto3 JSON mapping are available for every message. It depends on nothing
// of the agent.

#include <span>

namespace google::protobuf {
class FileDescriptor;
}

namespace quenlor::quenlorv1 {

/// The twelve schema files, each after the files it imports (control.proto
/// last). The first call builds and registers every file's descriptors in the
/// generated pool, so that lookups by name find all messages even when the
/// program itself uses only some of them. Thread-safe.
std::span<const google::protobuf::FileDescriptor* const> SchemaFiles();

}  // namespace quenlor::quenlorv1
