// The not-implemented base, served for real on 127.0.0.1.
#include "pb/kavo_server.h"

#include <grpcpp/generic/generic_stub.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "gtest/gtest.h"

namespace kavo::pb {
namespace {

// Gives each test its own server and client in one process. Members are destroyed in reverse
// order, so `impl_` must stay declared before `server_`: the server holds a pointer to it.
class UnimplementedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, so parallel runs don't collide. BuildAndStart fills
    // in `port`, which is why the channel is created only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    RegisterKavoServer(builder, &impl_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    stub_ = pb_kavo_sock::Kavo::NewStub(channel_);
  }
  void TearDown() override { server_->Shutdown(); }

  // A ClientContext serves one call only, so every call asks for a new one. The deadline turns a
  // server that never answers into a failed status after ten seconds instead of a hung test.
  static std::unique_ptr<grpc::ClientContext> Context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() +
                      std::chrono::seconds(10));
    return ctx;
  }

  UnimplementedKavoServer impl_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
};

// Each row pairs a method name with a call through the typed stub; the name is also the expected
// text in the message. Nothing lists the service's methods automatically, so a new method needs a
// row here.
TEST_F(UnimplementedTest, EveryMethodAnswersUnimplementedWithItsName) {
  using Stub = pb_kavo_sock::Kavo::Stub;
  pb_kavo_sock::EmptyReq empty;
  pb_kavo_sock::StandardResponse standard;
  const std::pair<const char*, std::function<grpc::Status(Stub&)>> kCalls[] = {
      {"Login",
       [&](Stub& s) {
         return s.Login(Context().get(), pb_kavo_sock::LoginReq(), &standard);
       }},
      {"Logout",
       [&](Stub& s) { return s.Logout(Context().get(), empty, &standard); }},
      {"InitiateLogin",
       [&](Stub& s) {
         pb_kavo_sock::InitiateLoginResponse r;
         return s.InitiateLogin(Context().get(), pb_kavo_sock::Username(), &r);
       }},
      {"LoginValidate",
       [&](Stub& s) {
         pb_kavo_sock::LoginResponse r;
         return s.LoginValidate(Context().get(),
                                pb_kavo_sock::LoginValidateRequest(), &r);
       }},
      {"Register",
       [&](Stub& s) {
         return s.Register(Context().get(), pb_kavo_sock::RegisterReq(),
                           &standard);
       }},
      {"IsLoggedIn",
       [&](Stub& s) {
         pb_kavo_sock::IsLoggedInResponse r;
         return s.IsLoggedIn(Context().get(), empty, &r);
       }},
      {"GetConnectionDetails",
       [&](Stub& s) {
         pb_kavo_sock::ConnectionDetailsResponse r;
         return s.GetConnectionDetails(Context().get(), empty, &r);
       }},
      {"Connect",
       [&](Stub& s) { return s.Connect(Context().get(), empty, &standard); }},
      {"Disconnect",
       [&](Stub& s) {
         return s.Disconnect(Context().get(), empty, &standard);
       }},
      {"SockUpdates",
       [&](Stub& s) {
         // The context is kept in a variable because the reader uses it until Finish; the unary
         // rows can pass a temporary, which lives until their blocking call returns.
         auto ctx = Context();
         auto reader = s.SockUpdates(ctx.get(), empty);
         pb_kavo_sock::SockUpdateResponse r;
         // A false Read means that the stream ended without a message; Finish then yields the
         // status.
         EXPECT_FALSE(reader->Read(&r));
         return reader->Finish();
       }},
      {"ConnectionUpdate",
       [&](Stub& s) {
         pb_kavo_sock::EmptyResponse r;
         return s.ConnectionUpdate(Context().get(),
                                   pb_kavo_sock::ConnectionStatus(), &r);
       }},
  };
  for (const auto& [name, call] : kCalls) {
    // The checks below are shared by all rows and don't stop the loop, so the trace tells which
    // method failed.
    SCOPED_TRACE(name);
    grpc::Status status = call(*stub_);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(),
              std::string("method ") + name + " not implemented");
  }
}

TEST_F(UnimplementedTest, RequestWithUnknownFieldsIsAccepted) {
  // A ConnectionStatus with field 1 set and an unknown field 99 (varint 7).
  std::string wire =
      std::string("\x08\x01", 2) + std::string("\x98\x06\x07", 3);
  // The generic stub sends the bytes as they are, with no message class on the client side. The
  // key of field 99 is 99 * 8 + 0 = 792, or 6 * 128 + 24, hence the two bytes 0x98 (24 plus the
  // continuation bit) and 0x06.
  grpc::GenericStub generic(channel_);
  grpc::Slice slice(wire);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer reply;
  auto ctx = Context();
  // The reply arrives on a gRPC thread that writes to these locals by reference, so the test must
  // not return before `done` is set.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  generic.UnaryCall(ctx.get(), "/pb_kavo_sock.Kavo/ConnectionUpdate",
                    grpc::StubOptions(), &request, &reply, [&](grpc::Status s) {
                      std::lock_guard<std::mutex> l(mu);
                      status = s;
                      done = true;
                      // Notifying with `mu` held keeps the waiting test from returning and
                      // destroying `cv` during the notify.
                      cv.notify_one();
                    });
  std::unique_lock<std::mutex> l(mu);
  // The predicate covers a callback that finished before the wait began, as well as spurious
  // wake-ups.
  cv.wait(l, [&] { return done; });
  // Decoding succeeded: the method itself answered, not the decoder.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // gRPC itself answers UNIMPLEMENTED for an unknown path, so the message is what proves that the
  // call reached the method.
  EXPECT_EQ(status.error_message(), "method ConnectionUpdate not implemented");
}

}  // namespace
}  // namespace kavo::pb
