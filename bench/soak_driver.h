// The soak run: the service under many clients, two status streams that
// drop and reopen, and the faults of soak_faults.h, with the invariants
// checked all along (see bench/README.md).
#ifndef KAVO_BENCH_SOAK_DRIVER_H_
#define KAVO_BENCH_SOAK_DRIVER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::bench {

// The remote call deadline the service is assumed to have when the run
// does not say (--remote-deadline-ms).
inline constexpr int kDefaultRemoteDeadlineMs = 30000;

struct Options {
  int64_t run_ns = 180'000'000'000;
  int clients = 16;
  int streams = 2;
  std::string bin_dir;
  int remote_deadline_ms = kDefaultRemoteDeadlineMs;
  bool deadline_given = false;
  std::string deadline_var = "KAVO_TEST_ONLY_REMOTE_DEADLINE_MS";
  std::vector<std::string> service_env;
  bool keep = false;
};

// Runs the soak and prints its table. Returns 0 when every invariant held
// and the service's output holds no sanitizer report, else 1. Dies (exit 1)
// when a program cannot be started. Call once per process.
int RunSoak(Options o);

}  // namespace kavo::bench

#endif  // KAVO_BENCH_SOAK_DRIVER_H_
