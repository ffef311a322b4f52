/*
 * Reports elevation from the effective user ID, not the real one.
 */
#include "platform/elevation.h"

#include <unistd.h>

namespace kavo::platform {

bool RunsElevated() { return geteuid() == 0; }

bool RunsUnderWine() { return false; }

}  // namespace kavo::platform
