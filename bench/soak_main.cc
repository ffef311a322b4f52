// soak-driver: drives the real service for a bounded time with many clients
// and injected faults, checks its invariants all along, and prints one
// table (bench/README.md).
//
//   soak-driver [--minutes N | --seconds N] [--clients N] [--bin-dir DIR]
//               [--remote-deadline-ms MS] [--remote-deadline-var NAME]
//               [--service-env NAME=VALUE]... [--keep]
//
// Exit status: 0 when every invariant held, 1 when one broke (the first few
// are spelled out), 2 for a usage error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench/soak_driver.h"
#include "bench/support.h"

namespace kavo::bench {
namespace {

int UsageError() {
  std::fprintf(stderr,
               "usage: soak-driver [--minutes N | --seconds N] [--clients N] "
               "[--bin-dir DIR]\n"
               "                   [--remote-deadline-ms MS] "
               "[--remote-deadline-var NAME]\n"
               "                   [--service-env NAME=VALUE]... [--keep]\n");
  return 2;
}

int Main(int argc, char** argv) {
  Options o;
  o.bin_dir = SelfDir();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    auto number = [&](double lo, double hi) {
      char* end = nullptr;
      double v = std::strtod(argv[++i], &end);
      if (*end != '\0' || v < lo || v > hi) {
        std::exit(UsageError());
      }
      return v;
    };
    if (a == "--minutes" && has_value) {
      o.run_ns = static_cast<int64_t>(number(0.05, 24 * 60) * 60e9);
    } else if (a == "--seconds" && has_value) {
      o.run_ns = static_cast<int64_t>(number(3, 24 * 3600) * 1e9);
    } else if (a == "--clients" && has_value) {
      o.clients = static_cast<int>(number(1, 256));
    } else if (a == "--bin-dir" && has_value) {
      o.bin_dir = argv[++i];
    } else if (a == "--remote-deadline-ms" && has_value) {
      o.remote_deadline_ms = static_cast<int>(number(100, 600000));
      o.deadline_given = true;
    } else if (a == "--remote-deadline-var" && has_value) {
      o.deadline_var = argv[++i];
    } else if (a == "--service-env" && has_value) {
      std::string kv = argv[++i];
      if (kv.find('=') == std::string::npos) return UsageError();
      o.service_env.push_back(kv);
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return UsageError();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnFatalSignal);
  signal(SIGTERM, OnFatalSignal);
  signal(SIGHUP, OnFatalSignal);
  int rc = RunSoak(std::move(o));
  // No exit handlers: the framework's threads may still be running.
  std::_Exit(rc);
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Main(argc, argv); }
