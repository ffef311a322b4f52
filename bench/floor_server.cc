// floor-server: the smallest gRPC server shaped like the service, measured
// beside it so that the service's figures read as ratios to what the
// framework costs on this machine in this run.
//
//   floor-server PORT
//
// Listens on 127.0.0.1:PORT. Unary methods run on the framework's
// synchronous thread pool and the stream is a callback reactor, as in the
// service. Trigger stamps an item with CLOCK_MONOTONIC and hands it to the
// open stream (queued if a write is still in flight); the client's receive
// time minus the stamp is the streamed-item latency. Ends on SIGTERM or
// SIGINT (the default actions).
#include <grpcpp/grpcpp.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "bench/floor.grpc.pb.h"

namespace kavo::bench {
namespace {

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
}

using FloorBase =
    kavo_bench::Floor::WithCallbackMethod_Items<kavo_bench::Floor::Service>;

class FloorService;

// One open Items stream. Items handed over while a write is in flight wait
// in a queue. The framework's calls (StartWrite, Finish) are made with no
// lock held. Safe for concurrent use.
class ItemsReactor : public grpc::ServerWriteReactor<kavo_bench::Item> {
 public:
  explicit ItemsReactor(FloorService* owner) : owner_(owner) {}

  void Push(kavo_bench::Item item) ABSL_LOCKS_EXCLUDED(mu_) {
    const kavo_bench::Item* next = nullptr;
    {
      absl::MutexLock lock(&mu_);
      if (done_) return;
      queue_.push_back(std::move(item));
      if (writing_) return;
      writing_ = true;
      next = &queue_.front();  // deque references survive push_back
    }
    StartWrite(next);
  }

  void OnWriteDone(bool ok) override ABSL_LOCKS_EXCLUDED(mu_) {
    const kavo_bench::Item* next = nullptr;
    bool finish = false;
    {
      absl::MutexLock lock(&mu_);
      writing_ = false;
      queue_.pop_front();
      if (!ok) done_ = true;
      if (done_) {
        finish = !finished_;
        finished_ = true;
      } else if (!queue_.empty()) {
        writing_ = true;
        next = &queue_.front();
      }
    }
    if (finish) Finish(grpc::Status::CANCELLED);
    if (next != nullptr) StartWrite(next);
  }

  void OnCancel() override ABSL_LOCKS_EXCLUDED(mu_);
  void OnDone() override;

 private:
  FloorService* const owner_;
  absl::Mutex mu_;
  std::deque<kavo_bench::Item> queue_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
};

class FloorService final : public FloorBase {
 public:
  FloorService() : hand_over_thread_([this] { HandOverLoop(); }) {}
  ~FloorService() override {
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
    }
    hand_over_thread_.join();
  }

  grpc::Status Echo(grpc::ServerContext*, const kavo_bench::Blob* req,
                    kavo_bench::Blob* res) override {
    res->set_data(req->data());
    return grpc::Status::OK;
  }

  grpc::Status Trigger(grpc::ServerContext*, const kavo_bench::Blob* req,
                       kavo_bench::TriggerReply* res) override {
    absl::MutexLock lock(&mu_);
    if (stream_ == nullptr) return grpc::Status::OK;
    if (req->data() == "own-thread") {
      ++hand_overs_asked_;
    } else {
      HandOverLocked();
    }
    res->set_handed_over(true);
    return grpc::Status::OK;
  }

  grpc::ServerWriteReactor<kavo_bench::Item>* Items(
      grpc::CallbackServerContext*, const kavo_bench::Blob*) override {
    auto* reactor = new ItemsReactor(this);
    absl::MutexLock lock(&mu_);
    stream_ = reactor;  // the newest stream takes the items
    return reactor;
  }

  void Forget(ItemsReactor* reactor) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    if (stream_ == reactor) stream_ = nullptr;
  }

 private:
  // Stamps the next item and gives it to the open stream.
  void HandOverLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (stream_ == nullptr) return;
    kavo_bench::Item item;
    item.set_seq(++seq_);
    item.set_handed_over_ns(MonotonicNs());
    stream_->Push(std::move(item));
  }

  // Waits, holding no thread of the framework, for hand-overs that calls
  // asked for, and makes them.
  void HandOverLoop() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    while (true) {
      mu_.Await(absl::Condition(
          +[](FloorService* s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu_) {
            return s->stopping_ || s->hand_overs_asked_ > 0;
          },
          this));
      if (stopping_) return;
      --hand_overs_asked_;
      HandOverLocked();
    }
  }

  absl::Mutex mu_;
  ItemsReactor* stream_ ABSL_GUARDED_BY(mu_) = nullptr;
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  int hand_overs_asked_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread hand_over_thread_;
};

void ItemsReactor::OnCancel() {
  owner_->Forget(this);
  bool finish = false;
  {
    absl::MutexLock lock(&mu_);
    done_ = true;
    // A write in flight completes first; OnWriteDone then finishes.
    if (!writing_ && !finished_) finish = finished_ = true;
  }
  if (finish) Finish(grpc::Status::CANCELLED);
}

void ItemsReactor::OnDone() {
  owner_->Forget(this);
  delete this;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor-server PORT\n");
    return 2;
  }
  kavo::bench::FloorService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1],
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "floor-server: cannot listen on port %s\n", argv[1]);
    return 1;
  }
  std::fprintf(stderr, "floor-server listening on %s\n", argv[1]);
  server->Wait();
  return 0;
}
