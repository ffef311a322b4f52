// The soak's view of the process table: which tunnel programs and helpers
// run in the run's directory, when each program was seen alive, when each
// started (the stand-in's own stamps), and what the service itself holds.
//
// A tunnel program leads its own process group (the service starts it so);
// a helper it starts stays in that group without leading it. That tells
// them apart at every instant, also while a helper has not yet renamed
// itself and its parent is already gone (names and parents do not).
// Zombies have ended and count as neither. The service's tree guard sits in
// the program's group without leading it, but it is not the stand-in and is
// skipped by its name as well.
#ifndef KAVO_BENCH_SOAK_CENSUS_H_
#define KAVO_BENCH_SOAK_CENSUS_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "svc/mutex.h"

namespace kavo::bench {

// The name (comm) of the service's guard of a tunnel program's group.
inline constexpr char kTreeGuardName[] = "kavo-tree-guard";

// One process as the census reads it from /proc.
struct ProcEntry {
  pid_t pid = 0;
  pid_t pgid = 0;
  char state = '?';  // the third field of /proc/<pid>/stat
  std::string comm;
  bool standin_in_dir = false;  // its executable is the stand-in, its
                                // working directory the run's
  // When the process was created, on the CLOCK_MONOTONIC scale of the
  // stamps, rounded down to the kernel's clock tick; 0 when unknown.
  int64_t started_ns = 0;
};

// One reading of the process table.
struct TunnelCensus {
  std::vector<pid_t> programs;  // stand-ins that lead their process group
  std::vector<pid_t> helpers;   // stand-ins in a group they do not lead
  std::vector<pid_t> orphans;   // helpers whose group has no running leader
  bool Empty() const { return programs.empty() && helpers.empty(); }
};

// Sorts `entries` into programs, helpers and orphans by the rules above.
TunnelCensus Classify(const std::vector<ProcEntry>& entries);

// When a tunnel program was seen running: the times just before the first
// and the last reading of its state that found it running (not a zombie).
struct SeenAlive {
  int64_t first_ns = 0;
  int64_t last_ns = 0;
  // The process's creation as ProcEntry gives it (0: unknown). A pid is
  // used again once its process is gone; the creation tells the processes
  // that had it apart.
  int64_t started_ns = 0;
};

// The programs seen, by pid; one entry per process, so a pid that several
// processes had in turn has several.
using SeenHistory = std::multimap<pid_t, SeenAlive>;

// A tunnel program's start as the stand-in stamps it in ./tunnel-starts
// ("<CLOCK_MONOTONIC ns> <pid>"; older stand-ins write no pid: 0).
struct StartStamp {
  int64_t ns = 0;
  pid_t pid = 0;
};

// The stamps in `path`, in the order written (which is the order of the
// starts: each stand-in appends its own at once).
std::vector<StartStamp> ReadStartStamps(const std::string& path);

// Two tunnel programs at once, proven by a reading: `earlier` was seen
// running at `alive_ns`, after `later` had started.
struct Overlap {
  StartStamp earlier;
  StartStamp later;
  int64_t alive_ns = 0;
};

// The programs of `stamps` (sorted by time) that were seen running after
// the next program's start. One pair per program is enough: a program
// still running after the start of any later one is running after the
// start of the next one too. A reading counts for a stamp only when its
// process was created before the stamp: a later process with the same pid
// is another program (its own stamp may not be written yet) or no program.
std::vector<Overlap> FindOverlaps(const std::vector<StartStamp>& stamps,
                                  const SeenHistory& seen);

// Reads the process table for stand-ins running in `dir`. Every reading is
// added to the history of the programs seen. Safe for concurrent use.
class Census {
 public:
  Census(std::string standin, std::string dir);
  Census(const Census&) = delete;
  Census& operator=(const Census&) = delete;

  TunnelCensus Scan() ABSL_LOCKS_EXCLUDED(mu_);
  // The programs seen running so far, by pid.
  SeenHistory History() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const std::string standin_;
  const std::string dir_;
  Mutex mu_;
  SeenHistory seen_ ABSL_GUARDED_BY(mu_);
};

// The grace period the service gives a tunnel program between the
// interrupt and the kill, for the profile at `path`: N + 2 s (at most 30 s)
// when it asks for `explicit-exit-notify N` with N > 0, else 5 s; 5 s when
// the file cannot be read. Only that one directive is looked at.
int64_t KillGraceNs(const std::string& path);

// Threads, open descriptors and RSS of a process; the RSS also split into
// its anonymous part (the heap, stacks) and its file-backed part (mostly
// the code of the program and its libraries that has run so far).
struct Usage {
  long threads = -1;
  long fds = -1;
  long rss_kb = -1;
  long rss_anon_kb = -1;
  long rss_file_kb = -1;
};
Usage UsageOf(pid_t pid);

// What the descriptors of a process are, by kind: "socket 12, pipe 4, ...".
std::string FdKinds(pid_t pid);

// The sockets of a process, by what they connect: "listening 1, local
// clients 2, remote API 3" (from /proc/net/tcp and /proc/net/tcp6: gRPC
// dials an IPv4 address on an IPv6 socket; `local_port` is the service's
// port, `api_port` the one it calls the remote API on). A socket in neither
// table (closed, or not TCP) counts as "closed or other".
std::string TcpPeers(pid_t pid, int local_port, int api_port);

// The non-empty lines of a file.
size_t CountLines(const std::string& path);

}  // namespace kavo::bench

#endif  // KAVO_BENCH_SOAK_CENSUS_H_
