// The stand-ins of herdr and herdr-core (herdr_standin.h): the tmux
// server, herdr's server and the location of the stand-in programs.
#include "testsupport/herdr_standin.h"

namespace quenlor::testsupport {}  // namespace quenlor::testsupport
