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

TEST(EventChannelTest, PublishReturnsAtOnceAndTheEventWaitsForAConsumer) {
  EventChannel ch;
  // No thread waits with the events: they are held until a consumer comes.
  for (int i = 0; i < 1000; ++i) ch.Publish("event-" + std::to_string(i));
  EXPECT_EQ(ch.Pending(), 1000u);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(ch.Take(), "event-" + std::to_string(i));
  EXPECT_EQ(ch.Pending(), 0u);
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

TEST(EventChannelTest, AwaitTakesAPendingEventAtOnce) {
  EventChannel ch;
  ch.Publish("connected");
  std::string got;
  EventChannel::Ticket t = ch.Await([&](std::string e) { got = std::move(e); });
  EXPECT_EQ(got, "connected") << "delivered before Await returned";
  EXPECT_FALSE(ch.Leave(t)) << "the ticket is spent";
}

// An event given back goes ahead of everything still pending, and to a
// waiting consumer at once.
TEST(EventChannelTest, AnEventPutBackIsTheNextOneAnyConsumerReceives) {
  EventChannel ch;
  for (const char* e : {"a", "b", "c"}) ch.Publish(e);
  std::string taken = ch.Take();
  ASSERT_EQ(taken, "a");
  ch.Publish("d");
  ch.PutBack(taken);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(ch.Take());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));

  std::promise<std::string> waiting;
  ch.Await([&](std::string e) { waiting.set_value(e); });
  ch.PutBack("e");
  EXPECT_EQ(waiting.get_future().get(), "e");
  EXPECT_EQ(ch.Pending(), 0u);
}

// Consumers that each give back every event they take, as a stream whose
// write fails does, until one passes it on: nothing is lost and the order
// holds.
TEST(EventChannelTest, EventsGivenBackByFailingConsumersAllArriveInOrder) {
  EventChannel ch;
  for (int i = 0; i < 10; ++i) ch.Publish(std::to_string(i));
  for (int round = 0; round < 10; ++round) {
    ch.Await([&ch](std::string e) { ch.PutBack(std::move(e)); });
    ASSERT_EQ(ch.Take(), std::to_string(round));
  }
  EXPECT_EQ(ch.Pending(), 0u);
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
