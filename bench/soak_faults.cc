#include "bench/soak_faults.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench/support.h"

namespace kavo::bench {

void SetTunnelMode(const std::string& dir, const std::string& mode) {
  const std::string path = dir + "/tunnel-mode";
  std::error_code ec;
  if (mode.empty()) {
    std::filesystem::remove(path, ec);
    return;
  }
  std::ofstream(path + ".new") << mode << "\n";
  std::filesystem::rename(path + ".new", path, ec);
}

void RunSchedule(const ScheduleOptions& o, FaultTarget& target,
                 std::vector<Fault>* done, std::vector<std::string>* skipped) {
  constexpr int64_t kCycleNs = 180'000'000'000;
  const int cycles = static_cast<int>(
      std::max<int64_t>(1, (o.run_ns + kCycleNs - 1) / kCycleNs));
  const int64_t cycle = o.run_ns / cycles;
  const bool stall_fits = o.stall_ns <= cycle * 4 / 10;
  if (!stall_fits) {
    skipped->push_back(
        "API that stops answering: skipped, " + Seconds(o.stall_ns) +
        " (remote deadline + slack) does not fit in " + Seconds(cycle) +
        "; pass --remote-deadline-ms for a service with a shorter deadline");
  }
  for (int k = 0; k < cycles; ++k) {
    const int64_t base = o.t0_ns + k * cycle;
    auto at = [&](double f) { return base + static_cast<int64_t>(f * cycle); };
    bool going = true;
    // A fault that starts late (an earlier checkpoint took long) still
    // lasts its whole window; one that would start after the clients
    // stopped is left out.
    auto fault = [&](const std::string& name, double from, double to,
                     bool self_exit, const std::function<void()>& begin,
                     const std::function<void()>& finish) {
      if (!going || !(going = target.SleepUntil(at(from)))) return;
      const int64_t window = at(to) - at(from);
      if (NowNs() + window > o.t0_ns + o.run_ns) {
        skipped->push_back(name +
                           ": not reached (the checkpoints before it "
                           "took the time)");
        return;
      }
      Fault f{name, NowNs() - o.t0_ns, 0};
      std::fprintf(stderr, "soak: %s at %s\n", name.c_str(),
                   Seconds(f.at_ns).c_str());
      begin();
      target.SleepUntil(NowNs() + window);
      finish();
      target.Checkpoint(name, self_exit);
      f.took_ns = NowNs() - o.t0_ns - f.at_ns;
      done->push_back(f);
    };
    fault("nothing (steady load)", 0.03, 0.05, false, [] {}, [] {});
    fault(
        "tunnel programs exit by themselves", 0.08, 0.16, true,
        [&] { target.SetTunnelMode("exit 300"); },
        [&] { target.SetTunnelMode(""); });
    fault(
        "remote API stopped and restarted", 0.22, 0.26, false,
        [&] { target.StopApi(); }, [&] { target.StartApi(); });
    fault(
        "tunnel programs ignore the interrupt", 0.32, 0.40, false,
        [&] { target.SetTunnelMode("ignore"); },
        [&] { target.SetTunnelMode(""); });
    if (stall_fits) {
      fault(
          "remote API stops answering", 0.46,
          0.46 + static_cast<double>(o.stall_ns) / static_cast<double>(cycle),
          false, [&] { target.SetApiStalled(true); },
          [&] { target.SetApiStalled(false); });
    }
    fault(
        "tunnel programs start a helper", 0.90, 0.96, false,
        [&] { target.SetTunnelMode("child"); },
        [&] { target.SetTunnelMode(""); });
  }
}

}  // namespace kavo::bench
