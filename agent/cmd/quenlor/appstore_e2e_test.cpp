#include "agent/cmd/quenlor/appstore_e2e_fixture.h"
