#include "agent/internal/voice/setup.h"
