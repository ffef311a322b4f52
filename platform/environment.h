// Removing variables from the process's environment, so that neither the
// libraries of this process nor the programs it starts later find them.
// The service removes, before anything reads them, the variables that would
// let whoever set its environment load code into it or change whom it
// trusts (env/env.h lists them and why).
#ifndef KAVO_PLATFORM_ENVIRONMENT_H_
#define KAVO_PLATFORM_ENVIRONMENT_H_

namespace kavo::platform {

enum class Removal {
  kNotSet,   // the variable was not set; nothing changed
  kRemoved,  // it was set, and is not any more
  kFailed,   // it was set, and is still found after the attempt
};

// Removes the variable `name` from this process's environment.
// POSIX: unsetenv, which drops every entry of that name; names are compared
// exactly, as getenv compares them. Windows: from the C runtime's copy,
// which getenv reads, and from the process's environment block, which
// GetEnvironmentVariableW reads and which a child started without an
// environment of its own inherits; names are compared without regard to
// case, as Windows compares them, and an entry that differs only in case
// is removed too. A variable set to the empty string counts as set.
//
// REQUIRES: `name` is a variable name (no '=', not empty).
// Thread safety: not thread-safe. It changes the environment, which other
// threads may be reading; call it before any other thread exists.
[[nodiscard]] Removal RemoveEnvironmentVariable(const char* name);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_ENVIRONMENT_H_
