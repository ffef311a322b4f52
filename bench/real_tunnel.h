// The real tunnel's figures: the service with OpenVPN in the lab that
// tests/support/tunnel-lab builds, against the same program started and
// interrupted directly.
#ifndef KAVO_BENCH_REAL_TUNNEL_H_
#define KAVO_BENCH_REAL_TUNNEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pb/client_sock.grpc.pb.h"

namespace kavo::bench {

// A lab made by `tunnel-lab up`.
struct TunnelLab {
  std::string dir;        // holds lab.env, client.ovpn and the program
  std::string client_ns;  // the network namespace the program runs in
  std::string peer;       // the server's tunnel address (IPv4)
  int delay_ms = 0;       // the path's delay each way (0: none added)
};

// Reads `dir`/lab.env; dies when it is incomplete.
TunnelLab ReadTunnelLab(const std::string& dir);

// Durations in nanoseconds, one per measured cycle.
struct TunnelSamples {
  // Connect call until the first echo reply from the peer through the
  // tunnel; the floor starts the program itself with the same command line.
  std::vector<int64_t> connect, connect_floor;
  // Up to the program's start: the Connect call until its reply (the
  // service answers once it has started the program); the floor's start
  // until it returned (after the exec).
  std::vector<int64_t> started, started_floor;
  // Disconnect call until the program has exited; the floor sends the
  // program the same interrupt itself.
  std::vector<int64_t> disconnect, disconnect_floor;
};

// Runs `warmup` + `cycles` cycles of each, alternating which goes first.
// `svc` is a service signed in, with `lab`.dir/openvpn as its tunnel
// program and the lab's profile served to it. The floor replays the command
// line of the service's last run (recorded by the lab's program), so it
// starts the same program with the same profile file and arguments.
TunnelSamples MeasureRealTunnel(const TunnelLab& lab,
                                pb_kavo_sock::Kavo::Stub& svc, int warmup,
                                int cycles);

}  // namespace kavo::bench

#endif  // KAVO_BENCH_REAL_TUNNEL_H_
