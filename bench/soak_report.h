// The soak's record of what broke and what was counted, and the table it
// prints at the end.
#ifndef KAVO_BENCH_SOAK_REPORT_H_
#define KAVO_BENCH_SOAK_REPORT_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "bench/soak_census.h"
#include "svc/mutex.h"

namespace kavo::bench {

// "12.3 s".
std::string Seconds(int64_t ns);

// Broken invariants, kept in order: each is printed when found, counted,
// and the first few are kept for the table. Safe for concurrent use.
class Violations {
 public:
  void Add(const std::string& what) ABSL_LOCKS_EXCLUDED(mu_);
  int count() ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<std::string> first() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> first_ ABSL_GUARDED_BY(mu_);
};

// Call outcomes of one method.
struct MethodStats {
  int64_t ok = 0;
  int64_t failed = 0;  // a reply with success false
  std::map<grpc::StatusCode, int64_t> rpc_errors;
  int64_t max_ns = 0;
};

// Call outcomes by method. Safe for concurrent use.
class CallStats {
 public:
  void Record(const std::string& method, const grpc::Status& st, bool success,
              int64_t ns) ABSL_LOCKS_EXCLUDED(mu_);
  std::map<std::string, MethodStats> Snapshot() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  Mutex mu_;
  std::map<std::string, MethodStats> by_method_ ABSL_GUARDED_BY(mu_);
};

const char* CodeName(grpc::StatusCode code);

// One stream's figures, as the table shows them.
struct StreamFigures {
  int64_t connected = 0, disconnected = 0, opens = 0, drops = 0, ended = 0;
};

// A fault of the schedule and how long it took with its checkpoint.
struct Fault {
  std::string name;
  int64_t at_ns = 0;    // since the start of the run
  int64_t took_ns = 0;  // until its checkpoint was done
};

// Everything the table shows, gathered once the run is over.
struct ReportData {
  int clients = 0;
  int64_t run_ns = 0;
  std::map<std::string, MethodStats> calls;
  std::vector<StreamFigures> streams;
  int64_t tunnel_starts = 0, tunnel_starts_unknown = 0;
  int64_t handed = 0, send_errors = 0;
  // The merged order of the events.
  int64_t order_checked = 0, order_swaps = 0, order_max_swap_ns = 0,
          order_losses = 0;
  int64_t reorder_ns = 0;
  // The driver's longest own stall, and the most it widened an allowance.
  int64_t max_stall_ns = 0, max_slack_ns = 0;
  size_t start_stamps = 0;
  long peak_tunnels = 0, peak_helpers = 0;
  size_t programs_seen = 0;  // by the census, each by pid
  int64_t overlaps = 0;      // programs seen running after the next started
  int64_t grace_ns = 0;
  int64_t stop_wait_ns = 0;
  std::vector<std::pair<std::string, size_t>> left_after_disconnect;
  // Per checkpoint: which call came last and what was checked of it.
  std::vector<std::pair<std::string, std::string>> last_calls;
  // Quiet moments checked: the last event received against the tunnel.
  int64_t quiet_checks = 0;
  std::string end_note;
  size_t left_after_end = 0;
  Usage start, peak, end;
  long thread_bound = 0, fd_bound = 0;
  // The usage after the warm-up and `settle_ns` after the last call, and
  // the bound of the latter's RSS.
  Usage warm, settled;
  long rss_bound_kb = 0;
  int64_t settle_ns = 0;
  std::string start_fd_kinds, end_fd_kinds;
  std::vector<std::string> sanitizer;
  std::vector<Fault> faults;
  std::vector<std::string> skipped;
  int remote_deadline_ms = 0;
  std::string deadline_note;
  int violations = 0;
  std::vector<std::string> first_violations;
};

void PrintTable(const ReportData& r);

}  // namespace kavo::bench

#endif  // KAVO_BENCH_SOAK_REPORT_H_
