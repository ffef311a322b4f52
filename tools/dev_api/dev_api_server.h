#ifndef KAVO_TOOLS_DEV_API_DEV_API_SERVER_H_
#define KAVO_TOOLS_DEV_API_DEV_API_SERVER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "tools/dev_api/demo_profile.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace kavo::dev_api {

// The account every server starts with. `Login` takes its e-mail or its
// mobile number as user name; `InitiateLogin` takes its mobile number.
inline constexpr std::string_view kDemoFirstName = "Demo";
inline constexpr std::string_view kDemoLastName = "User";
inline constexpr std::string_view kDemoEmail = "demo@kavo.test";
inline constexpr std::string_view kDemoMobile = "+15550100";
inline constexpr std::string_view kDemoPassword = "demo-password";

struct Options {
  // The connect profile issued to every signed-in caller, as bytes.
  std::string profile{DemoProfile()};
  // Delivers a one-time code, standing in for an SMS gateway. Called once per
  // accepted InitiateLogin, on the calling RPC thread, with no lock held.
  // Unset: "one-time code for <mobile>: <code>" goes to standard error.
  std::function<void(std::string_view mobile, std::string_view code)>
      send_one_time_code;
};

class DevApiService;

// A development server of the remote API (pb.Kavo) over plaintext gRPC:
// accounts, one-time codes and session tokens live in memory for the
// server's lifetime, and GetConnectProfile seals the profile of `Options`
// for the caller's key. Safe for concurrent use.
class DevApiServer {
 public:
  // Starts serving on host:port; port 0 lets the system pick one, which
  // port() then tells. A host with a colon is taken as an IPv6 address.
  // Fails with Unavailable when the address cannot be bound.
  [[nodiscard]] static absl::StatusOr<std::unique_ptr<DevApiServer>> Start(
      std::string_view host, int port, Options options);

  DevApiServer(const DevApiServer&) = delete;
  DevApiServer& operator=(const DevApiServer&) = delete;
  // Shuts down as Shutdown() does.
  ~DevApiServer();

  int port() const { return port_; }
  // "host:port" ("[host]:port" for IPv6), as a client dials it.
  const std::string& address() const { return address_; }

  // Stops listening, ends calls still open after a short grace period and
  // returns when all are done. Calling it again does nothing.
  void Shutdown();

 private:
  DevApiServer(std::unique_ptr<DevApiService> service,
               std::unique_ptr<grpc::Server> server, int port,
               std::string address);

  std::unique_ptr<DevApiService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_;
  std::string address_;
  std::once_flag shut_down_;
};

}  // namespace kavo::dev_api

#endif  // KAVO_TOOLS_DEV_API_DEV_API_SERVER_H_
