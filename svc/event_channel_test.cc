#include "svc/event_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "svc/mutex.h"
#include "tests/support/harness.h"

namespace kavo::svc {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::WaitUntil;

// An Await-ed consumer whose event the test inspects and reports by hand,
// as a status stream does once its write completes or fails.
class Consumer {
 public:
  explicit Consumer(EventChannel* ch) : ch_(ch) {
    ch_->Await([this](std::string event) {
      MutexLock lock(&mu_);
      event_ = std::move(event);
    });
  }
  // The event handed to this consumer so far, if any.
  std::optional<std::string> Got() {
    MutexLock lock(&mu_);
    return event_;
  }
  void ReportSent() { ch_->Sent(); }
  void ReportFailed() { ch_->PutBack(*Got()); }

 private:
  EventChannel* const ch_;
  Mutex mu_;
  std::optional<std::string> event_ ABSL_GUARDED_BY(mu_);
};

TEST(EventChannelTest, PublishReturnsAtOnceAndTheEventWaitsForAConsumer) {
  EventChannel ch;
  // No thread waits with the events: they are held until a consumer comes.
  for (int i = 0; i < 1000; ++i) ch.Publish("event-" + std::to_string(i));
  EXPECT_EQ(ch.Pending(), 1000u);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(ch.Take(), "event-" + std::to_string(i));
  EXPECT_EQ(ch.Pending(), 0u);
}

// The hand-over that keeps order by design: while one consumer holds an
// event, the next event goes to nobody, however many consumers wait. (Each
// hand-over runs inside the call that makes it possible, so what a consumer
// has got is known as soon as that call returns.)
TEST(EventChannelTest, TheNextEventWaitsUntilTheOneInFlightIsReported) {
  struct Case {
    const char* name;
    bool first_fails;
    // What the second consumer gets once the first has reported, and what a
    // third gets once the second has reported.
    const char* second_gets;
    const char* third_gets;
  };
  constexpr Case kCases[] = {
      {"first write completes", false, "e2", nullptr},
      {"first write fails", true, "e1", "e2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EventChannel ch;
    Consumer a(&ch);
    Consumer b(&ch);
    ch.Publish("e1");
    ASSERT_EQ(a.Got(), "e1");
    ch.Publish("e2");
    EXPECT_EQ(b.Got(), std::nullopt) << "e1 is still in flight";
    EXPECT_EQ(ch.Pending(), 1u);
    EXPECT_EQ(ch.Waiting(), 1u);

    if (c.first_fails) {
      a.ReportFailed();
    } else {
      a.ReportSent();
    }
    EXPECT_EQ(b.Got(), c.second_gets);
    Consumer third(&ch);
    if (c.third_gets == nullptr) {
      EXPECT_EQ(third.Got(), std::nullopt) << "nothing is left";
      continue;
    }
    EXPECT_EQ(third.Got(), std::nullopt) << "the put-back e1 is in flight";
    b.ReportSent();
    EXPECT_EQ(third.Got(), c.third_gets);
    third.ReportSent();
    EXPECT_TRUE(ch.WaitHandedOver(std::chrono::steady_clock::now()));
  }
}

TEST(EventChannelTest, WaitingConsumersAreServedInTheOrderTheyBeganToWait) {
  EventChannel ch;
  std::vector<std::unique_ptr<Consumer>> consumers;
  for (int i = 0; i < 3; ++i)
    consumers.push_back(std::make_unique<Consumer>(&ch));
  for (const char* e : {"a", "b", "c"}) ch.Publish(e);
  std::vector<std::string> got;
  for (auto& consumer : consumers) {
    ASSERT_TRUE(consumer->Got().has_value());
    got.push_back(*consumer->Got());
    consumer->ReportSent();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// Take is a consumer that has passed its event on once it holds it: it
// waits while another consumer's event is in flight, and it reports its own
// before it returns, so the next event goes out without another call.
TEST(EventChannelTest, TakeWaitsItsTurnAndReportsItsEventItself) {
  EventChannel ch;
  Consumer holder(&ch);
  for (const char* e : {"e0", "e1", "e2"}) ch.Publish(e);
  ASSERT_EQ(holder.Got(), "e0");
  auto taken = std::async(std::launch::async, [&ch] { return ch.Take(); });
  ASSERT_TRUE(WaitUntil([&] { return ch.Waiting() == 1; }, 10s))
      << "Take joined the queue and waits";
  EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
  holder.ReportSent();
  EXPECT_EQ(taken.get(), "e1");
  Consumer next(&ch);
  EXPECT_EQ(next.Got(), "e2") << "Take reported e1";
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

// The service's end: it waits until its last event has been passed on, but
// not for a consumer that nobody has opened.
TEST(EventChannelTest, WaitHandedOverTellsWhetherEveryEventWasPassedOn) {
  const auto far = [] { return std::chrono::steady_clock::now() + 1h; };
  {
    SCOPED_TRACE("nothing published");
    EventChannel ch;
    EXPECT_TRUE(ch.WaitHandedOver(far()));
  }
  {
    SCOPED_TRACE("the write of the last event completes");
    EventChannel ch;
    Consumer a(&ch);
    ch.Publish("disconnected");
    auto done = std::async(std::launch::async,
                           [&] { return ch.WaitHandedOver(far()); });
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    a.ReportSent();
    EXPECT_TRUE(done.get());
  }
  {
    SCOPED_TRACE("it fails, and another consumer passes it on");
    EventChannel ch;
    Consumer a(&ch);
    Consumer b(&ch);
    ch.Publish("disconnected");
    auto done = std::async(std::launch::async,
                           [&] { return ch.WaitHandedOver(far()); });
    a.ReportFailed();
    ASSERT_EQ(b.Got(), "disconnected");
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    b.ReportSent();
    EXPECT_TRUE(done.get());
  }
  {
    SCOPED_TRACE("it fails and nobody waits: false without the deadline");
    EventChannel ch;
    Consumer a(&ch);
    ch.Publish("disconnected");
    auto done = std::async(std::launch::async,
                           [&] { return ch.WaitHandedOver(far()); });
    a.ReportFailed();
    EXPECT_FALSE(done.get());
  }
  {
    SCOPED_TRACE("pending with no consumer: false at once");
    EventChannel ch;
    ch.Publish("disconnected");
    EXPECT_FALSE(ch.WaitHandedOver(far()));
    EXPECT_EQ(ch.Pending(), 1u) << "still there for a stream to come";
  }
  {
    SCOPED_TRACE("an open consumer between two events: waits for it");
    EventChannel ch;
    ch.Open();
    Consumer a(&ch);
    ch.Publish("connected");
    a.ReportSent();
    // It has sent "connected" and not yet come back: in no queue, but open.
    ch.Publish("disconnected");
    auto done = std::async(std::launch::async,
                           [&] { return ch.WaitHandedOver(far()); });
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    Consumer again(&ch);
    ASSERT_EQ(again.Got(), "disconnected");
    again.ReportSent();
    EXPECT_TRUE(done.get());
    ch.Close();
  }
  {
    SCOPED_TRACE("an open consumer closes without coming back: false");
    EventChannel ch;
    ch.Open();
    ch.Publish("disconnected");
    auto done = std::async(std::launch::async,
                           [&] { return ch.WaitHandedOver(far()); });
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    ch.Close();
    EXPECT_FALSE(done.get());
  }
  {
    SCOPED_TRACE("a write that never completes: false at the deadline");
    EventChannel ch;
    Consumer a(&ch);
    ch.Publish("disconnected");
    EXPECT_FALSE(ch.WaitHandedOver(std::chrono::steady_clock::now() + 50ms));
    a.ReportSent();
    EXPECT_TRUE(ch.WaitHandedOver(far()));
  }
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

// Streams on several threads, each of which fails some of its writes and
// gives the event back, while producers publish: the writes that complete,
// taken all together, pass every event on exactly once and each producer's
// events in the order it published them.
TEST(EventChannelTest, ConsumersThatSometimesFailKeepOrderAndExactlyOnce) {
  EventChannel ch;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 300;
  constexpr int kTotal = kProducers * kPerProducer;
  constexpr int kConsumers = 4;

  Mutex mu;
  std::vector<int> sent;  // guarded by mu, in the order of the reports
  std::atomic<bool> done{false};

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      unsigned attempt = 0;
      while (!done) {
        struct Slot {
          Mutex mu;
          CondVar cv{&mu};
          std::optional<std::string> event ABSL_GUARDED_BY(mu);
        };
        auto slot = std::make_shared<Slot>();
        EventChannel::Ticket ticket = ch.Await([slot](std::string e) {
          MutexLock lock(&slot->mu);
          slot->event = std::move(e);
          slot->cv.Signal();
        });
        std::string event;
        {
          MutexLock lock(&slot->mu);
          while (!slot->event.has_value() && !done) {
            slot->cv.WaitUntil(std::chrono::steady_clock::now() + 10ms);
          }
          if (!slot->event.has_value()) {
            if (ch.Leave(ticket)) return;
            while (!slot->event.has_value()) slot->cv.Wait();
          }
          event = std::move(*slot->event);
        }
        // Every third write of each consumer fails, at different moments.
        if (++attempt % 3 == static_cast<unsigned>(c) % 3) {
          ch.PutBack(std::move(event));
          continue;
        }
        {
          MutexLock lock(&mu);
          sent.push_back(std::stoi(event));
          if (sent.size() == static_cast<size_t>(kTotal)) done = true;
        }
        ch.Sent();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < kPerProducer; ++i)
        ch.Publish(std::to_string(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();

  MutexLock lock(&mu);
  ASSERT_EQ(sent.size(), static_cast<size_t>(kTotal));
  std::vector<int> last(kProducers, -1);
  for (int e : sent) {
    int p = e / kPerProducer;
    ASSERT_EQ(e, last[p] + (last[p] < 0 ? p * kPerProducer + 1 : 1))
        << "producer " << p << " out of order or a gap";
    last[p] = e;
  }
  std::vector<int> sorted = sent;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "an event was passed on twice";
  EXPECT_TRUE(ch.WaitHandedOver(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace kavo::svc
