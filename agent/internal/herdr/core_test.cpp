#include <gtest/gtest.h>

#include "agent/internal/herdr/fixture_test.h"
