#include "env/env.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "gmock/gmock.h"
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

// Sets every variable of the table to the empty string in the process
// environment that a child inherits, and puts back what was there when it
// goes. The child is where Setup runs: on POSIX GoogleTest forks it, on
// Windows it starts the test program anew, whose C runtime builds its table
// from the inherited block. That block keeps "NAME=" entries, while
// _putenv_s in the child could not make one (it removes a variable set
// empty), so on Windows the empty values are put in the block itself.
class EmptyVariablesForChildren {
 public:
  EmptyVariablesForChildren() {
    for (const Variable& v : kVariables) {
      saved_.push_back({v.name, Read(v.name)});
#ifdef _WIN32
      EXPECT_TRUE(::SetEnvironmentVariableA(v.name, ""));
#else
      EXPECT_EQ(::setenv(v.name, "", 1), 0);
#endif
    }
  }
  ~EmptyVariablesForChildren() {
    for (const auto& [name, value] : saved_) {
#ifdef _WIN32
      ::SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
#endif
    }
  }
  EmptyVariablesForChildren(const EmptyVariablesForChildren&) = delete;
  EmptyVariablesForChildren& operator=(const EmptyVariablesForChildren&) =
      delete;

 private:
  static std::optional<std::string> Read(const char* name) {
#ifdef _WIN32
    char buffer[32768];
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableA(name, buffer, sizeof buffer);
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return std::string(buffer, n < sizeof buffer ? n : 0);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
  }

  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A variable set to the empty string is present: Setup takes it as it is
// and does not end the process as it does for a missing one.
TEST(EnvDeathTest, EmptyValuesPass) {
  EmptyVariablesForChildren empty;
  EXPECT_EXIT(
      {
        Var.Port = "stale";  // overwritten with the empty value
        env::Setup();
        for (const Variable& v : kVariables) {
          if (!(Var.*v.field).empty()) std::fprintf(stderr, "%s\n", v.name);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

// The variables every system's libraries read to load code or to choose the
// certificates they trust; each must stay in the table.
TEST(UntrustedVariablesTest, HoldsTheVariablesThatLoadCodeOrChangeTrust) {
  std::vector<std::string_view> names;
  for (const UntrustedVariable& v : kUntrustedVariables) {
    SCOPED_TRACE(v.name);
    EXPECT_FALSE(v.reason.empty());
    names.push_back(v.name);
  }
  for (std::string_view required :
       {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
        "SSL_CERT_DIR", "CURL_CA_BUNDLE", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"}) {
    EXPECT_THAT(names, ::testing::Contains(required));
  }
}

// Runs in this process: the variables it sets are its own test names or
// ones nothing in this binary reads.
TEST(RemoveUntrustedVariablesTest, RemovesTheTableOnlyAndNamesItInOrder) {
  // Whatever of the table the test's own environment holds (CA paths are
  // common) goes first, so that only what is set below counts.
  ASSERT_THAT(RemoveUntrustedVariables().failed, ::testing::IsEmpty());
  // Set in another order than the table's: the answer keeps the table's.
  SetVariable("GRPC_TRACE", "http");
  SetVariable("SSL_CERT_FILE", "/tmp/planted-ca.pem");
  SetVariable("OPENSSL_CONF", "/tmp/planted.cnf");
  // The service's own configuration, a proxy, and names that only look
  // alike stay.
  SetAllExcept({});
  SetVariable("API_RPC_TLS", "/etc/kavo/ca.pem");
  SetVariable("https_proxy", "http://proxy.example.net:3128");
  SetVariable("OPENSSL_CONF_KAVO_TEST", "kept");
  SetVariable("KAVO_TEST_SSL_CERT_FILE", "kept");

  UntrustedRemoval removal = RemoveUntrustedVariables();
  EXPECT_THAT(removal.removed,
              ::testing::ElementsAre("OPENSSL_CONF", "SSL_CERT_FILE",
                                     "GRPC_TRACE"));
  EXPECT_THAT(removal.failed, ::testing::IsEmpty());
  for (const char* gone : {"OPENSSL_CONF", "SSL_CERT_FILE", "GRPC_TRACE"}) {
    EXPECT_EQ(std::getenv(gone), nullptr) << gone;
  }
  for (const Variable& v : kVariables) {
    ASSERT_NE(std::getenv(v.name), nullptr) << v.name;
    EXPECT_EQ(std::string(std::getenv(v.name)),
              std::string("value-of-") + v.name);
  }
  for (const char* kept : {"API_RPC_TLS", "https_proxy",
                           "OPENSSL_CONF_KAVO_TEST", "KAVO_TEST_SSL_CERT_FILE"}) {
    EXPECT_NE(std::getenv(kept), nullptr) << kept;
  }

  // Nothing left to remove: nothing to report.
  removal = RemoveUntrustedVariables();
  EXPECT_THAT(removal.removed, ::testing::IsEmpty());
  EXPECT_THAT(removal.failed, ::testing::IsEmpty());
}

// A name differs by case only: one variable on Windows, another on POSIX,
// where the libraries read the exact name alone.
TEST(RemoveUntrustedVariablesTest, TakesNamesInTheSystemsCase) {
  ASSERT_THAT(RemoveUntrustedVariables().failed, ::testing::IsEmpty());
  SetVariable("openssl_conf", "/tmp/planted.cnf");
  const UntrustedRemoval removal = RemoveUntrustedVariables();
#ifdef _WIN32
  EXPECT_THAT(removal.removed, ::testing::ElementsAre("OPENSSL_CONF"));
  EXPECT_EQ(std::getenv("openssl_conf"), nullptr);
#else
  EXPECT_THAT(removal.removed, ::testing::IsEmpty());
  EXPECT_NE(std::getenv("openssl_conf"), nullptr);
  UnsetVariable("openssl_conf");
#endif
}

}  // namespace
}  // namespace kavo::env
