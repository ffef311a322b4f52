// Test-only: an in-process stand-in for the service's local control protocol
// that answers fixed replies and records what it was asked.
#ifndef KAVO_TOOLS_KAVOCTL_FAKE_KAVO_SERVICE_H_
#define KAVO_TOOLS_KAVOCTL_FAKE_KAVO_SERVICE_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pb/client_sock.grpc.pb.h"

namespace kavo::kavoctl::testing {

// Answers every method with success or failure as configured, streams the
// configured events on SockUpdates, and records each request as
// "<Method> <request in text format>". Safe for concurrent use.
class FakeKavoService final : public pb_kavo_sock::Kavo::Service {
 public:
  struct Config {
    bool success = true;
    bool logged_in = false;
    std::vector<std::string> events = {};
    // After the events: keep the stream open until the client cancels it
    // (true), or end it with OK (false).
    bool hold_stream = true;
    // Connect is recorded as "Connect (held)" and gets no answer until the
    // client cancels it (or its deadline passes).
    bool block_connect = false;
  };

  void set_config(Config config) {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = std::move(config);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Waits up to 10 s until `n` events in all were sent.
  bool WaitForEventsSent(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return events_sent_ >= n; });
  }

  // Waits up to 10 s until a stream saw its client cancel the call.
  bool WaitForStreamCancelled() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return streams_cancelled_ > 0; });
  }

  grpc::Status Login(grpc::ServerContext*, const pb_kavo_sock::LoginReq* req,
                     pb_kavo_sock::StandardResponse* reply) override {
    return Standard("Login", *req, reply);
  }
  grpc::Status Logout(grpc::ServerContext*, const pb_kavo_sock::EmptyReq* req,
                      pb_kavo_sock::StandardResponse* reply) override {
    return Standard("Logout", *req, reply);
  }
  grpc::Status Register(grpc::ServerContext*,
                        const pb_kavo_sock::RegisterReq* req,
                        pb_kavo_sock::StandardResponse* reply) override {
    return Standard("Register", *req, reply);
  }
  grpc::Status Connect(grpc::ServerContext* ctx,
                       const pb_kavo_sock::EmptyReq* req,
                       pb_kavo_sock::StandardResponse* reply) override {
    if (config().block_connect) {
      Record("Connect (held)", *req);
      while (!ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return grpc::Status::CANCELLED;
    }
    return Standard("Connect", *req, reply);
  }
  grpc::Status Disconnect(grpc::ServerContext*,
                          const pb_kavo_sock::EmptyReq* req,
                          pb_kavo_sock::StandardResponse* reply) override {
    return Standard("Disconnect", *req, reply);
  }
  grpc::Status InitiateLogin(
      grpc::ServerContext*, const pb_kavo_sock::Username* req,
      pb_kavo_sock::InitiateLoginResponse* reply) override {
    Fill("InitiateLogin", *req, reply);
    if (reply->success()) reply->set_initiate_login_jwt("jwt-123");
    return grpc::Status::OK;
  }
  grpc::Status LoginValidate(grpc::ServerContext*,
                             const pb_kavo_sock::LoginValidateRequest* req,
                             pb_kavo_sock::LoginResponse* reply) override {
    Fill("LoginValidate", *req, reply);
    return grpc::Status::OK;
  }
  grpc::Status IsLoggedIn(grpc::ServerContext*,
                          const pb_kavo_sock::EmptyReq* req,
                          pb_kavo_sock::IsLoggedInResponse* reply) override {
    Record("IsLoggedIn", *req);
    reply->set_isloggedin(config().logged_in);
    return grpc::Status::OK;
  }
  grpc::Status GetConnectionDetails(
      grpc::ServerContext*, const pb_kavo_sock::EmptyReq* req,
      pb_kavo_sock::ConnectionDetailsResponse* reply) override {
    Record("GetConnectionDetails", *req);
    reply->mutable_data_free_allowance()->set_total(10000);
    reply->mutable_data_free_allowance()->set_used(1000);
    return grpc::Status::OK;
  }
  grpc::Status ConnectionUpdate(grpc::ServerContext*,
                                const pb_kavo_sock::ConnectionStatus* req,
                                pb_kavo_sock::EmptyResponse*) override {
    Record("ConnectionUpdate", *req);
    return grpc::Status::OK;
  }
  grpc::Status SockUpdates(
      grpc::ServerContext* ctx, const pb_kavo_sock::EmptyReq* req,
      grpc::ServerWriter<pb_kavo_sock::SockUpdateResponse>* writer) override {
    Record("SockUpdates", *req);
    Config c = config();
    for (const std::string& type : c.events) {
      pb_kavo_sock::SockUpdateResponse event;
      event.set_success(true);
      event.set_type(type);
      if (!writer->Write(event)) break;  // the client went away
      std::lock_guard<std::mutex> lock(mu_);
      ++events_sent_;
      cv_.notify_all();
    }
    if (!c.hold_stream && !ctx->IsCancelled()) return grpc::Status::OK;
    while (!ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++streams_cancelled_;
    cv_.notify_all();
    return grpc::Status::CANCELLED;
  }

 private:
  Config config() const {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
  }

  void Record(const std::string& method, const google::protobuf::Message& req) {
    std::string text = req.ShortDebugString();
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(text.empty() ? method : method + " " + text);
  }

  // Replies "<Method> accepted", or "<Method> refused" with two errors.
  template <typename Reply>
  void Fill(const std::string& method, const google::protobuf::Message& req,
            Reply* reply) {
    Record(method, req);
    bool success = config().success;
    reply->set_success(success);
    reply->set_msg(method + (success ? " accepted" : " refused"));
    if (!success) {
      reply->add_errors("reason 1");
      reply->add_errors("reason 2");
    }
  }

  grpc::Status Standard(const std::string& method,
                        const google::protobuf::Message& req,
                        pb_kavo_sock::StandardResponse* reply) {
    Fill(method, req, reply);
    return grpc::Status::OK;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Config config_;
  std::vector<std::string> calls_;
  int events_sent_ = 0;
  int streams_cancelled_ = 0;
};

// A gRPC server for `service` on 127.0.0.1 at a port of its own choosing.
class LoopbackServer {
 public:
  explicit LoopbackServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
  }
  ~LoopbackServer() {
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::seconds(1));
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A loopback port on which nothing listens: bound to learn a free port, then
// released.
inline int UnusedLoopbackPort() {
#ifdef _WIN32
  WSADATA wsa;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(fd, INVALID_SOCKET);
  int len = sizeof(sockaddr_in);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  socklen_t len = sizeof(sockaddr_in);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
#ifdef _WIN32
  closesocket(fd);
  WSACleanup();
#else
  close(fd);
#endif
  return ntohs(addr.sin_port);
}

}  // namespace kavo::kavoctl::testing

#endif  // KAVO_TOOLS_KAVOCTL_FAKE_KAVO_SERVICE_H_
