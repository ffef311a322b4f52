// Probing a TCP listening address before a server takes it, and (POSIX) a
// listener whose connections the program accepts itself.
#ifndef KAVO_PLATFORM_LISTEN_H_
#define KAVO_PLATFORM_LISTEN_H_

#include <atomic>
#include <memory>
#include <string>

namespace kavo::platform {

// Tries to bind and listen on host:port (port is a number or a service name)
// and releases the socket at once. Returns the empty text when that worked,
// otherwise the reason in the form
// "listen tcp <host>:<port>: <operation>: <system reason>".
std::string ProbeListen(const std::string& host, const std::string& port);

#ifndef _WIN32
// A TCP socket listening on host:port whose connections the caller accepts
// one by one and hands on. Unlike an accept loop that gives up on its first
// failure, it survives running out of descriptors: the connection waits in
// the kernel's queue and is taken once a descriptor is free again.
//
// Windows has no twin: there the RPC framework listens itself, since it
// cannot adopt a socket accepted elsewhere, and sockets are not bounded by a
// per-process limit.
//
// Thread safety: Accept from one thread at a time; Stop from any thread.
class Listener {
 public:
  // Binds host:port (SO_REUSEADDR, as ProbeListen) and listens. On failure
  // returns nullptr and sets *error to the text ProbeListen would give.
  // Connections whose descriptor number would be `max_descriptor` or higher
  // are closed at once (see Accept); pass the process's descriptor limit or
  // less.
  static std::unique_ptr<Listener> Open(const std::string& host,
                                        const std::string& port,
                                        int max_descriptor, std::string* error);
  // REQUIRES: no Accept is running.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a connection arrives and returns its descriptor,
  // non-blocking, close-on-exec, with Nagle's delay off; the caller owns it.
  // Returns -1 once Stop was called or when the socket fails for good.
  //
  // - While the process or the system has no descriptor or buffer to spare,
  //   the connection stays queued and Accept tries again after a pause that
  //   grows from 10 ms to 500 ms, and returns to 10 ms after a success.
  // - A connection that got a descriptor numbered `max_descriptor` or higher
  //   is closed at once and Accept goes on waiting. Descriptors are handed out
  //   lowest first, so such a number means every lower one is open: this caps
  //   what the connections may take and leaves the rest of the process the
  //   descriptors above the cap.
  // - Failures of a single connection (aborted before it was taken, network
  //   errors) are skipped.
  int Accept();

  // Makes a running or later Accept return -1 promptly. Idempotent.
  void Stop();

  // The bound port (useful when 0 was asked for).
  int port() const { return port_; }

 private:
  Listener(int fd, int port, int max_descriptor)
      : fd_(fd), port_(port), max_descriptor_(max_descriptor) {}
  // Sleeps for `pause`, in short slices, unless Stop is called meanwhile.
  void Pause(int pause_ms);

  const int fd_;
  const int port_;
  const int max_descriptor_;
  std::atomic<bool> stopped_{false};
};
#endif  // _WIN32

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_LISTEN_H_
