// tunnel-standin: stands in for the tunnel program in the load benchmarks.
//
// On entry it appends its start time (CLOCK_MONOTONIC nanoseconds, one
// decimal line) to ./tunnel-starts in its working directory, then waits.
// An interrupt (SIGINT) or SIGTERM ends it at once with status 0; so does a
// safety timer of 60 s, so that it never outlives a driver that went away.
// Its arguments are ignored. Linked statically so that the time between the
// exec and the stamp is as short as the loader allows.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

void Exit(int) { _exit(0); }

}  // namespace

int main() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);

  struct sigaction sa = {};
  sa.sa_handler = Exit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);

  char line[32];
  int n = std::snprintf(
      line, sizeof line, "%lld\n",
      static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  int fd =
      open("tunnel-starts", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, line, static_cast<size_t>(n)) != n) _exit(3);
    close(fd);
  }
  alarm(60);
  for (;;) pause();
}
