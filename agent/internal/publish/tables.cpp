// The fixed tables of the App Store listing. (To be written.)
#include "agent/internal/publish/internal.h"
