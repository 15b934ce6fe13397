#include "agent/internal/textchat/fixture_test.h"
