#include "bench/soak_report.h"

#include <algorithm>
#include <cstdio>

namespace kavo::bench {
namespace {

constexpr size_t kViolationsShown = 12;

}  // namespace

std::string Seconds(int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ns) / 1e9);
  return buf;
}

void Violations::Add(const std::string& what) {
  MutexLock lock(&mu_);
  ++count_;
  if (first_.size() < kViolationsShown) first_.push_back(what);
  std::fprintf(stderr, "soak: VIOLATION: %s\n", what.c_str());
}

int Violations::count() {
  MutexLock lock(&mu_);
  return count_;
}

std::vector<std::string> Violations::first() {
  MutexLock lock(&mu_);
  return first_;
}

void CallStats::Record(const std::string& method, const grpc::Status& st,
                       bool success, int64_t ns) {
  MutexLock lock(&mu_);
  MethodStats& m = by_method_[method];
  if (!st.ok()) {
    ++m.rpc_errors[st.error_code()];
  } else if (success) {
    ++m.ok;
  } else {
    ++m.failed;
  }
  m.max_ns = std::max(m.max_ns, ns);
}

std::map<std::string, MethodStats> CallStats::Snapshot() {
  MutexLock lock(&mu_);
  return by_method_;
}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "OTHER";
  }
}

void PrintTable(const ReportData& r) {
  std::printf("\n== calls (%d clients, %s)\n", r.clients,
              Seconds(r.run_ns).c_str());
  std::printf("%-22s %10s %10s %10s  %s\n", "method", "ok", "failure", "max",
              "RPC errors by code");
  for (auto& [method, m] : r.calls) {
    std::string errors;
    for (auto& [code, n] : m.rpc_errors) {
      errors += std::string(errors.empty() ? "" : ", ") + CodeName(code) + " " +
                std::to_string(n);
    }
    std::printf("%-22s %10lld %10lld %8.0fms  %s\n", method.c_str(),
                static_cast<long long>(m.ok), static_cast<long long>(m.failed),
                static_cast<double>(m.max_ns) / 1e6,
                errors.empty() ? "-" : errors.c_str());
  }

  std::printf("\n== events\n");
  std::printf("%-10s %10s %13s %7s %7s %7s\n", "stream", "connected",
              "disconnected", "opens", "drops", "ended");
  int64_t conn = 0, disc = 0;
  for (size_t i = 0; i < r.streams.size(); ++i) {
    const StreamFigures& s = r.streams[i];
    conn += s.connected;
    disc += s.disconnected;
    std::printf("%-10zu %10lld %13lld %7lld %7lld %7lld\n", i + 1,
                static_cast<long long>(s.connected),
                static_cast<long long>(s.disconnected),
                static_cast<long long>(s.opens),
                static_cast<long long>(s.drops),
                static_cast<long long>(s.ended));
  }
  std::printf("%-10s %10lld %13lld\n", "received", static_cast<long long>(conn),
              static_cast<long long>(disc));
  const std::string plus =
      r.tunnel_starts_unknown == 0
          ? ""
          : " + up to " + std::to_string(r.tunnel_starts_unknown);
  std::printf(
      "%-10s %10s %13s   (one per successful Connect, one per "
      "tunnel end)\n",
      "expected", (std::to_string(r.tunnel_starts) + plus).c_str(),
      (std::to_string(r.tunnel_starts) + plus).c_str());
  std::printf(
      "handed to streams by the service: %lld, sends that failed: %lld\n",
      static_cast<long long>(r.handed), static_cast<long long>(r.send_errors));
  std::printf(
      "merged order (c, d, c, ...): %lld events checked; %lld received "
      "before one published earlier on another stream (at most %.0f ms "
      "apart, %.0f ms allowed, plus the driver's own stall around the "
      "event: at most %.0f ms); %lld lost to cancelled streams\n",
      static_cast<long long>(r.order_checked),
      static_cast<long long>(r.order_swaps),
      static_cast<double>(r.order_max_swap_ns) / 1e6,
      static_cast<double>(r.reorder_ns) / 1e6,
      static_cast<double>(r.max_slack_ns) / 1e6,
      static_cast<long long>(r.order_losses));
  std::printf("the driver's longest stall (a 2 ms sleep that woke late): "
              "%.0f ms\n",
              static_cast<double>(r.max_stall_ns) / 1e6);
  std::printf(
      "last event against the tunnel at quiet moments: %lld checks\n",
      static_cast<long long>(r.quiet_checks));

  std::printf("\n== tunnel programs\n");
  std::printf(
      "started (successful Connects): %lld%s; stand-in start stamps: "
      "%zu; most at once: %ld (helpers: %ld)\n",
      static_cast<long long>(r.tunnel_starts), plus.c_str(), r.start_stamps,
      r.peak_tunnels, r.peak_helpers);
  std::printf(
      "seen running by the census: %zu; seen running after the next one "
      "started: %lld\n",
      r.programs_seen, static_cast<long long>(r.overlaps));
  std::printf("grace before the kill: %s; a stop is waited for %s\n",
              Seconds(r.grace_ns).c_str(), Seconds(r.stop_wait_ns).c_str());
  for (auto& [after, n] : r.left_after_disconnect) {
    std::printf(
        "left running %s after the Disconnect of the checkpoint "
        "after %s: %zu\n",
        Seconds(r.stop_wait_ns).c_str(), after.c_str(), n);
  }
  for (auto& [after, what] : r.last_calls) {
    std::printf("last call before the checkpoint after %s: %s\n",
                after.c_str(), what.c_str());
  }
  std::printf("left running after the service ended (%s): %zu\n",
              r.end_note.c_str(), r.left_after_end);

  std::printf("\n== the service\n");
  std::printf("%-12s %8s %8s %8s %8s\n", "", "start", "peak", "end", "bound");
  std::printf("%-12s %8ld %8ld %8ld %8ld\n", "threads", r.start.threads,
              r.peak.threads, r.end.threads, r.thread_bound);
  std::printf("%-12s %8ld %8ld %8ld %8ld\n", "descriptors", r.start.fds,
              r.peak.fds, r.end.fds, r.fd_bound);
  std::printf("%-12s %8.1f %8.1f %8.1f %8.1f\n", "RSS MiB",
              static_cast<double>(r.start.rss_kb) / 1024,
              static_cast<double>(r.peak.rss_kb) / 1024,
              static_cast<double>(r.end.rss_kb) / 1024,
              static_cast<double>(r.rss_bound_kb) / 1024);
  auto mib = [](long kb) { return static_cast<double>(kb) / 1024; };
  if (r.settled.rss_kb >= 0) {
    std::printf(
        "RSS %s after the last call: %.1f MiB, bound %.1f MiB (1.5 times "
        "%.1f MiB, at the start); %.1f MiB after the warm-up\n",
        Seconds(r.settle_ns).c_str(), mib(r.settled.rss_kb),
        mib(r.rss_bound_kb), mib(r.start.rss_kb), mib(r.warm.rss_kb));
    std::printf(
        "  anonymous (heap, stacks) / file-backed (code run so far), MiB: "
        "%.1f / %.1f at the start, %.1f / %.1f after the warm-up, %.1f / "
        "%.1f after the settle\n",
        mib(r.start.rss_anon_kb), mib(r.start.rss_file_kb),
        mib(r.warm.rss_anon_kb), mib(r.warm.rss_file_kb),
        mib(r.settled.rss_anon_kb), mib(r.settled.rss_file_kb));
  }
  std::printf("descriptors at the start: %s\n", r.start_fd_kinds.c_str());
  if (!r.end_fd_kinds.empty()) {
    std::printf("descriptors at the end: %s\n", r.end_fd_kinds.c_str());
  }
  std::printf("sanitizer report: %s\n", r.sanitizer.empty() ? "none" : "YES");
  for (size_t i = 0; i < r.sanitizer.size() && i < 20; ++i) {
    std::printf("  %s\n", r.sanitizer[i].c_str());
  }

  std::printf("\n== faults\n");
  for (const Fault& f : r.faults) {
    std::printf("%-40s at %8s, with its checkpoint %s\n", f.name.c_str(),
                Seconds(f.at_ns).c_str(), Seconds(f.took_ns).c_str());
  }
  for (const std::string& s : r.skipped) std::printf("%s\n", s.c_str());
  std::printf("remote call deadline assumed: %d ms (%s)\n",
              r.remote_deadline_ms, r.deadline_note.c_str());

  std::printf("\n== invariants: %s\n",
              r.violations == 0 ? "all held" : "BROKEN");
  if (r.violations > 0) {
    std::printf("%d violations; the first:\n", r.violations);
    for (const std::string& v : r.first_violations) {
      std::printf("  - %s\n", v.c_str());
    }
  }
}

}  // namespace kavo::bench
