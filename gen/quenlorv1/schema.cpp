#include "gen/quenlorv1/schema.h"

#include <array>

#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/devices.pb.h"
#include "quenlor/v1/emulator.pb.h"
#include "quenlor/v1/exec.pb.h"
#include "quenlor/v1/files.pb.h"
#include "quenlor/v1/forward.pb.h"
#include "quenlor/v1/git.pb.h"
#include "quenlor/v1/hosting.pb.h"
#include "quenlor/v1/integrations.pb.h"
#include "quenlor/v1/publish.pb.h"
#include "quenlor/v1/signaling.pb.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::quenlorv1 {

std::span<const google::protobuf::FileDescriptor* const> SchemaFiles() {
  namespace v1 = quenlor::v1;
  // Naming one message of each file pulls its generated code into the program.
  static const std::array<const google::protobuf::FileDescriptor*, 12> files = {
      v1::PhysicalDeviceList::descriptor()->file(),
      v1::EmulatorList::descriptor()->file(),
      v1::ExecStart::descriptor()->file(),
      v1::FilesList::descriptor()->file(),
      v1::ForwardOpen::descriptor()->file(),
      v1::GitStatus::descriptor()->file(),
      v1::HostingDetect::descriptor()->file(),
      v1::ListIntegrations::descriptor()->file(),
      v1::PublishAppStore::descriptor()->file(),
      v1::Envelope::descriptor()->file(),
      v1::TerminalList::descriptor()->file(),
      v1::CtlRequest::descriptor()->file(),
  };
  return files;
}

}  // namespace quenlor::quenlorv1
