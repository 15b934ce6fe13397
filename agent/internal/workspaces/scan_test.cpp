#include <gtest/gtest.h>
#include "agent/internal/workspaces/workspaces_test_support.h"
