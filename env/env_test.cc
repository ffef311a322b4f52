#include "env/env.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "gtest/gtest.h"

namespace kavo::env {
namespace {

struct Variable {
  const char* name;
  std::string envVars::*field;
};

// In the order Setup looks them up.
constexpr Variable kVariables[] = {
    {"OVPN_PATH", &envVars::OVPNPath},
    {"CONF_PATH", &envVars::ConfPath},
    {"PORT", &envVars::Port},
    {"KAVO_GUI_CLIENT_ADDR", &envVars::KavoGUIClientAddr},
    {"API_RPC_SERVER", &envVars::APIRPCServer},
    {"API_RPC_PORT", &envVars::APIRPCPort},
};

// Sets `name` to `value` in the C runtime's environment, which getenv reads.
// On Windows an empty value removes the variable (_putenv_s).
void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void UnsetVariable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// Sets every variable to `value` followed by its name, then unsets `unset`.
void SetAllExcept(std::initializer_list<const char*> unset,
                  const std::string& value = "value-of-") {
  for (const Variable& v : kVariables) {
    SetVariable(v.name, value.empty() ? value : value + v.name);
  }
  for (const char* name : unset) UnsetVariable(name);
}

// The whole of standard error: exactly one plain log line.
std::string FatalLinePattern(const std::string& name) {
#ifdef _WIN32
  // GoogleTest's own expressions on Windows have no brackets or counts.
  return "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Env " + name +
         " needs to be specified\n$";
#else
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Env " + name +
         " needs to be specified\n$";
#endif
}

TEST(EnvDeathTest, MissingVariableEndsTheProcessWithItsLine) {
  for (const Variable& v : kVariables) {
    SCOPED_TRACE(v.name);
    EXPECT_EXIT(
        {
          SetAllExcept({v.name});
          env::Setup();
        },
        testing::ExitedWithCode(1), FatalLinePattern(v.name));
  }
}

// Only the first missing variable, in lookup order, is reported; those after
// it are not looked at.
TEST(EnvDeathTest, FirstMissingVariableInOrderIsReported) {
  struct Case {
    std::initializer_list<const char*> unset;
    const char* reported;
  };
  const Case kCases[] = {
      {{"OVPN_PATH", "CONF_PATH", "PORT", "KAVO_GUI_CLIENT_ADDR",
        "API_RPC_SERVER", "API_RPC_PORT"},
       "OVPN_PATH"},
      {{"API_RPC_PORT", "PORT"}, "PORT"},
      {{"API_RPC_SERVER", "CONF_PATH"}, "CONF_PATH"},
      {{"API_RPC_PORT", "KAVO_GUI_CLIENT_ADDR"}, "KAVO_GUI_CLIENT_ADDR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EXIT(
        {
          SetAllExcept(c.unset);
          env::Setup();
        },
        testing::ExitedWithCode(1), FatalLinePattern(c.reported));
  }
}

TEST(EnvDeathTest, AllSetExitsNormallyWithoutWriting) {
  // The control case for the tests above: with nothing missing Setup returns.
  EXPECT_EXIT(
      {
        SetAllExcept({});
        env::Setup();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

// Setup writes the process-wide record; each case runs in a child process
// so the parent's environment and Var stay untouched.
TEST(EnvDeathTest, ValuesAreStoredUnexamined) {
  EXPECT_EXIT(
      {
        SetAllExcept({});
        SetVariable("PORT", "not a number");
        env::Setup();
        // A mismatch is written out, so the empty-output pattern fails
        // and shows it.
        for (const Variable& v : kVariables) {
          const std::string want = std::string(v.name) == "PORT"
                                       ? "not a number"
                                       : std::string("value-of-") + v.name;
          if (Var.*v.field != want) {
            std::fprintf(stderr, "%s gave \"%s\"\n", v.name,
                         (Var.*v.field).c_str());
          }
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST(EnvDeathTest, EmptyValuesPass) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows' C runtime removes a variable that is set empty; "
         "StartupTest.EmptyValuesPassAndAnEmptyGuiAddressChangesNothing "
         "starts the service with empty values under Wine";
#endif
  EXPECT_EXIT(
      {
        SetAllExcept({}, "");
        Var.Port = "stale";  // overwritten with the empty value
        env::Setup();
        for (const Variable& v : kVariables) {
          if (!(Var.*v.field).empty()) std::fprintf(stderr, "%s\n", v.name);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kavo::env
