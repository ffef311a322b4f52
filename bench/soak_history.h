// What the soak's clients and streams saw, and the invariants that follow
// from the service's guarantees about it. Pure functions over records, so
// that each rule can be tried on made-up histories.
//
// Events. The service hands status events out one at a time in the order
// it published them, across all streams: the next goes to any stream only
// after the previous one's write completed (the transport took it) or
// failed and was put back. Each tunnel program gives one "connected" and
// then one "disconnected", and the next program's "connected" is never
// published before the previous one's "disconnected". The published
// sequence is therefore c, d, c, d, ... and each event reaches one stream.
// Merging what the streams received by receive time gives that sequence
// back, but for two things:
//  - the receive times of two events on different streams can come in the
//    other order when the driver's reader of the earlier one ran late: that
//    is the driver's own scheduling, bounded by `reorder_ns`;
//  - a stream the driver cancels can lose the event it was handed last (a
//    message on the wire at the cancel is lost to any server), one per
//    cancelled open of a stream, handed after that open's last received
//    event and before its cancel.
// Within one stream there is no such slack: its events arrive in order.
//
// Calls. When a Disconnect arrives after a Connect, no tunnel program runs
// once both have been carried out; when a Connect arrives after a
// Disconnect and its exchange succeeded, a program runs. Calls overlap, so
// the order in which the service took them is known only where one call
// began after the other's reply had arrived.
#ifndef KAVO_BENCH_SOAK_HISTORY_H_
#define KAVO_BENCH_SOAK_HISTORY_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kavo::bench {

// "12.345 s": a time of the run, in seconds with milliseconds.
std::string AtSeconds(int64_t ns);

// One status event as a stream of the driver received it.
struct ReceivedEvent {
  int64_t ns = 0;  // receive time
  int stream = 0;  // 0-based
  bool connected = false;
  // How much later than its arrival the event may have been stamped: the
  // longest stall of the driver's own threads measured around its receipt
  // (a reader that was not scheduled stamps late). Widens the allowance
  // for this event.
  int64_t slack_ns = 0;
};

// One open of a stream, from its open until it ended.
struct StreamRound {
  int stream = 0;
  int64_t opened_ns = 0;
  // When it ended or the driver cancelled it; the largest value while open.
  int64_t closed_ns = std::numeric_limits<int64_t>::max();
  bool cancelled = false;  // by the driver
};

// Checks the merged event sequence against c, d, c, d, ... with the two
// allowances above. Feed it the events of the run in receive order, in as
// many batches as wanted; a batch should end at a quiet moment (no event in
// flight). Where the allowances leave a choice (which stream's event came
// first, or whether one was lost), every choice is followed, as far as it
// fits, until the events decide between them: an event is reported only
// when no way of reading the events before it lets it fit. The counts below
// are those of the way with the fewest losses, then the fewest swaps. Not
// thread-safe.
class EventOrderCheck {
 public:
  // `t0_ns` is the run's start (times in messages count from it).
  EventOrderCheck(int64_t reorder_ns, int64_t t0_ns);

  // Checks `events[checked() ...]`; `rounds` are all the opens so far (a
  // round may be given again in a later call with its end filled in, at the
  // same index). Returns one line per event that breaks the order.
  std::vector<std::string> Check(const std::vector<ReceivedEvent>& events,
                                 const std::vector<StreamRound>& rounds);

  size_t checked() const { return next_; }
  // Events that came earlier than one on another stream published before
  // them, and the largest such gap.
  int64_t swaps() const { return Best().swaps; }
  int64_t max_swap_ns() const { return Best().max_swap_ns; }
  // Events the check took as lost on a cancelled stream.
  int64_t losses() const { return Best().losses; }

 private:
  // One way of reading the events so far.
  struct State {
    std::vector<size_t> pos;  // per stream: events of the batch taken
    bool expect_connected = true;  // no tunnel runs at the start
    int64_t last_ns = -1;          // the last event taken
    int last_stream = -1;
    std::vector<bool> round_lost;  // per round: a loss was put on it
    int64_t swaps = 0, max_swap_ns = 0, losses = 0;

    // Fewer losses, then fewer swaps. Of two ways in the same state (the
    // same events taken, the same event expected next, the same last event
    // and the same losses put down), which go on alike, the cheaper is kept.
    bool CheaperThan(const State& o) const;
  };
  // A way to go on: take the head of `stream`, or put the expected event
  // down as lost on `round`.
  struct Step {
    int stream = -1;
    int round = -1;
  };
  struct Batch;

  const State& Best() const;
  std::vector<Step> Steps(const Batch& b, const State& s) const;
  void Apply(const Batch& b, const Step& step, State* s) const;
  // A cancelled round that may have lost the event between the one
  // received at `prev_ns` (< 0: none) and `next`: its index in `rounds`,
  // or -1.
  int LossRound(const Batch& b, const State& s, const ReceivedEvent& next) const;
  // What is wrong with the first event that `s` cannot take.
  std::string Problem(const Batch& b, const State& s) const;

  const int64_t reorder_ns_;
  const int64_t t0_ns_;
  size_t next_ = 0;
  // Every way of reading the events so far that fits, each in a different
  // state; never empty.
  std::vector<State> ways_;
};

// One Connect or Disconnect of a client.
struct TunnelCall {
  bool connect = false;
  int64_t start_ns = 0;
  int64_t reply_ns = 0;
  bool rpc_ok = false;   // the call was answered
  bool success = false;  // its reply's success
};

// Which call the service took last among the calls since a quiet moment.
struct LastCall {
  enum Kind {
    kNone,        // no Connect or Disconnect
    kDisconnect,  // a Disconnect began after every Connect's reply
    kConnect,     // a Connect that succeeded began after every
                  // Disconnect's reply (a failed one changes nothing)
    kUnknown,     // the calls overlap, or an unanswered Connect may still
                  // be under way in the service
  };
  Kind kind = kNone;
  // kDisconnect: the first Disconnect that qualifies (its stop is the one
  // that ends the program); kConnect: the last Connect to begin.
  TunnelCall call;
  std::string why;  // kUnknown: what made the order unknown
};

LastCall FindLastCall(const std::vector<TunnelCall>& calls);

}  // namespace kavo::bench

#endif  // KAVO_BENCH_SOAK_HISTORY_H_
