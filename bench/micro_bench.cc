// In-process costs of the service's hot pieces: a plain log line, a
// structured record, the status-event hand-over. A benchmark BM_X_Floor is
// the least the same job can cost (one write(2) of the finished bytes, a
// bare mutex-and-condition rendezvous); the load driver prints X against it.
//
// Both logs write to standard error; while a log benchmark runs, descriptor
// 2 points at /dev/null, so a figure is formatting plus one write(2) to the
// null device.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "benchmark/benchmark.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "svc/event_channel.h"

namespace kavo::bench {
namespace {

// Points standard error at /dev/null while it lives.
class StderrToNull {
 public:
  StderrToNull() : saved_(dup(2)) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    close(null);
  }
  ~StderrToNull() {
    dup2(saved_, 2);
    close(saved_);
  }
  StderrToNull(const StderrToNull&) = delete;
  StderrToNull& operator=(const StderrToNull&) = delete;

 private:
  int saved_;
};

void BM_PlainLogLine(benchmark::State& state) {
  StderrToNull quiet;
  for (auto _ : state) log::Print("rpc::IsLoggedIn called\n");
}
BENCHMARK(BM_PlainLogLine);

void BM_PlainLogLine_Floor(benchmark::State& state) {
  StderrToNull quiet;
  const std::string line = log::Timestamp() + "rpc::IsLoggedIn called\n";
  for (auto _ : state) {
    ssize_t n = write(2, line.data(), line.size());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainLogLine_Floor);

// A record that is written: every message is new, so sampling keeps it and
// its stack trace is captured.
void BM_StructuredRecord(benchmark::State& state) {
  StderrToNull quiet;
  logger::Logger* logger = *logger::Setup();
  // The first record of a process also loads what the stack trace needs
  // (tens of milliseconds); that is not the cost of a record.
  logger->Error("warm-up", {});
  uint64_t i = 0;
  for (auto _ : state) {
    std::string msg = "Cannot reach the API " + std::to_string(++i);
    logger->Error(msg,
                  {{"time", "2006-01-02 15:04:05"}, {"error", "unavailable"}});
  }
}
BENCHMARK(BM_StructuredRecord);

// The same record again and again: past the first 100 in a second, sampling
// drops all but every 100th.
void BM_StructuredRecordSampled(benchmark::State& state) {
  StderrToNull quiet;
  logger::Logger* logger = *logger::Setup();
  for (auto _ : state) {
    logger->Error("Cannot reach the API",
                  {{"time", "2006-01-02 15:04:05"}, {"error", "unavailable"}});
  }
}
BENCHMARK(BM_StructuredRecordSampled);

// Events published from this thread to a consumer that takes them on
// another: Publish hands an event over or queues it, and never waits. Take
// reports each event as sent, which hands the next queued one over.
void BM_EventHandOver(benchmark::State& state) {
  svc::EventChannel ch;
  std::thread consumer([&ch] {
    while (ch.Take() != "stop") {
    }
  });
  for (auto _ : state) ch.Publish("connected");
  ch.Publish("stop");
  consumer.join();
}
BENCHMARK(BM_EventHandOver)->UseRealTime();

// The least a first-in-first-out hand-over of strings between two threads
// costs: one queue, one mutex, one condition.
class Rendezvous {
 public:
  void Publish(std::string event) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(event));
    filled_.notify_one();
  }
  std::string Take() {
    std::unique_lock<std::mutex> lock(mu_);
    filled_.wait(lock, [this] { return !queue_.empty(); });
    std::string event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

 private:
  std::mutex mu_;
  std::condition_variable filled_;
  std::deque<std::string> queue_;
};

void BM_EventHandOver_Floor(benchmark::State& state) {
  Rendezvous ch;
  std::thread consumer([&ch] {
    while (ch.Take() != "stop") {
    }
  });
  for (auto _ : state) ch.Publish("connected");
  ch.Publish("stop");
  consumer.join();
}
BENCHMARK(BM_EventHandOver_Floor)->UseRealTime();

// An event published by a thread started for it, as the service's tunnel
// watcher does: thread start, hand-over, and the consumer's wake-up.
void BM_EventFromNewThread(benchmark::State& state) {
  svc::EventChannel ch;
  for (auto _ : state) {
    std::thread producer([&ch] { ch.Publish("connected"); });
    std::string event = ch.Take();
    benchmark::DoNotOptimize(event);
    producer.join();
  }
}
BENCHMARK(BM_EventFromNewThread)->UseRealTime();

// The path of an open status stream: the consumer queues a callback (Await),
// the producer runs it, and the consumer reports its write (Sent) so that
// the next event can go out. All on this thread, so no wake-up is counted.
void BM_EventAwaitAndPublish(benchmark::State& state) {
  svc::EventChannel ch;
  std::string got;
  for (auto _ : state) {
    ch.Await([&got](std::string event) { got = std::move(event); });
    ch.Publish("connected");
    ch.Sent();
  }
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_EventAwaitAndPublish);

}  // namespace
}  // namespace kavo::bench
