#include "bench/soak_history.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

namespace kavo::bench {
namespace {

const char* Name(bool connected) {
  return connected ? "\"connected\"" : "\"disconnected\"";
}

}  // namespace

std::string AtSeconds(int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(ns) / 1e9);
  return buf;
}

// The most ways followed at once; past it the cheapest are kept, and the
// check may then miss a way that fits. With the soak's two streams the
// ways stay few (a way is fixed by how many events of each stream it has
// taken, and the alternation leaves one or two such splits for each number
// of events taken); with more streams they can grow past this bound.
constexpr size_t kMaxWays = 1024;

struct EventOrderCheck::Batch {
  const std::vector<ReceivedEvent>& events;
  const std::vector<StreamRound>& rounds;
  // Per stream: the indices of its events in `events`, in receive order.
  std::vector<std::vector<size_t>> queues;
  // Per round: when it received its last event (-1: none).
  std::vector<int64_t> round_last_ns;

  const ReceivedEvent* Head(const State& s, size_t stream) const {
    return s.pos[stream] < queues[stream].size()
               ? &events[queues[stream][s.pos[stream]]]
               : nullptr;
  }
  // The head received first.
  const ReceivedEvent* First(const State& s) const {
    const ReceivedEvent* first = nullptr;
    for (size_t q = 0; q < queues.size(); ++q) {
      const ReceivedEvent* h = Head(s, q);
      if (h != nullptr && (first == nullptr || h->ns < first->ns)) first = h;
    }
    return first;
  }
};

bool EventOrderCheck::State::CheaperThan(const State& o) const {
  return std::tie(losses, swaps, max_swap_ns) <
         std::tie(o.losses, o.swaps, o.max_swap_ns);
}

namespace {

// Ways of reading the events, each state once (the cheapest way to it).
template <typename State>
class Ways {
 public:
  void Add(State s) {
    auto [it, fresh] = index_.emplace(Key(s), ways_.size());
    if (fresh) {
      ways_.push_back(std::move(s));
    } else if (s.CheaperThan(ways_[it->second])) {
      ways_[it->second] = std::move(s);
    }
  }
  size_t size() const { return ways_.size(); }
  const State& operator[](size_t i) const { return ways_[i]; }
  const State& Cheapest() const {
    return *std::min_element(
        ways_.begin(), ways_.end(),
        [](const State& a, const State& b) { return a.CheaperThan(b); });
  }
  // The ways, at most `limit` of them (the cheapest).
  std::vector<State> Take(size_t limit) && {
    if (ways_.size() > limit) {
      std::stable_sort(
          ways_.begin(), ways_.end(),
          [](const State& a, const State& b) { return a.CheaperThan(b); });
      ways_.resize(limit);
    }
    return std::move(ways_);
  }

 private:
  using KeyType = std::tuple<std::vector<size_t>, bool, int64_t, int,
                             std::vector<bool>>;
  static KeyType Key(const State& s) {
    return {s.pos, s.expect_connected, s.last_ns, s.last_stream,
            s.round_lost};
  }
  std::vector<State> ways_;
  std::map<KeyType, size_t> index_;
};

}  // namespace

EventOrderCheck::EventOrderCheck(int64_t reorder_ns, int64_t t0_ns)
    : reorder_ns_(reorder_ns), t0_ns_(t0_ns), ways_(1) {}

const EventOrderCheck::State& EventOrderCheck::Best() const {
  return *std::min_element(
      ways_.begin(), ways_.end(),
      [](const State& a, const State& b) { return a.CheaperThan(b); });
}

std::vector<EventOrderCheck::Step> EventOrderCheck::Steps(
    const Batch& b, const State& s) const {
  std::vector<Step> steps;
  const ReceivedEvent* first = b.First(s);
  if (first == nullptr) return steps;
  // The heads that fit: a head received more than `reorder_ns_` (plus the
  // driver's own measured stall around its receipt) after another cannot
  // have been handed out first.
  for (size_t q = 0; q < b.queues.size(); ++q) {
    const ReceivedEvent* h = b.Head(s, q);
    if (h != nullptr && h->connected == s.expect_connected &&
        h->ns <= first->ns + reorder_ns_ + h->slack_ns) {
      steps.push_back({static_cast<int>(q), -1});
    }
  }
  // Or the expected event went to a stream that the driver cancelled
  // before reading it.
  if (int r = LossRound(b, s, *first); r >= 0) steps.push_back({-1, r});
  return steps;
}

void EventOrderCheck::Apply(const Batch& b, const Step& step,
                            State* s) const {
  if (step.round >= 0) {
    s->round_lost[static_cast<size_t>(step.round)] = true;
    ++s->losses;
    s->expect_connected = !s->expect_connected;
    return;
  }
  const size_t q = static_cast<size_t>(step.stream);
  const ReceivedEvent& e = *b.Head(*s, q);
  const ReceivedEvent* first = b.First(*s);
  if (first != &e) {
    ++s->swaps;
    s->max_swap_ns = std::max(s->max_swap_ns, e.ns - first->ns);
  }
  s->expect_connected = !e.connected;
  s->last_ns = e.ns;
  s->last_stream = e.stream;
  ++s->pos[q];
}

std::vector<std::string> EventOrderCheck::Check(
    const std::vector<ReceivedEvent>& events,
    const std::vector<StreamRound>& rounds) {
  std::vector<std::string> problems;
  Batch b{events, rounds, {}, std::vector<int64_t>(rounds.size(), -1)};
  // Each stream's opens follow one another, so an event belongs to the
  // open of its stream whose span holds its receive time.
  std::vector<std::vector<size_t>> by_stream;
  for (size_t r = 0; r < rounds.size(); ++r) {
    const size_t q = static_cast<size_t>(rounds[r].stream);
    if (by_stream.size() <= q) by_stream.resize(q + 1);
    by_stream[q].push_back(r);
  }
  for (const ReceivedEvent& e : events) {
    const size_t q = static_cast<size_t>(e.stream);
    if (q >= by_stream.size()) continue;
    for (size_t r : by_stream[q]) {
      if (rounds[r].opened_ns <= e.ns && e.ns <= rounds[r].closed_ns) {
        b.round_last_ns[r] = std::max(b.round_last_ns[r], e.ns);
      }
    }
  }
  for (size_t i = next_; i < events.size(); ++i) {
    const size_t q = static_cast<size_t>(events[i].stream);
    if (b.queues.size() <= q) b.queues.resize(q + 1);
    b.queues[q].push_back(i);
  }
  {
    Ways<State> fresh;
    for (State& w : ways_) {
      w.pos.assign(b.queues.size(), 0);
      w.round_lost.resize(rounds.size(), false);
      fresh.Add(std::move(w));
    }
    ways_ = std::move(fresh).Take(kMaxWays);
  }
  // Each pass takes one more event in every way; losses, which take none,
  // are followed within the pass.
  for (size_t taken = next_; taken < events.size(); ++taken) {
    Ways<State> here, next;
    for (State& w : ways_) here.Add(std::move(w));
    for (size_t i = 0; i < here.size(); ++i) {
      const State s = here[i];
      for (const Step& step : Steps(b, s)) {
        State t = s;
        Apply(b, step, &t);
        (step.round >= 0 ? here : next).Add(std::move(t));
      }
    }
    if (next.size() > 0) {
      ways_ = std::move(next).Take(kMaxWays);
      continue;
    }
    // No way fits: reported once, and the event is taken as received, so
    // that the check goes on from the cheapest way.
    State s = here.Cheapest();
    problems.push_back(Problem(b, s));
    const ReceivedEvent& e = *b.First(s);
    s.expect_connected = e.connected;
    Apply(b, {e.stream, -1}, &s);
    ways_.assign(1, std::move(s));
  }
  next_ = events.size();
  return problems;
}

std::string EventOrderCheck::Problem(const Batch& b, const State& s) const {
  const ReceivedEvent& e = *b.First(s);
  std::string what = "stream " + std::to_string(e.stream + 1) + " received " +
                     Name(e.connected) + " at " + AtSeconds(e.ns - t0_ns_);
  if (s.last_ns < 0) {
    what += " before any \"connected\"";
  } else {
    what += ", and the event taken before it was " +
            std::string(Name(e.connected)) + " too (stream " +
            std::to_string(s.last_stream + 1) + " at " +
            AtSeconds(s.last_ns - t0_ns_) + "): the " + Name(!e.connected) +
            " between them was neither received within " +
            std::to_string(reorder_ns_ / 1'000'000) +
            " ms nor lost to a stream the driver cancelled";
  }
  // The events around it, for the reader of the report.
  const size_t i = static_cast<size_t>(&e - b.events.data());
  what += "; received around it:";
  for (size_t k = i >= 6 ? i - 6 : 0; k < b.events.size() && k <= i + 4;
       ++k) {
    const std::string at = AtSeconds(b.events[k].ns - t0_ns_);
    what += std::string(k == i ? " [" : " ") +
            (b.events[k].connected ? "c" : "d") +
            std::to_string(b.events[k].stream + 1) + "@" +
            at.substr(0, at.size() - 2) + (k == i ? "]" : "");
  }
  return what;
}

int EventOrderCheck::LossRound(const Batch& b, const State& s,
                               const ReceivedEvent& next) const {
  const int64_t prev_ns = s.last_ns;
  const int64_t next_ns = next.ns;
  int best = -1;
  for (size_t r = 0; r < b.rounds.size(); ++r) {
    const StreamRound& round = b.rounds[r];
    // The lost event was handed to this open before the next one was
    // handed (by `next_ns`), and after the previous one was: by then the
    // open was not yet cancelled.
    if (!round.cancelled || s.round_lost[r] || round.opened_ns > next_ns ||
        (prev_ns >= 0 && round.closed_ns + reorder_ns_ < prev_ns)) {
      continue;
    }
    // One stream receives in order: the open that received the next event
    // received the one before it too.
    if (round.stream == next.stream && round.opened_ns <= next_ns &&
        next_ns <= round.closed_ns) {
      continue;
    }
    // It was the last event this open was handed: nothing it received
    // came after it.
    if (b.round_last_ns[r] > next_ns + reorder_ns_) continue;
    if (best < 0 ||
        round.closed_ns < b.rounds[static_cast<size_t>(best)].closed_ns) {
      best = static_cast<int>(r);
    }
  }
  return best;
}

LastCall FindLastCall(const std::vector<TunnelCall>& calls) {
  LastCall last;
  if (calls.empty()) return last;
  int64_t connect_reply = -1, disconnect_reply = -1;
  for (const TunnelCall& c : calls) {
    if (c.connect && !c.rpc_ok) {
      last.kind = LastCall::kUnknown;
      last.why = "a Connect got no answer: the service may still carry it out";
      return last;
    }
    (c.connect ? connect_reply : disconnect_reply) =
        std::max(c.connect ? connect_reply : disconnect_reply, c.reply_ns);
  }
  // A Disconnect that began after every Connect's reply came after them
  // all; the first such one begins the stop.
  const TunnelCall* first = nullptr;
  for (const TunnelCall& c : calls) {
    if (!c.connect && c.rpc_ok && c.start_ns > connect_reply &&
        (first == nullptr || c.reply_ns < first->reply_ns)) {
      first = &c;
    }
  }
  if (first != nullptr) {
    last.kind = LastCall::kDisconnect;
    last.call = *first;
    return last;
  }
  // A Connect that failed changed nothing: its exchange failed (the tunnel
  // stays as it was), or a later Disconnect cancelled it. The successful
  // ones that began after every Disconnect's reply came after them all.
  const TunnelCall* latest = nullptr;
  for (const TunnelCall& c : calls) {
    if (!c.connect && !c.rpc_ok) {
      last.kind = LastCall::kUnknown;
      last.why = "a Disconnect got no answer";
      return last;
    }
    if (c.connect && c.success && c.start_ns > disconnect_reply &&
        (latest == nullptr || c.start_ns > latest->start_ns)) {
      latest = &c;
    }
  }
  if (latest == nullptr) {
    last.kind = LastCall::kUnknown;
    last.why = "no Connect began after every Disconnect's reply and succeeded";
    return last;
  }
  last.kind = LastCall::kConnect;
  last.call = *latest;
  return last;
}

}  // namespace kavo::bench
