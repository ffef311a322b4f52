// The service binary's environment: first thing at start it removes the
// variables that would let whoever sets its environment load code into it
// or change whom it trusts (env/env.h), logs their names once, and neither
// it nor the tunnel program it starts then acts on them.
#include <openssl/crypto.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "env/env.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::FreePort;
using ::kavo::testing::ReadFile;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::kavo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRemovedLine[] =
    "main() removed from the environment, as they could load code, change "
    "whom the service trusts or expose its secrets: ";

// A stand-in of the tunnel program that writes its environment, one
// "NAME=value" a line, to `<dir>/tunnel-env` and waits for an interrupt;
// under Wine a batch file that writes it and ends. Returns its path as the
// service must be given it.
std::string WriteEnvironmentRecorder(const std::string& dir) {
  if (kavo::testing::UnderWine()) {
    const std::string path = dir + "/tunnel-env.bat";
    WriteFile(path, "@set > \"" + kavo::testing::WinePath(dir) +
                        "\\tunnel-env.tmp\"\r\n@move /y \"" +
                        kavo::testing::WinePath(dir) + "\\tunnel-env.tmp\" \"" +
                        kavo::testing::WinePath(dir) + "\\tunnel-env\" > nul\r\n");
    return kavo::testing::WinePath(path);
  }
  const std::string path = dir + "/tunnel-env.sh";
  WriteFile(path,
            "#!/bin/sh\ntrap 'exit 0' INT\nenv > '" + dir +
                "/tunnel-env.tmp'\nmv '" + dir + "/tunnel-env.tmp' '" + dir +
                "/tunnel-env'\nwhile :; do sleep 0.05; done\n",
            0755);
  return path;
}

// The names of the variables that `text` ("NAME=value" lines) sets.
std::set<std::string> Names(const std::string& text) {
  std::set<std::string> names;
  for (const std::string& line : kavo::testing::Lines(text)) {
    std::string name = line.substr(0, line.find('='));
    if (!name.empty() && name.back() == '\r') name.pop_back();
    names.insert(name);
  }
  return names;
}

class EnvironmentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Start();
    api_.SetProfile("client\ndev tun\nremote vpn.example.net 1194\n");
    port_ = std::to_string(FreePort());
    env_ = {{"OVPN_PATH", WriteEnvironmentRecorder(work_.path())},
            {"CONF_PATH", work_ / "conf.ovpn"},
            {"PORT", port_},
            {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
            {"API_RPC_SERVER", "127.0.0.1"},
            {"API_RPC_PORT", std::to_string(api_.port())},
            {"API_RPC_TLS", std::nullopt}};
    // The environment the tests run in may hold some of these (CA paths are
    // common): only what a test sets counts.
    for (const env::UntrustedVariable& v : env::kUntrustedVariables) {
      env_[std::string(v.name)] = std::nullopt;
    }
  }

  void TearDown() override {
    // The tunnel program outlives the service by design; this test's ends
    // with it. Only a process that still runs from this test's directory
    // is ended, so that a pid reused meanwhile is left alone.
    for (pid_t pid : kavo::testing::RunningProcesses(work_.path())) {
      ::kill(pid, SIGKILL);
    }
    if (service_ != nullptr) {
      EXPECT_THAT(service_->Log(), Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(service_->Log(), Not(HasSubstr("runtime error:")));
    }
    service_.reset();
  }

  void StartService() {
    service_ = ServiceProcess::Spawn(work_.path(), env_);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->WaitReady()) << service_->Log();
    stub_ = service_->Stub(port_);
  }

  // Signs in and connects, which runs the key exchange (OpenSSL) and the
  // remote calls (gRPC); returns the environment the tunnel program was
  // started with, as it recorded it.
  std::optional<std::string> SignInAndConnect() {
    pb_kavo_sock::LoginReq login;
    login.set_username("ada");
    login.set_password("pw-Quokka-7");
    pb_kavo_sock::StandardResponse res;
    grpc::Status st = stub_->Login(Deadline().get(), login, &res);
    EXPECT_TRUE(st.ok() && res.success()) << st.error_message() << " "
                                          << service_->Log();
    st = stub_->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok() && res.success()) << st.error_message() << " "
                                          << service_->Log();
    std::optional<std::string> recorded;
    WaitUntil(
        [&] { return (recorded = ReadFile(work_ / "tunnel-env")).has_value(); },
        15s);
    return recorded;
  }

  TempDir work_;
  TempDir planted_;  // what the variables point at, outside the service's
  FakeAPI api_;
  std::string port_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
};

// An OpenSSL configuration that loads a provider module: a copy of one of
// the system's own, under a name of this test's, so that a look at the
// service's memory map shows whether it was loaded. With OPENSSL_CONF
// left in place, the service loads it when the key exchange first uses
// OpenSSL.
TEST_F(EnvironmentE2ETest, APlantedOpenSslConfigurationNeverLoadsItsModule) {
  const bool windows = kavo::testing::UnderWine();
  const fs::path system_module =
      fs::path(OPENSSL_info(OPENSSL_INFO_MODULES_DIR)) / "legacy.so";
  const std::string module = planted_ / "kavo-planted-provider.so";
  const bool have_module = !windows && fs::exists(system_module);
  if (have_module) fs::copy_file(system_module, module);
  const std::string module_path =
      windows ? kavo::testing::WinePath(module) : module;
  WriteFile(planted_ / "openssl.cnf",
            "openssl_conf = openssl_init\n"
            "[openssl_init]\n"
            "providers = provider_sect\n"
            "[provider_sect]\n"
            "default = default_sect\n"
            "planted = planted_sect\n"
            "[default_sect]\n"
            "activate = 1\n"
            "[planted_sect]\n"
            "module = " +
                module_path +
                "\n"
                "activate = 1\n");
  const auto windows_form = [windows](const std::string& path) {
    return windows ? kavo::testing::WinePath(path) : path;
  };
  env_["OPENSSL_CONF"] = windows_form(planted_ / "openssl.cnf");
  env_["SSL_CERT_FILE"] = windows_form(planted_ / "planted-ca.pem");
  // Would write the calls' headers, the session token among them, to the
  // log (at the verbosity that shows traces, which stays).
  env_["GRPC_TRACE"] = "http";
  env_["GRPC_VERBOSITY"] = "debug";
  // Not of the table: reaches the tunnel program as before.
  env_["KAVO_TEST_KEPT"] = "kept";
  ASSERT_NO_FATAL_FAILURE(StartService());

  std::optional<std::string> tunnel_env = SignInAndConnect();
  ASSERT_TRUE(tunnel_env.has_value()) << service_->Log();

  // One line, in the table's order, with no value.
  EXPECT_EQ(service_->CountInLog(
                std::string(kRemovedLine) +
                "OPENSSL_CONF, SSL_CERT_FILE, GRPC_TRACE\n"),
            1)
      << service_->Log();
  EXPECT_EQ(service_->CountInLog("removed from the environment"), 1);
  EXPECT_THAT(service_->Log(), Not(HasSubstr(planted_.path())));
  EXPECT_THAT(service_->Log(), Not(HasSubstr("session-token-1")));

  // The tunnel program was started without them.
  const std::set<std::string> names = Names(*tunnel_env);
  EXPECT_EQ(names.count("KAVO_TEST_KEPT"), 1u)
      << "the tunnel program's environment reads as expected: "
      << *tunnel_env;
  for (const char* removed : {"OPENSSL_CONF", "SSL_CERT_FILE", "GRPC_TRACE"}) {
    EXPECT_EQ(names.count(removed), 0u) << removed;
  }

  if (windows) {
    GTEST_SKIP() << "the module part: the Windows build cannot load the "
                    "system's provider module, an ELF file";
  }
  if (!have_module) {
    GTEST_SKIP() << "no " << system_module << " to plant a copy of";
  }
  const std::string maps =
      ReadFile("/proc/" + std::to_string(service_->pid()) + "/maps")
          .value_or("");
  ASSERT_THAT(maps, HasSubstr("libcrypto")) << "OpenSSL is in use";
  EXPECT_THAT(maps, Not(HasSubstr("kavo-planted-provider")));
}

TEST_F(EnvironmentE2ETest, NothingToRemoveWritesNoLine) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(SignInAndConnect().has_value()) << service_->Log();
  EXPECT_EQ(service_->CountInLog("removed from the environment"), 0)
      << service_->Log();
}

}  // namespace
}  // namespace kavo
