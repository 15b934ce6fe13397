// herdr-core's stand-in server (herdr_standin.h).
#include "testsupport/herdr_standin.h"

namespace quenlor::testsupport {}  // namespace quenlor::testsupport
