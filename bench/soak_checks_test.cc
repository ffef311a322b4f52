// The soak's rules on made-up process tables and histories: each case is a
// situation the soak met, or one that a broken service would produce.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/soak_census.h"
#include "bench/soak_history.h"

namespace kavo::bench {
namespace {

constexpr int64_t kMs = 1'000'000;

// --- The census -------------------------------------------------------------

ProcEntry Standin(pid_t pid, pid_t pgid, char state = 'S',
                  std::string comm = "tunnel-standin") {
  return {pid, pgid, state, std::move(comm), true};
}

TEST(ClassifyTest, TellsProgramsFromHelpersByProcessGroup) {
  struct Case {
    const char* name;
    std::vector<ProcEntry> entries;
    std::vector<pid_t> programs, helpers, orphans;
  };
  const Case cases[] = {
      {"a program and its renamed helper",
       {Standin(100, 100), Standin(101, 100, 'S', "tunnel-helper")},
       {100},
       {101},
       {}},
      // The fault CI met: a helper forked just before its parent was
      // interrupted, not yet renamed, its parent already gone. It is no
      // second program.
      {"a helper not yet renamed whose program has ended",
       {Standin(200, 200, 'Z'), Standin(201, 200)},
       {},
       {201},
       {201}},
      {"a helper not yet renamed beside the next program",
       {Standin(201, 200), Standin(300, 300)},
       {300},
       {201},
       {201}},
      {"a zombie program is no program",
       {Standin(400, 400, 'Z')},
       {},
       {},
       {}},
      {"the service's tree guard is neither program nor helper",
       {Standin(500, 500), Standin(501, 500, 'S', kTreeGuardName)},
       {500},
       {},
       {}},
      {"two group leaders are two programs",
       {Standin(600, 600), Standin(700, 700)},
       {600, 700},
       {},
       {}},
      {"a process that is not the stand-in in the run's directory",
       {{800, 800, 'S', "tunnel-standin", false}},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelCensus t = Classify(c.entries);
    EXPECT_EQ(t.programs, c.programs);
    EXPECT_EQ(t.helpers, c.helpers);
    EXPECT_EQ(t.orphans, c.orphans);
  }
}

TEST(FindOverlapsTest, ProgramSeenAfterTheNextStartIsTwoAtOnce) {
  const std::vector<StartStamp> stamps = {
      {1000 * kMs, 10}, {2000 * kMs, 11}, {3000 * kMs, 12}};
  // 10 was last seen before 11 started; 11 was seen after 12 started.
  SeenHistory seen = {{10, {1100 * kMs, 1900 * kMs}},
                      {11, {2100 * kMs, 3001 * kMs}},
                      {12, {3100 * kMs, 3200 * kMs}}};
  std::vector<Overlap> found = FindOverlaps(stamps, seen);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].earlier.pid, 11);
  EXPECT_EQ(found[0].later.pid, 12);
  EXPECT_EQ(found[0].alive_ns, 3001 * kMs);

  seen.find(11)->second.last_ns = 2999 * kMs;
  EXPECT_TRUE(FindOverlaps(stamps, seen).empty());
}

TEST(FindOverlapsTest, AProcessThatTookAnEndedProgramsPidIsNotThatProgram) {
  // 30 ended before 31 started; its pid came round again to a process
  // created at 9000 ms (a program whose stamp is not written yet, say).
  const std::vector<StartStamp> stamps = {{1000 * kMs, 30}, {2000 * kMs, 31}};
  SeenHistory seen = {{30, {1100 * kMs, 1900 * kMs, 990 * kMs}},
                      {30, {9001 * kMs, 9002 * kMs, 9000 * kMs}},
                      {31, {2100 * kMs, 2200 * kMs, 1990 * kMs}}};
  EXPECT_TRUE(FindOverlaps(stamps, seen).empty());

  // The first process of pid 30 itself seen after 31's start is two at once.
  seen.find(30)->second.last_ns = 2500 * kMs;
  std::vector<Overlap> found = FindOverlaps(stamps, seen);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].earlier.pid, 30);
  EXPECT_EQ(found[0].alive_ns, 2500 * kMs);
}

TEST(FindOverlapsTest, SkipsWhatCannotBeTiedToOneProgram) {
  // No pid in the stamp (an older stand-in), and a pid used twice: a
  // reading of it may belong to the later program.
  const std::vector<StartStamp> stamps = {
      {1000 * kMs, 0}, {2000 * kMs, 20}, {3000 * kMs, 21}, {4000 * kMs, 20}};
  const SeenHistory seen = {{0, {0, 9000 * kMs}},
                            {20, {4100 * kMs, 4200 * kMs}}};
  EXPECT_TRUE(FindOverlaps(stamps, seen).empty());
}

TEST(ReadStartStampsTest, ReadsTimeAndPidAndSkipsAHalfWrittenLine) {
  char path[] = "/tmp/soak_stamps_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "1000 10\n2000\n3000 3";
  std::vector<StartStamp> stamps = ReadStartStamps(path);
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].ns, 1000);
  EXPECT_EQ(stamps[0].pid, 10);
  EXPECT_EQ(stamps[1].ns, 2000);
  EXPECT_EQ(stamps[1].pid, 0);
  std::remove(path);
}

TEST(KillGraceTest, FollowsExplicitExitNotify) {
  struct Case {
    const char* profile;
    int64_t grace_s;
  };
  const Case cases[] = {
      {"client\nremote vpn.example.net 1194 udp\n", 5},
      {"explicit-exit-notify 0\n", 5},
      {"explicit-exit-notify\n", 3},
      {"client\nexplicit-exit-notify 2\n", 4},
      {"explicit-exit-notify 3\n", 5},
      {"explicit-exit-notify 20\n", 22},
      {"explicit-exit-notify 40\n", 30},
      {"# explicit-exit-notify 9\n", 5},
  };
  char path[] = "/tmp/soak_profile_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    std::ofstream(path, std::ios::trunc) << c.profile;
    EXPECT_EQ(KillGraceNs(path), c.grace_s * 1000 * kMs);
  }
  std::remove(path);
  EXPECT_EQ(KillGraceNs(path), 5000 * kMs);
}

// --- The merged order of the events ------------------------------------------

ReceivedEvent C(int64_t ms, int stream) { return {ms * kMs, stream, true}; }
ReceivedEvent D(int64_t ms, int stream) { return {ms * kMs, stream, false}; }
ReceivedEvent Late(ReceivedEvent e, int64_t slack_ms) {
  e.slack_ns = slack_ms * kMs;
  return e;
}
StreamRound Cancelled(int stream, int64_t from_ms, int64_t at_ms) {
  return {stream, from_ms * kMs, at_ms * kMs, true};
}
StreamRound Open(int stream, int64_t from_ms) {
  StreamRound r;
  r.stream = stream;
  r.opened_ns = from_ms * kMs;
  return r;
}

TEST(EventOrderCheckTest, MergedSequenceAlternates) {
  struct Case {
    const char* name;
    std::vector<ReceivedEvent> events;
    std::vector<StreamRound> rounds;
    size_t problems;
    int64_t swaps, losses;
  };
  const std::vector<StreamRound> two_open = {Open(0, 0), Open(1, 0)};
  const Case cases[] = {
      {"alternating across two streams",
       {C(10, 0), D(20, 1), C(30, 1), D(40, 0)},
       two_open, 0, 0, 0},
      {"two \"connected\" with no \"disconnected\" between",
       {C(10, 0), C(500, 1)},
       two_open, 1, 0, 0},
      {"a \"disconnected\" first", {D(10, 0)}, two_open, 1, 0, 0},
      {"two \"disconnected\" in a row on one stream",
       {C(10, 0), D(20, 0), D(30, 0)},
       two_open, 1, 0, 0},
      // Handed out c1 d1 c2; the reader of d1 (stream 1) ran 5 ms late.
      {"a late reader on the other stream",
       {C(10, 0), C(20, 0), D(25, 1)},
       two_open, 0, 1, 0},
      // Both readers ran late and then read what had queued up: the
      // receive times interleave the two streams at random.
      {"a burst after both readers ran late",
       {C(1000, 1), D(1005, 0), C(1008, 1), C(1022, 1), C(1022, 1),
        D(1022, 0), D(1022, 0), D(1023, 0)},
       two_open, 0, 1, 0},
      {"a reader later than the allowance",
       {C(10, 0), C(20, 0), D(200, 1)},
       two_open, 1, 0, 0},
      // The same, but the driver measured a stall of its own around the
      // late event: its reader may have been the one not scheduled.
      {"a reader late by the driver's own stall",
       {C(10, 0), C(20, 0), Late(D(200, 1), 150)},
       two_open, 0, 1, 0},
      {"a reader later than the allowance and the stall",
       {C(10, 0), C(20, 0), Late(D(300, 1), 150)},
       two_open, 1, 0, 0},
      // One stream's events come in order: no late reader can swap them.
      {"a swap within one stream",
       {C(10, 0), C(20, 0), D(25, 0)},
       two_open, 1, 0, 0},
      // d1 was handed to stream 1, which the driver cancelled at 15 ms.
      {"the missing event lost to a cancelled stream",
       {C(10, 0), C(500, 0)},
       {Open(0, 0), Cancelled(1, 0, 15), Open(1, 100)}, 0, 0, 1},
      {"a cancel long before the previous event explains nothing",
       {C(1000, 0), C(1500, 0)},
       {Open(0, 0), Cancelled(1, 0, 15), Open(1, 100)}, 1, 0, 0},
      {"a cancelled stream that received later events lost none",
       {C(10, 0), C(500, 0), D(700, 1)},
       {Open(0, 0), Cancelled(1, 0, 1000)}, 1, 0, 0},
      {"one loss per cancelled open",
       {C(10, 0), C(20, 0), C(30, 0)},
       {Open(0, 0), Cancelled(1, 0, 40)}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventOrderCheck check(100 * kMs, 0);
    std::vector<std::string> problems = check.Check(c.events, c.rounds);
    EXPECT_EQ(problems.size(), c.problems);
    for (const std::string& p : problems) SCOPED_TRACE(p);
    EXPECT_EQ(check.swaps(), c.swaps);
    EXPECT_EQ(check.losses(), c.losses);
    EXPECT_EQ(check.checked(), c.events.size());
  }
}

// The soak's own history that a check which chose early and looked only a
// few events ahead reported as broken: the "connected" handed first was
// lost to a cancelled open, and then the two streams took turns every few
// milliseconds for longer than the reorder allowance. Reading each
// "connected" as received before the "disconnected" just ahead of it fits
// every event but the last; only the loss at the start fits them all.
TEST(EventOrderCheckTest, ALossIsFoundBehindALongRunOfTurns) {
  std::vector<ReceivedEvent> events;
  constexpr int kTurns = 60;  // 3 ms each: far longer than the allowance
  for (int k = 0; k < kTurns; ++k) {
    events.push_back(D(20 + 3 * k, 0));
    events.push_back(C(21 + 3 * k, 1));
  }
  events.push_back(D(20 + 3 * kTurns, 0));
  const std::vector<StreamRound> rounds = {Open(0, 0), Open(1, 0),
                                           Cancelled(2, 0, 12)};
  EventOrderCheck check(100 * kMs, 0);
  std::vector<std::string> problems = check.Check(events, rounds);
  EXPECT_TRUE(problems.empty()) << problems[0];
  EXPECT_EQ(check.losses(), 1);
  EXPECT_EQ(check.swaps(), 0);

  // Without the cancelled open one "connected" is missing: the events fit
  // up to the last one, which is reported.
  EventOrderCheck strict(100 * kMs, 0);
  problems = strict.Check(events, {Open(0, 0), Open(1, 0)});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("\"disconnected\" at 0.200 s"), std::string::npos)
      << problems[0];
}

TEST(EventOrderCheckTest, BatchesContinueWhereTheLastEnded) {
  const std::vector<StreamRound> rounds = {Open(0, 0), Open(1, 0)};
  std::vector<ReceivedEvent> events = {C(10, 0), D(20, 1)};
  EventOrderCheck check(100 * kMs, 0);
  EXPECT_TRUE(check.Check(events, rounds).empty());
  events.push_back(D(1000, 0));
  std::vector<std::string> problems = check.Check(events, rounds);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("stream 1 received \"disconnected\" at 1.000 s"),
            std::string::npos)
      << problems[0];
  events.push_back(C(2000, 1));
  EXPECT_TRUE(check.Check(events, rounds).empty());
}

// --- Which call came last ---------------------------------------------------

TunnelCall Connect(int64_t start, int64_t reply, bool success = true) {
  return {true, start, reply, true, success};
}
TunnelCall Disconnect(int64_t start, int64_t reply) {
  return {false, start, reply, true, true};
}

TEST(FindLastCallTest, OrdersOnlyWhatTheTimesProve) {
  TunnelCall unanswered = Connect(0, 50);
  unanswered.rpc_ok = false;
  struct Case {
    const char* name;
    std::vector<TunnelCall> calls;
    LastCall::Kind kind;
    int64_t call_start;
  };
  const Case cases[] = {
      {"no tunnel call", {}, LastCall::kNone, 0},
      {"a Disconnect after the Connect's reply",
       {Connect(0, 10), Disconnect(20, 25)}, LastCall::kDisconnect, 20},
      {"the first of two Disconnects after every Connect",
       {Connect(0, 10), Disconnect(30, 35), Disconnect(20, 28)},
       LastCall::kDisconnect, 20},
      {"a Disconnect within a Connect",
       {Connect(0, 30), Disconnect(10, 20)}, LastCall::kUnknown, 0},
      {"a Connect that got no answer may still run",
       {unanswered, Disconnect(60, 70)}, LastCall::kUnknown, 0},
      {"a Connect after the Disconnect's reply",
       {Disconnect(0, 5), Connect(10, 20)}, LastCall::kConnect, 10},
      {"a failed Connect after the Disconnect",
       {Disconnect(0, 5), Connect(10, 20, false)}, LastCall::kUnknown, 0},
      {"overlapping Connects after the Disconnect",
       {Disconnect(0, 5), Connect(3, 30), Connect(10, 20)},
       LastCall::kConnect, 10},
      // A failed Connect leaves the tunnel as it was, whenever it came.
      {"a failed Connect beside a successful one after the Disconnect",
       {Disconnect(0, 5), Connect(3, 30, false), Connect(10, 20)},
       LastCall::kConnect, 10},
      {"a successful Connect that overlaps the Disconnect",
       {Disconnect(0, 5), Connect(3, 30)}, LastCall::kUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LastCall last = FindLastCall(c.calls);
    EXPECT_EQ(last.kind, c.kind) << last.why;
    if (c.kind == LastCall::kConnect || c.kind == LastCall::kDisconnect) {
      EXPECT_EQ(last.call.start_ns, c.call_start);
    }
  }
}

}  // namespace
}  // namespace kavo::bench
