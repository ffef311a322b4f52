// An open status stream, as the UI holds one, for the end-to-end tests.
#ifndef KAVO_TESTS_SUPPORT_EVENT_STREAM_H_
#define KAVO_TESTS_SUPPORT_EVENT_STREAM_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "pb/client_sock.grpc.pb.h"

namespace kavo::testing {

// A reader thread collects what arrives; Next takes the events one by one.
class EventStream {
 public:
  explicit EventStream(pb_kavo_sock::Kavo::Stub* stub) {
    reader_ = stub->SockUpdates(&ctx_, pb_kavo_sock::EmptyReq());
    thread_ = std::thread([this] {
      pb_kavo_sock::SockUpdateResponse r;
      while (reader_->Read(&r)) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(r);
        cv_.notify_all();
      }
    });
  }
  ~EventStream() { Close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event's type, or "" when none came within `timeout`.
  std::string Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty(); })) {
      return "";
    }
    pb_kavo_sock::SockUpdateResponse r = events_.front();
    events_.pop_front();
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.params_json(), "");
    return r.type();
  }

  // Closes the call as a UI that goes away does.
  void Close() {
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    thread_.join();
    (void)reader_->Finish();
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pb_kavo_sock::SockUpdateResponse>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb_kavo_sock::SockUpdateResponse> events_;
};

}  // namespace kavo::testing

#endif  // KAVO_TESTS_SUPPORT_EVENT_STREAM_H_
