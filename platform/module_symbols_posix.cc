#include "platform/module_symbols.h"

namespace kavo::platform {

// POSIX builds name their frames from the program's debug information
// (libbacktrace), which also gives files and lines; COFF tables exist only
// in Windows images.
std::string ModuleFunctionName(const void* /*address*/) { return {}; }

}  // namespace kavo::platform
