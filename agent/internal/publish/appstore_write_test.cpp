#include <gtest/gtest.h>

#include "agent/internal/publish/as_fixture.h"
