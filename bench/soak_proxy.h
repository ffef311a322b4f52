// A TCP proxy on loopback between the service and the development API,
// which the soak uses to make the API stop answering without closing
// anything.
//
// Thread-safe: one thread of its own moves the bytes; SetStalled may be
// called from any thread.
#ifndef KAVO_BENCH_SOAK_PROXY_H_
#define KAVO_BENCH_SOAK_PROXY_H_

#include <atomic>
#include <thread>

namespace kavo::bench {

class Proxy {
 public:
  // Listens on 127.0.0.1 at a free port and forwards every connection to
  // 127.0.0.1:`upstream_port`. A connection whose upstream cannot be
  // reached (the API is down) is closed at once.
  explicit Proxy(int upstream_port);
  ~Proxy();  // closes every connection
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }

  // true: every open connection goes silent (nothing is read or written
  // any more) and new connections are accepted but never served, as with
  // a peer that hangs. false: the silent connections are closed and new
  // ones are forwarded again.
  void SetStalled(bool stalled) { stalled_ = stalled; }

 private:
  void Loop();

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kavo::bench

#endif  // KAVO_BENCH_SOAK_PROXY_H_
