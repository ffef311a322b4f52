// The soak's schedule of faults: in each cycle of at most 3 minutes, at
// fixed fractions of it, a stretch of plain load; tunnel programs that exit
// by themselves; the remote API stopped and started again; tunnel programs
// that ignore the interrupt; the remote API that stops answering; tunnel
// programs that start a helper. Each fault ends with a checkpoint.
#ifndef KAVO_BENCH_SOAK_FAULTS_H_
#define KAVO_BENCH_SOAK_FAULTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bench/soak_report.h"

namespace kavo::bench {

// Writes the stand-in's mode file in `dir` (see tunnel_standin.cc): renamed
// into place, so that a stand-in never reads half a mode. Empty: removed.
void SetTunnelMode(const std::string& dir, const std::string& mode);

// What a schedule acts on. Called from the schedule's thread only.
class FaultTarget {
 public:
  virtual ~FaultTarget() = default;
  // Sleeps until `t_ns` (NowNs); false when the run cannot go on.
  virtual bool SleepUntil(int64_t t_ns) = 0;
  virtual void SetTunnelMode(const std::string& mode) = 0;
  virtual void StopApi() = 0;
  virtual void StartApi() = 0;
  virtual void SetApiStalled(bool stalled) = 0;
  // Pauses the clients and checks; `self_exit` says that tunnel programs
  // started since the last checkpoint may have ended by themselves.
  virtual void Checkpoint(const std::string& after, bool self_exit) = 0;
};

struct ScheduleOptions {
  int64_t t0_ns = 0;
  int64_t run_ns = 0;
  // The window the silent API needs: the remote deadline plus slack.
  int64_t stall_ns = 0;
};

// Runs the faults of the whole run on the calling thread. The faults done
// go to `done`; those left out, with the reason, to `skipped`.
void RunSchedule(const ScheduleOptions& o, FaultTarget& target,
                 std::vector<Fault>* done, std::vector<std::string>* skipped);

}  // namespace kavo::bench

#endif  // KAVO_BENCH_SOAK_FAULTS_H_
