// floor-server: the smallest gRPC server shaped like the service, measured
// beside it so that the service's figures read as ratios to what the
// framework costs on this machine in this run.
//
//   floor-server PORT [STANDIN DIR]
//
// Listens on 127.0.0.1:PORT. Unary methods run on the framework's
// synchronous thread pool and the stream is a callback reactor, as in the
// service. Trigger stamps an item with CLOCK_MONOTONIC and hands it to the
// open stream (queued if a write is still in flight); the client's receive
// time minus the stamp is the streamed-item latency. With STANDIN and DIR,
// a Trigger may also have a program started just before its hand-over, as
// the service starts the tunnel program just before it publishes
// "connected" (see Trigger in floor.proto). Ends on SIGTERM or SIGINT (the
// default actions).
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
#include "platform/process.h"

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
  // `standin` and `dir`: the program that a "start-then-own-thread" Trigger
  // starts, and its working directory (empty: such a Trigger starts none).
  FloorService(std::string standin, std::string dir)
      : standin_(std::move(standin)),
        dir_(std::move(dir)),
        hand_over_thread_([this] { HandOverLoop(); }) {}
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
    if (req->data() == "own-thread" || req->data() == "start-then-own-thread") {
      asked_.push_back(req->data() == "start-then-own-thread");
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
  // asked for, and makes them. One asked to start the program first stops
  // the one it started last (it has waited idle since, as a tunnel program
  // does), then starts the next through the platform layer as the service
  // does, and hands the item over as soon as the start returns.
  void HandOverLoop() ABSL_LOCKS_EXCLUDED(mu_) {
    std::shared_ptr<platform::Process> program;
    auto stop = [&program] {
      if (program == nullptr) return;
      (void)program->Interrupt();
      (void)program->Wait();
      program.reset();
    };
    while (true) {
      bool start;
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(
            +[](FloorService* s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu_) {
              return s->stopping_ || !s->asked_.empty();
            },
            this));
        if (stopping_) break;
        start = asked_.front();
        asked_.pop_front();
      }
      if (start && !standin_.empty()) {
        stop();
        platform::StartResult started = platform::Process::Start(
            standin_, {"--config", dir_ + "/conf.ovpn", "--dir", dir_},
            platform::ChildOutput::kInherit, platform::ChildTree::kBound);
        if (started.process == nullptr) {
          std::fprintf(stderr, "floor-server: cannot start %s: %s\n",
                       standin_.c_str(), started.error.c_str());
        }
        program = std::move(started.process);
      }
      absl::MutexLock lock(&mu_);
      HandOverLocked();
    }
    stop();
  }

  const std::string standin_, dir_;
  absl::Mutex mu_;
  ItemsReactor* stream_ ABSL_GUARDED_BY(mu_) = nullptr;
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  // The hand-overs asked of the thread, in order: true where the program is
  // to be started first.
  std::deque<bool> asked_ ABSL_GUARDED_BY(mu_);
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
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: floor-server PORT [STANDIN DIR]\n");
    return 2;
  }
  kavo::bench::FloorService service(argc == 4 ? argv[2] : "",
                                    argc == 4 ? argv[3] : "");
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
