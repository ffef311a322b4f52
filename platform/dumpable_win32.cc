#include "platform/dumpable.h"

namespace kavo::platform {

// Windows writes no core file of its own; crash dumps are the business of
// Windows Error Reporting, which the machine's administrator configures.
// Other processes of an unelevated user cannot open an elevated process.
std::string KeepMemoryPrivate() { return ""; }

}  // namespace kavo::platform
