#include "agent/internal/integrations/seal.h"
