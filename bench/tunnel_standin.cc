// tunnel-standin: stands in for the tunnel program in the load benchmarks
// and the soak.
//
// On entry it appends its start time (CLOCK_MONOTONIC nanoseconds) and its
// pid, one line "<ns> <pid>", to ./tunnel-starts in its working directory
// (a reader that wants the time only reads the first number). Then it
// behaves as the first line of ./tunnel-mode says (no file: "honour"):
//   honour     an interrupt (SIGINT) or SIGTERM ends it at once, status 0;
//   ignore     ignores interrupts; SIGTERM or a kill ends it;
//   exit MS    exits by itself, status 0, MS milliseconds after its start
//              (an interrupt ends it sooner);
//   child      as honour, after starting a helper child (a fork of itself,
//              in its process group, named "tunnel-helper") that waits
//              until a signal ends it.
// A safety timer of 60 s ends it and its helper in every mode, so that
// neither outlives a driver that went away. Its arguments are ignored, but
// for "--dir DIR", which makes DIR its working directory first (the floor
// of the Connect benchmark starts it as the service does, from the
// driver's own directory).
// Linked statically so that the time between the exec and the stamp is as
// short as the loader allows.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Exit(int) { _exit(0); }

void On(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && chdir(argv[i + 1]) != 0) {
      _exit(4);
    }
  }

  On(SIGINT, Exit);
  On(SIGTERM, Exit);
  On(SIGALRM, Exit);

  char line[48];
  int n = std::snprintf(
      line, sizeof line, "%lld %ld\n",
      static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
      static_cast<long>(getpid()));
  int fd =
      open("tunnel-starts", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, line, static_cast<size_t>(n)) != n) _exit(3);
    close(fd);
  }

  char mode[64] = "";
  fd = open("tunnel-mode", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = read(fd, mode, sizeof mode - 1);
    mode[got > 0 ? got : 0] = '\0';
    close(fd);
  }
  alarm(60);
  if (std::strncmp(mode, "ignore", 6) == 0) {
    On(SIGINT, SIG_IGN);
  } else if (std::strncmp(mode, "exit ", 5) == 0) {
    long ms = std::atol(mode + 5);
    if (ms > 0 && ms < 60000) usleep(static_cast<useconds_t>(ms) * 1000);
    _exit(0);
  } else if (std::strncmp(mode, "child", 5) == 0) {
    if (fork() == 0) {
      // The helper: named, so that a process table tells it from a tunnel
      // program; the timer is not inherited.
      prctl(PR_SET_NAME, "tunnel-helper");
      alarm(60);
    }
  }
  for (;;) pause();
}
