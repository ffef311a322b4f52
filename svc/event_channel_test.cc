#include "svc/event_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kavo::svc {
namespace {

using namespace std::chrono_literals;

// Starts a producer on its own thread; the future is ready once a consumer
// took its event.
std::future<void> PublishAsync(EventChannel& ch, std::string event) {
  return std::async(std::launch::async,
                    [&ch, event = std::move(event)] { ch.Publish(event); });
}

bool Ready(const std::future<void>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST(EventChannelTest, ProducerWaitsUntilAConsumerTakesItsEvent) {
  EventChannel ch;
  auto producer = PublishAsync(ch, "connected");
  EXPECT_FALSE(Ready(producer, 100ms)) << "nobody took the event yet";
  EXPECT_EQ(ch.Take(), "connected");
  EXPECT_TRUE(Ready(producer, 5s));
}

TEST(EventChannelTest, WaitingProducersHandOverInTheOrderTheyBeganToWait) {
  EventChannel ch;
  std::vector<std::future<void>> producers;
  for (int i = 0; i < 5; ++i) {
    producers.push_back(PublishAsync(ch, "event-" + std::to_string(i)));
    // Let this producer queue before the next one starts.
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ch.Take(), "event-" + std::to_string(i));
  for (auto& p : producers) EXPECT_TRUE(Ready(p, 5s));
}

TEST(EventChannelTest, WaitingConsumersAreServedInTheOrderTheyBeganToWait) {
  EventChannel ch;
  std::vector<std::promise<std::string>> delivered(3);
  for (int i = 0; i < 3; ++i) {
    ch.Await([&, i](std::string event) { delivered[i].set_value(event); });
  }
  for (const char* e : {"a", "b", "c"}) ch.Publish(e);
  std::vector<std::string> got;
  for (auto& d : delivered) got.push_back(d.get_future().get());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EventChannelTest, AConsumerThatLeftGetsNothingAndTheNextOneGetsTheEvent) {
  EventChannel ch;
  std::atomic<bool> first_called{false};
  EventChannel::Ticket first =
      ch.Await([&](std::string) { first_called = true; });
  std::promise<std::string> second;
  ch.Await([&](std::string e) { second.set_value(e); });
  EXPECT_TRUE(ch.Leave(first));
  EXPECT_FALSE(ch.Leave(first)) << "leaving twice";
  ch.Publish("disconnected");
  EXPECT_EQ(second.get_future().get(), "disconnected");
  EXPECT_FALSE(first_called);
}

TEST(EventChannelTest, AwaitTakesAWaitingProducersEventAtOnce) {
  EventChannel ch;
  auto producer = PublishAsync(ch, "connected");
  std::this_thread::sleep_for(50ms);
  std::string got;
  EventChannel::Ticket t = ch.Await([&](std::string e) { got = std::move(e); });
  EXPECT_EQ(got, "connected") << "delivered before Await returned";
  EXPECT_FALSE(ch.Leave(t)) << "the ticket is spent";
  EXPECT_TRUE(Ready(producer, 5s));
}

TEST(EventChannelTest, ManyProducersAndConsumersEachEventReachesExactlyOne) {
  EventChannel ch;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&ch, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ch.Publish(std::to_string(t * kPerThread + i));
      }
    });
  }
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> consumers;
  for (int t = 0; t < kThreads; ++t) {
    consumers.emplace_back([&ch, &seen, t] {
      for (int i = 0; i < kPerThread; ++i)
        seen[t].push_back(std::stoi(ch.Take()));
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int i = 0; i < kThreads * kPerThread; ++i) EXPECT_EQ(all[i], i);
  // One producer's events keep their order at any one consumer.
  for (auto& s : seen) {
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] / kPerThread == s[i - 1] / kPerThread) {
        EXPECT_LT(s[i - 1], s[i]);
      }
    }
  }
}

}  // namespace
}  // namespace kavo::svc
